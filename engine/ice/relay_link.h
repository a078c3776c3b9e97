// TURN over byte streams: STUN and ChannelData messages back to back, each
// sized by its own length field, ChannelData padded to a multiple of 4. The
// TCP link connects directly or through the agent's proxy; the TLS link
// (tls_link.h) shares the framing below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/net/proxy.h"
#include "engine/net/transport.h"

namespace qn::ice {

// turn_framed_size: a message's size on a stream from its first 4 bytes;
// 0 for a STUN header whose length is not a multiple of 4.
std::size_t turn_framed_size(const std::uint8_t header[4]);

// StreamLink frames messages onto a stream that reads and writes exactly.
// Used by one thread at a time.
class StreamLink : public net::Transport {
 public:
  // send: one message of 4 to 1400 bytes, padded when it is ChannelData.
  bool send(const std::uint8_t* data, std::size_t len) override;
  // recv: the framed size of one message (padding included), 0 when none
  // came in time or an over-long one was skipped, -1 when the stream can no
  // longer be followed.
  int recv(std::uint8_t* buf, std::size_t cap, std::int32_t timeout_ms) override;
  bool reliable() const override { return true; }

 protected:
  // 1 filled, 0 nothing arrived in time, -1 failure.
  virtual int read_exact(std::uint8_t* buf, std::size_t len, std::int32_t timeout_ms) = 0;
  virtual bool write_all(const std::uint8_t* data, std::size_t len) = 0;
  virtual bool has_stream() const = 0;

 private:
  bool skip(std::size_t n);

  std::array<std::uint8_t, net::kMaxUdpDatagram + 4> padded_ = {};
  std::array<std::uint8_t, 512> scratch_ = {};
};

// make_turn_tcp_link connects to host:port, through proxy when it is
// configured. None with a text in error on failure.
std::unique_ptr<net::Transport> make_turn_tcp_link(const std::string& host, std::uint16_t port,
                                                   std::int32_t timeout_ms, std::string& error,
                                                   const net::ProxyConfig& proxy = {});

}  // namespace qn::ice
