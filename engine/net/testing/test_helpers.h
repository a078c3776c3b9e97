// Small helpers shared by the tests that run sockets on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine/net/endpoint.h"
#include "engine/net/socket.h"

namespace qn::net::testing {

inline Endpoint literal(const char* text, std::uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::from_literal(text, port, e)) << text;
  return e;
}

// A free UDP port on both families (bound once, then released).
inline std::uint16_t free_udp_port() {
  std::string error;
  UdpSocket probe;
  EXPECT_TRUE(probe.open(0, error)) << error;
  return probe.local_port();
}

// wait_for polls pred every 5 ms for up to ms of real time: for tests that
// watch another thread or process over real sockets.
inline bool wait_for(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qn::net::testing
