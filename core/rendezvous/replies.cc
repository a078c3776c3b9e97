/*
 * Turns the body of a server's reply into typed records, and a failure into text. parse_reply
 * makes JSON of the body first; the read functions then pick members out of that document. Only
 * read_directory can refuse a document, when identity_key is missing; the mailbox and ICE readers
 * answer with whatever they could use, possibly nothing. The functions share no state, so the one
 * order to keep is parsing before reading.
 */
#include "core/rendezvous/replies.h"

#include <nlohmann/json.hpp>

namespace ostrelid::rendezvous {
namespace {

using nlohmann::json;

std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Callers check first that the value is an object. After a true result they may use the const
// operator[] on the key, which nlohmann does not define for a missing member.
bool non_empty_string(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A card is key and signature together: with either one missing, empty or not a string there is no
// card, and the rest of the reply still counts.
std::optional<chat::auth::Card> card(const json& reply, const char* key, const char* signature) {
  if (!non_empty_string(reply, key) || !non_empty_string(reply, signature)) return std::nullopt;
  return chat::auth::Card{reply[key].get<std::string>(), reply[signature].get<std::string>()};
}

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::optional<Envelope> read_envelope(const json& item, const std::string& server) {
  if (!item.is_object() || !non_empty_string(item, "payload")) return std::nullopt;
  Envelope e;
  e.payload = item["payload"].get<std::string>();
  e.from = string_member(item, "from");
  e.id = string_member(item, "id");
  auto age = item.find("age_seconds");
  // Integers only: 2.5 and 7e0 read as no age. Seconds beyond what fits in
  // milliseconds are held at the largest value.
  if (age != item.end() && age->is_number_integer()) {
    constexpr std::int64_t kMaxSeconds = INT64_MAX / 1000;
    // The parser stores non-negative integers as unsigned, so ordinary ages come this way: 3 gives
    // 3000 ms. The comparison comes before the cast, because a value above INT64_MAX would turn
    // negative.
    if (age->is_number_unsigned()) {
      const std::uint64_t s = age->get<std::uint64_t>();
      e.age_ms = s > static_cast<std::uint64_t>(kMaxSeconds) ? kMaxSeconds * 1000
                                                             : static_cast<std::int64_t>(s) * 1000;
    } else {
      const std::int64_t s = age->get<std::int64_t>();
      // A negative age becomes 0; the min keeps the product within int64.
      e.age_ms = s <= 0 ? 0 : std::min(s, kMaxSeconds) * 1000;
    }
  }
  e.server = server;
  return e;
}

std::optional<IceEntry> read_ice_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto urls = item.find("urls");
  if (urls == item.end() || !urls->is_array()) return std::nullopt;
  IceEntry entry;
  for (const json& u : *urls) {
    if (u.is_string() && !u.get_ref<const std::string&>().empty()) {
      entry.urls.push_back(u.get<std::string>());
    }
  }
  // Unusable URLs are skipped one by one; the entry goes only when none is left.
  if (entry.urls.empty()) return std::nullopt;
  entry.username = string_member(item, "username");
  entry.credential = string_member(item, "credential");
  return entry;
}

}  // namespace

std::string_view RendezvousError::kind() const {
  static constexpr std::string_view kNames[] = {"Status", "Network", "BadReply", "Signing"};
  // Indexed by the variant's alternative, so the names must stay in the order in which the variant
  // declares its cases: BadReply is index 2.
  return kNames[value.index()];
}

std::string RendezvousError::text() const {
  if (auto* s = std::get_if<Status>(&value)) {
    return "the server answered with status " + std::to_string(s->code);
  }
  if (auto* n = std::get_if<Network>(&value)) return "network failure: " + n->text;
  if (auto* b = std::get_if<BadReply>(&value)) return "bad reply: " + b->text;
  // Signing is the one case left here; a case added to the variant needs its own test above, or it
  // gets this text.
  return "the identity could not sign the request";
}

Outcome<json> parse_reply(std::string_view body) {
  // json::parse throws on empty input, so a blank body must be caught first.
  if (blank(body)) return json::object();
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return qn::fail(RendezvousError{RendezvousError::BadReply{e.what()}});
  }
}

Outcome<Directory> read_directory(const json& reply) {
  if (!reply.is_object() || !non_empty_string(reply, "identity_key")) {
    return qn::fail(RendezvousError{RendezvousError::BadReply{"no identity_key"}});
  }
  Directory d;
  d.identity_key = reply["identity_key"].get<std::string>();
  d.platform = string_member(reply, "platform");
  auto reachable = reply.find("reachable");
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  d.reachable = reachable != reply.end() && reachable->is_boolean() && reachable->get<bool>();
  d.dh = card(reply, "dh_key", "dh_signature");
  d.pq = card(reply, "pq_key", "pq_signature");
  return d;
}

std::vector<Envelope> read_envelopes(const json& reply, const std::string& server) {
  std::vector<Envelope> out;
  if (!reply.is_object()) return out;
  auto offers = reply.find("offers");
  if (offers == reply.end() || !offers->is_array()) return out;
  for (const json& item : *offers) {
    if (auto e = read_envelope(item, server)) out.push_back(std::move(*e));
  }
  return out;
}

IceServers read_ice_servers(const json& reply) {
  IceServers ice;
  if (!reply.is_object()) return ice;
  auto entries = reply.find("ice_servers");
  if (entries != reply.end() && entries->is_array()) {
    for (const json& item : *entries) {
      if (auto e = read_ice_entry(item)) ice.entries.push_back(std::move(*e));
    }
  }
  auto servers = reply.find("servers");
  if (servers != reply.end() && servers->is_array()) {
    for (const json& s : *servers) {
      if (s.is_string()) ice.servers.push_back(s.get<std::string>());
    }
  }
  ice.username = string_member(reply, "username");
  ice.credential = string_member(reply, "credential");
  ice.realm = string_member(reply, "realm");
  return ice;
}

}  // namespace ostrelid::rendezvous
