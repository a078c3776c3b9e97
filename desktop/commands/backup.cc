/*
 * Writes the chat history and its pictures into one sealed file, and adds the content of such a
 * file back to the stores. On export the conversations facade gathers the data, then text and
 * pictures flow through a zip writer into a sealer whose output goes to the new file's descriptor.
 * Import runs the other way: sniff the bytes, open the seal if there is one, unarchive, decode,
 * restore. Both hold the same process-wide lock for their whole run. The router entry points at
 * the end check their input, pass the blocking work on and turn results into JSON answers.
 */
#include "desktop/commands/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/backup/archive.h"
#include "core/backup/sealed.h"
#include "core/backup/text.h"
#include "core/chat/envelope_text.h"
#include "core/transfer/transfer.h"
#include "core/zip/zip.h"
#include "desktop/core/chats.h"

namespace ostrelid::backup_commands {
namespace fs = std::filesystem;
using conversations::ChatFailure;

namespace {

// One export or import at a time: a second waits.
std::mutex& backup_lock() {
  // Created on first use and shared by export_to and import_from, so an export also waits for a
  // running import.
  static std::mutex lock;
  return lock;
}

BackupFailure failure(BackupFailure::Kind kind, std::string text = {}) {
  return {kind, std::move(text)};
}

// Room a picture takes in the archive besides its bytes: its two headers,
// its name twice and a data descriptor.
constexpr std::size_t kEntryOverhead = 256;

// Predicts the sealed file's size from the archive's: the header, the bytes, and the sealing
// overhead of each segment. The division rounds down and adds one, so an archive of exactly two
// full segments is charged for three.
std::size_t sealed_size(std::size_t archive) {
  return backup::kHeaderSize + archive +
         (archive / backup::kSegmentPlain + 1) * (backup::kSegmentSealed - backup::kSegmentPlain);
}

}  // namespace

nlohmann::ordered_json failure_json(const BackupFailure& f) {
  // Indexed by the enum's value, so the order must match BackupFailure::Kind: WrongCode is 2 and
  // picks the third name. A new kind needs its name at the same position.
  static constexpr const char* kNames[] = {"NotABackup", "TooNew",  "WrongCode",
                                           "Damaged",    "NotSaved", "Unavailable"};
  nlohmann::ordered_json record;
  record["kind"] = kNames[static_cast<int>(f.kind)];
  if (f.kind == BackupFailure::Kind::NotSaved || f.kind == BackupFailure::Kind::Unavailable) {
    record["detail"] = f.text;
  }
  return record;
}

nlohmann::ordered_json to_json(const ExportedBackup& e) {
  nlohmann::ordered_json json;
  json["path"] = e.path;
  json["code"] = e.code;
  json["messages"] = e.messages;
  json["calls"] = e.calls;
  json["contacts"] = e.contacts;
  if (e.photos_left_out > 0) json["photosLeftOut"] = e.photos_left_out;
  return json;
}

std::string backup_code() { return transfer::new_code(); }

std::string backup_kind(std::span<const std::uint8_t> head) {
  // The minimum keeps a head shorter than four bytes valid, since first() must not be asked for
  // more than the span holds.
  return backup::text(backup::sniff(head.first(std::min<std::size_t>(head.size(), 4))));
}

Result<ExportedBackup> export_to(const std::string& code, const fs::path& folder,
                                 conversations::Conversations& conversations,
                                 std::size_t max_bytes) {
  std::lock_guard one_at_a_time(backup_lock());
  auto gathered = conversations.backup();
  if (!gathered) return qn::fail(failure(BackupFailure::Kind::Unavailable, gathered.error().text()));
  // These names refer into gathered, which therefore has to outlive fill below.
  const auto& [data, listed] = *gathered;
  const std::string text = backup::encode(data);

  const std::string name = backup::suggested_name(today());
  // Splits at the last dot, so that free_name can put its "-N" between the stem and the extension.
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot), ext = name.substr(dot + 1);
  // The archive goes straight into the sealed file, one picture in memory at
  // a time: the text, then pictures in list order while the archive keeps
  // within its entries and the file within the limit; unreadable ones are
  // left out.
  std::size_t left_out = 0;
  const auto fill = [&](int fd) {
    std::error_code error;
    backup::Sealer sealer(code, [&](std::span<const std::uint8_t> bytes) {
      // The first write error sticks: later output is dropped, the picture loop ends, and fill
      // hands the error to write_new.
      if (!error) error = attachments::write_all(fd, bytes);
    });
    zip::Writer archive([&](std::span<const std::uint8_t> bytes) { sealer.add(bytes); });
    archive.add({backup::kTextEntry,
                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}});
    // A running estimate, not a measured size: the text and two allowances of kEntryOverhead to
    // start with.
    std::size_t archive_bytes = text.size() + kEntryOverhead * 2;
    std::size_t pictures = 0;
    for (std::size_t i = 0; i < listed.size() && !error; ++i) {
      const auto& [id, path] = listed[i];
      // The rest stay out from here on, and the answer says how many.
      if (pictures + 1 >= kMaxArchiveEntries) {
        left_out = listed.size() - i;
        break;
      }
      auto bytes = attachments::read_file(path);
      if (!bytes) continue;
      const std::size_t next = archive_bytes + bytes->size() + kEntryOverhead + id.size() * 2;
      // The first picture that doesn't fit ends the loop, even if a smaller one follows. With 10
      // listed and a stop at index 7, left_out is 3. That count takes in later pictures that were
      // never tried for reading.
      if (sealed_size(next) > max_bytes) {
        left_out = listed.size() - i;
        break;
      }
      archive_bytes = next;
      const std::string entry = std::string(backup::kImagePrefix) + id;
      archive.add({entry, *bytes});
      ++pictures;
    }
    // The archive must finish first: its closing records still pass through the sealer, which can
    // then close its last segment.
    archive.finish();
    sealer.finish();
    return error;
  };
  auto written = attachments::write_new(folder, attachments::free_name(stem, ext), fill);
  if (!written) return qn::fail(failure(BackupFailure::Kind::NotSaved, written.error().text()));
  // JSON text must be valid UTF-8 while a Linux path may hold other bytes, hence the lossy
  // conversion.
  ExportedBackup exported{chat::envelope::utf8_lossy(written->string()), code,
                          data.messages.size(), data.calls.size(), data.contacts.size()};
  exported.photos_left_out = left_out;
  return exported;
}

Result<conversations::Restored> import_from(std::span<const std::uint8_t> file,
                                            const std::string& code, const fs::path& data_dir,
                                            conversations::Conversations& conversations) {
  std::lock_guard one_at_a_time(backup_lock());
  std::vector<std::uint8_t> archive;
  // The kind comes from the file's own bytes, not from whether a code was given; code is used for
  // a sealed file alone.
  switch (backup::sniff(file)) {
    case backup::BackupFileKind::kUnknown:
      return qn::fail(failure(BackupFailure::Kind::NotABackup));
    case backup::BackupFileKind::kPlain:
      archive.assign(file.begin(), file.end());
      break;
    case backup::BackupFileKind::kSealed: {
      auto opened = backup::open(file, code);
      if (!opened) {
        // Indexed by the error of backup::open, so the order must follow that enum, not
        // BackupFailure::Kind.
        static constexpr BackupFailure::Kind kKinds[] = {
            BackupFailure::Kind::NotABackup, BackupFailure::Kind::TooNew,
            BackupFailure::Kind::WrongCode, BackupFailure::Kind::Damaged};
        return qn::fail(failure(kKinds[static_cast<int>(opened.error())]));
      }
      archive = opened->bytes();
      break;
    }
  }
  auto unarchived = backup::unarchive(archive);
  // Runs before the result is checked, so success and failure both pass through it. unarchived is
  // still read below, so it must own its text and photos instead of pointing into archive.
  std::fill(archive.begin(), archive.end(), 0);
  if (!unarchived) return qn::fail(failure(BackupFailure::Kind::NotABackup));
  auto data = backup::decode(unarchived->text);
  if (!data) return qn::fail(failure(BackupFailure::Kind::NotABackup));
  // Restored pictures lie with the received ones, where the attachment
  // commands serve them.
  auto restored = conversations.restore(*data, unarchived->photos,
                                        (data_dir / "chat-images").string());
  // By now the file has been read and decoded, so a failure here concerns the stores and is
  // reported as NotSaved, with the store's text.
  if (!restored) return qn::fail(failure(BackupFailure::Kind::NotSaved, restored.error().text()));
  return *restored;
}

}  // namespace ostrelid::backup_commands

namespace ostrelid::commands {
namespace {

using backup_commands::BackupFailure;

Answer backup_failure(BackupFailure::Kind kind, std::string text = {}) {
  return Answer::failure(backup_commands::failure_json({kind, std::move(text)}));
}

// A failed start, in the chat failure's debug form.
Answer backup_unavailable(const std::string& start_error) {
  return backup_failure(BackupFailure::Kind::Unavailable,
                        conversations::ChatFailure::unavailable(start_error).text());
}

}  // namespace

void backup_export(AppHandle& app, std::string code, const Responder& respond) {
  // Checked before the core is asked for anything, so an implausible code gets WrongCode whether
  // or not the core could start.
  if (!transfer::plausible_code(code)) {
    return respond(backup_failure(BackupFailure::Kind::WrongCode));
  }
  // export_to blocks on its lock and on file work, which is why this goes through the blocking
  // variant.
  chats::answer_with_conversations_blocking(
      app, respond,
      [code = std::move(code)](std::shared_ptr<conversations::Conversations> c) {
        const auto folder = backup_commands::export_folder();
        if (!folder) return backup_failure(BackupFailure::Kind::NotSaved, "unknown path");
        auto exported = backup_commands::export_to(code, *folder, *c);
        if (!exported) return Answer::failure(backup_commands::failure_json(exported.error()));
        return Answer::value(backup_commands::to_json(*exported));
      },
      backup_unavailable);
}

void backup_import(AppHandle& app, const Call& call, const Responder& respond) {
  const auto* raw = std::get_if<RawBody>(&call.payload);
  // The file must arrive as a raw request body; a payload of another form is answered like a file
  // that is no backup.
  if (!raw) return respond(backup_failure(BackupFailure::Kind::NotABackup));
  std::string error;
  // A missing directory is reported inside the body below, so a failed core start is answered
  // ahead of it.
  const auto dir = app.data_dir(error);
  chats::answer_with_conversations_blocking(
      app, respond,
      [bytes = raw->bytes, code = header_text(*raw, "code").value_or(""), dir,
       error](std::shared_ptr<conversations::Conversations> c) {
        if (!dir) return backup_failure(BackupFailure::Kind::Unavailable, error);
        auto restored = backup_commands::import_from(bytes, code, *dir, *c);
        if (!restored) return Answer::failure(backup_commands::failure_json(restored.error()));
        return Answer::value(conversations::to_json(*restored));
      },
      backup_unavailable);
}

}  // namespace ostrelid::commands
