/*
 * Replaces OpenSSL's chain checking with one comparison: the SHA-256 of the server's certificate
 * against a stored pin. ClientConfig::apply installs verify_by_pin on a context; during a
 * handshake it hands the leaf to Pinned::accepts and, on a mismatch, queues an error under a
 * library number that the process registers once. The context holds a bare pointer to the
 * verifier, so a ClientConfig that shares it must outlive the handshakes.
 */
#include "core/tls/pinned.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

#include "engine/base/ascii.h"

namespace ostrelid::tls {
namespace {

constexpr int kMismatchReason = 1;

// The error library of the pin check, so that the handshake's first error
// carries our text wherever OpenSSL's queue is printed.
int pin_error_library() {
  static const int lib = [] {
    const int code = ERR_get_next_error_library();
    // OpenSSL keeps pointers to these entries, so they are static; the zeroed third one ends the
    // list.
    static ERR_STRING_DATA texts[3] = {};
    texts[0] = {ERR_PACK(code, 0, 0), "certificate pin"};
    texts[1] = {ERR_PACK(code, 0, kMismatchReason), kPinMismatch.data()};
    ERR_load_strings_const(texts);
    return code;
  }();
  return lib;
}

int verify_by_pin(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const Pinned*>(arg);
  const X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && pinned->accepts(leaf)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  ERR_raise(pin_error_library(), kMismatchReason);
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::string certificate_pin(std::span<const std::uint8_t> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string certificate_pin(const X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  // i2d_X509 moves the pointer it is given past the bytes it writes, hence this copy of the start
  // address.
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != size) return {};
  return certificate_pin(der);
}

void install_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    pin_error_library();
  });
}

Pinned::Pinned(std::string_view pin) : pin_(qn::ascii_lower(pin)) {}

bool Pinned::accepts(const X509* certificate) const {
  const std::string actual = certificate_pin(certificate);
  // A failed hash gives an empty string; without the first test it would match an empty pin.
  return !actual.empty() && actual == pin_;
}

void ClientConfig::apply(SSL_CTX* ctx) const {
  install_provider();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Zero means the highest version that the library supports.
  SSL_CTX_set_max_proto_version(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_by_pin, const_cast<Pinned*>(verifier_.get()));
}

ClientConfig pinned_config(std::string_view pin) {
  install_provider();
  return ClientConfig(std::make_shared<const Pinned>(pin));
}

}  // namespace ostrelid::tls
