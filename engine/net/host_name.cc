/*
 * Splits a name at its dots to test each label, and leaves numeric addresses to inet_pton.
 */
#include "engine/net/host_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace qn::net {
namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabel && label.front() != '-' &&
         label.back() != '-' && std::all_of(label.begin(), label.end(), is_label_byte);
}

}  // namespace

bool is_dns_name(std::string_view text) {
  // Just one dot is taken off: "a.." becomes "a.", whose empty last label is then refused.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxName) return false;
  std::string_view last;
  for (std::string_view rest = text;;) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!is_label(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char out[16];
  return ::inet_pton(AF_INET, s.c_str(), out) == 1 || ::inet_pton(AF_INET6, s.c_str(), out) == 1;
}

}  // namespace qn::net
