#include "engine/net/transport.h"
#include "engine/net/testing/test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/clock.h"
#include "engine/net/socket.h"

namespace qn::net {
namespace {

using testing::free_udp_port;
using testing::literal;

// A bare socket standing in for another host on loopback.
struct Stranger {
  UdpSocket socket;
  Stranger() {
    std::string error;
    EXPECT_TRUE(socket.open(0, error)) << error;
  }
  void send(std::uint16_t port, const std::string& text) {
    socket.send_to(literal("127.0.0.1", port), reinterpret_cast<const std::uint8_t*>(text.data()),
                   text.size());
  }
  std::string recv(std::int32_t timeout_ms = 1000) {
    std::uint8_t buf[2000];
    Endpoint from;
    int n = socket.recv_from(buf, sizeof buf, from, timeout_ms);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), n) : std::string();
  }
};

std::string recv_text(Transport& t, std::int32_t timeout_ms) {
  std::uint8_t buf[1400];
  int n = t.recv(buf, sizeof buf, timeout_ms);
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), n) : std::to_string(n);
}

TEST(UdpTransportTest, DialAndListenExchange) {
  std::uint16_t port = free_udp_port();
  std::string error;
  auto listener = make_udp_transport("", port, true, error);
  ASSERT_TRUE(listener) << error;
  auto dialler = make_udp_transport("localhost", port, false, error);
  ASSERT_TRUE(dialler) << error;
  EXPECT_STREQ(dialler->name(), "udp");
  EXPECT_FALSE(dialler->reliable());

  std::uint8_t listener_has_no_peer[] = {1};
  EXPECT_FALSE(listener->send(listener_has_no_peer, 1));
  ASSERT_TRUE(dialler->send(reinterpret_cast<const std::uint8_t*>("ping"), 4));
  EXPECT_EQ(recv_text(*listener, 1000), "ping");
  ASSERT_TRUE(listener->send(reinterpret_cast<const std::uint8_t*>("pong"), 4));
  EXPECT_EQ(recv_text(*dialler, 1000), "pong");
}

TEST(UdpTransportTest, SendSizeLimits) {
  Stranger peer;
  std::string error;
  auto t = make_udp_transport("127.0.0.1", peer.socket.local_port(), false, error);
  ASSERT_TRUE(t) << error;
  std::vector<std::uint8_t> big(1401, 0x42);
  EXPECT_FALSE(t->send(big.data(), 0));
  EXPECT_FALSE(t->send(big.data(), 1401));
  EXPECT_TRUE(t->send(big.data(), 1400));
  EXPECT_EQ(peer.recv().size(), 1400u) << "only the 1400-byte datagram went out";
  EXPECT_EQ(peer.recv(20), "");
}

TEST(UdpTransportTest, ListenerFiltersThenLocksOntoOnePeer) {
  std::uint16_t port = free_udp_port();
  std::string error;
  auto listener =
      make_udp_transport("", port, true, error, [](const std::uint8_t* b, std::size_t n) {
        return n >= 5 && std::string((const char*)b, 5) == "hello";
      });
  ASSERT_TRUE(listener) << error;
  Stranger a, b;
  a.send(port, "junk");
  b.send(port, "hello from b");
  a.send(port, "hello from a");
  EXPECT_EQ(recv_text(*listener, 1000), "hello from b") << "the refused datagram was dropped";
  // Locked onto b: a's datagrams are dropped and the wait ends at its deadline.
  std::uint64_t start = now_ms();
  EXPECT_EQ(recv_text(*listener, 80), "0");
  EXPECT_GE(now_ms() - start, 80u);
  b.send(port, "more from b");
  EXPECT_EQ(recv_text(*listener, 1000), "more from b");
  ASSERT_TRUE(listener->send(reinterpret_cast<const std::uint8_t*>("to b"), 4));
  EXPECT_EQ(b.recv(), "to b");
  EXPECT_EQ(a.recv(20), "");
}

TEST(UdpTransportTest, ListenerWithoutFilterTakesFirstSender) {
  std::uint16_t port = free_udp_port();
  std::string error;
  auto listener = make_udp_transport("", port, true, error);
  ASSERT_TRUE(listener) << error;
  Stranger a, b;
  a.send(port, "first");
  EXPECT_EQ(recv_text(*listener, 1000), "first");
  b.send(port, "second");
  a.send(port, "third");
  EXPECT_EQ(recv_text(*listener, 1000), "third");
}

TEST(UdpTransportTest, DiallerTakesDatagramsOnlyFromItsPeer) {
  Stranger peer, intruder;
  std::string error;
  auto t = make_udp_transport("127.0.0.1", peer.socket.local_port(), false, error);
  ASSERT_TRUE(t) << error;
  ASSERT_TRUE(t->send(reinterpret_cast<const std::uint8_t*>("hi"), 2));
  // The peer learns our port from the datagram; so could anyone else.
  std::uint8_t buf[16];
  Endpoint us;
  ASSERT_EQ(peer.socket.recv_from(buf, sizeof buf, us, 1000), 2);
  intruder.socket.send_to(us, reinterpret_cast<const std::uint8_t*>("forged"), 6);
  peer.socket.send_to(us, reinterpret_cast<const std::uint8_t*>("genuine"), 7);
  EXPECT_EQ(recv_text(*t, 1000), "genuine");
  intruder.socket.send_to(us, reinterpret_cast<const std::uint8_t*>("forged"), 6);
  EXPECT_EQ(recv_text(*t, 50), "0");
}

TEST(UdpTransportTest, FactoryFailures) {
  std::string error;
  const std::string bad = std::string(70, 'b') + ".invalid";
  EXPECT_FALSE(make_udp_transport(bad, 9, false, error));
  EXPECT_EQ(error, "cannot resolve '" + bad + ":9'");

  std::uint16_t port = free_udp_port();
  auto first = make_udp_transport("", port, true, error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(make_udp_transport("", port, true, error));
  EXPECT_EQ(error, "bind failed (error 98)");

  // A network handle other than 0 is offered and its refusal ignored.
  auto t = make_udp_transport("127.0.0.1", 9, false, error, {}, 42);
  EXPECT_TRUE(t);
}

}  // namespace
}  // namespace qn::net
