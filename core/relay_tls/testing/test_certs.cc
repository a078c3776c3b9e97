/*
 * Issues certificates from a new test authority and writes them, with their private keys, into a
 * given folder, recording each path in the caller's struct. The first failed write skips the rest,
 * and an exception on the way counts as a failure too, so callers see only a bool.
 */
#include "core/relay_tls/testing/test_certs.h"

#include <fstream>

#include "core/tls/testing/certificates.h"

namespace ostrelid::relay_tls::testing {
namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the state is read makes a full disk show up here, not in the destructor, which
  // would drop the error.
  return static_cast<bool>(out.flush());
}

bool write_pair(const std::string& base, const tls::testing::Credentials& c, std::string& cert,
                std::string& key) {
  cert = base + ".pem";
  key = base + ".key";
  return write_file(cert, c.certificate_pem) && write_file(key, c.key_pem);
}

}  // namespace

bool make_test_certs(const qn::net::testing::TempDir& dir, TestCerts& out) {
  const std::string d = dir.path();
  try {
    const tls::testing::TestAuthority authority;
    tls::testing::CertificateSpec other;
    other.dns_names = {"relay.other.test"};
    other.ip_addresses = {};
    out.ca_file = d + "/ca.pem";
    return write_file(out.ca_file, authority.certificate_pem()) &&
           write_pair(d + "/localhost", authority.issue({}), out.cert_file, out.key_file) &&
           write_pair(d + "/relay.other.test", authority.issue(other), out.other_cert_file,
                      out.other_key_file);
  } catch (const std::exception&) {
    return false;
  }
}

const TestCerts* process_test_certs() {
  static qn::net::testing::TempDir dir;
  static TestCerts certs;
  // The initialiser runs once, even with several threads; a failure is remembered and not tried
  // again.
  static const bool made = make_test_certs(dir, certs);
  return made ? &certs : nullptr;
}

}  // namespace ostrelid::relay_tls::testing
