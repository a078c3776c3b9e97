/*
 * Checks that LossyTransport drops, duplicates and holds datagrams as its seed, rates and scripted
 * rules say. Each test sends through the wrapped dialler of a Pair and compares the fates it
 * recorded with what the plain listener receives over real loopback sockets. Reads on the listener
 * end after a short silence, because UDP gives no sign that nothing more will come.
 */
#include "engine/net/testing/lossy_transport.h"
#include "engine/net/testing/test_helpers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/net/clock.h"
#include "engine/net/socket.h"

namespace qn::net::testing {
namespace {

using Fates = std::vector<Fate>;

// A connected pair of UDP transports on loopback, the dialler wrapped.
struct Pair {
  std::unique_ptr<Transport> listener;
  std::unique_ptr<LossyTransport> dialler;
  Pair(std::uint64_t seed, Impairment impairment) {
    std::string error;
    std::uint16_t port = free_udp_port();
    // The listener takes the port before the dialler is made, so the first datagram already has a
    // receiver.
    listener = make_udp_transport("", port, true, error);
    auto inner = make_udp_transport("127.0.0.1", port, false, error);
    EXPECT_TRUE(listener && inner) << error;
    dialler = std::make_unique<LossyTransport>(std::move(inner), seed, impairment);
  }
};

bool send_number(Transport& t, std::uint16_t n) {
  // High byte first, as the receiving test puts it together: 258 is sent as 1, 2.
  std::uint8_t b[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return t.send(b, 2);
}

Fates fates_of(const LossyTransport& t) {
  Fates out;
  for (const auto& e : t.events()) out.push_back(e.fate);
  return out;
}

TEST(LossyTransportTest, SameSeedSameFates) {
  Impairment imp{0.2, 0.1, 0.1};
  Pair a(7, imp), b(7, imp), c(8, imp);
  for (std::uint16_t i = 0; i < 300; ++i) {
    send_number(*a.dialler, i);
    send_number(*b.dialler, i);
    send_number(*c.dialler, i);
  }
  EXPECT_EQ(fates_of(*a.dialler), fates_of(*b.dialler));
  EXPECT_NE(fates_of(*a.dialler), fates_of(*c.dialler));
  // Rates near what was asked (fixed by the seed, so this cannot flicker).
  EXPECT_GT(a.dialler->count(Fate::kDropped), 35u);
  // At a rate of 0.2, 300 datagrams give about 60 drops, the middle of the 35 to 85 allowed.
  EXPECT_LT(a.dialler->count(Fate::kDropped), 85u);
  EXPECT_GT(a.dialler->count(Fate::kDuplicated), 10u);
  EXPECT_GT(a.dialler->count(Fate::kHeld), 10u);
}

TEST(LossyTransportTest, DeliversWhatItDidNotDropReorderedAndDuplicated) {
  Pair p(1234, Impairment{0.1, 0.1, 0.2});
  const int kCount = 200;
  for (std::uint16_t i = 0; i < kCount; ++i) ASSERT_TRUE(send_number(*p.dialler, i));
  std::uint8_t buf[16];
  // The last datagram may still be held; the sender's next wait lets it go.
  EXPECT_EQ(p.dialler->recv(buf, sizeof buf, 60), 0);
  std::vector<int> arrived;
  int n;
  while ((n = p.listener->recv(buf, sizeof buf, 100)) > 0) {
    ASSERT_EQ(n, 2);
    arrived.push_back(buf[0] << 8 | buf[1]);
  }
  // A multiset, because a duplicated number must arrive exactly twice; a plain set would hide a
  // missing or extra copy.
  std::multiset<int> expected;
  for (int i = 0; i < kCount; ++i) {
    // Relies on one event for each send, in order, so event i belongs to number i.
    Fate f = p.dialler->events()[i].fate;
    if (f != Fate::kDropped) expected.insert(i);
    if (f == Fate::kDuplicated) expected.insert(i);
  }
  EXPECT_EQ(std::multiset<int>(arrived.begin(), arrived.end()), expected);
  int inversions = 0;
  // Adds one for each number smaller than the one just before it: 4 6 5 7 gives one. The two
  // copies of a duplicate, arriving together, add nothing.
  for (std::size_t i = 1; i < arrived.size(); ++i) inversions += arrived[i] < arrived[i - 1];
  EXPECT_GE(inversions, 10);
}

TEST(LossyTransportTest, ScriptedFaultsComeFirst) {
  // With a default Impairment no random fault occurs here, so the scripted rules alone decide the
  // fates.
  Pair p(1, Impairment{});
  // The last argument limits the rule to one match, which is why the second confirm is sent
  // normally.
  p.dialler->script(match_first_byte(0x23), Fate::kDropped, 1);
  p.dialler->script(match_first_byte(0x24), Fate::kDuplicated, 1);
  const std::uint8_t confirm[] = {0x23, 1}, voice[] = {0x24, 2};
  EXPECT_TRUE(p.dialler->send(confirm, 2));
  EXPECT_TRUE(p.dialler->send(confirm, 2));
  EXPECT_TRUE(p.dialler->send(voice, 2));
  EXPECT_EQ(fates_of(*p.dialler), (Fates{Fate::kDropped, Fate::kSent, Fate::kDuplicated}));
  std::uint8_t buf[4];
  std::string seen;
  while (p.listener->recv(buf, sizeof buf, 100) > 0) seen += std::to_string(buf[0]) + " ";
  // 0x23 is 35 and 0x24 is 36: one confirm survives and voice arrives twice.
  EXPECT_EQ(seen, "35 36 36 ");
}

TEST(LossyTransportTest, HeldDatagramGoesOutWhenItsSenderWaits) {
  Pair p(1, Impairment{0, 0, 0, 30});
  p.dialler->script(match_first_byte(0x21), Fate::kHeld, 1);
  const std::uint8_t hello[] = {0x21, 0};
  ASSERT_TRUE(p.dialler->send(hello, 2));
  std::uint8_t buf[4];
  // The listener's wait of 10 ms is shorter than the 30 given to the Impairment, and the sender is
  // not waiting yet, so nothing may arrive.
  EXPECT_EQ(p.listener->recv(buf, sizeof buf, 10), 0) << "still held";
  // The sender now waits for an answer; the hold ends within that wait.
  EXPECT_EQ(p.dialler->recv(buf, sizeof buf, 60), 0);
  // Only the sender's own recv let the datagram go; it must now arrive whole, with both bytes.
  EXPECT_EQ(p.listener->recv(buf, sizeof buf, 100), 2);
  EXPECT_EQ(buf[0], 0x21);
}

}  // namespace
}  // namespace qn::net::testing
