#include "engine/net/socket.h"
#include "engine/net/testing/test_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/clock.h"

namespace qn::net {
namespace {

using testing::literal;

// A raw descriptor that closes itself.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

int bind_v4(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A v6-only socket holding port on the IPv6 any-address.
int bind_v6_only(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int family_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family;
}

TEST(ErrStrTest, FormsTheFailureText) {
  struct Case {
    const char* what;
    int err;
    const char* text;
  } cases[] = {{"bind", 98, "bind failed (error 98)"},
               {"socket", 0, "socket failed (error 0)"},
               {"select", -4, "select failed (error -4)"}};
  for (const Case& c : cases) {
    errno = c.err;
    EXPECT_EQ(err_str(c.what), c.text);
  }
}

TEST(ClockTest, MonotonicAndSleeps) {
  std::uint64_t a = now_ms();
  sleep_ms(0);
  sleep_ms(-5);
  sleep_ms(15);
  std::uint64_t b = now_ms();
  EXPECT_GE(b - a, 15u);
}

TEST(UdpSocketTest, DualStackCarriesIpv4InMappedForm) {
  std::string error;
  UdpSocket s;
  ASSERT_TRUE(s.open(0, error)) << error;
  EXPECT_EQ(family_of(s.fd), AF_INET6);
  ASSERT_NE(s.local_port(), 0);

  Fd v4(bind_v4(SOCK_DGRAM, 0));
  ASSERT_GE(v4.fd, 0);
  const std::uint8_t hello[] = {1, 2, 3};
  ASSERT_EQ(s.send_to(literal("127.0.0.1", bound_port(v4.fd)), hello, 3), 3);
  std::uint8_t got[8];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::recvfrom(v4.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len),
            3);
  EXPECT_EQ(ntohs(from.sin_port), s.local_port());

  ASSERT_EQ(::sendto(v4.fd, "abcdef", 6, 0, reinterpret_cast<sockaddr*>(&from), from_len), 6);
  Endpoint source;
  ASSERT_EQ(s.recv_from(got, 4, source, 1000), 4) << "a long datagram is cut to the buffer";
  EXPECT_EQ(0, std::memcmp(got, "abcd", 4));
  EXPECT_EQ(source.family(), AF_INET6);
  AddressBytes a;
  ASSERT_TRUE(source.to_address(a));
  EXPECT_EQ(a.to_string(), "127.0.0.1:" + std::to_string(bound_port(v4.fd)));
}

TEST(UdpSocketTest, FallsBackToIpv4WhenIpv6PortIsTaken) {
  std::uint16_t port = 0;
  int v6 = -1;
  // Find a port free on both families, then hold it for IPv6 only.
  for (int tries = 0; tries < 20 && v6 < 0; ++tries) {
    Fd probe(bind_v4(SOCK_DGRAM, 0));
    port = bound_port(probe.fd);
    ::close(probe.fd);
    probe.fd = -1;
    v6 = bind_v6_only(port);
  }
  ASSERT_GE(v6, 0);
  Fd hold6(v6);

  std::string error;
  UdpSocket s;
  ASSERT_TRUE(s.open(port, error)) << error;
  EXPECT_EQ(family_of(s.fd), AF_INET);
  EXPECT_EQ(s.local_port(), port);

  Fd v4(bind_v4(SOCK_DGRAM, 0));
  const std::uint8_t b[] = {9};
  EXPECT_EQ(s.send_to(literal("::1", bound_port(v4.fd)), b, 1), -1);
  EXPECT_EQ(s.send_to(literal("::ffff:127.0.0.1", bound_port(v4.fd)), b, 1), 1);
  std::uint8_t got[4];
  EXPECT_EQ(::recv(v4.fd, got, sizeof got, 0), 1);

  // With the IPv4 port taken too, the bind failure is reported.
  UdpSocket second;
  EXPECT_FALSE(second.open(port, error));
  EXPECT_EQ(error, "bind failed (error 98)");
  EXPECT_EQ(second.fd, -1);
}

TEST(UdpSocketTest, SendRefusals) {
  UdpSocket closed;
  const std::uint8_t b[] = {1};
  EXPECT_EQ(closed.send_to(literal("127.0.0.1", 9), b, 1), -1);
  std::string error;
  UdpSocket s;
  ASSERT_TRUE(s.open(0, error));
  EXPECT_EQ(s.send_to(Endpoint{}, b, 1), -1);
}

TEST(UdpSocketTest, RecvTimeouts) {
  std::string error;
  UdpSocket s;
  ASSERT_TRUE(s.open(0, error));
  std::uint8_t buf[16];
  Endpoint source;
  EXPECT_EQ(s.recv_from(buf, sizeof buf, source, 0), 0);
  EXPECT_EQ(s.recv_from(buf, sizeof buf, source, -3), 0);

  // A refusal left by an earlier send to a closed port does not end the wait.
  Fd gone(bind_v4(SOCK_DGRAM, 0));
  std::uint16_t closed_port = bound_port(gone.fd);
  ::close(gone.fd);
  gone.fd = -1;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(closed_port);
  inet_pton(AF_INET6, "::1", &to.sin6_addr);
  ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(s.fd, "x", 1, 0), 1);
  std::uint64_t start = now_ms();
  EXPECT_EQ(s.recv_from(buf, sizeof buf, source, 60), 0);
  EXPECT_GE(now_ms() - start, 60u);

  UdpSocket closed;
  EXPECT_EQ(closed.recv_from(buf, sizeof buf, source, 10), -1);
}

TEST(UdpSocketTest, UseNetworkAndAdopt) {
  std::string error;
  UdpSocket s;
  EXPECT_FALSE(s.use_network(0, error));
  EXPECT_EQ(error, "udp: no socket to put on a network");
  EXPECT_EQ(s.local_port(), 0);
  int raw = bind_v4(SOCK_DGRAM, 0);
  s.adopt(raw);
  EXPECT_EQ(s.fd, raw);
  EXPECT_EQ(s.local_port(), bound_port(raw));
  EXPECT_TRUE(s.use_network(0, error));
  EXPECT_FALSE(s.use_network(7, error));
  EXPECT_EQ(error, "udp: this platform has no network handles");
  s.adopt(raw);  // the same descriptor stays open
  EXPECT_EQ(family_of(s.fd), AF_INET);
  s.close();
  EXPECT_EQ(s.fd, -1);
}

struct Listener {
  Fd fd;
  std::uint16_t port;
  explicit Listener(int backlog = 8) : fd(bind_v4(SOCK_STREAM, 0)) {
    ::listen(fd.fd, backlog);
    port = bound_port(fd.fd);
  }
  int accept() { return ::accept(fd.fd, nullptr, nullptr); }
};

TEST(TcpSocketTest, ConnectAndExchange) {
  Listener l;
  std::string error;
  TcpSocket t;
  ASSERT_TRUE(t.connect(literal("127.0.0.1", l.port), 1000, error)) << error;
  Fd peer(l.accept());
  ASSERT_TRUE(t.send_all(reinterpret_cast<const std::uint8_t*>("0123456789"), 10));
  ASSERT_TRUE(t.send_all(nullptr, 0));
  char got[10];
  ASSERT_EQ(::recv(peer.fd, got, 10, MSG_WAITALL), 10);
  ASSERT_EQ(::send(peer.fd, "abcdefgh", 8, 0), 8);
  std::uint8_t buf[8];
  EXPECT_EQ(t.recv_exact(buf, 0, 0), 1);
  ASSERT_EQ(t.recv_exact(buf, 8, 1000), 1);
  EXPECT_EQ(0, std::memcmp(buf, "abcdefgh", 8));
  EXPECT_EQ(t.recv_exact(buf, 8, 20), 0) << "nothing came before the deadline";
  ::close(peer.fd);
  peer.fd = -1;
  EXPECT_EQ(t.recv_exact(buf, 8, 1000), -1) << "the peer closed";
}

TEST(TcpSocketTest, ConnectFailureTexts) {
  std::string error;
  TcpSocket t;
  EXPECT_FALSE(t.connect(Endpoint{}, 100, error));
  EXPECT_EQ(error, "connect: endpoint is unset");

  Fd gone(bind_v4(SOCK_STREAM, 0));
  std::uint16_t closed_port = bound_port(gone.fd);
  ::close(gone.fd);
  gone.fd = -1;
  Endpoint dest = literal("127.0.0.1", closed_port);
  EXPECT_FALSE(t.connect(dest, 1000, error));
  // Loopback may refuse inside connect itself or through the pending error.
  EXPECT_TRUE(error == "connect failed (error 111)" ||
              error == "connect to " + dest.to_string() + " refused (error 111)")
      << error;
  EXPECT_EQ(t.fd, -1);
}

TEST(TcpSocketTest, ConnectTimesOutOnAFullBacklog) {
  Listener l(0);
  std::vector<int> fillers;
  std::string error;
  // Fill the accept queue so that further handshakes get no answer.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  TcpSocket t;
  Endpoint dest = literal("127.0.0.1", l.port);
  EXPECT_FALSE(t.connect(dest, 50, error));
  EXPECT_EQ(error, "connect to 127.0.0.1:" + std::to_string(l.port) + " timed out");
  EXPECT_EQ(t.fd, -1);
  for (int c : fillers) ::close(c);
}

TEST(TcpSocketTest, PartialReplyFailsAfterTheGrace) {
  Listener l;
  std::string error;
  TcpSocket t;
  ASSERT_TRUE(t.connect(literal("127.0.0.1", l.port), 1000, error)) << error;
  Fd peer(l.accept());
  std::uint64_t before = now_ms();
  ASSERT_EQ(::send(peer.fd, "abc", 3, 0), 3);
  std::uint8_t buf[10];
  EXPECT_EQ(t.recv_exact(buf, 10, 50), -1);
  // The 3 bytes moved the 50 ms deadline to 2000 ms after their arrival.
  EXPECT_GE(now_ms() - before, 2000u);
}

TEST(TcpSocketTest, SendAllGivesUpOnAPeerThatStopsReading) {
  Listener l;
  std::string error;
  TcpSocket t;
  ASSERT_TRUE(t.connect(literal("127.0.0.1", l.port), 1000, error)) << error;
  Fd peer(l.accept());
  t.send_timeout_ms = 100;
  std::vector<std::uint8_t> big(32 << 20, 0x5A);
  std::uint64_t before = now_ms();
  EXPECT_FALSE(t.send_all(big.data(), big.size()));
  EXPECT_GE(now_ms() - before, 100u);
  EXPECT_EQ(t.fd, -1) << "a send time-out closes the socket";
  EXPECT_FALSE(t.send_all(big.data(), 1));
  EXPECT_EQ(t.recv_exact(big.data(), 1, 0), -1);
}

TEST(NetworkStartTest, EnsureNetworkFromManyThreads) {
  std::string error;
  EXPECT_TRUE(startup(error));
  std::vector<std::thread> threads;
  bool results[8] = {};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&results, i] { results[i] = ensure_network(); });
  for (auto& th : threads) th.join();
  for (bool r : results) EXPECT_TRUE(r);
}

}  // namespace
}  // namespace qn::net
