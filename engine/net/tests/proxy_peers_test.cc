// Tunnels through real proxies on loopback to an echo server of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/proxy.h"
#include "engine/net/testing/proxy_servers.h"
#include "engine/net/testing/scripted_server.h"

namespace qn::net {
namespace {

using testing::ProxyServer;
using testing::ScriptedServer;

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
  ProxyConfig config(const std::string& user, const std::string& pass) const {
    return proxy_.config(user, pass);
  }

  ProxyServer proxy_;
};

class TinyproxyTest : public ProxyPeerTest {
 protected:
  // The proxy allows CONNECT to the ports given only.
  void start(const std::vector<std::uint16_t>& connect_ports) {
    ASSERT_TRUE(proxy_.start_tinyproxy(connect_ports, kUser, kPassword)) << proxy_.log();
  }
};

TEST_F(TinyproxyTest, BasicAuthOpensTheTunnelAndItsAbsenceGets407) {
  ScriptedServer echo(ScriptedServer::echo);
  start({echo.port()});
  EXPECT_EQ(tunnel(config("", ""), echo),
            "the proxy refused the tunnel (407) -- proxy authentication required");
  // Wrong credentials get 401 from this proxy, not 407.
  EXPECT_EQ(tunnel(config(kUser, "wrong"), echo), "the proxy refused the tunnel (401)");
  EXPECT_EQ(tunnel(config(kUser, kPassword), echo), "") << proxy_.log();
}

TEST_F(TinyproxyTest, PortsOutsideConnectPortAreRefused) {
  ScriptedServer echo(ScriptedServer::echo);
  start({static_cast<std::uint16_t>(echo.port() == 9 ? 10 : 9)});
  EXPECT_EQ(tunnel(config(kUser, kPassword), echo), "the proxy refused the tunnel (403)");
}

class MicrosocksTest : public ProxyPeerTest {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.start_microsocks(kUser, kPassword)) << proxy_.log(); }
};

TEST_F(MicrosocksTest, UserAndPasswordOpenTheTunnel) {
  ScriptedServer echo(ScriptedServer::echo);
  EXPECT_EQ(tunnel(config(kUser, kPassword), echo), "") << proxy_.log();
}

TEST_F(MicrosocksTest, AWrongPasswordOrNoneFails) {
  ScriptedServer echo(ScriptedServer::echo);
  EXPECT_EQ(tunnel(config(kUser, "wrong"), echo), "the SOCKS5 proxy rejected the credentials");
  EXPECT_EQ(tunnel(config("", ""), echo),
            "the SOCKS5 proxy rejected every authentication method we offer");
}

}  // namespace
}  // namespace qn::net
