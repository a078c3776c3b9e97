// Windowed posting with retries, on virtual time: each post takes 100 ms of
// the runtime's clock, so overlap and pauses show in the times.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/chat/messenger/offline.h"

namespace ostrelid::chat::offline {
namespace {

using namespace std::chrono_literals;

// Plays the server for deliver_all: failures says how many attempts of each item to refuse, and
// attempts and peak record what was tried and how much overlapped.
struct Script {
  runtime::Runtime& rt;
  std::map<std::size_t, int> failures;  // item -> attempts that fail
  std::mutex m;
  std::vector<std::pair<std::size_t, std::uint64_t>> attempts;  // item, start time
  int active = 0;
  int peak = 0;

  Post post() {
    // The lambda only calls attempt, whose coroutine frame keeps its own copies of the pointer and
    // index, so a suspended post does not depend on the lambda. The Script itself must outlive the
    // delivery.
    return [this](std::size_t i) -> runtime::Task<bool> { return attempt(this, i); };
  }
  static runtime::Task<bool> attempt(Script* s, std::size_t i) {
    {
      // This lock ends before the sleep. Held across the suspension, it would block other attempts
      // from starting, and peak could not show overlap.
      std::lock_guard lock(s->m);
      s->attempts.emplace_back(i, s->rt.now_ms());
      s->peak = std::max(s->peak, ++s->active);
    }
    co_await s->rt.sleep(100ms);
    std::lock_guard lock(s->m);
    --s->active;
    // An item without a script gets a zero entry here and succeeds. The check follows the sleep,
    // so a refused attempt costs 100 ms too.
    if (s->failures[i] > 0) {
      --s->failures[i];
      co_return false;
    }
    co_return true;
  }
};

class Windows : public ::testing::Test {
 protected:
  std::size_t deliver(Script& script, std::size_t count, std::size_t* accepted_calls) {
    const std::uint64_t t0 = clock_.now_ms();
    auto n = rt_.block_on(deliver_all(rt_, count, script.post(), [accepted_calls] {
      ++*accepted_calls;
    }));
    elapsed_ = clock_.now_ms() - t0;
    return n;
  }
  qn::net::VirtualClock clock_;
  runtime::Runtime rt_{clock_};
  std::uint64_t elapsed_ = 0;
};

TEST_F(Windows, EightGoOneAtATimeAndNineAsSixThenThree) {
  struct Case {
    std::size_t items;
    int peak;
    std::uint64_t elapsed;
  };
  // Nine items take two windows, 6 + 3, so 200 ms; thirteen take 6 + 6 + 1, so 300 ms.
  for (const Case c : {Case{1, 1, 100}, Case{8, 1, 800}, Case{9, 6, 200}, Case{13, 6, 300}}) {
    SCOPED_TRACE(c.items);
    Script script{rt_};
    std::size_t calls = 0;
    EXPECT_EQ(deliver(script, c.items, &calls), c.items);
    EXPECT_EQ(calls, c.items);
    EXPECT_EQ(script.peak, c.peak);
    EXPECT_EQ(elapsed_, c.elapsed);
  }
}

TEST_F(Windows, AnItemThatFailsThriceEndsTheCountAtItsIndex) {
  Script script{rt_};
  // Three failures use up every attempt. Items 3 to 5 succeed, yet the count stops at 2.
  script.failures[2] = 3;
  std::size_t calls = 0;
  EXPECT_EQ(deliver(script, 10, &calls), 2u);
  EXPECT_EQ(calls, 2u);
  // The first window of six: item 2 tries at 0, 400 (100 + 300) and 1100
  // (500 + 600); the window ends there and no later window starts.
  std::vector<std::uint64_t> item2;
  for (auto [i, at] : script.attempts) {
    EXPECT_LT(i, 6u);
    if (i == 2) item2.push_back(at - script.attempts.front().second);
  }
  EXPECT_EQ(item2, (std::vector<std::uint64_t>{0, 400, 1100}));
}

TEST_F(Windows, ARetrySucceedsAfterItsPause) {
  Script script{rt_};
  script.failures[0] = 2;
  std::size_t calls = 0;
  EXPECT_EQ(deliver(script, 1, &calls), 1u);
  EXPECT_EQ(elapsed_, 100u + 300 + 100 + 600 + 100);
}

TEST(RetryPause, GrowsBy300MsFromOne) {
  // Zero and one give the same pause.
  EXPECT_EQ(retry_pause(0), 300ms);
  EXPECT_EQ(retry_pause(1), 300ms);
  EXPECT_EQ(retry_pause(2), 600ms);
  EXPECT_EQ(accepted_prefix({true, true, false, true}), 2u);
  EXPECT_EQ(accepted_prefix({}), 0u);
}

}  // namespace
}  // namespace ostrelid::chat::offline
