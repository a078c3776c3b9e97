// The wrapper side of the TLS bridge: the core's TLS connector behind the
// engine's provider record. The engine calls the four plain callbacks below
// with the connector as ctx; each open stream sits in a Tunnel whose mutex
// serialises its sends and receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "engine/base/result.h"
#include "engine_binding/error.h"

namespace qn::tls {

enum class ProxyKind { HttpConnect, Socks5 };

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  ProxyKind kind = ProxyKind::HttpConnect;
};

enum class RecvOutcome { done, timed_out, failed };

class TlsStream {
 public:
  virtual ~TlsStream() = default;
  // send_all: true when every byte went out.
  virtual bool send_all(std::span<const std::uint8_t> bytes) = 0;
  // recv_exact fills the whole buffer, or says why it did not.
  virtual RecvOutcome recv_exact(std::span<std::uint8_t> buffer,
                                 std::chrono::milliseconds timeout) = 0;
};

// A connector is shared by every open and used from any thread at once.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  virtual std::unique_ptr<TlsStream> open(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout,
                                          const std::optional<Proxy>& proxy) const = 0;
};

// The heap record behind a provider handle.
struct Tunnel {
  std::mutex mutex;
  std::unique_ptr<TlsStream> stream;
};

// The callbacks of the provider record. ctx is the TlsConnector; none of
// them lets a failure escape.
void* open(void* ctx, const char* host, std::uint16_t port, std::int32_t timeout_ms,
           std::int32_t proxy_kind, const char* proxy_host, std::uint16_t proxy_port,
           const char* username, const char* password);
int send(void* ctx, void* handle, const std::uint8_t* bytes, std::int32_t length);
int recv(void* ctx, void* handle, std::uint8_t* buffer, std::int32_t length,
         std::int32_t timeout_ms);
void close(void* ctx, void* handle);

// install_connector hands the engine a provider over connector, which stays
// alive for the rest of the process (also when the engine refuses it or a
// later provider replaces it).
Result<void, error::Error> install_connector(std::unique_ptr<TlsConnector> connector);

// set_tls_provider moves any connector to the heap and installs it.
template <typename C>
Result<void, error::Error> set_tls_provider(C connector) {
  return install_connector(std::make_unique<C>(std::move(connector)));
}

}  // namespace qn::tls
