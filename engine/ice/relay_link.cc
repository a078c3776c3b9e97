/*
 * Carries TURN messages over a TCP stream, where nothing but each message's own length field marks
 * its end. StreamLink does the framing through read_exact, write_all and has_stream, and
 * TurnTcpLink supplies these from a socket. Reading takes the 4-byte header first, works out the
 * full size, then reads or skips the rest, so the stream always stands at a message start when
 * recv returns 0 or more. After -1 that position is lost and the link has to be replaced.
 */
#include "engine/ice/relay_link.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/ice/stun.h"
#include "engine/net/clock.h"
#include "engine/net/socket.h"

namespace qn::ice {
namespace {

constexpr std::size_t kHeader = 4;
// The body of a message must follow its header within this, whatever the
// caller's time-out.
constexpr std::int32_t kBodyWaitMs = 2000;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
std::size_t padded4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

class TurnTcpLink final : public StreamLink {
 public:
  // The socket closes before the network library is released, and the release happens only if
  // startup succeeded, which keeps the two calls balanced.
  ~TurnTcpLink() override {
    socket_.close();
    if (started_) net::shutdown();
  }
  const char* name() const override { return "turn/tcp"; }

  bool connect(const std::string& host, std::uint16_t port, std::int32_t timeout_ms,
               const net::ProxyConfig& proxy, std::string& error) {
    started_ = net::startup(error);
    if (!started_) return false;
    if (proxy.configured()) {
      // The proxy is given the host name unresolved; only a direct connection looks it up locally.
      return net::proxy_connect(proxy, host, port, timeout_ms, socket_, error);
    }
    net::Endpoint server;
    return net::Endpoint::resolve(host, port, server, error) &&
           socket_.connect(server, timeout_ms, error);
  }

 protected:
  int read_exact(std::uint8_t* buf, std::size_t len, std::int32_t timeout_ms) override {
    return socket_.recv_exact(buf, len, timeout_ms);
  }
  bool write_all(const std::uint8_t* data, std::size_t len) override {
    return socket_.send_all(data, len);
  }
  bool has_stream() const override { return true; }

 private:
  net::TcpSocket socket_;
  bool started_ = false;
};

}  // namespace

std::size_t turn_framed_size(const std::uint8_t header[4]) {
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  // A first byte below 0x40 means STUN, whose length excludes its fixed header. For ChannelData
  // with length 5 the result is 4 + 8 = 12.
  if (header[0] < 0x40) return length % 4 == 0 ? kStunHeaderSize + length : 0;
  return kHeader + padded4(length);
}

bool StreamLink::send(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr || len < kHeader || len > net::kMaxUdpDatagram || !has_stream()) {
    return false;
  }
  // A 9-byte ChannelData message goes out as 12 bytes with three zeros. Its length field is left
  // alone, so the receiver can tell padding from data.
  if (data[0] < 0x40 || len % 4 == 0) return write_all(data, len);
  const std::size_t framed = padded4(len);
  std::memcpy(padded_.data(), data, len);
  std::memset(padded_.data() + len, 0, framed - len);
  return write_all(padded_.data(), framed);
}

int StreamLink::recv(std::uint8_t* buf, std::size_t cap, std::int32_t timeout_ms) {
  if (buf == nullptr || cap < kHeader || !has_stream()) return -1;
  std::uint8_t header[kHeader];
  const int got = read_exact(header, kHeader, timeout_ms);
  if (got <= 0) return got;
  const std::size_t size = turn_framed_size(header);
  if (size < kHeader) return -1;
  // Reading past an over-long message keeps the next header aligned.
  if (size > cap) return skip(size - kHeader) ? 0 : -1;
  std::memcpy(buf, header, kHeader);
  // The header is already consumed, so a missing body cannot be retried and ends the link.
  if (size > kHeader && read_exact(buf + kHeader, size - kHeader, kBodyWaitMs) <= 0) return -1;
  return static_cast<int>(size);
}

bool StreamLink::skip(std::size_t n) {
  const std::uint64_t deadline = net::now_ms() + kBodyWaitMs;
  while (n > 0) {
    const std::uint64_t now = net::now_ms();
    // All pieces share one deadline. Once it has passed, each still gets 1 ms, enough to drain
    // bytes that have already arrived.
    const auto wait = static_cast<std::int32_t>(now < deadline ? deadline - now : 1);
    const std::size_t piece = std::min(n, scratch_.size());
    if (read_exact(scratch_.data(), piece, wait) <= 0) return false;
    n -= piece;
  }
  return true;
}

std::unique_ptr<net::Transport> make_turn_tcp_link(const std::string& host, std::uint16_t port,
                                                   std::int32_t timeout_ms, std::string& error,
                                                   const net::ProxyConfig& proxy) {
  std::unique_ptr<TurnTcpLink> link(new (std::nothrow) TurnTcpLink());
  if (!link) {
    error = "out of memory";
    return nullptr;
  }
  // On failure the link's destructor closes the socket and undoes the startup.
  if (!link->connect(host, port, timeout_ms, proxy, error)) return nullptr;
  return link;
}

}  // namespace qn::ice
