#include "core/relay_tls/testing/test_certs.h"

#include "engine/net/testing/netns.h"

namespace ostrelid::relay_tls::testing {
namespace {

using qn::net::testing::run_command;

bool make_leaf(const std::string& dir, const std::string& name, const std::string& san,
               const std::string& ca_file, const std::string& ca_key) {
  const std::string base = dir + "/" + name;
  return run_command({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                      base + ".csr", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san}) &&
         run_command({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_file, "-CAkey",
                      ca_key, "-CAcreateserial", "-out", base + ".pem", "-days", "2",
                      "-copy_extensions", "copy"});
}

}  // namespace

bool make_test_certs(const qn::net::testing::TempDir& dir, TestCerts& out) {
  const std::string d = dir.path();
  out.ca_file = d + "/ca.pem";
  const std::string ca_key = d + "/ca.key";
  if (!run_command({"openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-keyout",
                    ca_key,
                    "-out",
                    out.ca_file,
                    "-days",
                    "2",
                    "-subj",
                    "/CN=Ostrelid Test Authority",
                    "-addext",
                    "basicConstraints=critical,CA:TRUE",
                    "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"})) {
    return false;
  }
  out.cert_file = d + "/localhost.pem";
  out.key_file = d + "/localhost.key";
  out.other_cert_file = d + "/relay.other.test.pem";
  out.other_key_file = d + "/relay.other.test.key";
  return make_leaf(d, "localhost", "DNS:localhost,IP:127.0.0.1", out.ca_file, ca_key) &&
         make_leaf(d, "relay.other.test", "DNS:relay.other.test", out.ca_file, ca_key);
}

const TestCerts* process_test_certs() {
  static qn::net::testing::TempDir dir;
  static TestCerts certs;
  static const bool made = make_test_certs(dir, certs);
  return made ? &certs : nullptr;
}

}  // namespace ostrelid::relay_tls::testing
