// Small helpers shared by the tests that run sockets on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace qn::net::testing
