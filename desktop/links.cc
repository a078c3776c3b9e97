/*
 * Picks "qn" links and the hidden-start flag out of argument lists. One function searches
 * leniently, trimming and comparing only the prefix; another wants exactly two arguments and lets
 * GLib parse and rewrite the URL, so a malformed link gives none there.
 */
#include "desktop/links.h"

#include <glib.h>

#include <string_view>

namespace ostrelid::links {

namespace {

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

bool starts_with_qn(std::string_view text) {
  if (text.size() < 5) return false;
  return (text[0] == 'q' || text[0] == 'Q') && (text[1] == 'n' || text[1] == 'N') &&
         text.substr(2, 3) == "://";
}

}  // namespace

std::optional<std::string> link_in(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto text = trim(trim(arguments[i], " \t\n\r\f\v"), "\"");
    if (starts_with_qn(text)) return std::string(text);
  }
  return std::nullopt;
}

bool hidden_start(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--hidden") return true;
  }
  return false;
}

std::optional<std::string> single_url(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return std::nullopt;
  GUri* uri = g_uri_parse(arguments[1].c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::optional<std::string> form;
  if (g_ascii_strcasecmp(g_uri_get_scheme(uri), "qn") == 0) {
    char* text = g_uri_to_string(uri);
    // Copies GLib's buffer, so this must come before g_free.
    form = text;
    g_free(text);
  }
  g_uri_unref(uri);
  return form;
}

}  // namespace ostrelid::links
