// Threads meeting in the router and the negotiation, for ThreadSanitizer:
// route on the runtime while eight attempts claim and release on blocking
// threads; the trickle task and the attempt racing to send the cancel that
// follows gathering.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/calls/tests/call_stack.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::calls::testing {
namespace {

using namespace std::chrono_literals;
using signal::SignalMessage;
using signal::SignalType;

// Only the first byte varies: n from 0 to 3 gives 1 to 4, hence four distinct peers.
std::string peer(int n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = static_cast<std::uint8_t>(n + 1);
  return qn::identity::Fingerprint(bytes).uri();
}

// Only the last digit varies: n = 10 ends in "a", and n = 16 wraps round to the id of n = 0.
std::string id_of(int n) {
  std::string id = "000000000000000" + std::string(1, "0123456789abcdef"[n % 16]);
  return id;
}

// Eight attempts share four peers, so attempts 0 and 4 claim the same peer under different call
// ids. A message handed to the wrong one of such a pair shows up as a misfit.
TEST(CallRouterConcurrency, RouteWhileEightAttemptsClaimAndRelease) {
  runtime::Runtime rt(2);
  CallRouter router;
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  // State comes in as parameters, not captures: the lambda is a temporary, and a coroutine that
  // outlived it would read dangling captures.
  auto mailbox = rt.spawn([](CallRouter& r, std::atomic<bool>& done,
                             std::atomic<int>& delivered) -> runtime::Task<void> {
    // The fixed seed repeats the same messages on each run; only the interleaving with the
    // attempts varies.
    std::mt19937 random(7);
    const SignalType kinds[] = {SignalType::Candidate, SignalType::Answer, SignalType::Ringing,
                                SignalType::Cancel, SignalType::Offer, SignalType::Decline};
    // There is no await inside, so this task holds one of the runtime's two workers until done is
    // set.
    while (!done.load()) {
      SignalMessage m;
      m.kind = kinds[random() % 6];
      m.from = peer(static_cast<int>(random() % 4));
      // About one message in three carries no call id, which exercises the router's handling of
      // those too.
      if (random() % 3) m.call = id_of(static_cast<int>(random() % 8));
      m.candidates.push_back("c");
      const RouteOutcome out = r.route(std::move(m), "s", 0, 1000);
      delivered += std::holds_alternative<RouteOutcome::Delivered>(out.value);
    }
    co_return;
  }(router, done, delivered));

  std::vector<std::thread> attempts;
  std::atomic<int> taken{0}, misfits{0};
  for (int t = 0; t < 8; ++t) {
    attempts.emplace_back([&, t] {
      rt.block_on([](runtime::Runtime& rt, CallRouter& r, int t, std::atomic<int>& taken,
                     std::atomic<int>& misfits) -> runtime::Task<void> {
        // On the blocking pool, as negotiations run.
        co_await rt.blocking([&] {
          for (int i = 0; i < 300; ++i) {
            // The claim ends when claimed leaves scope, so every one of the 300 turns claims and
            // releases once.
            auto claimed = r.claim(peer(t % 4), id_of(t), 1000);
            // Draining twenty times with a yield between keeps the claim open long enough for the
            // mailbox task to deliver into it.
            for (int k = 0; k < 20; ++k) {
              while (auto m = claimed->inbox.try_recv()) {
                ++taken;
                // A message without a call id counts as a misfit as well.
                misfits += m->call != id_of(t);
              }
              std::this_thread::yield();
            }
          }
        });
      }(rt, router, t, taken, misfits));
    });
  }
  // The mailbox task keeps routing until the last attempt is over, and is joined before the router
  // and counters it refers to go away.
  for (auto& a : attempts) a.join();
  done = true;
  rt.block_on([](runtime::JoinHandle<void> h) -> runtime::Task<void> {
    co_await h.join();
  }(std::move(mailbox)));
  // Without these two checks a run in which nothing was delivered would pass the misfit check
  // emptily.
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(misfits.load(), 0);
  EXPECT_LE(router.held_peers(), CallRouter::kMaxHeldPeers);
}

// A cancel set as soon as the offer is out, while later candidates are
// still being found: the trickle task and the attempt could both send the
// cancel; exactly one leaves, not quiet, after the offer.
TEST(NegotiationConcurrency, OneCancelWhenTrickleAndAttemptBothCould) {
  qn::ice::testing::Coturn turn;
  ASSERT_TRUE(turn.start()) << turn.log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round needs a fresh server, because posted() reads everything the server has seen.
    Server server;
    const std::string at = "127.0.0.1:" + std::to_string(turn.port());
    server.name_ice({"stun:" + at, "turn:" + at + "?transport=udp"}, qn::ice::testing::kTurnUser,
                    qn::ice::testing::kTurnPassword);
    Timings t;
    t.gather = 2000ms;
    Side a(server, t), b(server, t);
    auto cancel = std::make_shared<Cancel>();
    // Waits for the first post to b, then cancels while place() blocks the main thread. b never
    // collects its mail, so no answer can end the attempt first. If no post shows within 10 s the
    // flag is set all the same, so place() is still told to stop.
    std::thread stopper([&] {
      EXPECT_TRUE(qn::net::testing::wait_for([&] { return !posted(*server, b.id()).empty(); },
                                             10000));
      cancel->cancelled = true;
    });
    Outcome out = a.negotiator().place(b.fp(), "0123456789abcdef", {}, cancel, nullptr);
    stopper.join();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), (CallFailure{CallFailure::Kind::Canceled, ""}));
    std::vector<SignalType> kinds;
    for (const Posted& p : posted(*server, b.id())) {
      ASSERT_TRUE(p.message);
      kinds.push_back(p.message->kind);
      if (p.message->kind == SignalType::Cancel) EXPECT_FALSE(p.quiet);
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), SignalType::Offer);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SignalType::Cancel), 1);
    // Together with the count of one, this also proves that no candidate was posted after the
    // cancel.
    EXPECT_EQ(kinds.back(), SignalType::Cancel);
  }
}

}  // namespace
}  // namespace ostrelid::calls::testing
