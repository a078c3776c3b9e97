#include "desktop/entries.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "desktop/app_context.h"

namespace ostrelid::entries {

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
  // mimeapps.list keeps what else it holds; only our line is set.
  const std::string list = *config + "/mimeapps.list";
  GKeyFile* keys = g_key_file_new();
  g_key_file_load_from_file(keys, list.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  gchar* current = g_key_file_get_string(keys, "Default Applications", kScheme, nullptr);
  std::optional<std::string> error;
  if (g_strcmp0(current, entry_name().c_str()) != 0) {
    g_key_file_set_string(keys, "Default Applications", kScheme, entry_name().c_str());
    gsize size = 0;
    gchar* text = g_key_file_to_data(keys, &size, nullptr);
    if (auto ec = files::make_private_directories(*config))
      error = ec.message();
    else if (auto ec = files::write_atomically(list, std::string_view(text, size), kEntryMode))
      error = ec.message();
    g_free(text);
  }
  g_free(current);
  g_key_file_free(keys);
  return error;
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
