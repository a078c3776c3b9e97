// Proxy tunnels against scripted proxies: the exact bytes we send and every
// answer a real proxy will not give on request.
#include "engine/net/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/crypto/tests/test_util.h"
#include "engine/net/testing/scripted_server.h"
#include "engine/net/testing/server_process.h"

namespace qn::net {
namespace {

using testing::ScriptedServer;

std::string bin(const char* hex) {
  const auto b = test::unhex(hex);
  return std::string(b.begin(), b.end());
}

// What one tunnel attempt saw: the result, the text, and what the proxy got.
struct Attempt {
  bool ok = false;
  std::string error;
  std::string received;
  std::string after;  // destination bytes read through the tunnel
};

Attempt run(ProxyConfig config, const std::string& host, std::uint16_t port,
            const std::function<void(int fd, std::string& received)>& script,
            std::size_t read_after = 0, std::int32_t timeout_ms = 2000,
            Clock& clock = engine_clock()) {
  Attempt a;
  ScriptedServer proxy([&](int fd) { script(fd, a.received); });
  config.host = "127.0.0.1";
  config.port = proxy.port();
  TcpSocket socket;
  a.ok = proxy_connect(config, host, port, timeout_ms, socket, a.error, clock);
  EXPECT_EQ(socket.fd >= 0, a.ok) << "the socket stays open exactly on success";
  if (a.ok && read_after > 0) {
    std::string buf(read_after, '\0');
    if (socket.recv_exact(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size(), 2000) == 1) {
      a.after = buf;
    }
  }
  socket.close();
  proxy.join();
  return a;
}

ProxyConfig http(const std::string& user = "", const std::string& pass = "") {
  return ProxyConfig{kProxyHttp, "", 0, user, pass};
}

ProxyConfig socks(const std::string& user = "", const std::string& pass = "") {
  return ProxyConfig{kProxySocks5, "", 0, user, pass};
}

// An HTTP proxy that reads the request and answers with reply.
auto answers(std::string reply) {
  return [reply](int fd, std::string& received) {
    received = ScriptedServer::read_header(fd);
    ScriptedServer::write_all(fd, reply);
    ScriptedServer::wait_closed(fd);
  };
}

// ---- common start ----

TEST(ProxyConnectTest, RefusesBeforeConnecting) {
  TcpSocket socket;
  std::string error;
  EXPECT_FALSE(
      proxy_connect(ProxyConfig{kProxyNone, "127.0.0.1", 1, "", ""}, "a", 1, 100, socket, error));
  EXPECT_EQ(error, "no proxy configured");
  EXPECT_FALSE(proxy_connect(ProxyConfig{kProxyHttp, "", 1, "", ""}, "a", 1, 100, socket, error));
  EXPECT_EQ(error, "no proxy configured");
  EXPECT_FALSE(
      proxy_connect(ProxyConfig{kProxyHttp, "127.0.0.1", 1, "", ""}, "", 1, 100, socket, error));
  EXPECT_EQ(error, "no destination for the proxy to reach");
  EXPECT_FALSE(
      proxy_connect(ProxyConfig{kProxyHttp, "127.0.0.1", 1, "", ""}, "a", 0, 100, socket, error));
  EXPECT_EQ(error, "no destination for the proxy to reach");
  // A host that is neither a name nor an address never reaches the request.
  for (const char* host : {"relay.test\r\nX-Injected: 1", "relay test", "relay.test\n", "[::1]"}) {
    EXPECT_FALSE(proxy_connect(ProxyConfig{kProxyHttp, "127.0.0.1", 1, "", ""}, host, 443, 100,
                               socket, error));
    EXPECT_EQ(error, "the destination is not a host name or address");
  }
  EXPECT_FALSE(proxy_connect(ProxyConfig{kProxySocks5, "no-such-proxy.invalid", 1080, "", ""}, "a",
                             1, 100, socket, error));
  EXPECT_EQ(error,
            "cannot resolve the proxy 'no-such-proxy.invalid': cannot resolve "
            "'no-such-proxy.invalid:1080'");
}

TEST(ProxyConnectTest, AnEarlyRefusalLeavesAnOpenSocketAlone) {
  ScriptedServer other([](int fd) { ScriptedServer::wait_closed(fd); });
  TcpSocket socket;
  std::string error;
  Endpoint e;
  ASSERT_TRUE(Endpoint::from_literal("127.0.0.1", other.port(), e));
  ASSERT_TRUE(socket.connect(e, 2000, error)) << error;
  const int fd = socket.fd;
  EXPECT_FALSE(proxy_connect(ProxyConfig{}, "a", 1, 100, socket, error));
  EXPECT_EQ(socket.fd, fd);
}

TEST(ProxyConnectTest, AnUnreachableProxyIsNamed) {
  const std::uint16_t port = testing::free_tcp_port();  // nothing listens there
  TcpSocket socket;
  std::string error;
  EXPECT_FALSE(proxy_connect(ProxyConfig{kProxyHttp, "127.0.0.1", port, "", ""}, "a", 1, 2000,
                             socket, error));
  EXPECT_EQ(error, "cannot reach the proxy at 127.0.0.1: connect to 127.0.0.1:" +
                       std::to_string(port) + " refused (error 111)");
  EXPECT_EQ(socket.fd, -1);
}

// ---- HTTP CONNECT ----

TEST(HttpProxyTest, SendsTheRequestAndLeavesTheDestinationsBytes) {
  const Attempt a = run(http(), "192.0.2.1", 3478,
                        answers("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nHELLO"), 5);
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.received,
            "CONNECT 192.0.2.1:3478 HTTP/1.1\r\nHost: 192.0.2.1:3478\r\n"
            "Proxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(a.after, "HELLO");
}

TEST(HttpProxyTest, BracketsIpv6AndSendsBasicCredentials) {
  const Attempt a = run(http("user", ""), "2001:db8::1", 443, answers("HTTP/1.0 200 OK\r\n\r\n"));
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.received,
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic dXNlcjo=\r\nProxy-Connection: keep-alive\r\n\r\n");
  const Attempt b = run(http("Aladdin", "open sesame"), "relay.example", 3478,
                        answers("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_NE(b.received.find("\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos)
      << b.received;
}

TEST(HttpProxyTest, AnswersThatFail) {
  struct Case {
    std::string reply;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "the proxy refused the tunnel (407) -- proxy authentication required"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "the proxy refused the tunnel (403)"},
      {"HTTP/1.1 20x\r\n\r\n", "the proxy refused the tunnel (20x)"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "the proxy did not answer with HTTP"},
      {"http/1.1 200 OK\r\n\r\n", "the proxy did not answer with HTTP"},
      {"HTTP/1.1\r\n\r\n", "the proxy sent a malformed status line"},
      {"HTTP/1.1 200 OK\r\n", "the proxy closed the connection"},
  };
  for (const Case& c : cases) {
    const Attempt a = run(http(), "192.0.2.1", 3478, [&](int fd, std::string&) {
      ScriptedServer::read_header(fd);
      ScriptedServer::write_all(fd, c.reply);
    });  // the proxy closes after its answer
    EXPECT_FALSE(a.ok) << c.reply;
    EXPECT_EQ(a.error, c.error) << c.reply;
  }
}

TEST(HttpProxyTest, HeaderLimitIs8192BytesWithItsEnd) {
  for (std::size_t total : {std::size_t{8192}, std::size_t{8193}}) {
    std::string reply = "HTTP/1.1 200 OK\r\nX: ";
    reply += std::string(total - reply.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(reply.size(), total);
    const Attempt a = run(http(), "192.0.2.1", 3478, answers(reply));
    if (total == 8192) {
      EXPECT_TRUE(a.ok) << a.error;
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, "the proxy sent a header with no end");
    }
  }
}

TEST(HttpProxyTest, ASilentProxyStopsResponding) {
  const Attempt a = run(
      http(), "192.0.2.1", 3478, [](int fd, std::string&) { ScriptedServer::wait_closed(fd); }, 0,
      100);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "the proxy stopped responding");
}

// A clock that moves on by step on every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint64_t step) : step_(step) {}
  std::uint64_t now_ms() override { return now_ += step_; }
  void sleep_ms(std::int64_t ms) override { now_ += static_cast<std::uint64_t>(ms); }
  std::uint64_t readings() const { return now_ / step_; }

 private:
  std::atomic<std::uint64_t> now_{0};
  std::uint64_t step_;
};

TEST(HttpProxyTest, TheWholeHeaderHasOneDeadline) {
  // A proxy that trickles its header: each byte is in time, but the header
  // as a whole is not.
  SteppingClock clock(100);
  const Attempt a = run(
      http(), "192.0.2.1", 3478,
      [](int fd, std::string&) {
        ScriptedServer::read_header(fd);
        ScriptedServer::write_all(fd, "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(100, 'p'));
        ScriptedServer::wait_closed(fd);
      },
      0, 1000, clock);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "the proxy stopped responding");
  EXPECT_LE(clock.readings(), 14u);  // the deadline ends it, not the proxy
}

// ---- SOCKS5 ----

// A SOCKS5 proxy that reads the given sizes in turn and answers each.
auto socks_script(std::vector<std::pair<std::size_t, std::string>> turns) {
  return [turns](int fd, std::string& received) {
    for (const auto& [size, reply] : turns) {
      received += ScriptedServer::read_n(fd, size);
      ScriptedServer::write_all(fd, reply);
    }
    ScriptedServer::wait_closed(fd);
  };
}

TEST(Socks5ProxyTest, NoAuthenticationTunnel) {
  const Attempt a =
      run(socks(), "example.org", 443,
          socks_script({{3, bin("0500")}, {18, bin("05000001 c0000201 0d96") + "DATA"}}), 4);
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(test::hex(test::bytes(a.received)),
            "050100"
            "050100030b" +
                test::hex(test::bytes("example.org")) + "01bb");
  EXPECT_EQ(a.after, "DATA");
}

TEST(Socks5ProxyTest, UserAndEmptyPasswordThenIpv6Unbracketed) {
  const Attempt a = run(socks("user", ""), "2001:db8::1", 3478,
                        socks_script({{4, bin("0502")},
                                      {7, bin("0100")},
                                      {18, bin("05000004") + std::string(18, '\0') + "X"}}),
                        1);
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(test::hex(test::bytes(a.received)),
            "05020002"
            "010475736572"
            "00"
            "050100030b" +
                test::hex(test::bytes("2001:db8::1")) + "0d96");
  EXPECT_EQ(a.after, "X");
}

TEST(Socks5ProxyTest, BoundDomainOfLengthZero) {
  const Attempt a = run(socks(), "example.org", 443,
                        socks_script({{3, bin("0500")}, {18, bin("05000003 00 1234") + "Z"}}), 1);
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.after, "Z");
}

TEST(Socks5ProxyTest, AnyOtherKindIsSocks5) {
  ProxyConfig seven = socks();
  seven.kind = 7;
  const Attempt a = run(seven, "example.org", 443,
                        socks_script({{3, bin("0500")}, {18, bin("05000001 00000000 0000")}}));
  EXPECT_TRUE(a.ok) << a.error;
}

TEST(Socks5ProxyTest, AnswersThatFail) {
  const std::string ok_greeting = bin("0500");
  struct Case {
    const char* name;
    ProxyConfig config;
    std::vector<std::pair<std::size_t, std::string>> turns;
    const char* error;
  } cases[] = {
      {"no greeting answer",
       socks(),
       {{3, bin("05")}},
       "the SOCKS5 proxy did not answer the greeting"},
      {"not socks5", socks(), {{3, bin("0400")}}, "the proxy is not SOCKS5"},
      {"no method",
       socks(),
       {{3, bin("05ff")}},
       "the SOCKS5 proxy rejected every authentication method we offer"},
      {"unrequested login",
       socks(),
       {{3, bin("0502")}},
       "the SOCKS5 proxy wants credentials and none were configured"},
      {"unknown method",
       socks("u", "p"),
       {{4, bin("0501")}},
       "the SOCKS5 proxy chose a method we do not implement"},
      {"no login answer",
       socks("u", "p"),
       {{4, bin("0502")}, {5, bin("01")}},
       "the SOCKS5 proxy did not answer the credentials"},
      {"login refused",
       socks("u", "p"),
       {{4, bin("0502")}, {5, bin("0101")}},
       "the SOCKS5 proxy rejected the credentials"},
      {"login version unchecked, then no reply",
       socks("u", "p"),
       {{4, bin("0502")}, {5, bin("0900")}, {18, bin("050000")}},
       "the SOCKS5 proxy did not answer the connect request"},
      {"wrong reply version",
       socks(),
       {{3, ok_greeting}, {18, bin("04000001")}},
       "the SOCKS5 proxy answered with the wrong version"},
      {"unknown address type",
       socks(),
       {{3, ok_greeting}, {18, bin("05000002")}},
       "the SOCKS5 proxy replied with an unknown address type"},
      {"no domain length",
       socks(),
       {{3, ok_greeting}, {18, bin("05000003")}},
       "truncated SOCKS5 reply"},
      {"short domain",
       socks(),
       {{3, ok_greeting}, {18, bin("05000003 05 6162630001")}},
       "truncated SOCKS5 reply address"},
      {"short ipv4",
       socks(),
       {{3, ok_greeting}, {18, bin("05000001 7f000001 00")}},
       "truncated SOCKS5 reply address"},
      {"short ipv6",
       socks(),
       {{3, ok_greeting}, {18, bin("05000004") + std::string(17, '\0')}},
       "truncated SOCKS5 reply address"},
  };
  for (const Case& c : cases) {
    const Attempt a = run(c.config, "example.org", 443, [&](int fd, std::string&) {
      for (const auto& [size, reply] : c.turns) {
        ScriptedServer::read_n(fd, size);
        ScriptedServer::write_all(fd, reply);
      }
    });  // the proxy closes after its last answer
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
  }
}

TEST(Socks5ProxyTest, ReplyCodesNameTheirReason) {
  const char* reasons[] = {"general failure",       "connection not allowed",
                           "network unreachable",   "host unreachable",
                           "connection refused",    "TTL expired",
                           "command not supported", "address type not supported",
                           "unknown reason",        "unknown reason"};
  const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xff};
  for (int i = 0; i < 10; ++i) {
    std::string head = bin("05000001");
    head[1] = static_cast<char>(codes[i]);
    const Attempt a = run(socks(), "example.org", 443,
                          socks_script({{3, bin("0500")}, {18, head + std::string(6, '\0')}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, std::string("the SOCKS5 proxy refused: ") + reasons[i]) << codes[i];
  }
}

TEST(Socks5ProxyTest, OverlongFieldsAreRefusedBeforeSending) {
  const Attempt host = run(socks(), std::string(256, 'h'), 443, socks_script({{3, bin("0500")}}));
  EXPECT_EQ(host.error, "hostname too long for SOCKS5");
  EXPECT_EQ(host.received, bin("050100"));  // no request went out
  const Attempt host255 =
      run(socks(), std::string(255, 'h'), 443,
          socks_script({{3, bin("0500")}, {262, bin("05000001 00000000 0000")}}));
  EXPECT_TRUE(host255.ok) << host255.error;

  for (const auto& [user, pass] : {std::pair{std::string(256, 'u'), std::string("p")},
                                   std::pair{std::string("u"), std::string(256, 'p')}}) {
    const Attempt a = run(socks(user, pass), "example.org", 443, socks_script({{4, bin("0502")}}));
    EXPECT_EQ(a.error, "SOCKS5 credentials are limited to 255 bytes each");
    EXPECT_EQ(a.received, bin("05020002"));
  }
}

}  // namespace
}  // namespace qn::net
