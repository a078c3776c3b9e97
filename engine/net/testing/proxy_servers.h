// Real proxies for tests, started on loopback and stopped by their pid:
// tinyproxy for HTTP CONNECT with Basic authentication, microsocks for
// SOCKS5 with user name and password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/net/proxy.h"
#include "engine/net/testing/server_process.h"

namespace qn::net::testing {

class ProxyServer {
 public:
  // start_tinyproxy lets CONNECT through to the given ports only.
  bool start_tinyproxy(const std::vector<std::uint16_t>& connect_ports, const std::string& user,
                       const std::string& password);
  bool start_microsocks(const std::string& user, const std::string& password);

  std::uint16_t port() const { return port_; }
  // config: this proxy with the given credential.
  ProxyConfig config(const std::string& user, const std::string& password) const {
    return ProxyConfig{kind_, "127.0.0.1", port_, user, password};
  }
  std::string log() const { return process_.log(); }

 private:
  bool launch(const std::vector<std::string>& argv);

  TempDir dir_;
  ServerProcess process_;
  std::uint32_t kind_ = kProxyNone;
  std::uint16_t port_ = 0;
};

}  // namespace qn::net::testing
