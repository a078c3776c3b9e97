/*
 * Turns a signed envelope into a list of usable servers and decides the order in which they are
 * tried. verify decodes the manifest, checks the signature over exactly those bytes and only then
 * lets parse read them. parse drops single bad entries but refuses a list with none left. floor
 * gives the built-in servers, endpoints_over joins them to the signed ones, and order sorts the
 * result.
 */
#include "core/fleet/fleet.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

#include "core/chat/envelope_text.h"
#include "core/rendezvous/deployment.h"
#include "engine/base/ascii.h"
#include "engine_binding/identity.h"
#include "engine_binding/text.h"

namespace ostrelid::fleet {
namespace {

using nlohmann::json;

std::optional<std::int64_t> integer(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer is true for them as well, and one
  // above the int64 maximum would not fit. A fraction such as 1.5 gives nothing.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> pin(const json& entry) {
  const auto it = entry.find("certSha256");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  // Lowered before the checks, so a digest written in capitals ends up in the same form.
  std::string text = qn::ascii_lower(it->get_ref<const std::string&>());
  if (text.size() != 64) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return text;
}

std::optional<Endpoint> entry(const json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto url = e.find("url");
  if (url == e.end() || !url->is_string()) return std::nullopt;
  // Trailing slashes go before the https check and the copy, so that URLs can later be compared as
  // plain strings. The view points into e, which outlives it here.
  std::string_view text = url->get_ref<const std::string&>();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!rendezvous::https_base(text)) return std::nullopt;
  Endpoint out;
  out.url = std::string(text);
  out.certSha256 = pin(e);
  const auto region = e.find("region");
  if (region != e.end() && region->is_string()) out.region = region->get<std::string>();
  // Without a usable priority an entry gets 100 and sorts behind the floor's first servers, which
  // count up from 1.
  out.priority = integer(e, "priority").value_or(100);
  out.bandwidthMbps = integer(e, "bandwidthMbps").value_or(0);
  return out;
}

// base64_member: the strict base64 text of a string member, or nothing.
std::optional<std::string> base64_member(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto bytes = chat::envelope::decode_bytes(it->get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool blank(std::string_view text) {
  // An empty key also counts as blank, since all_of holds for an empty range.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

std::optional<Manifest> verify(std::string_view envelope, std::string_view key) {
  if (blank(key)) return std::nullopt;
  const json doc = json::parse(envelope, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto manifest = base64_member(doc, "manifest");
  // The decoded signature is dropped; decoding it only makes sure that it is strict base64 before
  // its text goes on.
  if (!manifest || !base64_member(doc, "signature")) return std::nullopt;
  if (!qn::text::utf8_valid(*manifest)) return std::nullopt;
  // The signature goes on as its base64 text; a NUL in the manifest fails
  // here, since no such text reaches the engine.
  const std::string& signature = doc["signature"].get_ref<const std::string&>();
  if (!qn::identity::verify(key, *manifest, signature)) return std::nullopt;
  return parse(*manifest);
}

std::optional<Manifest> parse(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto version = integer(doc, "version");
  // Version 0 stands for no held list in Endpoints, so a manifest has to start at 1.
  if (!version || *version <= 0) return std::nullopt;
  const auto list = doc.find("rendezvous");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  Manifest out;
  out.version = *version;
  for (const json& e : *list) {
    if (auto endpoint = entry(e)) out.rendezvous.push_back(std::move(*endpoint));
  }
  if (out.rendezvous.empty()) return std::nullopt;
  return out;
}

std::vector<Endpoint> floor() {
  std::vector<Endpoint> out;
  const auto& servers = rendezvous::deployment().servers;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    out.push_back(Endpoint{servers[i].url, servers[i].region, servers[i].pin,
                           static_cast<std::int64_t>(i + 1), 0});
  }
  return out;
}

std::vector<Endpoint> endpoints_over(const Manifest* signed_list,
                                     const std::vector<Endpoint>& floor) {
  std::vector<Endpoint> out;
  if (signed_list != nullptr) out = signed_list->rendezvous;
  const std::size_t signed_count = out.size();
  for (const Endpoint& f : floor) {
    // The end is worked out anew on each pass because push_back may move the elements. Comparing
    // stops at signed_count: signed A, B over floor B, C gives A, B, C.
    const auto end = out.begin() + static_cast<std::ptrdiff_t>(signed_count);
    if (std::none_of(out.begin(), end, [&](const Endpoint& e) { return e.url == f.url; })) {
      out.push_back(f);
    }
  }
  return out;
}

std::vector<Endpoint> order(std::vector<Endpoint> list, const UrlSet& recently_failed) {
  std::stable_sort(list.begin(), list.end(), [&](const Endpoint& a, const Endpoint& b) {
    const bool fa = recently_failed.count(a.url) != 0;
    const bool fb = recently_failed.count(b.url) != 0;
    // false sorts before true, so a recently failed server with priority 1 comes after another
    // with priority 50 that has not failed. If all have failed, priority decides again, and none
    // is dropped.
    return std::tie(fa, a.priority, a.url) < std::tie(fb, b.priority, b.url);
  });
  return list;
}

}  // namespace ostrelid::fleet
