// Certificates that a test makes when it starts: a private authority and
// end-entity certificates issued by it, good, expired or for another name.
#pragma once

#include <string>
#include <vector>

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

}  // namespace ostrelid::tls::testing
