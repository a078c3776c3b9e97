// The TURN client against a real TURN server on loopback, over UDP and over
// TCP relay links, directly and through real HTTP and SOCKS5 proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/relay_pair.h"
#include "engine/ice/relay_link.h"
#include "engine/ice/turn_client.h"
#include "engine/net/testing/proxy_servers.h"
#include "engine/net/transport.h"

namespace qn::ice {
namespace {

using testing::Coturn;
using testing::CoturnOptions;
using testing::Tap;
using testing::test_config;

enum class Via { udp, tcp, tcp_http_proxy, tcp_socks5_proxy };

constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kProxyPassword = "proxy-pass";

class TurnCoturnTest : public ::testing::TestWithParam<Via> {
 protected:
  void start(const CoturnOptions& options = {}) {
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
  std::unique_ptr<net::Transport> link(std::string& error) {
    switch (GetParam()) {
      case Via::udp:
        return net::make_udp_transport("127.0.0.1", server_.port(), false, error);
      case Via::tcp:
        return make_turn_tcp_link("127.0.0.1", server_.port(), 3000, error);
      default:
        return make_turn_tcp_link("127.0.0.1", server_.port(), 3000, error,
                                  proxy_.config(kProxyUser, kProxyPassword));
    }
  }

  // client opens and allocates; tap, when given, gets the Tap in front of the link.
  std::unique_ptr<TurnClient> client(Tap** tap = nullptr,
                                     const TurnClient::Config& config = test_config()) {
    std::string error;
    auto inner = link(error);
    EXPECT_TRUE(inner) << error;
    if (!inner) return nullptr;
    auto tapped = std::make_unique<Tap>(std::move(inner));
    if (tap != nullptr) *tap = tapped.get();
    auto c = std::make_unique<TurnClient>();
    EXPECT_TRUE(c->open(std::move(tapped), config, error)) << error;
    EXPECT_TRUE(c->allocate(3000, error)) << error << "\n" << server_.log();
    return c;
  }

  Coturn server_;
  net::testing::ProxyServer proxy_;
};

TEST_P(TurnCoturnTest, TwoClientsTalkByIndicationThenChannelData) {
  start();
  Tap *a_tap = nullptr, *b_tap = nullptr;
  auto a = client(&a_tap);
  auto b = client(&b_tap);
  ASSERT_TRUE(a && b && a->allocated() && b->allocated());
  EXPECT_EQ(a->realm(), testing::kTurnRealm);
  EXPECT_EQ(a->relayed().to_string().rfind("127.0.0.1:", 0), 0u) << a->relayed().to_string();
  EXPECT_EQ(a->mapped().family, 4);
  EXPECT_EQ(a->granted(), 600u);
  EXPECT_EQ(testing::exchange_both_ways(*a, *a_tap, *b, *b_tap), "") << server_.log();
  EXPECT_EQ(a->channels().front().channel, TurnClient::kFirstChannel);
}

TEST_P(TurnCoturnTest, RefreshesKeepAnAllocationThatWouldLapse) {
  CoturnOptions options;
  options.max_lifetime_s = 2;
  start(options);
  auto a = client();
  auto b = client();
  auto lapsing = client();
  ASSERT_TRUE(a && b && lapsing);
  EXPECT_EQ(a->granted(), 2u);
  a->request_permission(b->relayed());
  b->request_permission(a->relayed());
  a->request_permission(lapsing->relayed());
  lapsing->request_permission(a->relayed());
  ASSERT_EQ(testing::relay_ping(*a, *b, "before"), "");
  ASSERT_EQ(testing::relay_ping(*a, *lapsing, "before"), "");
  for (int i = 0; i < 7; ++i) {
    a->request_refresh();
    b->request_refresh();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(testing::relay_ping(*a, *b, "after"), "") << server_.log();
  EXPECT_NE(testing::relay_ping(*a, *lapsing, "after"), "");
}

TEST_P(TurnCoturnTest, AStaleNonceIsRenewedOnTheWay) {
  CoturnOptions options;
  options.stale_nonce_s = 1;
  start(options);
  auto a = client();
  auto b = client();
  ASSERT_TRUE(a && b);
  const std::string first_nonce = a->nonce();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // A waited request meets 438, takes the new nonce and goes again.
  std::string error;
  EXPECT_TRUE(a->bind_channel(b->relayed(), 3000, error)) << error << "\n" << server_.log();
  EXPECT_NE(a->nonce(), first_nonce);
  // An unwaited refresh meets 438 too; recv_from takes its nonce in.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string second_nonce = a->nonce();
  a->request_refresh();
  std::uint8_t buf[64];
  net::AddressBytes peer;
  EXPECT_EQ(a->recv_from(peer, buf, sizeof buf, 500), 0);
  EXPECT_NE(a->nonce(), second_nonce);
  // b's nonce has gone stale as well: its first permission meets 438, the
  // second goes out with the nonce that answer brought.
  const std::string b_nonce = b->nonce();
  b->request_permission(a->relayed());
  EXPECT_EQ(b->recv_from(peer, buf, sizeof buf, 500), 0);
  EXPECT_NE(b->nonce(), b_nonce);
  b->request_permission(a->relayed());
  EXPECT_EQ(testing::relay_ping(*a, *b, "fresh nonce"), "");
}

TEST_P(TurnCoturnTest, AWrongPasswordIsRejected) {
  start();
  std::string error;
  auto inner = link(error);
  ASSERT_TRUE(inner) << error;
  TurnClient c;
  TurnClient::Config config = test_config();
  config.password = "not the password";
  ASSERT_TRUE(c.open(std::move(inner), config, error)) << error;
  EXPECT_FALSE(c.allocate(3000, error));
  EXPECT_EQ(error, "the relay rejected the credential (401 Unauthorized)");
  EXPECT_FALSE(c.allocated());
}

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
