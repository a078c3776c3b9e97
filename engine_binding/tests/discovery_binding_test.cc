// The discovery wrapper end to end: two hosts in namespaces of the test's
// own, joined by a veth pair, hear each other by multicast, or by broadcast
// where multicast is refused; data ports, goodbyes and expiry on one
// virtual clock.
#include "engine_binding/discovery.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/net/clock.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/test_helpers.h"
#include "engine/qn_api/qn_api.h"

namespace qn::discovery {
namespace {

using net::testing::NetNamespace;
using net::testing::wait_for;

std::array<std::uint8_t, 32> fp(std::uint8_t seed) {
  std::array<std::uint8_t, 32> f;
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed ^ i);
  return f;
}

TEST(DiscoveryPeer, HostIsTheEndpointWithoutItsPort) {
  const struct {
    const char* endpoint;
    const char* host;
  } cases[] = {
      {"198.18.0.1:7788", "198.18.0.1"},
      {"[fe80::1%veth0]:7788", "[fe80::1%veth0]"},
      {"no-port", "no-port"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Peer p;
    p.endpoint = c.endpoint;
    EXPECT_EQ(p.host(), c.host) << c.endpoint;
  }
}

TEST(Discovery, AFailedStartGivesTheEngineError) {
  auto d = Discovery::start(fp(1), 7000, 0);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), Error(QN_ERR_NETWORK));
  EXPECT_EQ(d.error().text(), "network error");
}

// Host a is 198.18.7.1, host b 198.18.7.2, each with one engine on the
// default discovery port.
class TwoHosts : public ::testing::Test {
 protected:
  enum class Routes { kMulticast, kBroadcastOnly, kBoth };

  void SetUp() override {
    ASSERT_TRUE(ns_a.ok() && ns_b.ok());
    ASSERT_TRUE(net::testing::join_veth(ns_a, "198.18.7.1/24", ns_b, "198.18.7.2/24"));
  }

  void route(Routes routes) {
    for (const NetNamespace* ns : {&ns_a, &ns_b}) {
      if (routes != Routes::kBroadcastOnly) {
        ASSERT_TRUE(ns->ip({"route", "add", "224.0.0.0/4", "dev", "veth0"}));
      }
      if (routes != Routes::kMulticast) {
        ASSERT_TRUE(ns->ip({"route", "add", "255.255.255.255/32", "dev", "veth0"}));
      }
    }
  }

  void start_both() {
    ASSERT_TRUE(start_in(ns_a, fp_a, 7000, a));
    ASSERT_TRUE(start_in(ns_b, fp_b, 7100, b));
  }

  bool start_in(const NetNamespace& ns, const std::array<std::uint8_t, 32>& own,
                std::uint16_t call_port, std::optional<Discovery>& out) {
    ns.run_inside([&] {
      auto d = Discovery::start(own, call_port, 7788, clock);
      if (d.ok()) out.emplace(std::move(d).value());
    });
    return out.has_value();
  }

  // Polls d on unchanged virtual time until pred holds (2 s of real time).
  static bool poll_until(Discovery& d, const std::function<bool()>& pred) {
    return wait_for(
        [&] {
          EXPECT_TRUE(d.poll().ok());
          return pred();
        },
        2000);
  }

  // Each polls once to beacon, then until it has heard the other.
  void meet() {
    ASSERT_TRUE(a->poll().ok());
    ASSERT_TRUE(poll_until(*b, [&] { return b->peers().size() == 1; }));
    ASSERT_TRUE(poll_until(*a, [&] { return a->peers().size() == 1; }));
  }

  NetNamespace ns_a, ns_b;
  net::VirtualClock clock{100000};
  std::array<std::uint8_t, 32> fp_a = fp(0xA0), fp_b = fp(0xB0);
  std::optional<Discovery> a, b;
};

TEST_F(TwoHosts, SeeEachOtherWithFingerprintHostAndCallPort) {
  route(Routes::kMulticast);
  start_both();
  meet();
  const Peer seen_by_b = b->peers()[0];
  EXPECT_EQ(seen_by_b.fingerprint, fp_a);
  EXPECT_EQ(seen_by_b.endpoint, "198.18.7.1:7788");
  EXPECT_EQ(seen_by_b.host(), "198.18.7.1");
  EXPECT_EQ(seen_by_b.port, 7000);
  EXPECT_EQ(seen_by_b.data_port, 0);
  EXPECT_EQ(seen_by_b.last_seen_ms, 100000u);
  const Peer seen_by_a = a->peers()[0];
  EXPECT_EQ(seen_by_a.fingerprint, fp_b);
  EXPECT_EQ(seen_by_a.host(), "198.18.7.2");
  EXPECT_EQ(seen_by_a.port, 7100);
}

TEST_F(TwoHosts, AChangedDataPortIsSeenAtTheNextBeacon) {
  route(Routes::kMulticast);
  start_both();
  meet();
  for (std::uint16_t port : {5000, 5001}) {
    clock.advance(100);  // well before the next regular beacon
    a->set_data_port(port);
    ASSERT_TRUE(a->poll().ok());
    EXPECT_TRUE(poll_until(*b, [&] {
      return !b->peers().empty() && b->peers()[0].data_port == port;
    })) << port;
  }
}

TEST_F(TwoHosts, AGoodbyeRemovesThePeerAtOnce) {
  route(Routes::kMulticast);
  start_both();
  meet();
  a.reset();
  EXPECT_TRUE(poll_until(*b, [&] { return b->peers().empty(); }));
}

TEST_F(TwoHosts, SilentPeerAndStaleDataPortExpireAfterEightSeconds) {
  route(Routes::kMulticast);
  start_both();
  a->set_data_port(5000);
  meet();
  ASSERT_TRUE(
      poll_until(*b, [&] { return !b->peers().empty() && b->peers()[0].data_port == 5000; }));

  // a keeps beaconing its presence but no data port: b drops the port alone.
  a->set_data_port(0);
  for (int i = 0; i < 4; ++i) {
    clock.advance(2000);
    ASSERT_TRUE(a->poll().ok());
    const std::uint64_t sent = clock.now_ms();
    ASSERT_TRUE(
        poll_until(*b, [&] { return !b->peers().empty() && b->peers()[0].last_seen_ms == sent; }));
  }
  EXPECT_EQ(b->peers()[0].data_port, 5000);  // 8000 ms since its beacon
  clock.advance(1);
  ASSERT_TRUE(b->poll().ok());
  ASSERT_EQ(b->peers().size(), 1u);
  EXPECT_EQ(b->peers()[0].data_port, 0);

  // Now a falls silent.
  clock.advance(7999);
  ASSERT_TRUE(b->poll().ok());
  EXPECT_EQ(b->peers().size(), 1u);
  clock.advance(1);
  ASSERT_TRUE(b->poll().ok());
  EXPECT_TRUE(b->peers().empty());
}

TEST_F(TwoHosts, BroadcastServesWhereTheGroupCannotBeJoined) {
  route(Routes::kBroadcastOnly);
  start_both();
  meet();
  EXPECT_EQ(b->peers()[0].endpoint, "198.18.7.1:7788");
  EXPECT_EQ(a->peers()[0].endpoint, "198.18.7.2:7788");
}

TEST_F(TwoHosts, BroadcastTakesOverWhenAMulticastSendFails) {
  route(Routes::kBoth);
  start_both();
  meet();
  ASSERT_TRUE(ns_a.ip({"route", "replace", "unreachable", "224.0.0.0/4"}));
  const std::uint64_t before = b->peers()[0].last_seen_ms;
  clock.advance(2000);
  ASSERT_TRUE(a->poll().ok());
  // a's group is unreachable now: only its broadcast can bring the beacon.
  EXPECT_TRUE(
      poll_until(*b, [&] { return !b->peers().empty() && b->peers()[0].last_seen_ms > before; }));
  EXPECT_EQ(b->peers()[0].endpoint, "198.18.7.1:7788");
}

}  // namespace
}  // namespace qn::discovery
