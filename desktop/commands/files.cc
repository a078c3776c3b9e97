/*
 * Finds the user's folders, writes new files into them, judges whether a file may go to the
 * desktop's opener, and reads uploads. Saving runs from user_folder through downloads_name to
 * write_new, which asks a naming rule for names until one can be created and then lets a Fill
 * write through the descriptor. The guard, would_run, joins tests on names with a type guess on
 * the file's first bytes; it only answers, so callers must ask it before opening a file. Nothing
 * is kept between calls: the environment and the folder settings are read afresh each time.
 */
#include "desktop/commands/files.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/chat/envelope_text.h"
#include "desktop/external/spawn.h"

#ifndef OSTRELID_MAP_PAGE
#error "OSTRELID_MAP_PAGE: the map page of shared locations, a build setting"
#endif

namespace ostrelid::attachments {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so callers may read the first character of a result
  // without checking its length.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The value of a user-dirs line, its quotes removed and backslash escapes
// taken as the character escaped.
std::optional<std::string> unquote(std::string_view value) {
  // The length test keeps a lone quote from passing as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

std::optional<fs::path> folder_of(std::string_view value, const std::optional<std::string>& home) {
  const auto text = unquote(value);
  if (!text) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (text->starts_with(kHome)) {
    std::string_view rest = std::string_view(*text).substr(kHome.size());
    // "$HOMEwork" is refused here: the variable must be followed by a slash or by nothing. The
    // slashes are then stripped because joining a path that starts with one would drop the home
    // folder: "$HOME/Music" leaves "Music", which is joined to the home path.
    if (!home || (!rest.empty() && rest.front() != '/')) return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // "$HOME/" is how the file says a folder is not wanted.
    if (rest.empty()) return std::nullopt;
    return fs::path(*home) / rest;
  }
  if (text->starts_with('/')) return fs::path(*text);
  return std::nullopt;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The extension after the last dot, trimmed and lower-cased; none without a dot.
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // "Setup.EXE " gives "exe", "setup.exe.txt" gives "txt", and "name." gives an empty extension,
  // which is in neither list below.
  return lower_ascii(trim(name.substr(dot + 1)));
}

// Compared with the output of extension_of, so entries must be lower case and without a dot. Keep
// the array size equal to the number of entries: a larger size would add empty ones, and those
// would match a name ending in a dot.
constexpr std::array<std::string_view, 50> kRunnable = {
    "exe",  "com",     "bat",   "cmd",       "msi",         "msp",    "msc", "scr",   "pif",
    "cpl",  "lnk",     "url",   "hta",       "vbs",         "vbe",    "js",  "jse",   "wsf",
    "wsh",  "ps1",     "psm1",  "reg",       "jar",         "appx",   "msix", "appref-ms",
    "application", "gadget", "inf", "sys",   "dll",         "scf",    "iso", "img",   "vhd",
    "vhdx", "app",     "command", "pkg",     "dmg",         "sh",     "bash", "run",  "desktop",
    "appimage", "deb", "rpm",   "py",        "pl",          "rb"};

// What the desktop's opener hands to a browser that runs scripts, or to an
// installer.
constexpr std::array<std::string_view, 10> kOpenerRuns = {
    "html", "htm", "xhtml", "svg", "mht", "mhtml", "flatpakref", "flatpakrepo", "snap", "jnlp"};

// Types (and what derives from them) the opener would run, install or
// render with scripts.
constexpr std::array<const char*, 22> kRunningTypes = {
    "application/x-executable",      "application/x-sharedlib",
    "application/x-shellscript",     "application/javascript",
    "application/x-desktop",         "application/vnd.appimage",
    "application/x-iso9660-appimage", "application/x-ms-dos-executable",
    "application/x-msi",             "application/x-ms-shortcut",
    "application/x-msdownload",      "application/vnd.debian.binary-package",
    "application/x-rpm",             "application/vnd.flatpak",
    "application/vnd.flatpak.ref",   "application/vnd.flatpak.repo",
    "application/vnd.snap",          "application/x-java-jnlp-file",
    "application/x-java-archive",    "text/html",
    "application/xhtml+xml",         "image/svg+xml"};

bool opener_runs(std::string_view name) {
  const auto ext = extension_of(name);
  return ext && std::find(kOpenerRuns.begin(), kOpenerRuns.end(), *ext) != kOpenerRuns.end();
}

// The first bytes of the file, as many as the type guess reads.
std::string head_of(const fs::path& path) {
  std::string head(8192, '\0');
  // O_NONBLOCK keeps the open from hanging when the path is a pipe without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::size_t got = 0;
  // A read may give less than asked, so it is repeated until 8192 bytes are there or the file
  // ends; a shorter file gives a shorter head.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

bool runs_as_type(const char* filename, const std::string& head) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(filename, reinterpret_cast<const guchar*>(head.data()),
                                     head.size(), &uncertain);
  // g_content_type_is_a also holds for subtypes, so a type derived from a listed one counts. The
  // guessed type is an allocated string and must live until this search is done.
  const bool runs = std::any_of(kRunningTypes.begin(), kRunningTypes.end(),
                                [&](const char* kind) { return g_content_type_is_a(type, kind); });
  g_free(type);
  return runs;
}

// Guessed with the stored file's name and by content alone: with a name,
// the guess never reports a desktop entry, which the opener may yet run.
bool type_runs(const fs::path& path) {
  const std::string head = head_of(path);
  return runs_as_type(path.filename().c_str(), head) || runs_as_type(nullptr, head);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "%" and two hexadecimal digits become that byte; everything else stays.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The digits are tested before std::stoi sees them, since it would throw on "zz" and accept
    // "+1". "%41" becomes "A", while a cut-off "%4" at the end stays as written.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) &&
        hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  // Put into UTF-8 only when every byte is in place, because one character may span several
  // escapes, as in "%C3%A9".
  return chat::envelope::utf8_lossy(out);
}

// Copies from the current position to the end of the input in pieces of up to 65536 bytes. An
// empty error code means success, as a Fill must answer.
std::error_code copy_into(int from, int to) {
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return {};
    // A write may take only part of the piece: if 40000 of 65536 bytes went out, the next write
    // starts at byte 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      done += w;
    }
  }
}

}  // namespace

std::optional<fs::path> user_folder(UserFolder which) {
  const auto home = env("HOME");
  const auto config = env("XDG_CONFIG_HOME");
  fs::path file;
  // A relative XDG_CONFIG_HOME is passed over and HOME is used instead, so the result does not
  // depend on the working directory.
  if (config && config->front() == '/') {
    file = fs::path(*config) / "user-dirs.dirs";
  } else if (home) {
    file = fs::path(*home) / ".config" / "user-dirs.dirs";
  } else {
    return std::nullopt;
  }
  const std::string_view key =
      which == UserFolder::kDownloads ? "XDG_DOWNLOAD_DIR" : "XDG_DOCUMENTS_DIR";
  // A file that cannot be opened makes the loop below end at once, which gives no folder.
  std::ifstream in(file);
  // Overwritten by each matching line, also by one that names no folder, so a later "$HOME/" entry
  // cancels an earlier usable one.
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    const std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos || trim(std::string_view(text).substr(0, eq)) != key) continue;
    // The last entry of a key holds, as a shell reading the file finds.
    found = folder_of(trim(std::string_view(text).substr(eq + 1)), home);
  }
  return found;
}

qn::Result<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path) {
  // With O_NOFOLLOW a path whose last part is a symbolic link fails to open; links in the folders
  // before it are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return qn::fail(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // The size is only a hint for the reservation. The loop reads until the end of the file, so one
  // that grew or reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before the close, which may change errno.
      const std::string text = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return qn::fail(text);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf.data(), buf.data() + n);
  }
  ::close(fd);
  return bytes;
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  // Goes on after short writes and interrupted ones. For empty bytes the loop is not entered and
  // success is answered, so write_new then leaves an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

NameRule free_name(std::string stem, std::string ext) {
  // The rule owns both strings, so it may outlive this call. Attempt 0 has no number and attempt 1
  // gives "-2", hence n + 1.
  return [stem = std::move(stem), ext = std::move(ext)](int n) -> std::optional<std::string> {
    if (n == 0) return stem + "." + ext;
    return stem + "-" + std::to_string(n + 1) + "." + ext;
  };
}

std::string today(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  // Rounded down to whole days: 86399 is still 1970-01-01, and 86400 is 1970-01-02.
  const std::chrono::sys_days day{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}})};
  const std::chrono::year_month_day ymd{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

std::string today() {
  return today(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count());
}

std::optional<fs::path> export_folder() {
  // Only the setting is looked at, not whether the folder exists; write_new fails on a folder it
  // cannot open.
  if (auto downloads = user_folder(UserFolder::kDownloads)) return downloads;
  return user_folder(UserFolder::kDocuments);
}

std::string WriteError::text() const {
  if (no_free_name) return "no free name in the folder";
  return error.message();
}

qn::Result<fs::path, WriteError> write_new(const fs::path& folder, const NameRule& rule,
                                           const Fill& fill) {
  // The folder stays open so that creating and removing go to the same folder even if its path is
  // renamed in between.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return qn::fail(WriteError{false, {errno, std::generic_category()}});
  // Ends when a file was written, when the rule has no more names, or on an error other than a
  // taken name. A rule without an end, such as free_name, goes on for as long as names are taken.
  for (int n = 0;; ++n) {
    const auto name = rule(n);
    if (!name) {
      ::close(dir);
      return qn::fail(WriteError{true, {}});
    }
    const int fd =
        ::openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Creating with O_EXCL is itself the test for a free name. Looking first and creating
      // afterwards would let another program take the name in between.
      if (errno == EEXIST) continue;
      const std::error_code error(errno, std::generic_category());
      ::close(dir);
      return qn::fail(WriteError{false, error});
    }
    // The mode is ours whatever the umask.
    ::fchmod(fd, 0600);
    std::error_code error = fill(fd);
    // Flushed before success is answered, so that errors in storing the data show up here and the
    // file is removed, not reported as written.
    if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
    // The close runs in any case, but its error counts only if none came before, so the first
    // cause is the one reported.
    if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
    if (error) {
      ::unlinkat(dir, name->c_str(), 0);
      ::close(dir);
      return qn::fail(WriteError{false, error});
    }
    ::close(dir);
    return folder / *name;
  }
}

std::string downloads_name(std::string_view wanted) {
  std::string safe = chat::envelope::safe_file_name(wanted);
  // The safe name's own cut may have taken the extension: put it back.
  const auto dot = wanted.rfind('.');
  // Only a short tail counts as an extension: at most 32 bytes with its dot, not at the start of
  // the name, and with no separator after the dot. In "v1.2/readme" the last dot belongs to a
  // folder, so nothing is put back.
  if (dot != std::string_view::npos && dot > 0 && wanted.size() - dot <= 32 &&
      wanted.find_first_of("/\\", dot) == std::string_view::npos) {
    const std::string ext = chat::envelope::safe_file_name(wanted.substr(dot));
    // A bare dot is no extension, and a name that still ends in its extension needs no repair.
    // Otherwise the part before the dot is cleaned alone and the extension joined to it.
    if (ext.size() > 1 && ext.front() == '.' && !safe.ends_with(ext)) {
      safe = chat::envelope::safe_file_name(wanted.substr(0, dot)) + ext;
    }
  }
  // Comes last because joining the extension may have made the name longer. The limit leaves room
  // for the number that numbered_name may add.
  return chat::envelope::fit_file_name(safe, kMaxSavedNameBytes);
}

std::string numbered_name(const std::string& safe, int n) {
  const auto dot = safe.rfind('.');
  // A leading dot does not split: ".profile" gives ".profile (2)". Only the last dot counts, so
  // "a.tar.gz" gives "a.tar (2).gz".
  const bool split = dot != std::string::npos && dot > 0;
  const std::string stem = split ? safe.substr(0, dot) : safe;
  const std::string ext = split ? safe.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + ext;
}

qn::Result<fs::path, ChatFailure> save_to_downloads(const fs::path& source,
                                                   std::string_view wanted) {
  const auto folder = user_folder(UserFolder::kDownloads);
  if (!folder) return qn::fail(ChatFailure::store("unknown path"));
  std::error_code ec;
  // The mode is set only on a folder made here; one that already exists keeps its own.
  if (!fs::is_directory(*folder, ec)) {
    fs::create_directories(*folder, ec);
    if (ec) return qn::fail(ChatFailure::store(ec.message()));
    fs::permissions(*folder, fs::perms::owner_all, ec);
  }
  // Opened before the target is created, so a source that cannot be read leaves no new file
  // behind.
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return qn::fail(ChatFailure::store(std::error_code(errno, std::generic_category()).message()));
  const std::string safe = downloads_name(wanted);
  auto written = write_new(
      *folder,
      [&](int n) -> std::optional<std::string> {
        if (n == 0) return safe;
        // Attempt 1 gives "(2)" and attempt 9998 gives "(9999)"; attempt 9999 ends the rule after
        // 9999 names in all.
        if (n + 1 > 9999) return std::nullopt;
        return numbered_name(safe, n + 1);
      },
      [&](int to) { return copy_into(from, to); });
  ::close(from);
  if (!written) {
    if (written.error().no_free_name) {
      return qn::fail(ChatFailure::store("no free name in the Downloads folder"));
    }
    return qn::fail(ChatFailure::store(written.error().text()));
  }
  return std::move(*written);
}

bool runs(std::string_view name) {
  const auto ext = extension_of(name);
  return ext && std::find(kRunnable.begin(), kRunnable.end(), *ext) != kRunnable.end();
}

bool would_run(const fs::path& path, std::string_view name) {
  const std::string stored = path.filename().string();
  // The name tests come first, since they need no disk access; the file is read only when none of
  // them matched. The stored name is tested as well because it can differ from the one shown.
  return runs(name) || runs(stored) || opener_runs(name) || opener_runs(stored) ||
         type_runs(path);
}

qn::Result<Upload, ChatFailure> upload(const commands::Call& call) {
  const auto* raw = std::get_if<commands::RawBody>(&call.payload);
  commands::RawBody headers_only;
  // For a payload that is not raw, the call's headers are read through the same code. The key is
  // therefore checked first: such a call without a usable "x-key" gets no_such_person, and only
  // one with a key gets empty.
  if (!raw) headers_only.headers = call.headers;
  const commands::RawBody& request = raw ? *raw : headers_only;
  auto key = commands::header_text(request, "x-key");
  if (!key) return qn::fail(ChatFailure::no_such_person());
  std::optional<std::string> name;
  if (auto encoded = commands::header_text(request, "x-name")) name = percent_decoded(*encoded);
  if (!raw) return qn::fail(ChatFailure::empty());
  // The call is const, so the bytes are copied and the Upload does not depend on it afterwards.
  return Upload{std::move(*key), std::move(name), raw->bytes};
}

std::optional<std::string> location_link(double lat, double lon) {
  // Written so that NaN fails too.
  if (!(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) return std::nullopt;
  // to_chars: a dot whatever the locale.
  auto fixed = [](double v) {
    // The range test above bounds the length: "-180.00000" is 10 characters, so 32 are ample and
    // the result's error code needs no look.
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 5).ptr;
    return std::string(buf, end);
  };
  const std::string la = fixed(lat), lo = fixed(lon);
  // Latitude 1.5 and longitude -2 end the link with
  // "?mlat=1.50000&mlon=-2.00000#map=16/1.50000/-2.00000": the marker and the map's centre use the
  // same rounded text.
  return std::string(OSTRELID_MAP_PAGE) + "?mlat=" + la + "&mlon=" + lo + "#map=16/" + la + "/" + lo;
}

bool chat_location_open(double lat, double lon) {
  const auto link = location_link(lat, lon);
  // A point out of range has no link, so this answers false without starting the opener.
  return link && external::spawn("xdg-open", *link);
}

bool chat_show_downloads() {
  const auto folder = user_folder(UserFolder::kDownloads);
  return folder && external::spawn("xdg-open", folder->string());
}

}  // namespace ostrelid::attachments
