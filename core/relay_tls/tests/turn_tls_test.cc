// TURN over TLS end to end: the engine's TURN client on a TLS link whose
// stream the core's connector opens (lent through the provider record), to
// a real TURN server on loopback, directly and through real proxies.
#include <gtest/gtest.h>

#include <string>

#include "core/relay_tls/relay_tls.h"
#include "core/relay_tls/testing/test_certs.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/turn_scenarios.h"
#include "engine/ice/tls_link.h"
#include "engine/net/testing/proxy_servers.h"
#include "engine/qn_api/qn_api.h"

namespace ostrelid::relay_tls {
namespace {

using qn::ice::testing::Coturn;
using qn::ice::testing::CoturnOptions;

enum class Via { direct, http_proxy, socks5_proxy };

constexpr const char* kProxyUser = "proxy-user";
constexpr const char* kProxyPassword = "proxy-pass";

// Each test runs once for every Via value. The provider is installed before the test body and
// withdrawn after it, while server_ and proxy_ are members of the fixture object, so each test
// starts its own. A body calls start() first and then hands link() to a scenario, which returns an
// empty string when nothing went wrong.
class TurnTlsTest : public ::testing::TestWithParam<Via> {
 protected:
  static void SetUpTestSuite() {
    certs_ = testing::process_test_certs();
    ASSERT_NE(certs_, nullptr);
  }

  void SetUp() override {
    auto connector = RelayTls::with_trust_file(certs_->ca_file);
    ASSERT_TRUE(connector) << connector.error();
    ASSERT_TRUE(qn::tls::set_tls_provider(std::move(*connector)).ok());
  }
  void TearDown() override { qn_set_tls_provider(nullptr); }

  // Options without a certificate get the suite's usual one; a test that sets cert_file keeps its
  // own pair. The server starts before the proxy because the HTTP proxy is given the server's TLS
  // port.
  void start(CoturnOptions options = {}) {
    if (options.cert_file.empty()) {
      options.cert_file = certs_->cert_file;
      options.key_file = certs_->key_file;
    }
    ASSERT_TRUE(server_.start(options)) << server_.log();
    if (GetParam() == Via::http_proxy) {
      ASSERT_TRUE(proxy_.start_tinyproxy({server_.tls_port()}, kProxyUser, kProxyPassword))
          << proxy_.log();
    }
    if (GetParam() == Via::socks5_proxy) {
      ASSERT_TRUE(proxy_.start_microsocks(kProxyUser, kProxyPassword)) << proxy_.log();
    }
  }

  // The maker captures this and reads the ports only when it is called, so it must run after
  // start() and while the fixture lives. Direct links get an empty ProxyConfig.
  qn::ice::testing::LinkMaker link() {
    return [this](std::string& error) {
      const qn::net::ProxyConfig proxy = GetParam() == Via::direct
                                             ? qn::net::ProxyConfig{}
                                             : proxy_.config(kProxyUser, kProxyPassword);
      return qn::ice::make_turn_tls_link("localhost", server_.tls_port(), 3000, error, proxy);
    };
  }

  static inline const testing::TestCerts* certs_ = nullptr;
  Coturn server_;
  qn::net::testing::ProxyServer proxy_;
};

TEST_P(TurnTlsTest, TwoClientsTalkByIndicationThenChannelData) {
  start();
  EXPECT_EQ(qn::ice::testing::scenario_talk(link()), "") << server_.log();
}

TEST_P(TurnTlsTest, RefreshesKeepAnAllocationThatWouldLapse) {
  CoturnOptions options;
  // No grant lasts longer than two seconds, so the allocation survives the scenario only if the
  // client refreshes it.
  options.max_lifetime_s = 2;
  start(options);
  EXPECT_EQ(qn::ice::testing::scenario_refresh(link()), "") << server_.log();
}

TEST_P(TurnTlsTest, AStaleNonceIsRenewedOnTheWay) {
  CoturnOptions options;
  options.stale_nonce_s = 1;
  start(options);
  const std::string problems = qn::ice::testing::scenario_stale_nonce(link());
  // A server that kept its nonce has not exercised the renewal, so the test counts as skipped, not
  // as passed.
  if (problems == qn::ice::testing::kServerKeptItsNonce) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "") << server_.log();
}

TEST_P(TurnTlsTest, AWrongPasswordIsRejected) {
  start();
  EXPECT_EQ(qn::ice::testing::scenario_wrong_password(link()), "");
}

TEST_P(TurnTlsTest, ACertificateForAnotherNameIsRefused) {
  CoturnOptions options;
  options.cert_file = certs_->other_cert_file;
  options.key_file = certs_->other_key_file;
  start(options);
  std::string error;
  // No scenario runs here: link() asks for "localhost", the certificate names another host, and
  // making the link already has to fail.
  EXPECT_FALSE(link()(error));
  EXPECT_EQ(error, "the platform could not open a TLS connection");
}

std::string via_name(const ::testing::TestParamInfo<Via>& info) {
  static const char* const kNames[] = {"Direct", "ThroughHttpProxy", "ThroughSocks5"};
  // The enum value is the index, so kNames must keep the order of Via: socks5_proxy is 2 and gives
  // "ThroughSocks5". A new enumerator needs an entry here and in the list of values below.
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Links, TurnTlsTest,
                         ::testing::Values(Via::direct, Via::http_proxy, Via::socks5_proxy),
                         via_name);

}  // namespace
}  // namespace ostrelid::relay_tls
