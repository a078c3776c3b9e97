// The beacon's bytes, its peer table on virtual time, and beacons over real
// sockets: unicast on the suite's loopback, and multicast loop in a
// namespace of the test's own.
#include "engine/discovery/beacon.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/tests/test_util.h"
#include "engine/net/clock.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/test_helpers.h"

namespace qn::discovery {
namespace {

using net::Endpoint;
using net::VirtualClock;
using net::testing::literal;
using net::testing::wait_for;

// Gives 32 consecutive byte values from seed, wrapping past 255. Different seeds differ in the
// first byte already, so they stand for different peers.
FingerprintBytes fp(std::uint8_t seed) {
  FingerprintBytes f;
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i);
  return f;
}

// Returns a vector rather than the fixed array so that tests can lengthen, shorten or damage the
// bytes.
std::vector<std::uint8_t> beacon(std::uint8_t kind, std::uint16_t port, const FingerprintBytes& f) {
  const auto b = write_beacon({kind, port, f});
  return {b.begin(), b.end()};
}

// The literal 1 pins the presence kind as it travels: renumbering the enum would make these tests
// fail.
std::vector<std::uint8_t> presence(std::uint16_t port, const FingerprintBytes& f) {
  return beacon(1, port, f);
}

TEST(BeaconFormat, FixedLayoutRoundTrips) {
  // 7000 is 0x1b58, so the expected text also fixes the port's byte order, high byte first.
  const auto bytes = write_beacon({3, 7000, fp(0x10)});
  EXPECT_EQ(test::hex(bytes.data(), bytes.size()),
            "514e4431"  // "QND1"
            "01"        // version
            "03"        // data port
            "1b58"      // 7000
            "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
  BeaconMessage back;
  ASSERT_TRUE(read_beacon(bytes, back));
  EXPECT_EQ(back.kind, 3);
  EXPECT_EQ(back.port, 7000);
  EXPECT_EQ(back.fingerprint, fp(0x10));
}

TEST(BeaconFormat, RefusesAllButExactlyFortyBytesOfVersionOne) {
  const std::vector<std::uint8_t> good = presence(7000, fp(1));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The last four cases start as copies of the good beacon and are damaged below by position, so
  // the order of this list matters.
  std::vector<Case> cases = {
      {"empty", {}},       {"39 bytes", {good.begin(), good.end() - 1}},
      {"41 bytes", good},  {"lower-case magic", good},
      {"version 0", good}, {"version 2", good},
  };
  cases[2].bytes.push_back(0);
  cases[3].bytes[0] = 'q';
  // Byte 4 is the version, straight after the four bytes of magic.
  cases[4].bytes[4] = 0;
  cases[5].bytes[4] = 2;
  for (const Case& c : cases) {
    // Starts with values no case carries, so a write to kind would show.
    BeaconMessage out{9, 9, fp(9)};
    EXPECT_FALSE(read_beacon(c.bytes, out)) << c.name;
    EXPECT_EQ(out.kind, 9) << c.name << ": out must stay untouched";
  }
  // A kind the table does not know still reads; the table ignores it.
  BeaconMessage out;
  EXPECT_TRUE(read_beacon(beacon(7, 1, fp(1)), out));
  EXPECT_EQ(out.kind, 7);
}

class BeaconTable : public ::testing::Test {
 protected:
  // Declared before table, which keeps a reference to it and so must be built after it and
  // destroyed before it.
  VirtualClock clock;
  Beacon table{clock};  // never started: only apply and expire are used
  Endpoint a = literal("198.18.0.1", 7788);
  Endpoint b = literal("198.18.0.2", 7788);
};

TEST_F(BeaconTable, PresenceAddsThenRefreshesInArrivalOrder) {
  EXPECT_TRUE(table.apply(presence(7000, fp(1)), a, 100));
  EXPECT_TRUE(table.apply(presence(7001, fp(2)), b, 150));
  EXPECT_TRUE(table.apply(presence(7002, fp(1)), b, 200));  // fp(1) moved to b
  const auto peers = table.peers();
  ASSERT_EQ(peers.size(), 2u);
  // The refresh rewrote the first entry in place: fp(1) keeps index 0 although its latest beacon
  // came after that of fp(2).
  EXPECT_EQ(peers[0].fingerprint, fp(1));
  EXPECT_TRUE(peers[0].endpoint.same_as(b));
  EXPECT_EQ(peers[0].port, 7002);
  EXPECT_EQ(peers[0].last_seen_ms, 200u);
  EXPECT_EQ(peers[0].data_port, 0);
  EXPECT_EQ(peers[0].data_port_seen_ms, 0u);
  EXPECT_EQ(peers[1].fingerprint, fp(2));
  EXPECT_EQ(peers[1].last_seen_ms, 150u);
}

TEST_F(BeaconTable, GoodbyeRemovesAndCountsEvenForAStranger) {
  table.apply(presence(7000, fp(1)), a, 100);
  table.apply(presence(7000, fp(2)), b, 100);
  // fp(3) was never listed, yet the goodbye counts as applied; the size check below shows that
  // nobody else was removed for it.
  EXPECT_TRUE(table.apply(beacon(2, 7000, fp(3)), a, 110));
  EXPECT_EQ(table.peers().size(), 2u);
  EXPECT_TRUE(table.apply(beacon(2, 7000, fp(1)), a, 120));
  const auto peers = table.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].fingerprint, fp(2));
}

TEST_F(BeaconTable, DataPortIsTakenOnlyFromAKnownPeer) {
  // The refused data port must not create an entry either, or a peer would be listed with no
  // address to dial.
  EXPECT_FALSE(table.apply(beacon(3, 5000, fp(1)), a, 100));
  EXPECT_TRUE(table.peers().empty());
  table.apply(presence(7000, fp(1)), a, 110);
  EXPECT_TRUE(table.apply(beacon(3, 5000, fp(1)), a, 120));
  ASSERT_EQ(table.peers().size(), 1u);
  EXPECT_EQ(table.peers()[0].data_port, 5000);
  EXPECT_EQ(table.peers()[0].data_port_seen_ms, 120u);
  EXPECT_EQ(table.peers()[0].last_seen_ms, 110u);  // a data port is no presence
}

TEST_F(BeaconTable, UnknownKindsAndMalformedDatagramsChangeNothing) {
  table.apply(presence(7000, fp(1)), a, 100);
  // 0 and 4 lie just outside the known kinds 1 to 3, and 255 is the largest the byte can hold.
  for (std::uint8_t kind : {0, 4, 255}) {
    EXPECT_FALSE(table.apply(beacon(kind, 1, fp(1)), b, 200)) << int(kind);
  }
  // One byte too long. If its first 40 bytes were accepted, the goodbye would remove the only
  // peer.
  std::vector<std::uint8_t> long_goodbye = beacon(2, 7000, fp(1));
  long_goodbye.push_back(0);
  EXPECT_FALSE(table.apply(long_goodbye, b, 200));
  const auto peers = table.peers();
  ASSERT_EQ(peers.size(), 1u);
  // The rejected beacons came from b at time 200, so a wrongly applied one would show in the
  // endpoint or the time.
  EXPECT_TRUE(peers[0].endpoint.same_as(a));
  EXPECT_EQ(peers[0].last_seen_ms, 100u);
}

TEST_F(BeaconTable, SilentPeerListedAtEightSecondsAndGoneJustAfter) {
  table.apply(presence(7000, fp(1)), a, 10000);
  table.apply(presence(7000, fp(2)), b, 30000);  // heard "later" than now
  // fp(1) is exactly 8000 ms old, which is not yet more than the limit. fp(2) lies 12000 ms ahead
  // of now and must not be taken for very old.
  table.expire(18000);
  EXPECT_EQ(table.peers().size(), 2u);
  // At 8001 ms fp(1) goes, while fp(2) is still ahead of now and stays.
  table.expire(18001);
  const auto peers = table.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].fingerprint, fp(2));
}

TEST_F(BeaconTable, StaleDataPortIsDroppedWhileThePeerStays) {
  table.apply(presence(7000, fp(1)), a, 1000);
  table.apply(beacon(3, 5000, fp(1)), a, 1000);
  // Refreshes the peer but not its data port, whose age still counts from 1000.
  table.apply(presence(7000, fp(1)), a, 7000);
  table.expire(9000);
  EXPECT_EQ(table.peers()[0].data_port, 5000);
  // The data port is now 8001 ms old and is cleared, while the peer was heard only 2001 ms ago.
  table.expire(9001);
  ASSERT_EQ(table.peers().size(), 1u);
  EXPECT_EQ(table.peers()[0].data_port, 0);
}

// A beacon in a namespace of the test's own that has loopback only: it
// cannot join the group there, falls back to broadcast (whose sends find no
// route, so nothing leaves), and hears unicast datagrams.
class LoopbackBeacon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns.ok());
    std::string error;
    bool started = false, opened = false;
    // A socket belongs to the network namespace it was created in, so both are opened inside; the
    // tests can then use them from outside.
    ASSERT_TRUE(ns.run_inside([&] {
      started = beacon.start(own, 7000, kDiscoveryPort, error);
      opened = sender.open(0, error);
    }));
    ASSERT_TRUE(started && opened) << error;
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    // A fatal assertion returns from this helper only, so the calling test goes on after a failed
    // send.
    ASSERT_EQ(sender.send_to(to, bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
  }
  // Polls on unchanged virtual time until want beacons were applied in all
  // (2 s of real time at most); returns how many were.
  int poll_until_applied(int want, std::vector<int>* per_poll = nullptr) {
    // Beacons add up over several polls, since one poll may find only some of them. With virtual
    // time standing still, no peer expires between polls.
    int total = 0;
    wait_for(
        [&] {
          const int n = beacon.poll();
          // Polls that applied nothing are left out, so per_poll counts only those that did work.
          if (per_poll != nullptr && n > 0) per_poll->push_back(n);
          total += n;
          return total >= want;
        },
        2000);
    return total;
  }

  net::testing::NetNamespace ns;
  VirtualClock clock;
  Beacon beacon{clock};
  // Starts with 0xA0 (160), above the seeds 0 to 99 used for other peers, so none of them is
  // dropped as our own beacon.
  FingerprintBytes own = fp(0xA0);
  net::UdpSocket sender;
  Endpoint to = literal("127.0.0.1", kDiscoveryPort);
};

TEST_F(LoopbackBeacon, DropsMalformedOversizedTruncatedAndOwnDatagrams) {
  std::vector<std::uint8_t> oversized = presence(7000, fp(2));
  oversized.resize(2000, 0xEE);  // cut to the 1024-byte buffer: still not 40
  std::vector<std::uint8_t> version2 = presence(7000, fp(3));
  version2[4] = 2;
  std::vector<std::uint8_t> truncated = presence(7000, fp(4));
  truncated.pop_back();
  // An empty datagram reads as length 0, not as the -1 that ends a poll's reads.
  send({});
  send(truncated);
  send(oversized);
  send(version2);
  // Well formed, but it carries the beacon's own fingerprint and is dropped for that alone.
  send(presence(7000, own));
  send(presence(7123, fp(1)));
  // Datagrams from one sender arrive in order: once the last is applied,
  // every one before it has been read.
  EXPECT_EQ(poll_until_applied(1), 1);
  const auto peers = beacon.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].fingerprint, fp(1));
  EXPECT_EQ(peers[0].port, 7123);
  // The endpoint comes from the datagram's source address, so it shows the sender's port, while
  // 7123 is the call port read from the beacon.
  EXPECT_EQ(peers[0].endpoint.to_string(), "127.0.0.1:" + std::to_string(sender.local_port()));
}

TEST_F(LoopbackBeacon, AFloodIsReadAtMostSixtyFourAPoll) {
  // These are queued before the first poll, so that poll meets more than it may read.
  for (int i = 0; i < 100; ++i) send(presence(7000, fp(static_cast<std::uint8_t>(i))));
  std::vector<int> per_poll;
  EXPECT_EQ(poll_until_applied(100, &per_poll), 100);
  // With 64 reads at most, 100 beacons take at least two polls, for example 64 and then 36.
  EXPECT_GE(per_poll.size(), 2u);
  for (int n : per_poll) EXPECT_LE(n, kMaxReadsPerPoll);
  EXPECT_EQ(beacon.peers().size(), 100u);
}

TEST_F(LoopbackBeacon, NewDataPortMakesBeaconsDueAtOnceButTheSameOneDoesNot) {
  beacon.poll();
  // The first poll finds beacons due, sends them and sets the next time 2000 ms on.
  EXPECT_EQ(beacon.next_send_ms(), clock.now_ms() + kIntervalMs);
  clock.advance(100);
  beacon.set_data_port(5000);
  // 0 is due at any clock time, so the new port does not wait out the remaining 1900 ms.
  EXPECT_EQ(beacon.next_send_ms(), 0u);
  beacon.poll();
  const std::uint64_t due = beacon.next_send_ms();
  EXPECT_EQ(due, clock.now_ms() + kIntervalMs);
  clock.advance(100);
  beacon.set_data_port(5000);
  // The time is still the one set by the second poll: the unchanged port returned early.
  EXPECT_EQ(beacon.next_send_ms(), due);
}

TEST_F(LoopbackBeacon, RestartEmptiesTheTable) {
  send(presence(7000, fp(1)));
  ASSERT_EQ(poll_until_applied(1), 1);
  std::string error;
  bool restarted = false;
  // Runs inside because start opens a new socket, which must be bound in the same namespace as the
  // first.
  ns.run_inside([&] { restarted = beacon.start(own, 7000, kDiscoveryPort, error); });
  ASSERT_TRUE(restarted) << error;
  EXPECT_TRUE(beacon.peers().empty());
  EXPECT_TRUE(beacon.running());
  beacon.stop();
  EXPECT_FALSE(beacon.running());
  // A stopped beacon returns before it reads the closed socket.
  EXPECT_EQ(beacon.poll(), 0);
}

TEST(BeaconStart, FailuresSayWhyAndLeaveItStopped) {
  Beacon b;
  std::string error;
  // Port 0 is refused before a socket is opened, so no namespace is needed yet.
  EXPECT_FALSE(b.start(fp(1), 7000, 0, error));
  EXPECT_EQ(error, "discovery port must not be 0");
  EXPECT_FALSE(b.running());

  // A socket bound without address reuse keeps the port to itself.
  net::testing::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  bool refused = false, started = false;
  ASSERT_TRUE(ns.run_inside([&] {
    // No SO_REUSEADDR is set on this one. Sharing needs it on both sockets, so the beacon's own
    // setting does not help and its bind fails.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    // Leaves refused false, so a failed setup shows up in the assertion after the block.
    if (::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
    refused = !b.start(fp(1), 7000, kDiscoveryPort, error);
    ::close(holder);
  }));
  ASSERT_TRUE(refused);
  // 98 is EADDRINUSE on Linux.
  EXPECT_EQ(error, "bind failed (error 98)");
  EXPECT_FALSE(b.running());
  // The holder is closed by now, so this shows that the same object can start after a failed
  // attempt.
  ns.run_inside([&] { started = b.start(fp(1), 7000, kDiscoveryPort, error); });
  EXPECT_TRUE(started) << error;
}

// Two engines on one host share the discovery port and hear each other
// through multicast loop; each drops its own beacons.
TEST(BeaconMulticast, TwoOnOneHostShareThePortAndHearEachOther) {
  net::testing::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  // Gives multicast a route over loopback, so the group can be joined and reached there. The
  // source address set here is the one expected in the endpoint check at the end.
  ASSERT_TRUE(ns.ip({"route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"}));
  VirtualClock clock;
  Beacon a(clock), b(clock);
  std::string ea, eb;
  bool started = false;
  ASSERT_TRUE(ns.run_inside([&] {
    // Both join before either one polls. The clock never advances, so each sends its presence only
    // once, and a beacon sent before the other had joined would be missed for good.
    started = a.start(fp(1), 7001, kDiscoveryPort, ea) && b.start(fp(2), 7002, kDiscoveryPort, eb);
  }));
  ASSERT_TRUE(started) << ea << eb;
  a.poll();
  // The first of these polls also sends b's own presence, which a waits for next.
  EXPECT_TRUE(wait_for([&] { return b.poll() > 0; }, 2000));
  EXPECT_TRUE(wait_for([&] { return a.poll() > 0; }, 2000));
  const auto pa = a.peers(), pb = b.peers();
  // Exactly one entry each: the looped-back copy of a beacon's own presence must not be listed.
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_EQ(pa[0].fingerprint, fp(2));
  EXPECT_EQ(pa[0].port, 7002);
  // Beacons leave from the socket bound to the discovery port, hence 7788 here, while the call
  // port 7002 comes from the beacon's contents.
  EXPECT_EQ(pa[0].endpoint.to_string(), "127.0.0.1:7788");
  EXPECT_EQ(pb[0].fingerprint, fp(1));
  EXPECT_EQ(pb[0].port, 7001);
}

}  // namespace
}  // namespace qn::discovery
