// The engine's message link: a call's path or a relay link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qn::net {

class Transport {
 public:
  virtual ~Transport() = default;
  // send sends one message; true when it went out whole.
  virtual bool send(const std::uint8_t* bytes, std::size_t length) = 0;
  // recv waits up to timeout_ms for one message: its length, 0 when nothing
  // came in time, negative when the link failed.
  virtual int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) = 0;
  // reliable: the link delivers in order without loss (stream links).
  virtual bool reliable() const = 0;
  // name: short fixed name of the kind of link.
  virtual const char* name() const = 0;
};

// Largest datagram the UDP transport sends.
inline constexpr std::size_t kMaxUdpDatagram = 1400;

// An accept filter judges the first datagram of a listening transport. It
// must not throw.
using AcceptFilter = std::function<bool(const std::uint8_t* bytes, std::size_t length)>;

// make_udp_transport: in dial mode the transport talks to host:port and
// takes datagrams from that address alone; in listen mode it binds port and
// locks onto the first sender that accept lets through (any sender when
// accept is empty). Returns none with a text in error on failure.
std::unique_ptr<Transport> make_udp_transport(const std::string& host, std::uint16_t port,
                                              bool listen, std::string& error,
                                              AcceptFilter accept = {}, std::uint64_t network = 0);

}  // namespace qn::net
