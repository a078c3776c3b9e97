/*
 * Opens a tunnel through an HTTP or SOCKS5 proxy and leaves the socket at the first byte from the
 * destination. proxy_connect checks its arguments, resolves and connects to the proxy, then runs
 * one handshake: http_connect, or socks5_greet followed by socks5_request. The SOCKS5 steps return
 * an error text, empty for success, and leave the closing to proxy_connect, while http_connect
 * closes through fail itself. Replies are read by exact length or byte by byte, because whatever
 * is read too far would be lost to the caller.
 */
#include "engine/net/proxy.h"

#include <vector>

#include "engine/base/bytes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/random.h"
#include "engine/net/host_name.h"

namespace qn::net {
namespace {

constexpr std::size_t kMaxHeader = 8192;
constexpr std::size_t kMaxSocksField = 255;

// Reasons of SOCKS5 reply codes 1 to 8.
constexpr const char* kReasons[] = {
    "general failure",       "connection not allowed",     "network unreachable",
    "host unreachable",      "connection refused",         "TTL expired",
    "command not supported", "address type not supported",
};

bool send(TcpSocket& socket, const std::vector<std::uint8_t>& bytes) {
  return socket.send_all(bytes.data(), bytes.size());
}

bool send(TcpSocket& socket, const std::string& text) {
  return socket.send_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// fail closes the tunnel's socket and leaves the reason.
bool fail(TcpSocket& socket, std::string& error, std::string text) {
  // Harmless when send_all has already closed the socket after a time-out, since closing skips a
  // descriptor of -1.
  socket.close();
  error = std::move(text);
  return false;
}

// The brackets keep an IPv6 address's colons apart from the port's: ::1 with port 443 gives
// [::1]:443. The host must come without brackets, since a colon in it adds a pair.
std::string authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string connect_request(const ProxyConfig& config, const std::string& host,
                            std::uint16_t port) {
  const std::string target = authority(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!config.username.empty()) {
    std::string userpass = config.username + ":" + config.password;
    req += "Proxy-Authorization: Basic " +
           crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(userpass.data()),
                                 userpass.size()) +
           "\r\n";
    // The joined pair is plain text, so its buffer is zeroed before the string gives it back.
    crypto::secure_zero(userpass.data(), userpass.size());
  }
  return req + "Proxy-Connection: keep-alive\r\n\r\n";
}

// read_header takes the answer one byte at a time, so that nothing past the
// empty line leaves the socket. Empty on success, else the failure text.
std::string read_header(TcpSocket& socket, std::int32_t timeout_ms, Clock& clock,
                        std::string& header) {
  // One deadline covers the whole header and each read gets what is left of it, so a proxy that
  // trickles bytes cannot stretch the wait. A negative time-out counts as 0.
  const std::uint64_t deadline =
      clock.now_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  while (!header.ends_with("\r\n\r\n")) {
    // The loop condition is tested first, so a header whose empty line ends at byte 8192 is
    // accepted, while one still open at that size fails.
    if (header.size() >= kMaxHeader) return "the proxy sent a header with no end";
    const std::uint64_t now = clock.now_ms();
    // Being past the deadline must end the loop before the unsigned subtraction below can wrap. At
    // exactly the deadline the read runs with a time-out of 0 and still takes a byte that has
    // arrived.
    if (now > deadline) return "the proxy stopped responding";
    std::uint8_t byte = 0;
    const int got = socket.recv_exact(&byte, 1, static_cast<std::int32_t>(deadline - now));
    if (got == 0) return "the proxy stopped responding";
    if (got < 0) return "the proxy closed the connection";
    header.push_back(static_cast<char>(byte));
  }
  return "";
}

bool http_connect(const ProxyConfig& config, const std::string& host, std::uint16_t port,
                  std::int32_t timeout_ms, TcpSocket& socket, std::string& error, Clock& clock) {
  std::string request = connect_request(config, host, port);
  const bool sent = send(socket, request);
  // The request may carry the encoded credentials, so it is wiped before the result of the send is
  // acted on.
  crypto::secure_zero(request.data(), request.size());
  if (!sent) return fail(socket, error, "cannot send CONNECT to the proxy");

  std::string header;
  const std::string problem = read_header(socket, timeout_ms, clock, header);
  if (!problem.empty()) return fail(socket, error, problem);
  if (!header.starts_with("HTTP/"))
    return fail(socket, error, "the proxy did not answer with HTTP");
  const std::size_t space = header.find(' ');
  // The status code is the three characters after the first space: in "HTTP/1.1 200 OK" the space
  // is at 8 and the code at 9 to 11. npos is tested first because the arithmetic means nothing for
  // it.
  if (space == std::string::npos || header.size() - space - 1 < 3) {
    return fail(socket, error, "the proxy sent a malformed status line");
  }
  const std::string code = header.substr(space + 1, 3);
  if (code == "200") return true;
  std::string text = "the proxy refused the tunnel (" + code + ")";
  if (code == "407") text += " -- proxy authentication required";
  return fail(socket, error, text);
}

// recv reads exactly n bytes within the time-out.
bool recv(TcpSocket& socket, std::uint8_t* out, std::size_t n, std::int32_t timeout_ms) {
  // Folds a time-out and a broken connection into one false, as either ends the handshake.
  return socket.recv_exact(out, n, timeout_ms) == 1;
}

// The user name and password sub-negotiation. Empty on success.
std::string socks5_login(const ProxyConfig& config, std::int32_t timeout_ms, TcpSocket& socket) {
  if (config.username.empty()) return "the SOCKS5 proxy wants credentials and none were configured";
  // Each field is preceded by a single length byte; a size of 256 would be cast to 0 and the proxy
  // would misread what follows.
  if (config.username.size() > kMaxSocksField || config.password.size() > kMaxSocksField) {
    return "SOCKS5 credentials are limited to 255 bytes each";
  }
  std::vector<std::uint8_t> msg;
  ByteWriter w(msg);
  w.u8(0x01);
  w.u8(static_cast<std::uint8_t>(config.username.size())).text(config.username);
  w.u8(static_cast<std::uint8_t>(config.password.size())).text(config.password);
  const bool sent = send(socket, msg);
  crypto::secure_zero(msg.data(), msg.size());
  if (!sent) return "cannot send SOCKS5 credentials";
  std::uint8_t answer[2];
  if (!recv(socket, answer, 2, timeout_ms))
    return "the SOCKS5 proxy did not answer the credentials";
  if (answer[1] != 0x00) return "the SOCKS5 proxy rejected the credentials";
  return "";
}

// The greeting and, when the proxy asks for it, the login. Empty on success.
std::string socks5_greet(const ProxyConfig& config, std::int32_t timeout_ms, TcpSocket& socket) {
  // After the version comes the number of methods, then the methods: 0x00 for no authentication,
  // 0x02 for user name and password. The second is offered only when there is a user name.
  const std::vector<std::uint8_t> greeting =
      config.username.empty() ? std::vector<std::uint8_t>{0x05, 0x01, 0x00}
                              : std::vector<std::uint8_t>{0x05, 0x02, 0x00, 0x02};
  if (!send(socket, greeting)) return "cannot greet the SOCKS5 proxy";
  std::uint8_t answer[2];
  if (!recv(socket, answer, 2, timeout_ms)) return "the SOCKS5 proxy did not answer the greeting";
  if (answer[0] != 0x05) return "the proxy is not SOCKS5";
  switch (answer[1]) {
    case 0xFF:
      return "the SOCKS5 proxy rejected every authentication method we offer";
    // A proxy may pick this even when it was not offered; socks5_login then fails on the empty
    // user name before sending anything.
    case 0x02:
      return socks5_login(config, timeout_ms, socket);
    case 0x00:
      return "";
    default:
      return "the SOCKS5 proxy chose a method we do not implement";
  }
}

// The CONNECT request and its reply, whose bound address is read and
// dropped. Empty on success.
std::string socks5_request(const std::string& host, std::uint16_t port, std::int32_t timeout_ms,
                           TcpSocket& socket) {
  if (host.size() > kMaxSocksField) return "hostname too long for SOCKS5";
  std::vector<std::uint8_t> msg;
  // Address type 0x03, a name, is used for every host, so names are resolved by the proxy and a
  // numeric address travels as text.
  ByteWriter(msg)
      .u8(0x05)
      .u8(0x01)
      .u8(0x00)
      .u8(0x03)
      .u8(static_cast<std::uint8_t>(host.size()))
      .text(host)
      .u16(port);
  if (!send(socket, msg)) return "cannot send the SOCKS5 connect request";

  std::uint8_t head[4];
  if (!recv(socket, head, 4, timeout_ms))
    return "the SOCKS5 proxy did not answer the connect request";
  if (head[0] != 0x05) return "the SOCKS5 proxy answered with the wrong version";
  if (head[1] != 0x00) {
    // Codes start at 1 and the table at 0: code 5 reads kReasons[4], "connection refused". The
    // range test keeps other codes from indexing outside the table.
    const bool known = head[1] >= 1 && head[1] <= 8;
    return std::string("the SOCKS5 proxy refused: ") +
           (known ? kReasons[head[1] - 1] : "unknown reason");
  }
  // Counts the bytes still to come: the bound address plus 2 for its port. That is 6 for IPv4, 18
  // for IPv6 and the length byte's value plus 2 for a name. Left unread, they would look like the
  // destination's first data.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      std::uint8_t len = 0;
      if (!recv(socket, &len, 1, timeout_ms)) return "truncated SOCKS5 reply";
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      return "the SOCKS5 proxy replied with an unknown address type";
  }
  // Sized for the longest case, a 255-byte name and its port, so no value of the length byte can
  // overrun it.
  std::uint8_t bound[kMaxSocksField + 2];
  if (!recv(socket, bound, rest, timeout_ms)) return "truncated SOCKS5 reply address";
  return "";
}

}  // namespace

bool proxy_connect(const ProxyConfig& config, const std::string& host, std::uint16_t port,
                   std::int32_t timeout_ms, TcpSocket& socket, std::string& error, Clock& clock) {
  if (!config.configured()) {
    error = "no proxy configured";
    return false;
  }
  if (host.empty() || port == 0) {
    error = "no destination for the proxy to reach";
    return false;
  }
  // The host goes into the CONNECT request as it stands.
  if (config.kind == kProxyHttp && !is_host_name_or_address(host)) {
    error = "the destination is not a host name or address";
    return false;
  }
  Endpoint proxy;
  std::string why;
  if (!Endpoint::resolve(config.host, config.port, proxy, why)) {
    error = "cannot resolve the proxy '" + config.host + "': " + why;
    return false;
  }
  // A failed connect leaves the socket without a descriptor, so there is nothing for fail to close
  // here.
  if (!socket.connect(proxy, timeout_ms, why)) {
    error = "cannot reach the proxy at " + config.host + ": " + why;
    return false;
  }
  if (config.kind == kProxyHttp) {
    return http_connect(config, host, port, timeout_ms, socket, error, clock);
  }
  std::string problem = socks5_greet(config, timeout_ms, socket);
  // The request may follow only a finished greeting, login included; otherwise its reply would be
  // confused with an earlier answer.
  if (problem.empty()) problem = socks5_request(host, port, timeout_ms, socket);
  if (!problem.empty()) return fail(socket, error, problem);
  return true;
}

}  // namespace qn::net
