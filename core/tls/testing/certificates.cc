/*
 * Builds throwaway certificates in memory and turns them into PEM text with their pin. make does
 * the work for both the root and the end-entity certificates; new_key supplies its keys, and
 * credentials packs the result. Between calls TestAuthority holds PEM strings, not OpenSSL
 * objects, so issue parses the root again before signing with it. Failures that go through check
 * surface as exceptions.
 */
#include "core/tls/testing/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "core/tls/pinned.h"

namespace ostrelid::tls::testing {
namespace {

// One deleter for three OpenSSL handle types, so that the owners below free them even when check
// throws.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string pem_of(Key& key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and go with it, so they are copied out here, by length because no
  // ending zero is promised.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(Cert& cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "certificate pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values are derived from: "hash" for the subject key identifier
  // reads the public key of cert, which must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// make builds a certificate for key; issuer null means self-signed.
Cert make(EVP_PKEY* key, const std::string& name, const CertificateSpec& spec, bool ca,
          X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 is X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits DER's signed integer in 16 bytes; otherwise a zero byte
  // would have to go in front.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Days become seconds from now: the default -1 is -86400, a start one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 86400L * spec.not_before_days);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * spec.not_after_days);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Self-signed means that issuer equals subject, so the subject must have been filled in by now.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const std::string& d : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& a : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
    if (!san.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, san);
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above. The call
  // returns the signature's length, so success is a value above zero.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

Credentials credentials(Key& key, Cert& cert) {
  return Credentials{pem_of(cert), pem_of(key), certificate_pin(cert.get())};
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

Key load_key(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert load_cert(const std::string& pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

TestAuthority::TestAuthority() {
  Key key = new_key();
  CertificateSpec spec;
  spec.not_after_days = 365;
  Cert cert = make(key.get(), "Ostrelid test authority", spec, true, nullptr, nullptr);
  root_ = credentials(key, cert);
}

Credentials TestAuthority::issue(const CertificateSpec& spec) const {
  Key root_key = load_key(root_.key_pem);
  Cert root_cert = load_cert(root_.certificate_pem);
  Key key = new_key();
  // front() on an empty list is undefined, so a spec without DNS names falls back to "server".
  const std::string name = spec.dns_names.empty() ? "server" : spec.dns_names.front();
  Cert cert = make(key.get(), name, spec, false, root_cert.get(), root_key.get());
  return credentials(key, cert);
}

Credentials TestAuthority::self_signed(const CertificateSpec& spec) {
  Key key = new_key();
  const std::string name = spec.dns_names.empty() ? "server" : spec.dns_names.front();
  Cert cert = make(key.get(), name, spec, false, nullptr, nullptr);
  return credentials(key, cert);
}

void use_credentials(SSL_CTX* ctx, const Credentials& credentials) {
  Cert cert = load_cert(credentials.certificate_pem);
  Key key = load_key(credentials.key_pem);
  // The certificate goes in first so that OpenSSL can check the key against it. The context takes
  // its own references, so both handles may be freed on return.
  check(cert && key && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key.get()) == 1,
        "unusable credentials");
}

std::shared_ptr<SSL_CTX> server_context(const Credentials& credentials) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  use_credentials(ctx.get(), credentials);
  return ctx;
}

}  // namespace ostrelid::tls::testing
