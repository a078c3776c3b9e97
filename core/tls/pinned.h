// Pinned TLS: a server is accepted when the SHA-256 of its end-entity
// certificate equals the pin, whoever signed it and whatever it names.
// The handshake signatures are still checked by OpenSSL, so the server
// proves that it holds the certificate's private key.
//
//   tls::install_provider();
//   tls::ClientConfig config = tls::pinned_config(pin);
//   config.apply(ctx);   // on each new SSL_CTX, before SSL_new
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace ostrelid::tls {

// The text with which a handshake fails when the certificate is not the
// pinned one.
inline constexpr std::string_view kPinMismatch = "the server's certificate does not match its pin";

// certificate_pin: the SHA-256 of the certificate's DER bytes in lower-case
// hex, 64 characters.
std::string certificate_pin(std::span<const std::uint8_t> der);
std::string certificate_pin(const X509* certificate);

// install_provider loads OpenSSL's default provider and its error texts once
// per process; later calls do nothing.
void install_provider();

// The certificate verifier of a pinned configuration. It keeps no mutable
// state, so one serves any number of connections at once.
class Pinned {
 public:
  explicit Pinned(std::string_view pin);
  const std::string& pin() const { return pin_; }
  // accepts: the certificate's pin equals this one.
  bool accepts(const X509* certificate) const;

 private:
  std::string pin_;  // ASCII letters lower-cased
};

// A TLS client configuration: the library's default provider and protocol
// versions (TLS 1.2 and 1.3), the pin as the only check of the server's
// certificate, no client certificate.
class ClientConfig {
 public:
  explicit ClientConfig(std::shared_ptr<const Pinned> verifier) : verifier_(std::move(verifier)) {}
  const Pinned& verifier() const { return *verifier_; }
  // apply sets the configuration on a context; every SSL made from it
  // afterwards verifies by the pin (also on a resumed session's next full
  // handshake: callers that must check every connection turn resumption off).
  void apply(SSL_CTX* ctx) const;

 private:
  std::shared_ptr<const Pinned> verifier_;
};

// pinned_config: the configuration that accepts only the certificate with
// that pin (either case of hex digits). It cannot fail.
ClientConfig pinned_config(std::string_view pin);

}  // namespace ostrelid::tls
