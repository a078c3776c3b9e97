/*
 * Starts a real proxy on a loopback port with one user and password. Both start methods store the
 * kind and port that config later hands out, then pass a command line to launch, which returns
 * once the port accepts.
 */
#include "engine/net/testing/proxy_servers.h"

namespace qn::net::testing {

bool ProxyServer::launch(const std::vector<std::string>& argv) {
  return process_.start(argv, dir_.path() + "/log") && process_.wait_tcp(port_, 10000);
}

bool ProxyServer::start_tinyproxy(const std::vector<std::uint16_t>& connect_ports,
                                  const std::string& user, const std::string& password) {
  kind_ = kProxyHttp;
  port_ = free_tcp_port();
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nLogLevel Info\n"
                     "BasicAuth " +
                     user + " " + password + "\n";
  // An empty list writes no ConnectPort line, and tinyproxy then allows every port.
  for (std::uint16_t p : connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
  // -d keeps tinyproxy in the foreground, so the spawned pid stays the server's own.
  return launch({"tinyproxy", "-d", "-c", dir_.write("tinyproxy.conf", conf)});
}

bool ProxyServer::start_microsocks(const std::string& user, const std::string& password) {
  kind_ = kProxySocks5;
  port_ = free_tcp_port();
  return launch(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password});
}

}  // namespace qn::net::testing
