// The discovery functions of the C interface: argument checks, the
// snapshot that the read functions see, and two handles on one host that
// hear each other through multicast loop in a namespace of the test's own.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "engine/net/clock.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/test_helpers.h"
#include "engine/qn_api/discovery_handle.h"
#include "engine/qn_api/qn_api.h"

namespace {

using qn::net::testing::wait_for;

std::array<std::uint8_t, 32> fp(std::uint8_t seed) {
  std::array<std::uint8_t, 32> f;
  f.fill(seed);
  return f;
}

// A handle that frees itself.
struct Handle {
  qn_discovery* h = nullptr;
  ~Handle() { qn_discovery_free(h); }
};

TEST(DiscoveryApi, RefusesMissingArgumentsAndClearsTheOutHandle) {
  const auto own = fp(1);
  qn_discovery* out = reinterpret_cast<qn_discovery*>(&out);
  EXPECT_EQ(qn_discovery_start(nullptr, 7000, 7788, &out), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qn_discovery_start(own.data(), 7000, 7788, nullptr), QN_ERR_INVALID_ARGUMENT);
  qn_discovery_free(nullptr);
  qn_discovery_peer record;
  EXPECT_EQ(qn_discovery_poll(nullptr), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_count(nullptr), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_at(nullptr, 0, &record), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_set_data_port(nullptr, 1), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_data_port(nullptr, 0), QN_ERR_INVALID_ARGUMENT);
}

TEST(DiscoveryApi, AFailedStartIsANetworkErrorWithNoHandle) {
  const auto own = fp(1);
  qn_discovery* out = reinterpret_cast<qn_discovery*>(&out);
  EXPECT_EQ(qn_discovery_start(own.data(), 7000, 0, &out), QN_ERR_NETWORK);
  EXPECT_EQ(out, nullptr);
}

TEST(DiscoveryApi, ReadsBeforeTheFirstPollFindAnEmptySnapshot) {
  const auto own = fp(1);
  qn::net::testing::NetNamespace ns;  // loopback only: nothing leaves it
  ASSERT_TRUE(ns.ok());
  Handle d;
  qn_status s = -100;
  ASSERT_TRUE(ns.run_inside([&] { s = qn_discovery_start(own.data(), 7000, 7788, &d.h); }));
  ASSERT_EQ(s, QN_OK);
  ASSERT_NE(d.h, nullptr);
  qn_discovery_peer record;
  EXPECT_EQ(qn_discovery_peer_count(d.h), 0);
  EXPECT_EQ(qn_discovery_peer_at(d.h, 0, &record), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_data_port(d.h, 0), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_set_data_port(d.h, 5000), QN_OK);
  EXPECT_GE(qn_discovery_poll(d.h), 0);
}

// Two handles on one host (one namespace, loopback with a multicast route)
// on the same discovery port and one virtual clock.
class DiscoveryApiPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip({"route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"}));
    qn_status sa = -100, sb = -100;
    ASSERT_TRUE(ns.run_inside([&] {
      sa = qn::api::discovery_start(fp_a.data(), 7001, 7788, clock, &a.h);
      sb = qn::api::discovery_start(fp_b.data(), 7002, 7788, clock, &b.h);
    }));
    ASSERT_EQ(sa, QN_OK);
    ASSERT_EQ(sb, QN_OK);
  }
  // Polls h on unchanged virtual time until pred holds (2 s real time).
  static bool poll_until(qn_discovery* h, const std::function<bool()>& pred) {
    return wait_for(
        [&] {
          qn_discovery_poll(h);
          return pred();
        },
        2000);
  }

  qn::net::testing::NetNamespace ns;
  qn::net::VirtualClock clock{50000};
  std::array<std::uint8_t, 32> fp_a = fp(0xA), fp_b = fp(0xB);
  Handle a, b;
};

TEST_F(DiscoveryApiPair, PeerRecordCarriesFingerprintHostPortAndTime) {
  qn_discovery_poll(a.h);
  ASSERT_TRUE(poll_until(b.h, [&] { return qn_discovery_peer_count(b.h) == 1; }));
  qn_discovery_peer record;
  std::memset(&record, 0x5A, sizeof record);
  ASSERT_EQ(qn_discovery_peer_at(b.h, 0, &record), QN_OK);
  EXPECT_EQ(std::memcmp(record.fingerprint, fp_a.data(), 32), 0);
  EXPECT_STREQ(record.host, "127.0.0.1:7788");
  EXPECT_EQ(record.port, 7001);
  EXPECT_EQ(record.last_seen_ms, 50000u);
  EXPECT_EQ(qn_discovery_peer_data_port(b.h, 0), 0);
  EXPECT_EQ(qn_discovery_peer_at(b.h, 1, &record), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_at(b.h, -1, &record), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_at(b.h, 0, nullptr), QN_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qn_discovery_peer_data_port(b.h, 1), QN_ERR_INVALID_ARGUMENT);
}

TEST_F(DiscoveryApiPair, DataPortReachesThePeerAndFreeSaysGoodbye) {
  qn_discovery_poll(a.h);
  ASSERT_TRUE(poll_until(b.h, [&] { return qn_discovery_peer_count(b.h) == 1; }));
  ASSERT_EQ(qn_discovery_set_data_port(a.h, 5000), QN_OK);
  qn_discovery_poll(a.h);  // due at once, on the same virtual time
  EXPECT_TRUE(poll_until(b.h, [&] { return qn_discovery_peer_data_port(b.h, 0) == 5000; }));

  qn_discovery_free(a.h);
  a.h = nullptr;
  // The read functions see the snapshot until the next poll.
  EXPECT_EQ(qn_discovery_peer_count(b.h), 1);
  EXPECT_TRUE(poll_until(b.h, [&] { return qn_discovery_peer_count(b.h) == 0; }));
}

}  // namespace
