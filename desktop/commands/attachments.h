// The attachment commands' bodies: photos and files sent from the page,
// and the stored file of a photo or file line fetched, saved to Downloads,
// opened with the desktop's opener, or asked how its transfer is doing.
// Each works on the started core's conversations facade; the lookup of a
// stored line is also the guard that keeps them from reading any file
// outside the two attachment folders of the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/conversations/conversations.h"
#include "core/runtime/runtime.h"
#include "desktop/commands/files.h"

namespace ostrelid::attachments {

using conversations::Conversations;
template <class T>
using Result = qn::Result<T, ChatFailure>;

// A photo or file line and its stored file, resolved.
struct Stored {
  chat::ChatLine line;
  std::filesystem::path path;
};

// stored looks the line up in the conversation: Store on a store error;
// NoSuchPerson when it is none of that conversation's photo or file lines;
// Empty without a stored path, or when that path is not a regular file whose
// resolved path lies in "chat-images" or "chat-files" of data_dir.
Result<Stored> stored(Conversations& conversations, const std::filesystem::path& data_dir,
                      const std::string& key, const std::string& id);

// The answer of chat_file_open.
enum class Outcome : std::uint8_t { kOpened = 0, kSavedInstead = 1, kNoApp = 2 };
const char* word(Outcome outcome);

// The program that opens a file the desktop's way.
inline constexpr const char* kOpener = "xdg-open";

// The uploads of the two sending commands: chat_send_file also wants a name
// (none: Empty), before the core is asked for anything.
Result<Upload> photo_upload(const commands::Call& call);
Result<Upload> file_upload(const commands::Call& call);

runtime::Task<Result<chat::ChatLine>> send_photo(std::shared_ptr<Conversations> conversations,
                                                 Upload upload);
runtime::Task<Result<chat::ChatLine>> send_file(std::shared_ptr<Conversations> conversations,
                                                Upload upload);
// media: the stored file's bytes, read on the blocking pool.
runtime::Task<Result<std::vector<std::uint8_t>>> media(
    std::shared_ptr<Conversations> conversations, std::filesystem::path data_dir, std::string key,
    std::string id);
// file_save: the path of the copy written into Downloads.
runtime::Task<Result<std::string>> file_save(std::shared_ptr<Conversations> conversations,
                                             std::filesystem::path data_dir, std::string key,
                                             std::string id);
// file_open: hands the stored file to the opener, or saves it to Downloads
// instead when it would run.
runtime::Task<Result<Outcome>> file_open(std::shared_ptr<Conversations> conversations,
                                         std::filesystem::path data_dir, std::string key,
                                         std::string id);
// transfer_shown: the display state of one of my unfinished transfers, or
// null; direct transfers count as off while always_relay is set.
nlohmann::ordered_json transfer_shown(Conversations& conversations, const std::string& key,
                                      const std::string& id, bool always_relay);

}  // namespace ostrelid::attachments

namespace ostrelid::commands {

// The six attachment commands as the router runs them: each reaches the
// started core through the chats state and answers once.
void chat_send_photo(AppHandle& app, const Call& call, const Responder& respond);
void chat_send_file(AppHandle& app, const Call& call, const Responder& respond);
void chat_media(AppHandle& app, std::string key, std::string id, const Responder& respond);
void chat_file_save(AppHandle& app, std::string key, std::string id, const Responder& respond);
void chat_file_open(AppHandle& app, std::string key, std::string id, const Responder& respond);
void chat_transfer_shown(AppHandle& app, std::string key, std::string id,
                         const Responder& respond);

}  // namespace ostrelid::commands
