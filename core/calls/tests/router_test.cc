// The call router, one table of scenarios on fresh routers: holding and
// replay with their time and size bounds, offers, glares and withdrawals,
// claims replacing and releasing each other, and the call-id rule at
// delivery and at replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/calls/router.h"
#include "engine/net/clock.h"
#include "core/runtime/runtime.h"
#include "engine_binding/identity.h"

namespace ostrelid::calls {
namespace {

using signal::SignalMessage;
using signal::SignalType;
using K = SignalType;

// Nothing connects to this address; the router only carries it into the pending offer.
const std::string kServer = "https://127.0.0.1:1";
const std::string kX = "00000000000000aa";
const std::string kY = "00000000000000bb";

// Spreads n over the first two bytes, low byte first, so numbers up to 65535 give distinct peers:
// 300 becomes 0x2c, 0x01. The fixed last byte keeps even peer(0) from being all zeros.
std::string peer(int n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[31] = 0x5a;
  return qn::identity::Fingerprint(bytes).uri();
}

SignalMessage msg(K kind, int from, std::optional<std::string> call = std::nullopt,
                  std::string cand = "") {
  SignalMessage m;
  m.kind = kind;
  m.from = peer(from);
  m.call = std::move(call);
  if (!cand.empty()) m.candidates.push_back(cand);
  // Filler values are enough here, since the router passes key, ufrag and pwd on without checking
  // them.
  if (kind == K::Offer || kind == K::Answer) {
    m.key = "k";
    m.ufrag = "u";
    m.pwd = "p";
  }
  return m;
}

// The returned view points into a static string that the next call overwrites, so compare it at
// once. Note the order of the arguments: this helper takes now before age, CallRouter::route takes
// age before now.
std::string_view route(CallRouter& r, SignalMessage m, std::int64_t now = 0,
                       std::int64_t age = 0) {
  static std::string last;
  RouteOutcome out = r.route(std::move(m), kServer, age, now);
  last = std::string(out.name());
  return last;
}

// drain: every message waiting in a claim's channel, as kind and first
// candidate (or call id).
std::vector<std::string> drain(Claimed& c) {
  std::vector<std::string> out;
  // try_recv does not wait, so this takes what is there and leaves the channel empty. A candidate
  // "c" with id kX reads "candidate:c#00000000000000aa".
  while (auto m = c.inbox.try_recv()) {
    std::string s(signal::wire_word(m->kind));
    if (!m->candidates.empty()) s += ":" + m->candidates[0];
    if (m->call) s += "#" + *m->call;
    out.push_back(s);
  }
  return out;
}

using V = std::vector<std::string>;

struct Case {
  const char* name;
  // A failed ASSERT inside a case returns from its lambda only, so the cases after it still run.
  std::function<void(CallRouter&)> run;
};

const Case kCases[] = {
    {"held candidates are replayed in order",
     [](CallRouter& r) {
       for (const char* c : {"c1", "c2", "c3"}) EXPECT_EQ(route(r, msg(K::Candidate, 1, {}, c)), "Held");
       EXPECT_EQ(r.held_for(peer(1)), 3u);
       auto c = r.claim(peer(1), std::nullopt, 10);
       ASSERT_TRUE(c);
       EXPECT_EQ(drain(*c), (V{"candidate:c1", "candidate:c2", "candidate:c3"}));
       EXPECT_EQ(r.held_for(peer(1)), 0u);
       // With the claim in place the message goes straight to its channel and is no longer held.
       EXPECT_EQ(route(r, msg(K::Candidate, 1, {}, "c4")), "Delivered");
       EXPECT_EQ(drain(*c), (V{"candidate:c4"}));
     }},
    {"an answer held 90,000 ms is replayed, 90,001 ms is not",
     [](CallRouter& r) {
       // The age counts from sending, not from arrival. This answer came in at 1000, only 89,001
       // ms before the claim, but was sent at 1000 - 1000 = 0 and is therefore 90,001 ms old.
       route(r, msg(K::Answer, 1, {}, "old"), 1000, 1000);  // sent at 0
       route(r, msg(K::Answer, 1, {}, "new"), 1001, 0);     // sent at 1
       auto c = r.claim(peer(1), std::nullopt, 90001);
       EXPECT_EQ(drain(*c), (V{"answer:new"}));
     }},
    {"a cancel held 20,000 ms is replayed, 20,001 ms is not; it is withdrawn",
     [](CallRouter& r) {
       // A cancel from an unclaimed peer does two things: it is reported as withdrawn at once, and
       // it is held for a claim that may still follow.
       RouteOutcome out = r.route(msg(K::Cancel, 1, kX), kServer, 0, 0);
       EXPECT_EQ(out, (RouteOutcome{RouteOutcome::Withdrawn{peer(1), kX}}));
       route(r, msg(K::Cancel, 1, kY), 1, 0);
       route(r, msg(K::Ringing, 1), 2, 0);
       // At 20,001 the first cancel is 20,001 ms old and dropped, the second is exactly 20,000 and
       // kept. The ringing is under the longer bound of 90,000 ms.
       auto c = r.claim(peer(1), std::nullopt, 20001);
       EXPECT_EQ(drain(*c), (V{"cancel#" + kY, "ringing"}));
     }},
    {"an offer from a claimed peer is a glare even with another id",
     [](CallRouter& r) {
       auto c = r.claim(peer(1), kX, 0);
       RouteOutcome out = r.route(msg(K::Offer, 1, kY, "o"), kServer, 250, 1000);
       ASSERT_EQ(out.name(), "Glare");
       const PendingOffer& p = std::get<RouteOutcome::Glare>(out.value).pending;
       EXPECT_EQ(p.server, kServer);
       // The time of sending is now less age: 1000 - 250 = 750.
       EXPECT_EQ(p.sent_at, 750);
       EXPECT_EQ(p.offer.call, kY);
       // The glare goes back to the router's caller only; the claim's channel sees nothing of the
       // offer.
       EXPECT_TRUE(drain(*c).empty());
     }},
    {"an offer from an unclaimed peer clears its held queue",
     [](CallRouter& r) {
       route(r, msg(K::Candidate, 1, {}, "stale"));
       route(r, msg(K::Cancel, 1));
       RouteOutcome out = r.route(msg(K::Offer, 1, kX), kServer, 0, 5);
       ASSERT_EQ(out.name(), "Offered");
       EXPECT_EQ(std::get<RouteOutcome::Offered>(out.value).pending.offer, msg(K::Offer, 1, kX));
       // This count is what proves the clearing. The claim below is made with kX and would pass
       // over the two held messages anyway, as they carry no id.
       EXPECT_EQ(r.held_for(peer(1)), 0u);
       auto c = r.claim(peer(1), kX, 10);
       EXPECT_TRUE(drain(*c).empty());
     }},
    {"decline, busy and chat are ignored; chat from a claimed peer too",
     [](CallRouter& r) {
       for (K k : {K::Decline, K::Busy, K::Chat}) EXPECT_EQ(route(r, msg(k, 1)), "Ignored");
       // Ignored messages must not open a queue, or they would use up places among the held peers.
       EXPECT_EQ(r.held_peers(), 0u);
       auto c = r.claim(peer(1), std::nullopt, 0);
       EXPECT_EQ(route(r, msg(K::Chat, 1)), "Ignored");
       // Unlike chat, a decline means something to a running attempt, so the claim decides whether
       // it is delivered.
       EXPECT_EQ(route(r, msg(K::Decline, 1)), "Delivered");
       EXPECT_EQ(drain(*c), (V{"decline"}));
     }},
    {"64 peers are held at most; purging stale queues makes room",
     [](CallRouter& r) {
       for (int p = 1; p <= 64; ++p) route(r, msg(K::Ringing, p));  // all sent at 0
       EXPECT_EQ(r.held_peers(), 64u);
       // Nothing is stale at 90,000 ms: the 65th peer is dropped, quietly.
       EXPECT_EQ(route(r, msg(K::Ringing, 65), 90000), "Held");
       EXPECT_EQ(route(r, msg(K::Cancel, 65), 90000), "Withdrawn");
       // Held and Withdrawn were reported although neither message was stored, so only the count
       // shows the drop.
       EXPECT_EQ(r.held_for(peer(65)), 0u);
       // One of the 64 is always held.
       EXPECT_EQ(route(r, msg(K::Accept, 7), 90000), "Held");
       // The ringing sent at 0 and the accept sent at 90,000.
       EXPECT_EQ(r.held_for(peer(7)), 2u);
       // At 90,001 ms all but peer 7's newest entry are stale.
       EXPECT_EQ(route(r, msg(K::Ringing, 65), 90001), "Held");
       // The new peer's arrival triggers the purge. The other 63 queues run empty and disappear;
       // peer 7 loses its ringing, now 90,001 ms old, and keeps its accept, 1 ms old. That leaves
       // peers 7 and 65.
       EXPECT_EQ(r.held_peers(), 2u);
       EXPECT_EQ(r.held_for(peer(7)), 1u);
       EXPECT_EQ(r.held_for(peer(65)), 1u);
     }},
    {"the 65th message held for one peer drops the oldest",
     [](CallRouter& r) {
       for (int i = 1; i <= 65; ++i) route(r, msg(K::Candidate, 1, {}, std::to_string(i)));
       EXPECT_EQ(r.held_for(peer(1)), 64u);
       auto c = r.claim(peer(1), std::nullopt, 0);
       V got = drain(*c);
       // 65 messages went in and number 1 gave way, so 2 to 65 remain in order.
       ASSERT_EQ(got.size(), 64u);
       EXPECT_EQ(got.front(), "candidate:2");
       EXPECT_EQ(got.back(), "candidate:65");
     }},
    {"a second claim replaces the first; the first's release changes nothing",
     [](CallRouter& r) {
       auto first = r.claim(peer(1), std::nullopt, 0);
       auto second = r.claim(peer(1), std::nullopt, 0);
       EXPECT_LT(first->handle.sequence(), second->handle.sequence());
       // The first channel has ended: no sender is left.
       qn::net::VirtualClock clock;
       runtime::Runtime rt(clock);
       // If a sender were left, recv would wait for a message; an empty result means the channel
       // has ended. The claim is passed as a parameter because the coroutine's frame keeps
       // parameters, while captures stay in the lambda object.
       EXPECT_FALSE(rt.block_on([](Claimed& c) -> runtime::Task<bool> {
         co_return (co_await c.inbox.recv()).has_value();
       }(*first)));
       first.reset();
       EXPECT_TRUE(r.claimed(peer(1)));
       EXPECT_EQ(route(r, msg(K::Answer, 1)), "Delivered");
       EXPECT_EQ(drain(*second), (V{"answer"}));
     }},
    {"after a release the next answer is held again",
     [](CallRouter& r) {
       auto c = r.claim(peer(1), std::nullopt, 0);
       // Destroying the Claimed is the release; there is no separate call for it.
       c.reset();
       EXPECT_FALSE(r.claimed(peer(1)));
       EXPECT_EQ(route(r, msg(K::Answer, 1)), "Held");
     }},
    {"a claim whose channel's reader is gone ignores what comes",
     [](CallRouter& r) {
       auto c = r.claim(peer(1), std::nullopt, 0);
       { auto gone = std::move(c->inbox); }
       // The handle is still alive, so the peer counts as claimed and the message is not held for
       // a later claim either.
       EXPECT_EQ(route(r, msg(K::Ringing, 1)), "Ignored");
     }},
    {"a claim with an id takes only messages with that id, live and at replay",
     [](CallRouter& r) {
       route(r, msg(K::Candidate, 1, kX, "mine"));
       route(r, msg(K::Candidate, 1, {}, "bare"));
       route(r, msg(K::Candidate, 1, kY, "other"));
       auto c = r.claim(peer(1), kX, 0);
       EXPECT_EQ(drain(*c), (V{"candidate:mine#" + kX}));
       for (K k : {K::Answer, K::Candidate, K::Ringing, K::Accept, K::Cancel, K::Decline, K::Busy}) {
         SCOPED_TRACE(signal::wire_word(k));
         EXPECT_EQ(route(r, msg(k, 1)), "Ignored");
         EXPECT_EQ(route(r, msg(k, 1, kY)), "Ignored");
         EXPECT_EQ(route(r, msg(k, 1, kX)), "Delivered");
       }
       // Of the 21 messages routed in the loop, three for each of seven kinds, only those with kX
       // arrived.
       EXPECT_EQ(drain(*c).size(), 7u);
     }},
    {"a claim without an id (or an empty one) takes every message of its peer",
     [](CallRouter& r) {
       route(r, msg(K::Ringing, 1, kX));
       // The empty string stands for no id here: the held ringing with kX is replayed although the
       // ids differ.
       auto c = r.claim(peer(1), std::string(), 0);
       EXPECT_EQ(route(r, msg(K::Answer, 1)), "Delivered");
       EXPECT_EQ(route(r, msg(K::Accept, 1, kY)), "Delivered");
       EXPECT_EQ(drain(*c), (V{"ringing#" + kX, "answer", "accept#" + kY}));
     }},
    {"a cancelled attempt never claims, and leaves the claim it would replace",
     [](CallRouter& r) {
       auto live = r.claim(peer(1), kX, 0);
       std::atomic<bool> cancelled{true};
       // The flag is handed to claim itself, so a cancel set just before the call still prevents
       // the replacement. The result is empty and the live claim keeps its channel.
       EXPECT_FALSE(r.claim(peer(1), kY, 0, &cancelled));
       EXPECT_EQ(route(r, msg(K::Cancel, 1, kX)), "Delivered");
       EXPECT_EQ(drain(*live), (V{"cancel#" + kX}));
     }},
    {"one peer is one key however its from is spelt",
     [](CallRouter& r) {
       SignalMessage m = msg(K::Candidate, 1, {}, "c");
       std::string spelt = m.from.substr(5);
       std::transform(spelt.begin(), spelt.end(), spelt.begin(), ::tolower);
       m.from = spelt;
       route(r, m);
       auto c = r.claim(peer(1), std::nullopt, 0);
       EXPECT_EQ(drain(*c), (V{"candidate:c"}));
       m.from = "not a fingerprint";
       // A sender that does not parse as a fingerprint has no key to be held under, so the message
       // is dropped.
       EXPECT_EQ(route(r, m), "Ignored");
     }},
};

TEST(CallRouter, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallRouter router;
    c.run(router);
  }
}

}  // namespace
}  // namespace ostrelid::calls
