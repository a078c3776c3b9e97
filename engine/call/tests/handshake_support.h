// Keys and transports shared by the handshake tests.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/call/handshake.h"
#include "engine/crypto/rsa.h"
#include "engine/id/fingerprint.h"
#include "engine/net/socket.h"
#include "engine/net/testing/test_helpers.h"
#include "engine/net/transport.h"

namespace qn::call::testing {

// Keys made once per test binary: key generation is the slow part.
inline const crypto::RsaPrivateKey& test_key(int which) {
  static crypto::RsaPrivateKey keys[3];
  static bool made = [] {
    bool ok = true;
    for (auto& k : keys) ok = ok && crypto::rsa_generate(2048, k);
    return ok;
  }();
  EXPECT_TRUE(made);
  return keys[which];
}

inline id::Fingerprint fingerprint_of_key(int which) {
  return id::fingerprint_of(test_key(which).public_key());
}

using net::testing::free_udp_port;

// A callee listening as the call interface does: locked onto the first
// caller's Hello.
inline std::unique_ptr<net::Transport> listen_for_caller(std::uint16_t port) {
  std::string error;
  auto t = net::make_udp_transport("", port, true, error, is_caller_hello);
  EXPECT_TRUE(t) << error;
  return t;
}

inline std::unique_ptr<net::Transport> dial(std::uint16_t port) {
  std::string error;
  auto t = net::make_udp_transport("127.0.0.1", port, false, error);
  EXPECT_TRUE(t) << error;
  return t;
}

}  // namespace qn::call::testing

namespace qn::call::testing {

// A UDP link between two fixed loopback ports, so that two sides can both
// dial (the factory's dial mode binds an unknown port).
class FixedUdpTransport final : public net::Transport {
 public:
  FixedUdpTransport(std::uint16_t local, std::uint16_t remote) {
    std::string error;
    EXPECT_TRUE(socket_.open(local, error)) << error;
    EXPECT_TRUE(net::Endpoint::from_literal("127.0.0.1", remote, peer_));
  }
  bool send(const std::uint8_t* b, std::size_t n) override {
    return socket_.send_to(peer_, b, n) == static_cast<int>(n);
  }
  int recv(std::uint8_t* b, std::size_t cap, std::int32_t timeout_ms) override {
    net::Endpoint from;
    return socket_.recv_from(b, cap, from, timeout_ms);
  }
  bool reliable() const override { return false; }
  const char* name() const override { return "udp"; }

 private:
  net::UdpSocket socket_;
  net::Endpoint peer_;
};

// A reliable message link: one end of a kernel SOCK_SEQPACKET pair.
class SeqPacketTransport final : public net::Transport {
 public:
  explicit SeqPacketTransport(int fd) : fd_(fd) {}
  ~SeqPacketTransport() override { ::close(fd_); }
  static std::pair<std::unique_ptr<SeqPacketTransport>, std::unique_ptr<SeqPacketTransport>>
  pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_unique<SeqPacketTransport>(fds[0]),
            std::make_unique<SeqPacketTransport>(fds[1])};
  }
  bool send(const std::uint8_t* b, std::size_t n) override {
    ++sends;
    return ::send(fd_, b, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  int recv(std::uint8_t* b, std::size_t cap, std::int32_t timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) return 0;
    if (r < 0) return -1;
    ssize_t n = ::recv(fd_, b, cap, 0);
    return n > 0 ? static_cast<int>(n) : -1;  // 0: the other end closed
  }
  bool reliable() const override { return true; }
  const char* name() const override { return "seqpacket"; }
  int fd() const { return fd_; }
  int sends = 0;

 private:
  int fd_;
};

}  // namespace qn::call::testing
