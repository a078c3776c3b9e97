// TURN over TLS. The engine has no TLS of its own: the core lends it a
// connector (through the TLS provider of the C interface), kept here in one
// process-wide slot, and the TLS link frames TURN messages onto the stream
// that connector opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/net/proxy.h"
#include "engine/net/transport.h"

namespace qn::ice {

// A TLS byte stream lent by the platform.
class TlsStream {
 public:
  virtual ~TlsStream() = default;
  // send_all writes every byte.
  virtual bool send_all(const std::uint8_t* bytes, std::size_t size) = 0;
  // recv_exact fills the buffer: 1 done, 0 time-out, -1 failure.
  virtual int recv_exact(std::uint8_t* buffer, std::size_t size, std::int32_t timeout_ms) = 0;
  // close ends the stream; later calls fail.
  virtual void close() = 0;
};

// Opens a TLS stream to host:port, through the proxy when one is given; on
// failure none, with or without a text in error.
using TlsConnector = std::function<std::unique_ptr<TlsStream>(
    const std::string& host, std::uint16_t port, std::int32_t timeout_ms,
    const net::ProxyConfig& proxy, std::string& error)>;

// set_tls_connector replaces the process-wide connector; an empty function
// empties the slot. Streams already open are not touched.
void set_tls_connector(TlsConnector connector);
// tls_available: whether a connector is installed.
bool tls_available();

// make_turn_tls_link opens a stream with the installed connector (outside
// the slot's lock) and frames TURN onto it. None with a text on failure.
std::unique_ptr<net::Transport> make_turn_tls_link(const std::string& host, std::uint16_t port,
                                                   std::int32_t timeout_ms, std::string& error,
                                                   const net::ProxyConfig& proxy = {});

}  // namespace qn::ice
