// What a rendezvous server answers, read leniently: the failure of a
// request, and the records of a lookup, a mailbox read and the ICE list.
// Parts of a good reply that lack what they need are skipped, never fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/chat/auth_cards.h"
#include "engine/base/result.h"

namespace ostrelid::rendezvous {

// The failure of every server operation.
struct RendezvousError {
  // The server answered with a status outside 200 to 299 (404 from a lookup:
  // the peer is not registered there).
  struct Status {
    std::uint16_t code = 0;
    bool operator==(const Status&) const = default;
  };
  // The request failed before a whole reply arrived; the HTTP client's text
  // without the request URL.
  struct Network {
    std::string text;
    bool operator==(const Network&) const = default;
  };
  // The body is not JSON, or a required member is missing.
  struct BadReply {
    std::string text;
    bool operator==(const BadReply&) const = default;
  };
  // The own identity did not sign the request; nothing was sent.
  struct Signing {
    bool operator==(const Signing&) const = default;
  };

  std::variant<Status, Network, BadReply, Signing> value;

  bool operator==(const RendezvousError&) const = default;
  // kind: the case's name ("Status", "Network", "BadReply", "Signing").
  std::string_view kind() const;
  std::string text() const;
};

template <class T>
using Outcome = qn::Result<T, RendezvousError>;

struct Directory {
  std::string identity_key;
  std::string platform;
  bool reachable = false;
  std::optional<chat::auth::Card> dh;
  std::optional<chat::auth::Card> pq;
};

// One mailbox item.
struct Envelope {
  std::string payload;
  std::string from;
  std::string id;
  std::int64_t age_ms = 0;
  std::string server;  // the base URL of the client that fetched it
  bool operator==(const Envelope&) const = default;
};

struct IceEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceEntry&) const = default;
};

struct IceServers {
  std::vector<IceEntry> entries;
  std::vector<std::string> servers;
  std::string username;
  std::string credential;
  std::string realm;
};

// parse_reply: the body of a successful reply as JSON; empty or white space
// only reads as an empty object, anything else that is not JSON is BadReply.
Outcome<nlohmann::json> parse_reply(std::string_view body);

Outcome<Directory> read_directory(const nlohmann::json& reply);
// read_envelopes: the items of "offers" in the server's order, stamped with
// `server`; no "offers" array reads as no items.
std::vector<Envelope> read_envelopes(const nlohmann::json& reply, const std::string& server);
IceServers read_ice_servers(const nlohmann::json& reply);

}  // namespace ostrelid::rendezvous
