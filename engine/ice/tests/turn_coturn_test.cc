// The TURN client against a real TURN server on loopback, over UDP and over
// TCP relay links, directly and through real HTTP and SOCKS5 proxies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/ice/relay_link.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/turn_scenarios.h"
#include "engine/ice/turn_client.h"
#include "engine/net/testing/proxy_servers.h"
#include "engine/net/transport.h"

namespace qn::ice {
namespace {

using testing::Coturn;
using testing::CoturnOptions;

// link_name uses these values as indexes into its table, so a new kind needs a name at the same
// position there.
enum class Via { udp, tcp, tcp_http_proxy, tcp_socks5_proxy };

constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kProxyPassword = "proxy-pass";

class TurnCoturnTest : public ::testing::TestWithParam<Via> {
 protected:
  // start runs the server and, for the proxied kinds, the proxy.
  void start(const CoturnOptions& options = {}) {
    // The server has to start first, because the HTTP proxy is given its port. A failed ASSERT
    // leaves only start, and the test body goes on.
    ASSERT_TRUE(server_.start(options)) << server_.log();
    if (GetParam() == Via::tcp_http_proxy) {
      ASSERT_TRUE(proxy_.start_tinyproxy({server_.port()}, kProxyUser, kProxyPassword))
          << proxy_.log();
    }
    if (GetParam() == Via::tcp_socks5_proxy) {
      ASSERT_TRUE(proxy_.start_microsocks(kProxyUser, kProxyPassword)) << proxy_.log();
    }
  }

  // link opens the kind of link the test runs over.
  testing::LinkMaker link() {
    // Each call opens a new link, so one scenario can connect several clients. The port is read at
    // the time of the call, so start must have run, and the captured this means the maker must not
    // outlive the fixture.
    return [this](std::string& error) -> std::unique_ptr<net::Transport> {
      switch (GetParam()) {
        case Via::udp:
          return net::make_udp_transport("127.0.0.1", server_.port(), false, error);
        case Via::tcp:
          return make_turn_tcp_link("127.0.0.1", server_.port(), 3000, error);
        // Both proxied kinds end here and differ only in the proxy that start launched.
        default:
          return make_turn_tcp_link("127.0.0.1", server_.port(), 3000, error,
                                    proxy_.config(kProxyUser, kProxyPassword));
      }
    };
  }

  Coturn server_;
  // Declared after server_, so it is destroyed before the server it forwards to.
  net::testing::ProxyServer proxy_;
};

// A scenario returns a description of what went wrong, so an empty string is a pass.
TEST_P(TurnCoturnTest, TwoClientsTalkByIndicationThenChannelData) {
  start();
  EXPECT_EQ(testing::scenario_talk(link()), "") << server_.log();
}

TEST_P(TurnCoturnTest, RefreshesKeepAnAllocationThatWouldLapse) {
  CoturnOptions options;
  // Lifetimes are capped at two seconds, so the scenario can outlast one without a long wait.
  options.max_lifetime_s = 2;
  start(options);
  EXPECT_EQ(testing::scenario_refresh(link()), "") << server_.log();
}

TEST_P(TurnCoturnTest, AStaleNonceIsRenewedOnTheWay) {
  CoturnOptions options;
  options.stale_nonce_s = 1;
  start(options);
  const std::string problems = testing::scenario_stale_nonce(link());
  // A server that did not change its nonce gives the client nothing to renew, so the test is
  // skipped rather than failed.
  if (problems == testing::kServerKeptItsNonce) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "") << server_.log();
}

TEST_P(TurnCoturnTest, AWrongPasswordIsRejected) {
  start();
  EXPECT_EQ(testing::scenario_wrong_password(link()), "");
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
std::string link_name(const ::testing::TestParamInfo<Via>& info) {
  static const char* const kNames[] = {"Udp", "Tcp", "TcpThroughHttpProxy", "TcpThroughSocks5"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Links, TurnCoturnTest,
                         ::testing::Values(Via::udp, Via::tcp, Via::tcp_http_proxy,
                                           Via::tcp_socks5_proxy),
                         link_name);

}  // namespace
}  // namespace qn::ice
