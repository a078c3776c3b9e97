// The backup commands' bodies: the chat history sealed into a file in the
// user's folders, and a backup file's content added back to the stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/conversations/conversations.h"
#include "desktop/commands/files.h"
#include "desktop/commands/router.h"

namespace ostrelid::backup_commands {

struct BackupFailure {
  enum class Kind : std::uint8_t { NotABackup, TooNew, WrongCode, Damaged, NotSaved, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string text;  // NotSaved and Unavailable
  bool operator==(const BackupFailure&) const = default;
};
nlohmann::ordered_json failure_json(const BackupFailure& failure);
template <class T>
using Result = qn::Result<T, BackupFailure>;

struct ExportedBackup {
  std::string path;
  std::string code;
  std::uint64_t messages = 0, calls = 0, contacts = 0;
  // Pictures that did not fit within the file's limit ("photosLeftOut",
  // written only when some did not): their lines are in the backup without
  // them.
  std::uint64_t photos_left_out = 0;
};
nlohmann::ordered_json to_json(const ExportedBackup& exported);

// The largest backup written: what the bridge takes as one request body,
// so that every file written can be imported.
inline constexpr std::size_t kMaxBackupBytes = commands::kMaxRequestBytes;
// Entries a stored zip may hold.
inline constexpr std::size_t kMaxArchiveEntries = 65535;

using attachments::export_folder;
using attachments::today;

// backup_code: a fresh one-time code. backup_kind: "sealed", "plain" or
// "unknown" from the first four bytes.
std::string backup_code();
std::string backup_kind(std::span<const std::uint8_t> head);

// export_to gathers the backup, seals it with code and writes it as a new
// file in folder, "ostrelid-<today>.backup" or the next free "-N" name.
// Pictures go in list order while the archive stays within its entries and
// the file within kMaxBackupBytes (max_bytes for tests); the rest are left
// out and counted in the answer (unreadable ones are left out uncounted).
// Blocks: run it on the blocking pool.
Result<ExportedBackup> export_to(const std::string& code, const std::filesystem::path& folder,
                                 conversations::Conversations& conversations,
                                 std::size_t max_bytes = kMaxBackupBytes);

// import_from opens a sealed backup with code (a plain archive as it is)
// and restores it, its pictures into the data directory's "chat-images".
// Blocks: run it on the blocking pool.
Result<conversations::Restored> import_from(std::span<const std::uint8_t> file,
                                            const std::string& code,
                                            const std::filesystem::path& data_dir,
                                            conversations::Conversations& conversations);

}  // namespace ostrelid::backup_commands

namespace ostrelid::commands {

// The backup commands as the router runs them.
void backup_export(AppHandle& app, std::string code, const Responder& respond);
void backup_import(AppHandle& app, const Call& call, const Responder& respond);

}  // namespace ostrelid::commands
