#include "desktop/entries.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "core/files/read.h"
#include "desktop/app_context.h"

namespace ostrelid::entries {

namespace fs = std::filesystem;

namespace detail {

constexpr mode_t kEntryMode = 0644;  // nothing private; desktops read it
constexpr const char* kScheme = "x-scheme-handler/qn";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An XDG base folder: the variable when it names an absolute path, else
// HOME and the fallback; none without either.
std::optional<std::string> base_folder(const char* variable, const char* fallback) {
  if (auto value = env(variable); value && !value->empty() && (*value)[0] == '/') return value;
  if (auto home = env("HOME"); home && !home->empty()) return *home + "/" + fallback;
  return std::nullopt;
}

std::string entry_name() { return std::string(app::kIdentifier) + ".desktop"; }

std::optional<std::string> write_entry(const std::string& folder, const std::string& name,
                                       const std::string& content) {
  if (auto ec = files::make_private_directories(folder)) return ec.message();
  if (auto ec = files::write_atomically(folder + "/" + name, content, kEntryMode))
    return ec.message();
  return std::nullopt;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// with_handler answers text, a mimeapps.list, with key in its "[Default
// Applications]" group set to value and every other byte as it was (the
// group is added at the end when missing); none when nothing changes.
std::optional<std::string> with_handler(std::string_view text, std::string_view key,
                                        std::string_view value) {
  constexpr std::string_view kGroup = "Default Applications";
  const std::string line = std::string(key) + "=" + std::string(value);
  std::string out;
  bool changed = false, found = false, in_group = false;
  std::size_t after_header = std::string::npos;  // where a new line would go
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view whole = text.substr(at, end - at);
    const std::string_view bare = trimmed(whole);
    const bool newline = end < text.size();
    at = end + 1;
    if (!bare.empty() && bare.front() == '[') {
      const auto close = bare.find(']');
      in_group = close != std::string_view::npos && bare.substr(1, close - 1) == kGroup;
    } else if (in_group && bare.find('=') != std::string_view::npos &&
               trimmed(bare.substr(0, bare.find('='))) == key) {
      found = true;
      if (trimmed(bare.substr(bare.find('=') + 1)) != value) {
        // The line's own ending stays, a carriage return included.
        const bool cr = !whole.empty() && whole.back() == '\r';
        out += line + (cr ? "\r" : "") + (newline ? "\n" : "");
        changed = true;
        continue;
      }
    }
    out.append(whole);
    const bool header = in_group && !bare.empty() && bare.front() == '[';
    // A header that ends the file gets the line feed our line needs.
    if (newline || (header && after_header == std::string::npos)) out += '\n';
    if (header && after_header == std::string::npos) after_header = out.size();
  }
  if (found) return changed ? std::optional(out) : std::nullopt;
  if (after_header != std::string::npos) return out.insert(after_header, line + "\n");
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(kGroup) + "]\n" + line + "\n";
}

// set_handler makes our entry the handler of "qn" links in the list, which
// is replaced atomically; one that exists but cannot be read whole is left
// untouched.
std::optional<std::string> set_handler(const std::string& list) {
  // A link (a list kept with the user's dotfiles) is written through.
  // A missing list is no error: it is made below.
  std::error_code ec;
  std::string path = list;
  if (fs::symlink_status(list, ec).type() == fs::file_type::symlink) {
    path = fs::weakly_canonical(list, ec).string();
    if (ec) return ec.message();
  }
  const auto read = files::read_whole(path);
  if (!read.bytes && !read.missing) return "mimeapps.list cannot be read; it is left as it is";
  const auto text = with_handler(read.bytes.value_or(""), kScheme, entry_name());
  if (!text) return std::nullopt;
  struct stat info {};
  const mode_t mode =
      read.bytes && ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : kEntryMode;
  const std::string folder = fs::path(path).parent_path().string();
  if (auto made = files::make_private_directories(folder)) return made.message();
  if (auto written = files::write_atomically(path, *text, mode)) return written.message();
  return std::nullopt;
}

}  // namespace detail

using namespace detail;

std::optional<std::string> exec_quoted(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  gchar* valid = g_utf8_make_valid(path.c_str(), static_cast<gssize>(path.size()));
  const std::string shown(valid);
  g_free(valid);
  std::string quoted = "\"";
  for (char c : shown) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  // The value is a string: each backslash is written twice.
  std::string value;
  for (char c : quoted) {
    value += c;
    if (c == '\\') value += '\\';
  }
  return value;
}

std::string program_path(const std::string& executable) {
  if (auto image = env("APPIMAGE")) return *image;
  return executable;
}

std::optional<std::string> scheme_entry(const std::string& executable) {
  auto exec = exec_quoted(program_path(executable));
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\nType=Application\nName=" + std::string(app::kProductName) +
         "\nExec=" + *exec + " %u\nMimeType=" + kScheme + ";\nTerminal=false\n";
}

std::optional<std::string> register_scheme(const std::string& executable) {
  const auto data = base_folder("XDG_DATA_HOME", ".local/share");
  const auto config = base_folder("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return "no home folder";
  const auto content = scheme_entry(executable);
  if (!content) return "the program path holds a control character";
  const std::string folder = *data + "/applications";
  if (read_file(folder + "/" + entry_name()) != *content) {
    if (auto error = write_entry(folder, entry_name(), *content)) return error;
  }
  return set_handler(*config + "/mimeapps.list");
}

}  // namespace ostrelid::entries

namespace ostrelid::autostart::platform {

std::optional<std::string> set(bool enabled, const std::string& executable) {
  const auto config = entries::detail::base_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return "no home folder";
  const std::string folder = *config + "/autostart";
  const std::string name = "ostrelid.desktop";
  if (!enabled) {
    ::unlink((folder + "/" + name).c_str());  // gone already is fine
    return std::nullopt;
  }
  const auto exec = entries::exec_quoted(entries::program_path(executable));
  if (!exec) return "the program path holds a control character";
  const std::string content = "[Desktop Entry]\nType=Application\nName=" +
                              std::string(app::kProductName) + "\nExec=" + *exec +
                              " --hidden\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\n"
                              "Terminal=false\n";
  return entries::detail::write_entry(folder, name, content);
}

}  // namespace ostrelid::autostart::platform
