// The runtime on virtual time: schedules, timeouts, aborts and the notifier,
// deterministic and without real waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/channel.h"
#include "core/runtime/notifier.h"
#include "core/runtime/runtime.h"

namespace ostrelid::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStart = 1000;

class VirtualTime : public ::testing::Test {
 protected:
  std::uint64_t elapsed() { return rt.now_ms() - kStart; }

  qn::net::VirtualClock clock{kStart};
  Runtime rt{clock};
};

// Sets *flag when destroyed: shows that an aborted task's frame is gone.
struct Dropped {
  explicit Dropped(bool* f) : flag(f) {}
  ~Dropped() { *flag = true; }
  bool* flag;
};

TEST_F(VirtualTime, SleepersWakeInDeadlineOrderAtTheirDeadlines) {
  std::vector<std::pair<int, std::uint64_t>> woke;
  auto sleeper = [&](int id, std::chrono::milliseconds d) -> Task<> {
    co_await rt.sleep(d);
    woke.emplace_back(id, elapsed());
  };
  rt.spawn(sleeper(1, 30s));
  rt.spawn(sleeper(2, 10s));
  rt.spawn(sleeper(3, 20s));
  rt.spawn(sleeper(4, 0s));  // no wait at all
  rt.advance(25s);
  EXPECT_EQ(woke, (std::vector<std::pair<int, std::uint64_t>>{{4, 0}, {2, 10000}, {3, 20000}}));
  EXPECT_EQ(elapsed(), 25000u);
  rt.advance(5s);
  ASSERT_EQ(woke.size(), 4u);
  EXPECT_EQ(woke[3], (std::pair<int, std::uint64_t>{1, 30000}));
}

// The mailbox tasks' shape: a sweep every 15 s and a registration cycle at
// start, every 6 h and whenever the notifier is signalled.
TEST_F(VirtualTime, SixHourScheduleRunsToTheMillisecond) {
  Notifier register_now;
  std::vector<std::uint64_t> cycles;
  int sweeps = 0;
  auto sweep = [&]() -> Task<> {
    for (;;) {
      co_await rt.sleep(15s);
      ++sweeps;
    }
  };
  auto stay_registered = [&]() -> Task<> {
    for (;;) {
      cycles.push_back(elapsed());
      co_await rt.sleep(2s);  // one cycle's requests
      co_await rt.timeout(6h, register_now.notified());
    }
  };
  JoinHandle<void> a = rt.spawn(sweep());
  JoinHandle<void> b = rt.spawn(stay_registered());
  rt.advance(1h);
  register_now.notify();
  rt.advance(5h);
  EXPECT_EQ(sweeps, 6 * 60 * 4);
  // At start; at 1 h (signalled); 6 h after that cycle's end lies past 6 h.
  EXPECT_EQ(cycles, (std::vector<std::uint64_t>{0, 3600000}));
  rt.advance(2h);
  EXPECT_EQ(cycles.back(), 3600000u + 2000u + 6 * 3600000u);
  a.abort();
  b.abort();
  rt.run_until_idle();
  EXPECT_TRUE(a.finished());
  EXPECT_TRUE(b.finished());
}

TEST_F(VirtualTime, TimeoutGivesTheValueOrNothingAndStopsLateWork) {
  bool late_ran = false;
  bool late_dropped = false;
  auto slow = [&](std::chrono::milliseconds d, int v) -> Task<int> {
    Dropped guard(&late_dropped);
    co_await rt.sleep(d);
    late_ran = true;
    co_return v;
  };
  auto main = [&]() -> Task<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> got;
    got.push_back(co_await rt.timeout(5s, slow(1s, 7)));
    late_ran = false;
    late_dropped = false;
    got.push_back(co_await rt.timeout(5s, slow(10s, 8)));
    co_return got;
  };
  const auto got = rt.block_on(main());
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
  EXPECT_EQ(elapsed(), 6000u);  // 1 s, then the 5 s that ran out
  EXPECT_TRUE(late_dropped);
  rt.advance(1h);
  EXPECT_FALSE(late_ran);
}

TEST_F(VirtualTime, AbortStopsATaskAtItsNextAwait) {
  int ticks = 0;
  bool dropped = false;
  auto ticker = [&]() -> Task<> {
    Dropped guard(&dropped);
    for (;;) {
      ++ticks;
      co_await rt.sleep(1s);
    }
  };
  JoinHandle<void> h = rt.spawn(ticker());
  rt.advance(3500ms);
  EXPECT_EQ(ticks, 4);
  h.abort();
  h.abort();  // twice is harmless
  rt.advance(10s);
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(rt.block_on([&]() -> Task<bool> { co_return co_await h.join(); }()));

  // Aborted before it ever ran: it never runs.
  bool started = false;
  auto starter = [&]() -> Task<> {
    started = true;
    co_return;
  };
  JoinHandle<void> never = rt.spawn(starter());
  never.abort();
  rt.run_until_idle();
  EXPECT_FALSE(started);
  EXPECT_TRUE(never.finished());
}

// Aborted tasks drop what they hold: a receiver sees its channel end once
// the tasks that held its senders are gone.
TEST_F(VirtualTime, AbortedTasksReleaseTheirSenders) {
  auto [tx, rx] = channel<int>();
  auto holder = [&](Sender<int> out, int v) -> Task<> {
    out.send(v);
    co_await rt.sleep(6h);
    out.send(-v);
  };
  std::vector<int> got;
  auto reader = [&, rx = std::move(rx)]() mutable -> Task<> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  };
  JoinHandle<void> a = rt.spawn(holder(tx, 1)), b = rt.spawn(holder(std::move(tx), 2));
  JoinHandle<void> r = rt.spawn(reader());
  rt.advance(1h);
  a.abort();
  b.abort();
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(r.finished());
}

TEST_F(VirtualTime, AbortEndsABusyReceiverAtAnAwaitThatNeedNotWait) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 100; ++i) tx.send(i);
  int got = 0;
  JoinHandle<void> h;
  auto reader = [&, rx = std::move(rx)]() mutable -> Task<> {
    while (co_await rx.recv()) {
      if (++got == 3) h.abort();  // the queue stays full: no await waits
    }
  };
  h = rt.spawn(reader());
  rt.run_until_idle();
  EXPECT_EQ(got, 3);
  EXPECT_TRUE(h.finished());
}

TEST_F(VirtualTime, JoinGivesTheValueOnce) {
  auto work = [&]() -> Task<std::string> {
    co_await rt.sleep(1min);
    co_return std::string("done");
  };
  JoinHandle<std::string> h = rt.spawn(work());
  const auto got = rt.block_on([&]() -> Task<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> v;
    v.push_back(co_await h.join());
    v.push_back(co_await h.join());
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"done", std::nullopt}));
  EXPECT_EQ(elapsed(), 60000u);
}

TEST_F(VirtualTime, NestedTasksPassValuesAndExceptions) {
  auto inner = [&](int v) -> Task<int> {
    co_await rt.sleep(1s);
    if (v < 0) throw std::runtime_error("negative");
    co_return v * 2;
  };
  auto outer = [&]() -> Task<std::string> {
    const int a = co_await inner(20);
    try {
      co_await inner(-1);
    } catch (const std::runtime_error& e) {
      co_return std::to_string(a) + " " + e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(rt.block_on(outer()), "40 negative");
}

TEST_F(VirtualTime, BlockingWorkGivesItsResultOrItsException) {
  auto task = [&]() -> Task<std::string> {
    const int v = co_await rt.blocking([] { return 6 * 7; });
    try {
      co_await rt.blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(v) + " " + e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(rt.block_on(task()), "42 disk");
  EXPECT_EQ(elapsed(), 0u);
}

TEST_F(VirtualTime, NotifierCoalescesWakeUpsIntoOnePendingOne) {
  Notifier n;
  n.notify();
  n.notify();  // before anyone waits: one pending wake-up
  std::vector<std::uint64_t> cycles;
  auto loop = [&]() -> Task<> {
    for (;;) {
      co_await n.notified();
      cycles.push_back(elapsed());
      co_await rt.sleep(10s);  // busy: wake-ups now have no waiter
    }
  };
  JoinHandle<void> h = rt.spawn(loop());
  rt.advance(1s);
  for (int i = 0; i < 50; ++i) n.notify();
  rt.advance(1min);
  // The pending one at once; the fifty during the first cycle as one more.
  EXPECT_EQ(cycles, (std::vector<std::uint64_t>{0, 10000}));
  n.notify();  // a waiter is there now: it wakes at once
  rt.run_until_idle();
  EXPECT_EQ(cycles.size(), 3u);
  EXPECT_EQ(cycles.back(), 61000u);
  h.abort();
  rt.run_until_idle();
}

TEST_F(VirtualTime, WakeUpOfAnAbortedWaiterPassesToTheNext) {
  Notifier n;
  int woke = 0;
  auto waiter = [&]() -> Task<> {
    co_await n.notified();
    ++woke;
  };
  JoinHandle<void> first = rt.spawn(waiter());
  rt.run_until_idle();
  rt.spawn(waiter());
  rt.run_until_idle();
  n.notify();     // reaches the first waiter...
  first.abort();  // ...which is aborted before it runs
  rt.run_until_idle();
  EXPECT_EQ(woke, 1);  // the second got it
  EXPECT_TRUE(first.finished());
}

TEST_F(VirtualTime, ChannelKeepsOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = channel<std::string>();
  Sender<std::string> tx2 = tx;
  tx.send("a");
  std::vector<std::string> got;
  auto reader = [&, rx = std::move(rx)]() mutable -> Task<> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
    got.push_back("end");
  };
  JoinHandle<void> h = rt.spawn(reader());
  rt.run_until_idle();
  tx2.send("b");
  tx.send("c");
  rt.run_until_idle();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  { auto gone = std::move(tx); }
  rt.run_until_idle();
  EXPECT_EQ(got.size(), 3u);  // one sender is left
  { auto gone = std::move(tx2); }
  rt.run_until_idle();
  EXPECT_EQ(got.back(), "end");
  EXPECT_TRUE(h.finished());

  auto [tx3, rx3] = channel<int>();
  EXPECT_TRUE(tx3.send(1));
  EXPECT_EQ(rx3.try_recv(), 1);
  EXPECT_EQ(rx3.try_recv(), std::nullopt);
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(2));
}

TEST_F(VirtualTime, DroppingTheRuntimeDestroysTasksThatNeverEnded) {
  bool dropped = false;
  {
    qn::net::VirtualClock c;
    Runtime local(c);
    auto sleeper = [&]() -> Task<> {
      Dropped guard(&dropped);
      co_await local.sleep(24h);
    };
    JoinHandle<void> h = local.spawn(sleeper());
    local.run_until_idle();
    EXPECT_FALSE(dropped);
  }
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace ostrelid::runtime
