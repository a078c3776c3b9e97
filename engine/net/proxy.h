// TCP tunnels through a proxy: HTTP/1.1 CONNECT with Basic authentication,
// or SOCKS5 (RFC 1928) with the user name and password method (RFC 1929).
// The TURN-over-TCP link opens its connection through here when the user's
// network lets traffic out only through a proxy.
#pragma once

#include <cstdint>
#include <string>

#include "engine/net/clock.h"
#include "engine/net/socket.h"

namespace qn::net {

inline constexpr std::uint32_t kProxyNone = 0;
inline constexpr std::uint32_t kProxyHttp = 1;
inline constexpr std::uint32_t kProxySocks5 = 2;

struct ProxyConfig {
  // 0 none, 1 HTTP CONNECT; any other value is SOCKS5.
  std::uint32_t kind = kProxyNone;
  // Name or numeric address; empty means no proxy.
  std::string host;
  std::uint16_t port = 0;
  // Empty means no authentication for either protocol.
  std::string username;
  std::string password;

  bool configured() const { return kind != kProxyNone && !host.empty(); }
};

// proxy_connect connects socket to the proxy and has it open a tunnel to
// host:port. On true every byte on the socket from now on is the
// destination's, and none of them has been read. On false error says why
// and the socket is closed (untouched when the failure came before
// connecting). timeout_ms bounds the connect, each read of an answer and,
// for HTTP, the whole answer header, measured on clock.
bool proxy_connect(const ProxyConfig& config, const std::string& host, std::uint16_t port,
                   std::int32_t timeout_ms, TcpSocket& socket, std::string& error,
                   Clock& clock = engine_clock());

}  // namespace qn::net
