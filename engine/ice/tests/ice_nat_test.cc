// Two agents in homes behind masquerading routers, with a STUN/TURN server
// on the public side between them (the NAT lab): they select a reflexive or
// relayed pair, relay-only agents the relay pair, and data flows both ways
// through the "ice" transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/ice/ice_agent.h"
#include "engine/ice/testing/ice_lab.h"
#include "engine/ice/testing/nat_lab.h"

namespace qn::ice {
namespace {

using testing::NatLab;

IceAgent::Config lab_config(const NatLab& lab, bool controlling, bool relay_only) {
  IceAgent::Config c;
  c.controlling = controlling;
  c.relay_only = relay_only;
  c.turn_username = testing::kTurnUser;
  c.turn_password = testing::kTurnPassword;
  for (const std::string& uri : {lab.uri("stun"), lab.uri("turn")}) {
    IceServer s;
    EXPECT_TRUE(IceServer::from_uri(uri, s));
    c.servers.add(s);
  }
  return c;
}

// Both agents gather inside their homes, trade and check.
void connect_in_lab(const NatLab& lab, IceAgent& a, IceAgent& b, bool relay_only) {
  std::string errors[2];
  IceAgent* agents[2] = {&a, &b};
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(lab.in_home(s, [&] {
      errors[s] = testing::gather_or_report(*agents[s], lab_config(lab, s == 0, relay_only));
    }));
    ASSERT_EQ(errors[s], "") << "side " << s;
  }
  testing::trade(a, b);
  ASSERT_TRUE(testing::connect_agents(a, b, 10000));
}

// selected_in_lab connects two agents in a fresh lab, checks that
// datagrams pass both ways over the selected pair and returns its
// description as the controlling agent sees it.
std::string selected_in_lab(bool masquerade, bool relay_only) {
  NatLab lab;
  const std::string failure = lab.start(masquerade);
  if (!failure.empty()) return failure;
  auto a = std::make_shared<IceAgent>();
  auto b = std::make_shared<IceAgent>();
  connect_in_lab(lab, *a, *b, relay_only);
  auto ta = make_ice_transport(a);
  auto tb = make_ice_transport(b);
  if (!ta || !tb) return "no pair selected";
  EXPECT_TRUE(testing::datagrams_both_ways(*ta, *tb));
  return a->selected_description();
}

TEST(IceNatLab, MasqueradedHomesSelectAReflexiveOrRelayedPair) {
  // Home addresses are not reachable from the other home: the pair runs
  // through a mapping or the relay.
  const std::string d = selected_in_lab(true, false);
  std::printf("selected: %s\n", d.c_str());
  EXPECT_EQ(d.find("->  host"), std::string::npos) << d;
  EXPECT_TRUE(d.find("srflx 198.18.0.6:") != std::string::npos ||
              d.find("relay 198.18.0.1:") != std::string::npos)
      << d;
}

TEST(IceNatLab, RelayOnlyHomesSelectTheRelayPair) {
  const std::string d = selected_in_lab(true, true);
  EXPECT_EQ(d.rfind("relay 198.18.0.1:", 0), 0u) << d;
  EXPECT_NE(d.find("  ->  relay 198.18.0.1:"), std::string::npos) << d;
}

TEST(IceNatLab, RoutedHomesSelectTheHostPair) {
  const std::string d = selected_in_lab(false, false);
  EXPECT_EQ(d.rfind("host 198.19.1.2:", 0), 0u) << d;
  EXPECT_NE(d.find("  ->  host 198.19.2.2:"), std::string::npos) << d;
}

}  // namespace
}  // namespace qn::ice
