// Blocking UDP and TCP sockets whose every wait is bounded by a time-out in
// milliseconds on now_ms, plus the socket layer's start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/net/endpoint.h"

namespace qn::net {

// err_str: what + " failed (error " + errno + ")", e.g. "bind failed (error 98)".
std::string err_str(const char* what);

// startup and shutdown bracket the platform's socket layer; here there is
// nothing to start, so startup always succeeds.
bool startup(std::string& error);
void shutdown();
// ensure_network runs startup once per process and may be called from any
// thread. A failed start is tried again on the next call.
bool ensure_network();

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() { close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // open binds a dual-stack IPv6 socket to port (0 = any), falling back to
  // IPv4 alone when the IPv6 socket cannot be had.
  bool open(std::uint16_t port, std::string& error);
  // use_network: only handle 0 (no particular network) exists here.
  bool use_network(std::uint64_t handle, std::string& error);
  // send_to maps between IPv4 and IPv4-mapped IPv6 as the socket's family
  // needs. Returns the bytes sent, or -1.
  int send_to(const Endpoint& destination, const std::uint8_t* bytes, std::size_t length);
  // recv_from returns the datagram's length (cut to capacity), 0 when the
  // time-out passed, -1 on error. Transient errors left by earlier sends
  // (refused, unreachable) do not end the wait.
  int recv_from(std::uint8_t* buffer, std::size_t capacity, Endpoint& source,
                std::int32_t timeout_ms);
  std::uint16_t local_port() const;
  // adopt takes ownership of a descriptor opened elsewhere.
  void adopt(int descriptor);
  void close();

  int fd = -1;
};

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket() { close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // connect leaves the descriptor non-blocking with TCP_NODELAY on.
  bool connect(const Endpoint& destination, std::int32_t timeout_ms, std::string& error);
  // send_all waits at most send_timeout_ms for a full send buffer to drain;
  // when that runs out the socket is closed.
  bool send_all(const std::uint8_t* bytes, std::size_t length);
  // recv_exact: 1 filled, 0 time-out before any byte came, -1 otherwise. Once
  // bytes arrive the deadline moves to at least 2000 ms after them.
  int recv_exact(std::uint8_t* buffer, std::size_t length, std::int32_t timeout_ms);
  void close();

  int fd = -1;
  std::int32_t send_timeout_ms = 5000;
};

}  // namespace qn::net
