// The STUN and TURN servers an agent gathers from: one entry read from a
// "stun", "stuns", "turn" or "turns" URI, and a de-duplicated list kept in
// the order the agent tries them, cheap ones first. Pure text handling:
// nothing is resolved or sent here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::ice {

enum class ServerKind : std::uint8_t { stun = 0, turn = 1 };
enum class ServerTransport : std::uint8_t { udp = 0, tcp = 1, tls = 2 };

struct IceServer {
  ServerKind kind = ServerKind::stun;
  // Lower case; an IPv6 literal without its brackets.
  std::string host;
  std::uint16_t port = 0;
  ServerTransport transport = ServerTransport::udp;
  std::string username;
  std::string credential;

  // from_uri fills server and returns true, or leaves it unchanged.
  static bool from_uri(std::string_view uri, IceServer& server);

  bool operator==(const IceServer& other) const = default;
};

struct IceConfig {
  std::vector<IceServer> servers;

  // add merges into an entry of the same kind, host, port and transport (a
  // non-empty username or credential replaces the old one), or appends;
  // then sorts.
  void add(const IceServer& server);
  // sort: STUN/UDP, TURN/UDP, STUN/TCP, TURN/TCP, STUN/TLS, TURN/TLS, then
  // by host bytes and port; stable.
  void sort();

  // bootstrap holds the built-in public STUN servers.
  static IceConfig bootstrap();
  // parse reads one URI a line; "#" starts a comment; bad lines are skipped.
  static IceConfig parse(std::string_view text);
  // parse_ex reads lines of URI, tab, username, tab, credential.
  static IceConfig parse_ex(std::string_view text);
  // merge_fetched: bootstrap with every entry of the text added.
  static IceConfig merge_fetched(std::string_view text);
  static IceConfig merge_fetched_ex(std::string_view text);
};

}  // namespace qn::ice
