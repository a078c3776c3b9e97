// The relay connector's proxy exchanges against scripted proxies: the bytes
// sent, and answers a real proxy will not give on request.
#include "core/relay_tls/proxy_exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/relay_tls/relay_tls.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/net/testing/scripted_server.h"

namespace ostrelid::relay_tls {
namespace {

using qn::net::testing::ScriptedServer;
using qn::tls::Proxy;
using qn::tls::ProxyKind;

// Callers put spaces between protocol fields to make them readable and rely on unhex passing over
// them.
std::string bin(const char* hex) {
  const auto b = qn::test::unhex(hex);
  return std::string(b.begin(), b.end());
}

struct Attempt {
  bool ok = false;
  std::string error;
  std::string received;  // what the proxy read
  std::string after;     // the first byte after the exchange, if asked for
};

using Script = std::function<void(int fd, std::string& received)>;

// Plays one exchange against a scripted proxy. The script writes a.received on the server's
// thread, so that field may be read only after the join at the end.
Attempt run(const Proxy& proxy, const std::string& host, const Script& script,
            bool read_after = false) {
  Attempt a;
  ScriptedServer server([&](int fd) { script(fd, a.received); });
  auto fd = connect_tcp("127.0.0.1", server.port(), std::chrono::milliseconds(2000));
  EXPECT_TRUE(fd) << fd.error().text;
  if (!fd) return a;
  // If the script sends less than the client expects, the read fails after two seconds instead of
  // hanging the test.
  timeval two_s{2, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &two_s, sizeof two_s);
  const Done done = proxy.kind == ProxyKind::HttpConnect ? http_connect(*fd, host, 3478, proxy)
                                                         : socks5_connect(*fd, host, 3478, proxy);
  a.ok = done.ok();
  if (!done) {
    a.error = done.error().text;
    // Whatever the text says, each failed exchange must carry this one kind; checking it here
    // covers every refusal in the tests below.
    EXPECT_EQ(done.error().kind, IoErrorKind::connection_refused) << a.error;
  }
  if (a.ok && read_after) {
    std::uint8_t byte = 0;
    if (read_exact(*fd, &byte, 1)) a.after = std::string(1, static_cast<char>(byte));
  }
  ::close(*fd);
  // The socket has to be closed before the join: the scripts end in wait_closed, and the other
  // order would leave both sides waiting for each other.
  server.join();
  return a;
}

// run dials the scripted server itself, so the address and port 1 are never used for a connection;
// the login and the kind are what counts.
Proxy http(const std::string& user = "", const std::string& pass = "") {
  return Proxy{"127.0.0.1", 1, user, pass, ProxyKind::HttpConnect};
}
Proxy socks(const std::string& user = "", const std::string& pass = "") {
  return Proxy{"127.0.0.1", 1, user, pass, ProxyKind::Socks5};
}

// Waiting for the client to close keeps the server from cutting the connection while the answer is
// still being read.
Script answers(const std::string& reply) {
  return [reply](int fd, std::string& received) {
    received = ScriptedServer::read_header(fd);
    ScriptedServer::write_all(fd, reply);
    ScriptedServer::wait_closed(fd);
  };
}

// Each step pairs the number of bytes the client must send with the reply they earn; received
// joins the bytes of all steps. A step of 4 and one of 16 thus give 20 bytes in one string.
Script turns(std::vector<std::pair<std::size_t, std::string>> steps) {
  return [steps](int fd, std::string& received) {
    for (const auto& [size, reply] : steps) {
      received += ScriptedServer::read_n(fd, size);
      ScriptedServer::write_all(fd, reply);
    }
    ScriptedServer::wait_closed(fd);
  };
}

// A user name alone switches the authorisation on: "user" with no password is sent as "user:", in
// Base64 dXNlcjo=, while a password with no user name sends no such line. An IPv6 address gets
// brackets to keep its colons apart from the port.
TEST(RelayHttpProxy, TheRequestAndItsAuthorisation) {
  struct Row {
    Proxy proxy;
    std::string host;
    std::string request;
  } rows[] = {
      {http(), "relay.test", "CONNECT relay.test:3478 HTTP/1.1\r\nHost: relay.test:3478\r\n\r\n"},
      {http("", "secret"), "relay.test",
       "CONNECT relay.test:3478 HTTP/1.1\r\nHost: relay.test:3478\r\n\r\n"},
      {http("user", ""), "relay.test",
       "CONNECT relay.test:3478 HTTP/1.1\r\nHost: relay.test:3478\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {http("user", "pw"), "2001:db8::1",
       "CONNECT [2001:db8::1]:3478 HTTP/1.1\r\nHost: [2001:db8::1]:3478\r\n"
       "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n"},
  };
  for (const Row& r : rows) {
    // The T travels in the same write as the head. It belongs to the tunnel, so an exchange that
    // read ahead would swallow the first byte of the TLS handshake.
    const Attempt a = run(r.proxy, r.host, answers("HTTP/1.1 200 OK\r\n\r\nT"), true);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.received, r.request);
    EXPECT_EQ(a.after, "T");  // nothing past the head was read
  }
}

// The code is the second word of the first line: the protocol name before it and the reason after
// it do not matter, so "ICY 200" passes. Another success code such as 201 does not, nor does a
// line with no code.
TEST(RelayHttpProxy, OnlyAStatusOf200OpensTheTunnel) {
  struct Row {
    std::string answer;
    bool ok;
  } rows[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"HTTP/1.0 200\r\nVia: test\r\n\r\n", true},
      {"ICY 200 whatever\r\n\r\n", true},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
      {"HTTP/1.1 201 Created\r\n\r\n", false},
      {"HTTP/1.1\r\n\r\n", false},
      {"\r\n\r\n", false},
  };
  for (const Row& r : rows) {
    const Attempt a = run(http(), "relay.test", answers(r.answer));
    EXPECT_EQ(a.ok, r.ok) << r.answer;
    if (!r.ok) {
      EXPECT_EQ(a.error, "the proxy refused");
    }
  }
}

TEST(RelayHttpProxy, AnAnswerHeadMayHave8192Bytes) {
  const std::string line = "HTTP/1.1 200 OK\r\nX: ";
  const std::string exact = line + std::string(8192 - line.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(run(http(), "relay.test", answers(exact)).ok);
  // This head comes to 20 + 8192 + 4 = 8216 bytes, past the limit before its end is seen.
  const std::string longer = line + std::string(8192, 'x') + "\r\n\r\n";
  Attempt a = run(http(), "relay.test", [&](int fd, std::string& received) {
    received = ScriptedServer::read_header(fd);
    ScriptedServer::write_all(fd, longer);
    ScriptedServer::wait_closed(fd);
  });
  EXPECT_EQ(a.error, "the proxy's answer is too long");
}

TEST(RelaySocks5Proxy, TheExchangeByteForByte) {
  // An address literal goes as a domain name; method 00 skips the login
  // even with a user name set; a bound domain of length 0 has 2 bytes more.
  const Attempt a = run(socks("user", "pw"), "127.0.0.1",
                        turns({{4, bin("0500")}, {16, bin("05000003 00 1234") + "Z"}}), true);
  EXPECT_TRUE(a.ok) << a.error;
  // The greeting offers methods 00 and 02. The request follows: connect, address type 03, length
  // 9, the nine characters, and port 3478 as 0d96; 5 + 9 + 2 makes the 16 bytes of the second
  // step.
  EXPECT_EQ(a.received, bin("05020002 050100 03 09") + "127.0.0.1" + bin("0d96"));
  EXPECT_EQ(a.after, "Z");
  const Attempt login =
      run(socks("user", ""), "relay.test",
          turns({{4, bin("0502")}, {7, bin("0000")}, {17, bin("05000001 00000000 0000")}}));
  EXPECT_TRUE(login.ok) << login.error;
  // Offset 4 skips the greeting. The login is its version 01, length 4, the name, and a zero
  // length for the empty password: 7 bytes.
  EXPECT_EQ(login.received.substr(4, 7), bin("01 04") + "user" + bin("00"));
}

// SOCKS5 keeps each length in one byte, so 255 is the longest that fits. The longest name with a
// one-letter password makes a login of 1 + 1 + 255 + 1 + 1 = 259 bytes.
TEST(RelaySocks5Proxy, LongestNamesAndPasswords) {
  const std::string u255(255, 'u');
  const Attempt sent = run(
      socks(u255, "p"), "relay.test",
      turns({{4, bin("0502")}, {2 + 255 + 2, bin("0100")}, {17, bin("05000001 00000000 0000")}}));
  EXPECT_TRUE(sent.ok) << sent.error;
  const Attempt too_long =
      run(socks(std::string(256, 'u'), "p"), "relay.test", turns({{4, bin("0502")}}));
  EXPECT_EQ(too_long.error, "the proxy's name or password is too long for SOCKS5");
  // The greeting has gone out, but nothing of the login: the length is checked before any of it is
  // written, so no truncated name reaches the proxy.
  EXPECT_EQ(too_long.received, bin("05020002"));
  const Attempt host = run(socks(), std::string(256, 'h'), turns({{3, bin("0500")}}));
  EXPECT_EQ(host.error, "that host name is too long for SOCKS5");
  // Without a user name only method 00 is offered, which makes the greeting 3 bytes instead of 4.
  EXPECT_EQ(host.received, bin("050100"));
}

// The second row picks a method that was never offered, as no user name is set. The last two
// replies stop after four bytes, so the client must judge the result and the address type before
// it waits for the address itself.
TEST(RelaySocks5Proxy, RefusalsAndTheirTexts) {
  struct Row {
    Proxy proxy;
    std::vector<std::pair<std::size_t, std::string>> steps;
    const char* error;
  } rows[] = {
      {socks(), {{3, bin("0400")}}, "not a SOCKS5 proxy"},
      {socks(), {{3, bin("0502")}}, "the proxy offered no method this supports"},
      {socks(), {{3, bin("05ff")}}, "the proxy offered no method this supports"},
      {socks("u", "p"), {{4, bin("0502")}, {5, bin("0101")}}, "the proxy rejected the password"},
      {socks(), {{3, bin("0500")}, {17, bin("05050001")}}, "the proxy refused the connection"},
      {socks(),
       {{3, bin("0500")}, {17, bin("05000009")}},
       "the proxy answered with an unknown address type"},
  };
  for (const Row& r : rows) {
    const Attempt a = run(r.proxy, "relay.test", turns(r.steps));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, r.error);
  }
}

}  // namespace
}  // namespace ostrelid::relay_tls
