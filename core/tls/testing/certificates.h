// Certificates that a test makes when it starts: a private authority and
// end-entity certificates issued by it, good, expired or for another name.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace ostrelid::tls::testing {

struct CertificateSpec {
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Validity in days from now; both negative make an expired certificate.
  int not_before_days = -1;
  int not_after_days = 30;
};

// A certificate with its private key, both in PEM, and its pin.
struct Credentials {
  std::string certificate_pem;
  std::string key_pem;
  std::string pin;
};

// A certificate authority of the test's own (P-256 keys, SHA-256 signatures).
class TestAuthority {
 public:
  TestAuthority();
  const std::string& certificate_pem() const { return root_.certificate_pem; }
  Credentials issue(const CertificateSpec& spec) const;
  // self_signed: a certificate that no authority vouches for.
  static Credentials self_signed(const CertificateSpec& spec);

 private:
  Credentials root_;
};

// use_credentials makes ctx present these credentials on later handshakes;
// it throws when they do not load.
void use_credentials(SSL_CTX* ctx, const Credentials& credentials);
// server_context: a TLS server context that presents the credentials.
std::shared_ptr<SSL_CTX> server_context(const Credentials& credentials);

}  // namespace ostrelid::tls::testing
