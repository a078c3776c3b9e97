// Files between the program and the user's computer: the user's folders,
// the one writer of new files there, copies into Downloads, the guard that
// keeps what would run from the desktop's opener, and the raw-body uploads
// of photos and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/conversations/records.h"
#include "desktop/commands/router.h"
#include "engine/base/result.h"

namespace ostrelid::attachments {

using conversations::ChatFailure;

// The user's folders, from "user-dirs.dirs" in the user's configuration
// folder ($XDG_CONFIG_HOME, else $HOME/.config), read at each use. Only the
// "$HOME/..." and absolute forms count; a missing entry, or one naming HOME
// itself, is no folder.
enum class UserFolder : std::uint8_t { kDownloads, kDocuments };
std::optional<std::filesystem::path> user_folder(UserFolder which);

// A naming rule: the name to try at attempt n (0 first), or none when the
// rule has no more names.
using NameRule = std::function<std::optional<std::string>(int n)>;
// Fills the new file through its descriptor; an error removes the file.
using Fill = std::function<std::error_code(int fd)>;

// What write_new failed at: no free name, or the system's error.
struct WriteError {
  bool no_free_name = false;
  std::error_code error;
  std::string text() const;
};

// write_new makes a new file in folder under the first free name of rule:
// created new (never replacing or following anything, a dangling link
// counts as taken), 0600, filled by fill; a failed fill removes it.
// Answers the path written.
qn::Result<std::filesystem::path, WriteError> write_new(const std::filesystem::path& folder,
                                                        const NameRule& rule, const Fill& fill);

// write_all: a Fill of the whole of bytes.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);

// free_name: the export naming rule, "stem.ext", then "stem-2.ext",
// "stem-3.ext" and on without end.
NameRule free_name(std::string stem, std::string ext);

// today: the date in UTC as YYYY-MM-DD (1970-01-01 for a clock before 1970),
// which names exported files.
std::string today(std::int64_t unix_seconds);
std::string today();

// export_folder: where exports go, Downloads, else Documents; none when
// neither is configured.
std::optional<std::filesystem::path> export_folder();

// read_file: the whole file, opened without following a last link; an
// error gives the system's words.
qn::Result<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path);

// The longest name kept in Downloads: a file name's 255 bytes less room for
// " (9999)".
inline constexpr std::size_t kMaxSavedNameBytes = 255 - 7;

// downloads_name: the name a copy is saved under first, the safe file name
// cut to kMaxSavedNameBytes with its extension kept; numbered: the n-th
// name of the rule, "stem (n).ext", for n from 2.
std::string downloads_name(std::string_view wanted);
std::string numbered_name(const std::string& safe, int n);

// save_to_downloads copies source into the Downloads folder (made, 0700,
// when missing) under a free name from "name", then "name (2)" up to
// "(9999)". Fails with Store: "unknown path" without a Downloads folder,
// "no free name in the Downloads folder", or the system's words.
qn::Result<std::filesystem::path, ChatFailure> save_to_downloads(
    const std::filesystem::path& source, std::string_view wanted);

// runs: the name's extension (after its last dot, trimmed, ASCII lower-
// cased) is one of the 50 that run or install something.
bool runs(std::string_view name);

// would_run: whether the stored file at path, named name, must never reach
// the desktop's opener: runs(name) or runs of the stored file's own name
// (restores once stored files as <id>.img); the name or the stored file's
// own name ends in one of the extensions a browser runs scripts in or an
// installer takes; or the type guessed from the stored file's name and first bytes is
// or derives from a program, library, script, desktop entry, installer
// package, HTML, XHTML or SVG.
bool would_run(const std::filesystem::path& path, std::string_view name);

// One upload of the page: the key, an optional name and the bytes.
struct Upload {
  std::string key;
  std::optional<std::string> name;
  std::vector<std::uint8_t> bytes;
};

// upload reads a raw-body call: "x-key" (visible ASCII or tab, else
// NoSuchPerson), "x-name" percent-decoded (absent or unreadable: no name),
// the body copied; a JSON payload is Empty.
qn::Result<Upload, ChatFailure> upload(const commands::Call& call);

}  // namespace ostrelid::attachments

namespace ostrelid::attachments {

// location_link: the map page's link to a point, five decimals each; none
// when the latitude is not within -90 to 90 or the longitude not within
// -180 to 180.
std::optional<std::string> location_link(double lat, double lon);

// The synchronous commands: whether the opener started.
bool chat_location_open(double lat, double lon);
// The Downloads folder is handed over as its bytes stand; a missing entry
// opens nothing.
bool chat_show_downloads();

}  // namespace ostrelid::attachments
