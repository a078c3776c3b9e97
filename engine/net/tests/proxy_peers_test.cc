// Tunnels through real proxies on loopback to an echo server of the test.
#include <gtest/gtest.h>

#include <functional>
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

// A proxy process of the test, on a port of its own.
class ProxyPeerTest : public ::testing::Test {
 protected:
  // launch picks the port, then starts the command that argv_for gives.
  void launch(std::uint32_t kind,
              const std::function<std::vector<std::string>(std::uint16_t port)>& argv_for) {
    kind_ = kind;
    port_ = testing::free_tcp_port();
    ASSERT_TRUE(server_.start(argv_for(port_), dir_.path() + "/log"));
    ASSERT_TRUE(server_.wait_tcp(port_, 10000)) << server_.log();
  }
  ProxyConfig config(const std::string& user, const std::string& pass) const {
    return ProxyConfig{kind_, "127.0.0.1", port_, user, pass};
  }

  TempDir dir_;
  ServerProcess server_;
  std::uint32_t kind_ = kProxyNone;
  std::uint16_t port_ = 0;
};

class TinyproxyTest : public ProxyPeerTest {
 protected:
  // The proxy allows CONNECT to the ports given only.
  void start(const std::vector<std::uint16_t>& connect_ports) {
    launch(kProxyHttp, [&](std::uint16_t port) {
      std::string conf = "Port " + std::to_string(port) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nLogLevel Info\n"
                         "BasicAuth " +
                         std::string(kUser) + " " + kPassword + "\n";
      for (std::uint16_t p : connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
      return std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.write("tinyproxy.conf", conf)};
    });
  }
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

class MicrosocksTest : public ProxyPeerTest {
 protected:
  void SetUp() override {
    launch(kProxySocks5, [](std::uint16_t port) {
      return std::vector<std::string>{
          "microsocks", "-i",  "127.0.0.1", "-p",     std::to_string(port),
          "-u",         kUser, "-P",        kPassword};
    });
  }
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
