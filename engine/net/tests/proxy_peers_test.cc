// Tunnels through real proxies on loopback to an echo server of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/proxy.h"
#include "engine/net/testing/scripted_server.h"
#include "engine/net/testing/server_process.h"

namespace qn::net {
namespace {

using testing::ScriptedServer;
using testing::ServerProcess;
using testing::TempDir;

constexpr const char* kUser = "tunnel-user";
constexpr const char* kPassword = "pass.w0rd-x";

// Opens a tunnel to the echo server and checks that bytes come back
// through it. Returns the failure text, or "" for a working tunnel.
std::string tunnel(const ProxyConfig& config, const ScriptedServer& echo) {
  TcpSocket socket;
  std::string error;
  if (!proxy_connect(config, "127.0.0.1", echo.port(), 3000, socket, error)) return error;
  const std::string ping = "ping through the proxy";
  std::string back(ping.size(), '\0');
  EXPECT_TRUE(socket.send_all(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
  EXPECT_EQ(socket.recv_exact(reinterpret_cast<std::uint8_t*>(back.data()), back.size(), 3000), 1);
  EXPECT_EQ(back, ping);
  return "";
}

class TinyproxyTest : public ::testing::Test {
 protected:
  // The proxy allows CONNECT to the ports given only.
  void start(const std::vector<std::uint16_t>& connect_ports) {
    std::string allowed;
    for (std::uint16_t p : connect_ports) allowed += "ConnectPort " + std::to_string(p) + "\n";
    port_ = testing::free_tcp_port();
    const std::string conf = dir_.write(
        "tinyproxy.conf", "Port " + std::to_string(port_) +
                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nLogLevel Info\n"
                              "BasicAuth " + kUser + " " + std::string(kPassword) + "\n" +
                              allowed);
    ASSERT_TRUE(server_.start({"tinyproxy", "-d", "-c", conf}, dir_.path() + "/log"));
    ASSERT_TRUE(server_.wait_tcp(port_, 10000)) << server_.log();
  }
  ProxyConfig config(const std::string& user, const std::string& pass) const {
    return ProxyConfig{kProxyHttp, "127.0.0.1", port_, user, pass};
  }

  TempDir dir_;
  ServerProcess server_;
  std::uint16_t port_ = 0;
};

TEST_F(TinyproxyTest, BasicAuthOpensTheTunnelAndItsAbsenceGets407) {
  ScriptedServer echo(ScriptedServer::echo);
  start({echo.port()});
  EXPECT_EQ(tunnel(config("", ""), echo),
            "the proxy refused the tunnel (407) -- proxy authentication required");
  // Wrong credentials get 401 from this proxy, not 407.
  EXPECT_EQ(tunnel(config(kUser, "wrong"), echo), "the proxy refused the tunnel (401)");
  EXPECT_EQ(tunnel(config(kUser, kPassword), echo), "") << server_.log();
}

TEST_F(TinyproxyTest, PortsOutsideConnectPortAreRefused) {
  ScriptedServer echo(ScriptedServer::echo);
  start({static_cast<std::uint16_t>(echo.port() == 9 ? 10 : 9)});
  EXPECT_EQ(tunnel(config(kUser, kPassword), echo), "the proxy refused the tunnel (403)");
}

class MicrosocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_tcp_port();
    ASSERT_TRUE(server_.start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u",
                               kUser, "-P", kPassword},
                              dir_.path() + "/log"));
    ASSERT_TRUE(server_.wait_tcp(port_, 10000)) << server_.log();
  }
  ProxyConfig config(const std::string& user, const std::string& pass) const {
    return ProxyConfig{kProxySocks5, "127.0.0.1", port_, user, pass};
  }

  TempDir dir_;
  ServerProcess server_;
  std::uint16_t port_ = 0;
};

TEST_F(MicrosocksTest, UserAndPasswordOpenTheTunnel) {
  ScriptedServer echo(ScriptedServer::echo);
  EXPECT_EQ(tunnel(config(kUser, kPassword), echo), "") << server_.log();
}

TEST_F(MicrosocksTest, AWrongPasswordOrNoneFails) {
  ScriptedServer echo(ScriptedServer::echo);
  EXPECT_EQ(tunnel(config(kUser, "wrong"), echo), "the SOCKS5 proxy rejected the credentials");
  EXPECT_EQ(tunnel(config("", ""), echo),
            "the SOCKS5 proxy rejected every authentication method we offer");
}

}  // namespace
}  // namespace qn::net
