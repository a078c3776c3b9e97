// The TLS the core lends the engine for TURN relays: a TCP connection to
// the relay, directly or through the user's HTTP CONNECT or SOCKS5 proxy,
// and a TLS client over it that checks the relay's certificate against the
// system's trust store and its name against the relay host. No pin on this
// path.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/relay_tls/io_error.h"
#include "engine/base/result.h"
#include "engine_binding/tls.h"

namespace ostrelid::relay_tls {

// One TLS connection and the socket under it; dropping it closes both. Used
// by one thread at a time.
class RelayStream final : public qn::tls::TlsStream {
 public:
  RelayStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~RelayStream() override;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  // send_all writes every byte through TLS, repeating interrupted writes.
  bool send_all(std::span<const std::uint8_t> bytes) override;
  // recv_exact fills the buffer within the time-out. When the time runs out
  // first, the bytes that did arrive are kept for the next call and the
  // answer is timed_out: nothing is lost, however the records were cut.
  qn::tls::RecvOutcome recv_exact(std::span<std::uint8_t> buffer,
                                  std::chrono::milliseconds timeout) override;

 private:
  int fd_;
  SSL* ssl_;
  // Plaintext taken from TLS but not yet handed out.
  std::vector<std::uint8_t> pending_;
};

class RelayTls final : public qn::tls::TlsConnector {
 public:
  // platform trusts the system's certificate store.
  static qn::Result<RelayTls, std::string> platform();
  // with_trust_file trusts the certificates of one PEM file instead: for
  // relays with a private authority, and for tests.
  static qn::Result<RelayTls, std::string> with_trust_file(const std::string& pem_path);
  // install builds the platform connector and lends it to the engine.
  static qn::Result<void, std::string> install();

  // open is the engine's way in: the stream, or none on any failure.
  std::unique_ptr<qn::tls::TlsStream> open(
      const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
      const std::optional<qn::tls::Proxy>& proxy) const override;
  // connect opens the relay connection; the time-out bounds each connect
  // attempt and every read and write until the handshake is over.
  qn::Result<std::unique_ptr<RelayStream>, IoError> connect(
      const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
      const std::optional<qn::tls::Proxy>& proxy) const;

 private:
  explicit RelayTls(std::shared_ptr<SSL_CTX> context) : context_(std::move(context)) {}

  std::shared_ptr<SSL_CTX> context_;
};

// connect_tcp tries each address of host in the resolver's order, each
// attempt bounded by the time-out, and returns a blocking socket.
qn::Result<int, IoError> connect_tcp(const std::string& host, std::uint16_t port,
                                     std::chrono::milliseconds timeout);

}  // namespace ostrelid::relay_tls
