/*
 * Carries messages over UDP as a link with a single peer. The factory builds the transport and
 * runs setup, which starts the network layer, opens the socket and, when dialling, resolves the
 * peer. A listening link has no peer until recv takes a first datagram that passes the filter, so
 * its sends fail until then. Datagrams from other sources are read and dropped inside recv.
 */
#include "engine/net/transport.h"

#include <new>

#include "engine/net/clock.h"
#include "engine/net/endpoint.h"
#include "engine/net/socket.h"

namespace qn::net {
namespace {

class UdpTransport final : public Transport {
 public:
  UdpTransport(bool listen, AcceptFilter accept) : listen_(listen), accept_(std::move(accept)) {}
  // The socket is closed before shutdown, and shutdown runs only when startup succeeded.
  ~UdpTransport() override {
    socket_.close();
    if (started_) shutdown();
  }

  bool setup(const std::string& host, std::uint16_t port, std::string& error,
             std::uint64_t network);
  bool send(const std::uint8_t* bytes, std::size_t length) override;
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) override;
  bool reliable() const override { return false; }
  const char* name() const override { return "udp"; }

 private:
  bool take(const Endpoint& source, const std::uint8_t* bytes, std::size_t length);

  bool started_ = false;
  UdpSocket socket_;
  Endpoint peer_;
  // The dialled peer in compact form: a dual-stack socket reports an IPv4
  // sender in IPv4-mapped form, which same_as would not match.
  AddressBytes dialled_;
  bool listen_;
  AcceptFilter accept_;
};

bool UdpTransport::setup(const std::string& host, std::uint16_t port, std::string& error,
                         std::uint64_t network) {
  started_ = startup(error);
  if (!started_) return false;
  // When dialling, port names the remote side, so only a listener binds it.
  if (!socket_.open(listen_ ? port : 0, error)) return false;
  if (network != 0) {
    // A failure to use the requested network does not fail setup.
    std::string ignored;
    socket_.use_network(network, ignored);
  }
  if (listen_) return true;
  return Endpoint::resolve(host, port, peer_, error) && peer_.to_address(dialled_);
}

bool UdpTransport::send(const std::uint8_t* bytes, std::size_t length) {
  // With the limit at 1400, a message of 1400 bytes passes and one of 1401 is refused whole.
  if (length < 1 || length > kMaxUdpDatagram || bytes == nullptr || !peer_.is_set()) {
    return false;
  }
  return socket_.send_to(peer_, bytes, length) == static_cast<int>(length);
}

// take decides whether a datagram from source belongs to this link.
bool UdpTransport::take(const Endpoint& source, const std::uint8_t* bytes, std::size_t length) {
  if (!listen_) {
    AddressBytes from;
    return source.to_address(from) && from == dialled_;
  }
  if (peer_.is_set()) return peer_.same_as(source);
  if (!source.is_set()) return false;
  // A refused datagram leaves peer_ unset, so the next sender is judged afresh.
  if (accept_ && !accept_(bytes, length)) return false;
  peer_ = source;
  return true;
}

int UdpTransport::recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) {
  // The deadline is fixed once, so dropped datagrams use up the wait instead of restarting it:
  // with a timeout of 100 and a stranger's datagram at 30, the next wait is 70.
  const std::uint64_t deadline =
      now_ms() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    std::uint64_t now = now_ms();
    std::int32_t left = now >= deadline ? 0 : static_cast<std::int32_t>(deadline - now);
    Endpoint source;
    int n = socket_.recv_from(buffer, capacity, source, left);
    if (n < 1) return n;
    if (take(source, buffer, static_cast<std::size_t>(n))) return n;
    // Ends the loop even when foreign datagrams keep arriving.
    if (now_ms() >= deadline) return 0;
  }
}

}  // namespace

std::unique_ptr<Transport> make_udp_transport(const std::string& host, std::uint16_t port,
                                              bool listen, std::string& error, AcceptFilter accept,
                                              std::uint64_t network) {
  std::unique_ptr<UdpTransport> t(new (std::nothrow) UdpTransport(listen, std::move(accept)));
  if (!t) {
    error = "udp: out of memory";
    return nullptr;
  }
  if (!t->setup(host, port, error, network)) return nullptr;
  return t;
}

}  // namespace qn::net
