// A TURN server of the test's own on loopback, with one user of a fixed
// realm, listening for UDP and TCP on one port and, when given a
// certificate, for TLS on a second one. Stopped by its own pid.
#pragma once

#include <cstdint>
#include <string>

#include "engine/net/testing/netns.h"
#include "engine/net/testing/server_process.h"

namespace qn::ice::testing {

inline constexpr const char* kTurnRealm = "ostrelid.test";
inline constexpr const char* kTurnUser = "relay-user";
inline constexpr const char* kTurnPassword = "relay pass 7";

struct CoturnOptions {
  // PEM files of the server's certificate (chain) and key; TLS only when set.
  std::string cert_file;
  std::string key_file;
  // Seconds a nonce lives; 0 leaves the server's default.
  int stale_nonce_s = 0;
  // The longest allocation lifetime the server grants; 0 for its default.
  int max_lifetime_s = 0;
  // Run inside this namespace (kept alive by the caller), listening and
  // relaying on public_ip as well as on loopback.
  const net::testing::NetNamespace* netns = nullptr;
  std::string public_ip;
};

class Coturn {
 public:
  // start returns false (with the reason in log()) when the server does not
  // come up.
  bool start(const CoturnOptions& options = {});
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string log() const { return process_.log(); }

 private:
  net::testing::TempDir dir_;
  net::testing::ServerProcess process_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace qn::ice::testing
