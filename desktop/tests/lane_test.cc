// The settings lane: jobs queued from many threads run one at a time, each
// producer's in the order it queued them.
#include "desktop/commands/lane.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace ostrelid::commands {
namespace {

TEST(LaneConcurrency, JobsRunOneAtATimeInQueueOrder) {
  constexpr int kProducers = 4, kJobs = 300;
  std::vector<std::pair<int, int>> ran;  // unguarded: only lane jobs touch it
  std::promise<void> done;
  {
    Lane lane;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kJobs; ++i) lane.queue([&ran, p, i] { ran.emplace_back(p, i); });
      });
    }
    for (auto& t : producers) t.join();
    lane.queue([&] { done.set_value(); });
    done.get_future().wait();
  }
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kProducers * kJobs));
  std::vector<int> next(kProducers, 0);
  for (const auto& [p, i] : ran) EXPECT_EQ(i, next[p]++) << "producer " << p;
}

TEST(LaneConcurrency, JobsQueuedBeforeTheEndStillRun) {
  int ran = 0;
  {
    Lane lane;
    for (int i = 0; i < 50; ++i) lane.queue([&ran] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

}  // namespace
}  // namespace ostrelid::commands
