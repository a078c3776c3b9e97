// Framing of TURN messages on stream links, against scripted peers on
// loopback.
#include "engine/ice/relay_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/ice/tls_link.h"
#include "engine/net/socket.h"
#include "engine/net/testing/scripted_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace qn::ice {
namespace {

using net::testing::ScriptedServer;
using Bytes = std::vector<std::uint8_t>;

// Joins expected messages into one string, so a whole stream can be compared with what the peer
// read.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A STUN message of body_len zero bytes after the header.
Bytes stun(std::size_t body_len, std::uint8_t tag = 0) {
  // Bytes 4 to 7, where a STUN header has its magic cookie, stay zero apart from the tag. That is
  // enough for framing, which goes by the first four bytes, but StunReader would refuse such a
  // message.
  Bytes m(20 + body_len, 0);
  m[1] = 0x01;
  m[2] = static_cast<std::uint8_t>(body_len >> 8);
  m[3] = static_cast<std::uint8_t>(body_len);
  // The tag tells apart messages that are otherwise all zeros, so a test can see which one
  // arrived.
  m[4] = tag;
  return m;
}

// The length field counts the data without header or padding: for len 5 the message is 9 bytes, or
// 12 with pad, and the field says 5 in both cases.
Bytes channel_data(std::size_t len, bool pad) {
  Bytes m = {0x40, 0x00, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  for (std::size_t i = 0; i < len; ++i) m.push_back(static_cast<std::uint8_t>('a' + i % 26));
  while (pad && m.size() % 4 != 0) m.push_back(0);
  return m;
}

// A failed connect is recorded but does not end the test here, and the null link is returned, so
// callers assert on it before use.
std::unique_ptr<net::Transport> tcp_link(std::uint16_t port, const net::ProxyConfig& proxy = {}) {
  std::string error;
  auto link = make_turn_tcp_link("127.0.0.1", port, 2000, error, proxy);
  EXPECT_TRUE(link) << error;
  return link;
}

// A STUN size is 20 plus the length, and 0 when the length is not a multiple of 4, as with 6.
// Channel data takes 4 plus the length rounded up to a multiple of 4: length 5 gives 4 + 8 = 12,
// and 0xFFFF gives 4 + 0x10000, which no longer fits 16 bits.
TEST(TurnFramedSize, ByFirstByteAndLength) {
  struct Row {
    Bytes header;
    std::size_t size;
  } rows[] = {
      {{0x00, 0x01, 0x00, 0x00}, 20}, {{0x01, 0x01, 0x00, 0x08}, 28},
      {{0x00, 0x01, 0x00, 0x06}, 0},  {{0x3F, 0xFF, 0xFF, 0xFC}, 20 + 0xFFFC},
      {{0x40, 0x00, 0x00, 0x05}, 12}, {{0x7F, 0xFE, 0x00, 0x08}, 12},
      {{0xFF, 0x00, 0x00, 0x00}, 4},  {{0x40, 0x00, 0xFF, 0xFF}, 4 + 0x10000},
  };
  for (const Row& r : rows) EXPECT_EQ(turn_framed_size(r.header.data()), r.size);
}

TEST(TurnTcpLink, PadsChannelDataAndRefusesOddSizes) {
  std::string received;
  ScriptedServer peer([&](int fd) { received = ScriptedServer::read_n(fd, 12 + 1400 + 8); });
  auto link = tcp_link(peer.port());
  ASSERT_TRUE(link);
  EXPECT_STREQ(link->name(), "turn/tcp");
  EXPECT_TRUE(link->reliable());
  const Bytes five = channel_data(5, false);
  const Bytes big = stun(1380);
  // Three bytes cannot hold even the four-byte channel data header.
  EXPECT_FALSE(link->send(five.data(), 3));
  const Bytes over = stun(1384);
  // 1401 bytes are one more than big, the longest message accepted here, and also fewer than the
  // 1404 that the header of over gives.
  EXPECT_FALSE(link->send(over.data(), 1401));
  EXPECT_TRUE(link->send(five.data(), five.size()));
  EXPECT_TRUE(link->send(big.data(), big.size()));
  // Four data bytes after a four-byte header make 8, already a multiple of 4, so no padding is
  // added.
  const Bytes eight = channel_data(4, false);
  EXPECT_TRUE(link->send(eight.data(), eight.size()));
  link.reset();
  // The peer's function fills received, so it must have finished before the comparison.
  peer.join();
  // Equality also shows that the two refused sends put nothing on the stream.
  EXPECT_EQ(received, text(channel_data(5, true)) + text(big) + text(eight));
}

// A datagram marks its own end, so the 9 bytes (4 of header, 5 of data) arrive as they are, where
// the TCP link would send 12.
TEST(TurnUdpTransport, SendsChannelDataUnpadded) {
  net::UdpSocket server;
  std::string error;
  ASSERT_TRUE(server.open(0, error)) << error;
  auto link = net::make_udp_transport("127.0.0.1", server.local_port(), false, error);
  ASSERT_TRUE(link) << error;
  const Bytes five = channel_data(5, false);
  ASSERT_TRUE(link->send(five.data(), five.size()));
  std::uint8_t buf[64];
  net::Endpoint from;
  EXPECT_EQ(server.recv_from(buf, sizeof buf, from, 2000), 9);
}

TEST(TurnTcpLink, ReadsWholeMessagesAndSkipsOverlongOnes) {
  ScriptedServer peer([](int fd) {
    // The three messages are 12, 3000 and 28 bytes and are written in one go, so the link has to
    // find each boundary itself. The middle one is larger than the caller's 2048-byte buffer.
    std::string out = text(channel_data(5, true)) + text(stun(2980, 1)) + text(stun(8, 2));
    ScriptedServer::write_all(fd, out);
    ScriptedServer::wait_closed(fd);
  });
  auto link = tcp_link(peer.port());
  ASSERT_TRUE(link);
  std::uint8_t buf[2048];
  ASSERT_EQ(link->recv(buf, sizeof buf, 2000), 12);
  EXPECT_EQ(buf[3], 5);                             // the data length; the rest is padding
  EXPECT_EQ(link->recv(buf, sizeof buf, 2000), 0);  // 3000 bytes: dropped
  // Reading the 28-byte message intact proves that all 3000 bytes before it were consumed, not
  // just as many as fit.
  ASSERT_EQ(link->recv(buf, sizeof buf, 2000), 28);
  EXPECT_EQ(buf[4], 2);
  EXPECT_EQ(link->recv(buf, sizeof buf, 50), 0);  // nothing more
  // A buffer too small for a four-byte header is an error, unlike the 0 for a wait that brought
  // nothing.
  EXPECT_EQ(link->recv(buf, 3, 50), -1);
}

// With length 6 turn_framed_size gives 0, so the start of the next message is unknown and the
// stream cannot go on.
TEST(TurnTcpLink, AHeaderItCannotFollowEndsTheStream) {
  ScriptedServer peer([](int fd) {
    ScriptedServer::write_all(fd, text(stun(6)));
    ScriptedServer::wait_closed(fd);
  });
  auto link = tcp_link(peer.port());
  ASSERT_TRUE(link);
  std::uint8_t buf[64];
  EXPECT_EQ(link->recv(buf, sizeof buf, 2000), -1);
}

TEST(TurnTcpLink, ABodyLateByTwoSecondsFailsWhateverTheTimeOut) {
  ScriptedServer peer([](int fd) {
    // Only 10 of the 28 bytes are sent and the connection stays open, so the link sees neither the
    // rest nor an end of stream. Once a message has begun, the wait for its rest has a limit of
    // its own, well below the 10000 passed in.
    ScriptedServer::write_all(fd, text(stun(8)).substr(0, 10));
    ScriptedServer::wait_closed(fd);
  });
  auto link = tcp_link(peer.port());
  ASSERT_TRUE(link);
  std::uint8_t buf[64];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->recv(buf, sizeof buf, 10000), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The bytes come back from the echoing peer itself, so the link went straight to it even though a
// proxy type, port and credentials were set.
TEST(TurnTcpLink, AProxyWithoutHostIsIgnored) {
  ScriptedServer peer([](int fd) { ScriptedServer::echo(fd); });
  auto link = tcp_link(peer.port(), net::ProxyConfig{net::kProxyHttp, "", 8080, "u", "p"});
  ASSERT_TRUE(link);
  const Bytes m = stun(4, 9);
  ASSERT_TRUE(link->send(m.data(), m.size()));
  std::uint8_t buf[64];
  ASSERT_EQ(link->recv(buf, sizeof buf, 2000), 24);
  EXPECT_EQ(buf[4], 9);
}

TEST(TurnTcpLink, ConnectFailuresKeepTheirText) {
  std::string error;
  const std::uint16_t closed = net::testing::free_tcp_port();
  EXPECT_FALSE(make_turn_tcp_link("127.0.0.1", closed, 1000, error));
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  // The proxy is put on the same closed port. The error must then name the proxy and not the
  // relay; rfind from position 0 tests that the text starts this way.
  EXPECT_FALSE(
      make_turn_tcp_link("127.0.0.1", closed, 1000, error,
                         net::ProxyConfig{net::kProxySocks5, "127.0.0.1", closed, "", ""}));
  EXPECT_EQ(error.rfind("cannot reach the proxy at 127.0.0.1: ", 0), 0u) << error;
}

TEST(TurnTlsLink, NeedsAnInstalledConnector) {
  // The connector is shared by the whole process, so the test clears it first and again at the
  // end, to leave none behind for other tests.
  set_tls_connector({});
  EXPECT_FALSE(tls_available());
  std::string error;
  EXPECT_FALSE(make_turn_tls_link("relay.example", 443, 1000, error));
  EXPECT_EQ(error, "no TLS provider is installed on this platform");
  // This connector fails without setting a text, so the link supplies a general one. The string
  // still holds the previous message at this point, so the next check also shows that it gets
  // replaced.
  set_tls_connector([](const std::string&, std::uint16_t, std::int32_t, const net::ProxyConfig&,
                       std::string&) { return std::unique_ptr<TlsStream>(); });
  EXPECT_TRUE(tls_available());
  EXPECT_FALSE(make_turn_tls_link("relay.example", 443, 1000, error));
  EXPECT_EQ(error, "the TLS connection could not be established");
  set_tls_connector(
      [](const std::string&, std::uint16_t, std::int32_t, const net::ProxyConfig&, std::string& e) {
        // A text set by the connector must reach the caller unchanged instead of the general one.
        e = "the platform could not open a TLS connection";
        return std::unique_ptr<TlsStream>();
      });
  EXPECT_FALSE(make_turn_tls_link("relay.example", 443, 1000, error));
  EXPECT_EQ(error, "the platform could not open a TLS connection");
  set_tls_connector({});
}

}  // namespace
}  // namespace qn::ice
