/*
 * Turns fingerprint keys into the address texts people exchange and picks a link out of the launch
 * arguments. address_of lets Fingerprint validate the key, takes the link from it and derives the
 * grouped code from that same link, so the two cannot disagree.
 */
#include "core/session/codes.h"

#include <nlohmann/json.hpp>

#include "engine_binding/contacts.h"
#include "engine_binding/identity.h"

namespace ostrelid {
namespace {

constexpr std::string_view kScheme = "qn://";

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The length check comes first so that text[i] stays in range in the loop.
bool starts_with_scheme_any_case(std::string_view text) {
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (ascii_upper(text[i]) != ascii_upper(kScheme[i])) return false;
  }
  return true;
}

}  // namespace

namespace session {

std::string grouped_code(std::string_view link) {
  while (link.starts_with(kScheme)) link.remove_prefix(kScheme.size());
  std::string out;
  std::size_t kept = 0;
  for (char c : link) {
    if (!is_ascii_alnum(c)) continue;
    if (kept > 0 && kept % 4 == 0) out += '-';
    out += ascii_upper(c);
    ++kept;
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Address& address) {
  j = nlohmann::ordered_json::object();
  j["code"] = address.code;
  j["uri"] = address.uri;
}

std::optional<Address> address_of(std::string_view key) {
  auto fp = qn::identity::Fingerprint::from_hex(key);
  if (!fp) return std::nullopt;
  std::string uri = fp->uri();
  // Braced initialisers run left to right: grouped_code reads uri before it is moved from.
  return Address{grouped_code(uri), std::move(uri)};
}

}  // namespace session

namespace links {

std::optional<std::string> link_in(std::span<const std::string> arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view text;
    const std::string trimmed = qn::contacts::trim_white_space(arguments[i]);
    text = trimmed;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (starts_with_scheme_any_case(text)) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace links
}  // namespace ostrelid
