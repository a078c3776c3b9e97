/*
 * Carries out the opening exchange with an HTTP or SOCKS5 proxy on a connected socket and turns
 * refusals and failed system calls into an IoError. Both exchanges send with write_all, read with
 * read_exact and stop at the first failure. Replies are read to their end and not a byte further,
 * because what follows belongs to the relay and there is no buffer to pass it on in. After a
 * failure the rest of a reply may still be unread, so the socket is of no further use.
 */
#include "core/relay_tls/proxy_exchange.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/crypto/random.h"
#include "engine_binding/text.h"

namespace ostrelid::relay_tls {
namespace {

// Checked before each byte is read, so a head that ends at exactly 8192 bytes is still accepted.
constexpr std::size_t kMaxAnswerHead = 8192;
// SOCKS5 gives each of these lengths in a single byte.
constexpr std::size_t kMaxSocksField = 255;

// Wiped holds a text with a secret in it and wipes it when it goes.
struct Wiped {
  std::string text;
  ~Wiped() { qn::crypto::secure_zero(text.data(), text.size()); }
};

// authority: the host, bracketed when it is an IPv6 address, and the port.
std::string authority(const std::string& host, std::uint16_t port) {
  // The host comes without a port, so a colon can only belong to an IPv6 address: "::1" and 443
  // give "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Reads one byte at a time, since a larger read could take the relay's first bytes along with the
// end of the head.
qn::Result<std::string, IoError> read_answer_head(int fd) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxAnswerHead) return qn::fail(refused("the proxy's answer is too long"));
    std::uint8_t byte = 0;
    Done got = read_exact(fd, &byte, 1);
    if (!got) return qn::fail(got.error());
    head.push_back(static_cast<char>(byte));
  }
  return head;
}

Done socks5_login(int fd, const qn::tls::Proxy& proxy) {
  if (proxy.username.size() > kMaxSocksField || proxy.password.size() > kMaxSocksField) {
    return qn::fail(refused("the proxy's name or password is too long for SOCKS5"));
  }
  Wiped message;
  // The message is a version byte, then name and password, each after its length. Name "ab" and
  // password "xyz" make 8 bytes: 1, 2, "ab", 3, "xyz".
  message.text.push_back('\x01');
  message.text.push_back(static_cast<char>(proxy.username.size()));
  message.text += proxy.username;
  message.text.push_back(static_cast<char>(proxy.password.size()));
  message.text += proxy.password;
  if (Done sent = write_all(fd, message.text); !sent) return sent;
  std::uint8_t answer[2];
  if (Done got = read_exact(fd, answer, 2); !got) return got;
  if (answer[1] != 0x00) return qn::fail(refused("the proxy rejected the password"));
  return {};
}

// skip_bound_address reads and drops the rest of a SOCKS5 reply after its
// first four bytes.
Done skip_bound_address(int fd, std::uint8_t type) {
  // Each count is the address plus two bytes of port: 4 + 2, 16 + 2, or the name's own length + 2.
  std::size_t rest = 0;
  switch (type) {
    case 0x01:
      rest = 6;
      break;
    case 0x04:
      rest = 18;
      break;
    case 0x03: {
      std::uint8_t len = 0;
      if (Done got = read_exact(fd, &len, 1); !got) return got;
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      return qn::fail(refused("the proxy answered with an unknown address type"));
  }
  // The longest name, 255 bytes, and its port just fit.
  std::uint8_t bound[kMaxSocksField + 2];
  return read_exact(fd, bound, rest);
}

}  // namespace

IoError from_errno(const char* what, int error_number) {
  IoErrorKind kind = IoErrorKind::other;
  if (error_number == ECONNREFUSED) kind = IoErrorKind::connection_refused;
  // A socket whose read or write time-out runs out reports EAGAIN, so that counts as timed out
  // too.
  if (error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT) {
    kind = IoErrorKind::timed_out;
  }
  return IoError{kind, std::string(what) + ": " + std::strerror(error_number)};
}

// One send may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL turns a
// closed peer into an EPIPE error instead of a signal that could end the process.
Done write_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return qn::fail(n == 0 ? IoError{IoErrorKind::other, "send: nothing was written"}
                           : from_errno("send", errno));
  }
  return {};
}

// Succeeds only with all len bytes in buf. The socket's time-out bounds each recv and not the
// whole read, so a peer that sends slowly can stretch it.
Done read_exact(int fd, std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::recv(fd, buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0)
      return qn::fail(IoError{IoErrorKind::unexpected_eof, "the connection closed early"});
    return qn::fail(from_errno("recv", errno));
  }
  return {};
}

// The host goes into the request as it stands, so it must have been checked before;
// RelayTls::connect does that.
Done http_connect(int fd, const std::string& host, std::uint16_t port,
                  const qn::tls::Proxy& proxy) {
  const std::string target = authority(host, port);
  Wiped request{"CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n"};
  if (!proxy.username.empty()) {
    Wiped userpass{proxy.username + ":" + proxy.password};
    request.text +=
        "Proxy-Authorization: Basic " +
        qn::crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(userpass.text.data()),
                                  userpass.text.size()) +
        "\r\n";
  }
  request.text += "\r\n";
  if (Done sent = write_all(fd, request.text); !sent) return sent;
  auto head = read_answer_head(fd);
  if (!head) return qn::fail(head.error());
  const std::string text = qn::text::utf8_lossy(*head);
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  std::istringstream words(line);
  std::string protocol, status;
  words >> protocol >> status;
  // Only the second word of the first line decides: "HTTP/1.1 200 OK" passes, while 407 and even
  // 204 are refusals.
  if (status != "200") return qn::fail(refused("the proxy refused"));
  return {};
}

Done socks5_connect(int fd, const std::string& host, std::uint16_t port,
                    const qn::tls::Proxy& proxy) {
  const bool login = !proxy.username.empty();
  // The lengths are given because the greetings contain zero bytes, at which a plain C string
  // would end. Method 2, name and password, is offered only with a user name.
  if (Done sent = write_all(
          fd, login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
      !sent) {
    return sent;
  }
  std::uint8_t choice[2];
  if (Done got = read_exact(fd, choice, 2); !got) return got;
  if (choice[0] != 0x05) return qn::fail(refused("not a SOCKS5 proxy"));
  // Method 2 without a login was never offered and falls through to the refusal. A proxy that
  // picks method 0 gets no password even when there is one.
  if (choice[1] == 0x02 && login) {
    if (Done logged_in = socks5_login(fd, proxy); !logged_in) return logged_in;
  } else if (choice[1] != 0x00) {
    return qn::fail(refused("the proxy offered no method this supports"));
  }
  if (host.size() > kMaxSocksField) {
    return qn::fail(refused("that host name is too long for SOCKS5"));
  }
  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(host.size()));
  request += host;
  // High byte first: port 443 goes out as 0x01, 0xbb.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  if (Done sent = write_all(fd, request); !sent) return sent;
  std::uint8_t reply[4];
  if (Done got = read_exact(fd, reply, 4); !got) return got;
  if (reply[1] != 0x00) return qn::fail(refused("the proxy refused the connection"));
  return skip_bound_address(fd, reply[3]);
}

}  // namespace ostrelid::relay_tls
