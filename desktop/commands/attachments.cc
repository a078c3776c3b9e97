#include "desktop/commands/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/chat/envelope_text.h"
#include "core/chat/owned_files.h"
#include "core/chat/photo.h"
#include "desktop/commands/settings.h"
#include "desktop/core/chats.h"
#include "desktop/external/spawn.h"

namespace ostrelid::attachments {
namespace fs = std::filesystem;
using chat::Kind;
using runtime::Task;

namespace {

// The name a copy of the line is saved under.
std::string copy_name(const chat::ChatLine& line) {
  if (line.kind == Kind::kImage) return "ostrelid-" + line.id + ".jpg";
  return line.text;
}

}  // namespace

const char* word(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOpened:
      return "Opened";
    case Outcome::kSavedInstead:
      return "SavedInstead";
    case Outcome::kNoApp:
      return "NoApp";
  }
  return "NoApp";
}

Result<Stored> stored(Conversations& conversations, const fs::path& data_dir,
                      const std::string& key, const std::string& id) {
  auto found = conversations.messenger().history()->line_in(key, id);
  if (!found) return qn::fail(ChatFailure::store(found.error().text()));
  if (!*found || ((*found)->kind != Kind::kImage && (*found)->kind != Kind::kFile)) {
    return qn::fail(ChatFailure::no_such_person());
  }
  chat::ChatLine line = std::move(**found);
  if (!line.image_path) return qn::fail(ChatFailure::empty());
  // Resolved, so that a link in the folders serves nothing from outside.
  auto path = chat::confined_file(*line.image_path, chat::attachment_folders(data_dir));
  if (!path) return qn::fail(ChatFailure::empty());
  return Stored{std::move(line), std::move(*path)};
}

Result<Upload> photo_upload(const commands::Call& call) { return upload(call); }

// A file without a readable name goes all the same, under none.
Result<Upload> file_upload(const commands::Call& call) { return upload(call); }

Task<Result<chat::ChatLine>> send_photo(std::shared_ptr<Conversations> conversations,
                                        Upload upload) {
  co_return co_await conversations->send_photo(std::move(upload.key), std::move(upload.bytes));
}

Task<Result<chat::ChatLine>> send_file(std::shared_ptr<Conversations> conversations,
                                       Upload upload) {
  std::string name = upload.name.value_or("");
  co_return co_await conversations->send_file(std::move(upload.key), std::move(upload.bytes),
                                              std::move(name));
}

Task<Result<std::vector<std::uint8_t>>> media(std::shared_ptr<Conversations> conversations,
                                              fs::path data_dir, std::string key, std::string id) {
  auto found = stored(*conversations, data_dir, key, id);
  if (!found) co_return qn::fail(found.error());
  auto read = [path = found->path]() { return read_file(path); };
  std::optional<qn::Result<std::vector<std::uint8_t>, std::string>> bytes;
  try {
    bytes.emplace(co_await conversations->messenger().runtime().blocking(std::move(read)));
  } catch (...) {
  }
  if (!bytes) co_return qn::fail(ChatFailure::store("background task failed"));
  if (!*bytes) co_return qn::fail(ChatFailure::store(bytes->error()));
  co_return std::move(**bytes);
}

Task<Result<std::string>> file_save(std::shared_ptr<Conversations> conversations,
                                    fs::path data_dir, std::string key, std::string id) {
  auto found = stored(*conversations, data_dir, key, id);
  if (!found) co_return qn::fail(found.error());
  const std::string name = copy_name(found->line);
  auto save = [path = found->path, name]() { return save_to_downloads(path, name); };
  auto written = co_await conversations->messenger().runtime().blocking(std::move(save));
  if (!written) co_return qn::fail(written.error());
  co_return chat::envelope::utf8_lossy(written->string());
}

Task<Result<Outcome>> file_open(std::shared_ptr<Conversations> conversations, fs::path data_dir,
                                std::string key, std::string id) {
  auto found = stored(*conversations, data_dir, key, id);
  if (!found) co_return qn::fail(found.error());
  // A file is judged by the line's name, the stored file's own name and its
  // content; a photo by whether its content is a picture, since the opener
  // may go by content and a peer chose the bytes, and by its stored name
  // (photos restored before were named <id>.img, a disk image to the opener).
  auto judge = [path = found->path, line = found->line]() {
    if (line.kind == Kind::kImage) {
      const auto bytes = read_file(path);
      return !bytes || !chat::photo::photo_type(*bytes) ||
             would_run(path, path.filename().string());
    }
    return would_run(path, line.text);
  };
  const bool runs_here = co_await conversations->messenger().runtime().blocking(std::move(judge));
  if (runs_here) {
    auto save = [path = found->path, name = copy_name(found->line)]() {
      return save_to_downloads(path, name);
    };
    auto written = co_await conversations->messenger().runtime().blocking(std::move(save));
    if (!written) co_return qn::fail(written.error());
    co_return Outcome::kSavedInstead;
  }
  const std::string target = chat::envelope::utf8_lossy(found->path.string());
  co_return external::spawn(kOpener, target) ? Outcome::kOpened : Outcome::kNoApp;
}

nlohmann::ordered_json transfer_shown(Conversations& conversations, const std::string& key,
                                      const std::string& id, bool always_relay) {
  auto shown = conversations.transfer_shown(key, id, !always_relay);
  return shown ? *shown : nlohmann::ordered_json(nullptr);
}

}  // namespace ostrelid::attachments

namespace ostrelid::commands {
namespace {

using attachments::Result;
using conversations::Conversations;
using runtime::Task;

Answer line_answer(const Result<chat::ChatLine>& line) {
  if (!line) return chats::failure_answer(line.error());
  return Answer::value(conversations::line_json(*line));
}

Task<Answer> send_photo_task(std::shared_ptr<Conversations> c, attachments::Upload upload) {
  co_return line_answer(co_await attachments::send_photo(std::move(c), std::move(upload)));
}

Task<Answer> send_file_task(std::shared_ptr<Conversations> c, attachments::Upload upload) {
  co_return line_answer(co_await attachments::send_file(std::move(c), std::move(upload)));
}

Task<Answer> media_task(std::shared_ptr<Conversations> c, std::string dir, std::string key,
                        std::string id) {
  auto bytes = co_await attachments::media(std::move(c), std::move(dir), std::move(key),
                                           std::move(id));
  if (!bytes) co_return chats::failure_answer(bytes.error());
  co_return Answer{Answer::Kind::Bytes, {}, std::move(*bytes)};
}

Task<Answer> save_task(std::shared_ptr<Conversations> c, std::string dir, std::string key,
                       std::string id) {
  auto name = co_await attachments::file_save(std::move(c), std::move(dir), std::move(key),
                                              std::move(id));
  if (!name) co_return chats::failure_answer(name.error());
  co_return Answer::value(*name);
}

Task<Answer> open_task(std::shared_ptr<Conversations> c, std::string dir, std::string key,
                       std::string id) {
  auto outcome = co_await attachments::file_open(std::move(c), std::move(dir), std::move(key),
                                                 std::move(id));
  if (!outcome) co_return chats::failure_answer(outcome.error());
  co_return Answer::value(attachments::word(*outcome));
}

// The data directory the chats state holds; empty without the state, whose
// absence the helpers answer themselves.
std::string data_dir_of(AppHandle& app) {
  auto state = app.states().get<chats::Chats>();
  return state ? state->data_dir() : std::string();
}

using StoredTask = Task<Answer> (*)(std::shared_ptr<Conversations>, std::string, std::string,
                                    std::string);

void on_stored_line(AppHandle& app, std::string key, std::string id, const Responder& respond,
                    StoredTask task) {
  chats::answer_with_conversations(
      app, respond, [dir = data_dir_of(app), key = std::move(key), id = std::move(id),
                     task](std::shared_ptr<Conversations> c) { return task(c, dir, key, id); });
}

}  // namespace

void chat_send_photo(AppHandle& app, const Call& call, const Responder& respond) {
  auto upload = attachments::photo_upload(call);
  if (!upload) return respond(chats::failure_answer(upload.error()));
  chats::answer_with_conversations(app, respond,
                                   [upload = std::move(*upload)](std::shared_ptr<Conversations> c) {
                                     return send_photo_task(std::move(c), upload);
                                   });
}

void chat_send_file(AppHandle& app, const Call& call, const Responder& respond) {
  auto upload = attachments::file_upload(call);
  if (!upload) return respond(chats::failure_answer(upload.error()));
  chats::answer_with_conversations(app, respond,
                                   [upload = std::move(*upload)](std::shared_ptr<Conversations> c) {
                                     return send_file_task(std::move(c), upload);
                                   });
}

void chat_media(AppHandle& app, std::string key, std::string id, const Responder& respond) {
  on_stored_line(app, std::move(key), std::move(id), respond, media_task);
}

void chat_file_save(AppHandle& app, std::string key, std::string id, const Responder& respond) {
  on_stored_line(app, std::move(key), std::move(id), respond, save_task);
}

void chat_file_open(AppHandle& app, std::string key, std::string id, const Responder& respond) {
  on_stored_line(app, std::move(key), std::move(id), respond, open_task);
}

void chat_transfer_shown(AppHandle& app, std::string key, std::string id,
                         const Responder& respond) {
  const auto settings = app.states().get<SettingsState>();
  const bool always_relay = settings && settings->current().always_relay;
  chats::answer_with_conversations_blocking(
      app, respond,
      [key = std::move(key), id = std::move(id), always_relay](std::shared_ptr<Conversations> c) {
        return Answer::value(attachments::transfer_shown(*c, key, id, always_relay));
      });
}

}  // namespace ostrelid::commands
