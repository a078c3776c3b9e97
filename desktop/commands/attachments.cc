#include "desktop/commands/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/chat/envelope_text.h"
#include "core/chat/owned_files.h"
#include "desktop/external/spawn.h"

namespace ostrelid::attachments {
namespace fs = std::filesystem;
using chat::Kind;
using runtime::Task;

namespace {

// read_all: the whole regular file; an error gives the system's words.
qn::Result<std::vector<std::uint8_t>, std::string> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qn::fail(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string text = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return qn::fail(text);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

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

Result<Upload> file_upload(const commands::Call& call) {
  auto got = upload(call);
  if (got && !got->name) return qn::fail(ChatFailure::empty());
  return got;
}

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
  auto read = [path = found->path]() { return read_all(path); };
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
  const fs::path last = written->filename();
  if (last.empty()) co_return name;
  co_return chat::envelope::utf8_lossy(last.string());
}

Task<Result<Outcome>> file_open(std::shared_ptr<Conversations> conversations, fs::path data_dir,
                                std::string key, std::string id) {
  auto found = stored(*conversations, data_dir, key, id);
  if (!found) co_return qn::fail(found.error());
  // Judged by the line's name, the stored file's own name and its content.
  auto judge = [path = found->path, line = found->line]() {
    return line.kind == Kind::kFile && would_run(path, line.text);
  };
  const bool runs_here = co_await conversations->messenger().runtime().blocking(std::move(judge));
  if (runs_here) {
    auto save = [path = found->path, name = found->line.text]() {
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
