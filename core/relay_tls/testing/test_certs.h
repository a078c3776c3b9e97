// Certificate files for TLS tests (servers such as coturn read files), made
// at test start by the test authority of core/tls/testing: the authority, a
// server certificate it signed for "localhost" and 127.0.0.1, and one it
// signed for another name only.
#pragma once

#include <string>

#include "engine/net/testing/server_process.h"

namespace ostrelid::relay_tls::testing {

struct TestCerts {
  std::string ca_file;  // the authority to trust
  std::string cert_file;
  std::string key_file;
  std::string other_cert_file;  // for "relay.other.test" alone
  std::string other_key_file;
};

// make_test_certs writes the files into dir; false when that failed.
bool make_test_certs(const qn::net::testing::TempDir& dir, TestCerts& out);

// process_test_certs: one set for the whole test process, made on first use
// in a folder removed at exit; null when that failed.
const TestCerts* process_test_certs();

}  // namespace ostrelid::relay_tls::testing
