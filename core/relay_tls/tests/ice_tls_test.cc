// The ICE agent gathering relays over TLS with the core's connector (lent
// through the provider record): relay-only agents, one of them through an
// HTTP proxy, select the relay pair and talk; without a connector the TLS
// server is passed over.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/relay_tls/relay_tls.h"
#include "core/relay_tls/testing/test_certs.h"
#include "engine/ice/ice_agent.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/ice_lab.h"
#include "engine/net/testing/proxy_servers.h"
#include "engine/qn_api/qn_api.h"

namespace ostrelid::relay_tls {
namespace {

using qn::ice::IceAgent;
namespace lab = qn::ice::testing;

// The turns: address makes the agent reach coturn over TLS, and localhost is a name the test
// certificate carries, so the connector's name check can pass.
IceAgent::Config relay_only(const lab::Coturn& turn, bool controlling) {
  IceAgent::Config c;
  c.controlling = controlling;
  c.relay_only = true;
  c.network = std::make_shared<lab::FixedHostNetwork>("127.0.0.1");
  c.turn_username = lab::kTurnUser;
  c.turn_password = lab::kTurnPassword;
  qn::ice::IceServer s;
  EXPECT_TRUE(
      qn::ice::IceServer::from_uri("turns:localhost:" + std::to_string(turn.tls_port()), s));
  c.servers.add(s);
  return c;
}

TEST(IceTls, RelayOnlyAgentsSelectTheirTlsRelaysAndTalk) {
  const auto* certs = testing::process_test_certs();
  ASSERT_NE(certs, nullptr);
  lab::Coturn turn;
  lab::CoturnOptions options;
  options.cert_file = certs->cert_file;
  options.key_file = certs->key_file;
  ASSERT_TRUE(turn.start(options)) << turn.log();
  qn::net::testing::ProxyServer proxy;
  ASSERT_TRUE(proxy.start_tinyproxy({turn.tls_port()}, "user", "pass")) << proxy.log();

  // Without a connector the TLS server cannot be used, and relay_only leaves no host address to
  // fall back on, so gathering has to fail with a text for the user.
  qn_set_tls_provider(nullptr);
  IceAgent without;
  std::string error;
  EXPECT_FALSE(without.gather(relay_only(turn, true), error));
  EXPECT_EQ(error, "no relay could be reached, and this call hides your address");

  // The test authority is not in the system's store, so its file has to be named as the trust
  // anchor.
  auto connector = RelayTls::with_trust_file(certs->ca_file);
  ASSERT_TRUE(connector) << connector.error();
  ASSERT_TRUE(qn::tls::set_tls_provider(std::move(*connector)).ok());
  auto a = std::make_shared<IceAgent>();
  auto b = std::make_shared<IceAgent>();
  // Only b goes through the proxy while a dials the relay directly, so one call covers both
  // routes.
  IceAgent::Config through_proxy = relay_only(turn, false);
  through_proxy.proxy = proxy.config("user", "pass");
  ASSERT_EQ(lab::gather_or_report(*a, relay_only(turn, true)), "");
  ASSERT_EQ(lab::gather_or_report(*b, through_proxy), "");
  lab::trade(*a, *b);
  ASSERT_TRUE(lab::connect_agents(*a, *b, 8000));
  // rfind with position 0 matches at the start only; the relay's port differs from run to run and
  // is left out.
  EXPECT_EQ(a->selected_description().rfind("relay 127.0.0.1:", 0), 0u);
  auto ta = qn::ice::make_ice_transport(a);
  auto tb = qn::ice::make_ice_transport(b);
  ASSERT_TRUE(ta && tb);
  EXPECT_TRUE(lab::datagrams_both_ways(*ta, *tb));
  // The provider is shared by the whole process, so it is taken back for the tests that follow.
  qn_set_tls_provider(nullptr);
}

}  // namespace
}  // namespace ostrelid::relay_tls
