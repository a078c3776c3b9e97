// Commands from several threads while offers, glares and withdrawals arrive
// and the ring timer and attempts run: every change of view the sink sees
// is a transition of the state machine, in order. Run under the race
// detector by scripts/tsan.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/calls/tests/call_pair.h"
#include "core/calls/tests/transitions.h"

namespace ostrelid::calls::testing {
namespace {

using namespace std::chrono_literals;

// Negotiations that fail after a short random wait, or at a cancel.
class Failing : public Negotiations {
 public:
  Outcome place(Negotiator::Config, const qn::identity::Fingerprint&, const std::string&,
                const std::optional<std::string>&, std::shared_ptr<Cancel> cancel,
                ProgressFn progress) override {
    progress(Progress::Ringing);
    return settle(*cancel);
  }
  Outcome accept(Negotiator::Config, const signal::SignalMessage&, std::shared_ptr<Cancel> cancel,
                 ProgressFn) override {
    return settle(*cancel);
  }

 private:
  Outcome settle(const Cancel& cancel) {
    int ms;
    {
      std::lock_guard lock(m_);
      ms = static_cast<int>(random_() % 30);
    }
    for (int i = 0; i < ms && !cancel.cancelled.load(); ++i) std::this_thread::sleep_for(1ms);
    return qn::fail(CallFailure{cancel.cancelled.load() ? CallFailure::Kind::Canceled
                                                        : CallFailure::Kind::NotConnected,
                                {}});
  }
  std::mutex m_;
  std::mt19937 random_{7};
};

TEST(CallsConcurrency, CommandsOffersGlaresAndWithdrawalsFromManyThreads) {
  Server server;
  auto rt = std::make_unique<runtime::Runtime>(4);
  CallsOptions o = quick_options();
  o.negotiations = std::make_shared<Failing>();
  o.ring = 40ms;
  auto a = std::make_unique<Core>(*rt, server, o);
  auto b = std::make_unique<Core>(*rt, server, o);
  a->befriend(*b);
  const std::string from = b->fp().uri();
  const std::string key = b->public_key();
  auto offer = [&](int i) {
    signal::SignalMessage m;
    m.kind = signal::SignalType::Offer;
    m.from = from;
    m.key = key;
    m.call = std::string(15, '0') + std::to_string(i % 4);
    return PendingOffer{m, server.entry().url, system_wall_ms()};
  };

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      (void)a->calls().dial(b->hex());
      std::this_thread::sleep_for(3ms);
      a->calls().hangup();
      // Idle a while, so offers also ring and get answered between dials
      // on a slow (race-detector) build.
      std::this_thread::sleep_for(6ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      a->calls().offered(offer(i));
      if (i % 3 == 0) a->calls().answer();
      std::this_thread::sleep_for(2ms);
      a->calls().withdrawn(from, offer(i).offer.call);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      a->calls().glare(offer(i));
      (void)a->calls().view();
      std::this_thread::sleep_for(4ms);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2) a->calls().answer(); else a->calls().decline();
      (void)a->calls().wait_for_call();
      std::this_thread::sleep_for(2ms);
      a->calls().hangup();
    }
  });
  // Run at least 1.5 s, and on a loaded machine until every phase has come
  // up (bounded), so the coverage check below reflects the machine's speed
  // no more than the code's.
  const std::array<std::string_view, 5> wanted = {"calling", "ringing", "connecting", "ended",
                                                  "idle"};
  auto all_seen = [&] {
    std::set<std::string_view> names;
    for (const auto& v : a->views()) names.insert(v.name());
    for (auto p : wanted) {
      if (!names.contains(p)) return false;
    }
    return true;
  };
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 300 && !all_seen(); ++i) std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& t : threads) t.join();
  a->calls().hangup();
  rt.reset();  // every task ends here

  const auto views = a->views();
  ASSERT_GT(views.size(), 20u);
  std::string_view last = "idle";
  std::set<std::string_view> seen;
  for (const auto& v : views) {
    EXPECT_TRUE(legal(last, v.name())) << last << " -> " << v.name();
    seen.insert(v.name());
    last = v.name();
  }
  for (std::string_view p : wanted) {
    EXPECT_TRUE(seen.contains(p)) << p;
  }
}

}  // namespace
}  // namespace ostrelid::calls::testing
