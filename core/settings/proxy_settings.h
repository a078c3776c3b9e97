// The proxy for traffic to the rendezvous servers, as the network clients
// need it. It is derived from the settings (settings::Proxy::settings) and
// exists only when a proxy applies.
#pragma once

#include <cstdint>
#include <string>

namespace ostrelid::rendezvous {

struct ProxySettings {
  std::string host;        // trimmed, never empty
  std::uint16_t port = 0;  // never 0
  std::string username;    // as typed, may be empty
  std::string password;    // as typed, may be empty
  bool socks5 = false;     // else an HTTP proxy reached with CONNECT

  bool operator==(const ProxySettings&) const = default;
};

}  // namespace ostrelid::rendezvous
