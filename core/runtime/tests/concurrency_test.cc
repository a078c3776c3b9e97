// The runtime on real worker threads. These tests wait only for events, never
// for time, and also run under ThreadSanitizer (scripts/tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/blocking_pool.h"
#include "core/runtime/channel.h"
#include "core/runtime/notifier.h"
#include "core/runtime/runtime.h"

namespace ostrelid::runtime {
namespace {

using namespace std::chrono_literals;

// A gate that blocking jobs wait at until the test opens it.
class Gate {
 public:
  void arrive() {
    std::lock_guard lock(m_);
    ++arrived_;
    cv_.notify_all();
  }
  void wait_arrived(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void wait_open() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(RuntimeConcurrency, SixtyFourLongBlockingJobsDoNotStarveShortOnes) {
  Runtime rt(4);
  Gate gate;
  std::atomic<int> long_done{0};
  auto long_job = [&]() -> Task<> {
    co_await rt.blocking([&] {
      gate.arrive();
      gate.wait_open();  // holds its thread as a minutes-long request would
    });
    long_done.fetch_add(1);
  };
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 64; ++i) handles.push_back(rt.spawn(long_job()));
  gate.wait_arrived(64);  // all 64 hold a pool thread at once

  auto short_job = [&]() -> Task<int> {
    int sum = 0;
    for (int i = 1; i <= 10; ++i) sum += co_await rt.blocking([i] { return i; });
    co_return sum;
  };
  EXPECT_EQ(rt.block_on(short_job()), 55);
  EXPECT_EQ(long_done.load(), 0);

  gate.open();
  auto join_all = [&]() -> Task<int> {
    int ended = 0;
    for (auto& h : handles) ended += (co_await h.join()) ? 1 : 0;
    co_return ended;
  };
  EXPECT_EQ(rt.block_on(join_all()), 64);
  EXPECT_EQ(long_done.load(), 64);
}

TEST(RuntimeConcurrency, AbortFromAnotherThreadStopsBusyAndSleepingTasks) {
  Runtime rt(4);
  constexpr int kTasks = 64;
  std::atomic<int> started{0};
  std::atomic<int> dropped{0};
  struct Guard {
    std::atomic<int>* n;
    ~Guard() { n->fetch_add(1); }
  };
  // Half wake every millisecond, half sleep for a day.
  auto busy = [&](int i) -> Task<> {
    Guard g{&dropped};
    started.fetch_add(1);
    for (;;) co_await rt.sleep(i % 2 == 0 ? 1ms : std::chrono::milliseconds(24h));
  };
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < kTasks; ++i) handles.push_back(rt.spawn(busy(i)));
  while (started.load() < kTasks) std::this_thread::yield();

  std::vector<std::thread> aborters;
  for (int t = 0; t < 4; ++t) {
    aborters.emplace_back([&, t] {
      for (int i = t; i < kTasks; i += 4) handles[i].abort();
    });
  }
  for (auto& a : aborters) a.join();
  auto join_all = [&]() -> Task<int> {
    int completed = 0;
    for (auto& h : handles) completed += (co_await h.join()) ? 1 : 0;
    co_return completed;
  };
  EXPECT_EQ(rt.block_on(join_all()), 0);
  EXPECT_EQ(dropped.load(), kTasks);
}

TEST(RuntimeConcurrency, AnAbortedTaskWaitsForTheBlockingWorkItLent) {
  Runtime rt(2);
  Gate gate;
  std::atomic<bool> after{false};
  auto task = [&]() -> Task<> {
    std::vector<int> mine(1000, 1);  // the job uses the task's own frame
    const int sum = co_await rt.blocking([&] {
      gate.arrive();
      gate.wait_open();
      return std::accumulate(mine.begin(), mine.end(), 0);
    });
    after.store(sum == 1000);
  };
  JoinHandle<void> h = rt.spawn(task());
  gate.wait_arrived(1);
  h.abort();
  EXPECT_FALSE(h.finished());  // the frame stays while the job runs
  gate.open();
  auto join = [&]() -> Task<bool> { co_return co_await h.join(); };
  EXPECT_FALSE(rt.block_on(join()));
  EXPECT_FALSE(after.load());
}

// Blocking work that waits on tasks of its own (a call's negotiation does)
// can still be running when the runtime goes: what it waits on then never
// gives a value, and it must learn so rather than read one or hang.
TEST(RuntimeConcurrency, BlockOnFromBlockingWorkStopsWhenTheRuntimeGoes) {
  Gate gate;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> stopped{false};
  {
    Runtime rt(2);
    auto word = []() -> Task<std::string> { co_return std::string(40, 'w'); };
    auto flag = []() -> Task<bool> { co_return true; };
    auto task = [&]() -> Task<> {
      co_await rt.blocking([&] {
        try {
          for (int n = 0;; ++n) {
            const std::string w = rt.block_on(word());
            const bool f = rt.block_on(flag());
            (w == std::string(40, 'w') && f ? answered : wrong).fetch_add(1);
            if (n == 0) gate.arrive();
          }
        } catch (const Stopped&) {
          stopped.store(true);
        }
        return 0;
      });
    };
    rt.spawn(task());
    gate.wait_arrived(1);
  }  // the runtime waits for the job, which must come to an end
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(answered.load(), 1);
}

TEST(RuntimeConcurrency, NotifierLosesNoWakeUpUnderContention) {
  Runtime rt(4);
  Notifier n;
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<int> sent{0};
  int cycles = 0;
  // Ends only if the wake-up after the last notify() reaches it.
  auto waiter = [&]() -> Task<> {
    while (sent.load() < kThreads * kEach) {
      co_await n.notified();
      ++cycles;
    }
  };
  JoinHandle<void> h = rt.spawn(waiter());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        sent.fetch_add(1);
        n.notify();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto join = [&]() -> Task<bool> { co_return co_await h.join(); };
  EXPECT_TRUE(rt.block_on(join()));
  EXPECT_GE(cycles, 1);
  EXPECT_LE(cycles, kThreads * kEach);
}

TEST(RuntimeConcurrency, ChannelFromManyThreadsKeepsEachSendersOrder) {
  Runtime rt(4);
  constexpr int kThreads = 8, kEach = 5000;
  auto [tx, rx] = channel<std::pair<int, int>>();
  auto reader = [&, rx = std::move(rx)]() mutable -> Task<int> {
    std::vector<int> next(kThreads, 0);
    int received = 0;
    while (auto item = co_await rx.recv()) {
      if (item->second != next[item->first]++) co_return -1;
      ++received;
    }
    co_return received;
  };
  JoinHandle<int> h = rt.spawn(reader());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) tx.send({t, i});
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  auto join = [&]() -> Task<std::optional<int>> { co_return co_await h.join(); };
  EXPECT_EQ(rt.block_on(join()), kThreads * kEach);
}

TEST(RuntimeConcurrency, TimeoutsRaceTheirWorkSafely) {
  Runtime rt(4);
  Notifier n;
  std::atomic<int> in_time{0}, late{0};
  // Each round's notify races the 1 ms deadline; either outcome must leave
  // the runtime whole.
  auto rounds = [&]() -> Task<> {
    for (int i = 0; i < 200; ++i) {
      if (co_await rt.timeout(1ms, n.notified())) {
        in_time.fetch_add(1);
      } else {
        late.fetch_add(1);
      }
    }
  };
  JoinHandle<void> h = rt.spawn(rounds());
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) n.notify();
  });
  auto join = [&]() -> Task<bool> { co_return co_await h.join(); };
  EXPECT_TRUE(rt.block_on(join()));
  stop.store(true);
  notifier.join();
  EXPECT_EQ(in_time.load() + late.load(), 200);
}

TEST(RuntimeConcurrency, BlockingPoolGrowsForEveryBusyThread) {
  Gate gate;
  {
    BlockingPool pool;
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        gate.arrive();
        gate.wait_open();
      });
    }
    gate.wait_arrived(20);
    EXPECT_EQ(pool.threads(), 20u);
    gate.open();
  }  // the destructor waits for the running jobs
}

}  // namespace
}  // namespace ostrelid::runtime
