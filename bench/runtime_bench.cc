// The runtime: a six-hour schedule of the mailbox tasks' shape on virtual
// time, and the cost of one wake-up through a channel on worker threads.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/runtime/channel.h"
#include "core/runtime/notifier.h"
#include "core/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using ostrelid::runtime::JoinHandle;
using ostrelid::runtime::Notifier;
using ostrelid::runtime::Runtime;
using ostrelid::runtime::Task;

// A sweep every 15 s, a long poll answered every 35 s, a registration every
// 6 h: 1440 + 618 + 1 wake-ups.
void BM_SixHourScheduleOnVirtualTime(benchmark::State& state) {
  for (auto _ : state) {
    qn::net::VirtualClock clock;
    Runtime rt(clock);
    Notifier register_now;
    int wakes = 0;
    auto sweep = [&]() -> Task<> {
      for (;;) {
        co_await rt.sleep(15s);
        ++wakes;
      }
    };
    auto long_poll = [&]() -> Task<> {
      for (;;) {
        co_await rt.timeout(35s, register_now.notified());
        ++wakes;
      }
    };
    auto stay_registered = [&]() -> Task<> {
      for (;;) {
        co_await rt.sleep(6h);
        ++wakes;
      }
    };
    JoinHandle<void> a = rt.spawn(sweep()), b = rt.spawn(long_poll()),
                     c = rt.spawn(stay_registered());
    rt.advance(6h);
    benchmark::DoNotOptimize(wakes);
  }
}
BENCHMARK(BM_SixHourScheduleOnVirtualTime)->Unit(benchmark::kMillisecond);

void BM_ChannelRoundTripOnWorkers(benchmark::State& state) {
  Runtime rt(2);
  auto [to_task, task_rx] = ostrelid::runtime::channel<int>();
  auto [to_bench, bench_rx] = ostrelid::runtime::channel<int>();
  auto echo = [&, rx = std::move(task_rx), tx = to_bench]() mutable -> Task<> {
    while (auto v = co_await rx.recv()) tx.send(*v);
  };
  JoinHandle<void> h = rt.spawn(echo());
  auto round_trip = [&](int v) -> Task<int> {
    to_task.send(v);
    co_return *co_await bench_rx.recv();
  };
  int v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(v = rt.block_on(round_trip(v + 1)));
  h.abort();
}
BENCHMARK(BM_ChannelRoundTripOnWorkers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
