// The agent against a real STUN/TURN server on loopback: reflexive and
// relayed candidates, relay-only agents talking through their relays, and
// a proxy that passes TURN over UDP by.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ice/ice_agent.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/ice_lab.h"
#include "engine/net/testing/proxy_servers.h"

namespace qn::ice {
namespace {

using testing::Coturn;

// Entries made here carry no username or credential of their own, so the tests rely on the
// agent-wide turn_username and turn_password.
IceServer server(const std::string& uri) {
  IceServer s;
  EXPECT_TRUE(IceServer::from_uri(uri, s)) << uri;
  return s;
}

// Servers are pushed straight into the list instead of through IceConfig::add, so they stay in the
// order given and are neither sorted nor merged.
IceAgent::Config config(bool controlling, std::vector<std::string> uris) {
  IceAgent::Config c;
  c.controlling = controlling;
  c.network = std::make_shared<testing::FixedHostNetwork>("127.0.0.1");
  c.turn_username = testing::kTurnUser;
  c.turn_password = testing::kTurnPassword;
  for (const std::string& u : uris) c.servers.servers.push_back(server(u));
  return c;
}

std::vector<CandidateType> types(const IceAgent& agent) {
  std::vector<CandidateType> out;
  for (const Candidate& c : agent.local_candidates()) out.push_back(c.type);
  return out;
}

// gtest builds a new fixture for each test, so each one gets its own server. A failed start in
// SetUp skips the test body and prints the server's log.
class IceCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(turn_.start()) << turn_.log(); }
  std::string at(const char* scheme, const char* query = "") {
    return std::string(scheme) + ":127.0.0.1:" + std::to_string(turn_.port()) + query;
  }
  Coturn turn_;
};

TEST_F(IceCoturnTest, GathersReflexiveAndRelayedCandidatesInOrder) {
  IceAgent agent;
  std::vector<std::string> told;
  IceAgent::Config c = config(true, {at("stun"), at("turn", "?transport=tcp")});
  c.on_candidate = [&](const Candidate& cand) { told.push_back(cand.to_string()); };
  // The helper's result is empty on success, so comparing it with "" prints the reason when
  // gathering fails.
  ASSERT_EQ(testing::gather_or_report(agent, c), "");
  ASSERT_EQ(types(agent),
            (std::vector{CandidateType::host, CandidateType::srflx, CandidateType::relay}));
  EXPECT_EQ(agent.local_candidates()[2].foundation, "relay-1");
  EXPECT_EQ(agent.transport_count(), 2u);
  ASSERT_EQ(told.size(), 3u);
  // The callback must report the same candidates, in the same order, as the agent's final list.
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i], agent.local_candidates()[i].to_string());
  }
  // The allocation's mapped address repeats the STUN one: no second srflx.
}

TEST_F(IceCoturnTest, RelayOnlyAgentsSelectTheRelayPairAndTalk) {
  auto a = std::make_shared<IceAgent>();
  auto b = std::make_shared<IceAgent>();
  IceAgent::Config ca = config(true, {at("stun"), at("turn")});
  IceAgent::Config cb = config(false, {at("turn", "?transport=tcp")});
  // Agent a also lists a STUN server, yet relay_only must keep its host and reflexive candidates
  // out of the list.
  ca.relay_only = cb.relay_only = true;
  ASSERT_EQ(testing::gather_or_report(*a, ca), "");
  ASSERT_EQ(testing::gather_or_report(*b, cb), "");
  EXPECT_EQ(types(*a), std::vector{CandidateType::relay});
  EXPECT_EQ(types(*b), std::vector{CandidateType::relay});
  // The agents swap their details before connecting. One reaches the server over UDP and the other
  // over TCP, so the pair also covers mixed transports.
  testing::trade(*a, *b);
  ASSERT_TRUE(testing::connect_agents(*a, *b, 8000));
  // rfind with position 0 tests only for a prefix. The relay's port is left out because it isn't
  // known beforehand.
  EXPECT_EQ(a->selected_description().rfind("relay 127.0.0.1:", 0), 0u)
      << a->selected_description();
  EXPECT_NE(a->selected_description().find("  ->  relay 127.0.0.1:"), std::string::npos);
  auto ta = make_ice_transport(a);
  auto tb = make_ice_transport(b);
  ASSERT_TRUE(ta && tb);
  EXPECT_TRUE(testing::datagrams_both_ways(*ta, *tb));
}

TEST_F(IceCoturnTest, ProxyPassesUdpRelaysByAndCarriesTcpOnes) {
  net::testing::ProxyServer socks;
  ASSERT_TRUE(socks.start_microsocks("proxy-user", "proxy-pass")) << socks.log();
  IceAgent agent;
  IceAgent::Config c = config(true, {at("turn"), at("turn", "?transport=tcp")});
  c.relay_only = true;
  c.proxy = socks.config("proxy-user", "proxy-pass");
  ASSERT_EQ(testing::gather_or_report(agent, c), "");
  // Two TURN entries give one candidate, because only the TCP one goes through the proxy.
  ASSERT_EQ(agent.local_candidates().size(), 1u);
  EXPECT_EQ(agent.transport_count(), 2u);

  // A TURN server with no credential anywhere adds nothing.
  c.proxy = {};
  c.turn_username.clear();
  c.turn_password.clear();
  std::string error;
  // relay_only is still set from the first gather, so with no usable relay gathering must fail
  // instead of falling back to a host candidate.
  EXPECT_FALSE(agent.gather(c, error));
  EXPECT_EQ(error, "no relay could be reached, and this call hides your address");
}

}  // namespace
}  // namespace qn::ice
