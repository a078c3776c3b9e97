// The cost of a call and its added delay, measured in the call lab.
//
// VirtualCall: two engines in one process on the lab's virtual clock, speech
// both ways, wideband allowed; the process CPU time per call-second (both
// ends' media loops, the codecs, sealing, the link) is the counter.
//
// LoopbackCall: two engines through the C interface over UDP on loopback in
// real time for a minute, the device side stepped every 20 ms; reports the
// process CPU time per call-second and, per direction, the delay that the
// call adds from one capture ring to the other playback ring (the lag of
// the best alignment, minus the codecs' own filter delay).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/loopback_call_pair.h"
#include "engine/call/testing/call_lab.h"
#include "engine/crypto/rsa.h"
#include "engine/qn_api/qn_api.h"

namespace {

using namespace qn::call;

using bench::process_cpu_seconds;

void VirtualCall(benchmark::State& state) {
  const std::uint64_t seconds = static_cast<std::uint64_t>(state.range(0));
  qn::crypto::RsaPrivateKey keys[2];
  if (!qn::crypto::rsa_generate(2048, keys[0]) || !qn::crypto::rsa_generate(2048, keys[1])) {
    state.SkipWithError("no keys");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    testing::VirtualCallPair::Options o;
    o.speech[0] = testing::speech_16k();
    o.speech[1] = testing::speech_16k();
    testing::VirtualCallPair pair(keys[0], keys[1], std::move(o));
    pair.link().at(pair.at(seconds * 1000), [&pair] { pair.call(0).hangup(); });
    double before = process_cpu_seconds();
    pair.run();
    cpu += process_cpu_seconds() - before;
  }
  const double call_seconds = static_cast<double>(state.iterations() * seconds * 2);
  state.counters["cpu_us_per_call_second"] = cpu / call_seconds * 1e6;
  state.counters["cpu_share_of_one_core_pct"] = cpu / call_seconds * 100;
}
BENCHMARK(VirtualCall)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void LoopbackCall(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::LoopbackCallPair pair;
    if (!pair.up()) {
      state.SkipWithError("no call");
      return;
    }
    qn_call* call[2] = {pair.call(0), pair.call(1)};
    testing::Samples speech = testing::speech_16k();
    std::unique_ptr<testing::AudioSide> audio[2];
    // Narrowband throughout, so one codec delay applies.
    for (int s = 0; s < 2; ++s) audio[s] = pair.audio(s, speech, false);
    double before = process_cpu_seconds();
    {
      testing::RealTimePump pump({audio[0].get(), audio[1].get()});
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    double cpu = process_cpu_seconds() - before;
    auto codec = testing::align(speech, testing::narrow_chain(speech), 0, 400);
    // The delay can step by a frame when a device period and a tick swap
    // order: line up each 1 s window (every 5 s) on its own.
    for (int s = 0; s < 2; ++s) {
      testing::Samples said = audio[s]->captured(), heard = audio[1 - s]->played();
      double lo = 1e9, hi = -1e9, worst_snr = 1e9;
      for (std::size_t from = 16000 * 5; from + 32000 < heard.size(); from += 16000 * 5) {
        auto a = testing::align(said, heard, from, 16000);
        double d = static_cast<double>(a.lag - codec.lag) / 16.0;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        worst_snr = std::min(worst_snr, testing::snr_db(said, heard, a.lag, from, from + 16000));
      }
      std::string dir = s == 0 ? "a_to_b" : "b_to_a";
      state.counters["delay_ms_min_" + dir] = lo;
      state.counters["delay_ms_max_" + dir] = hi;
      state.counters["worst_window_snr_db_" + dir] = worst_snr;
    }
    state.counters["codec_delay_ms"] = static_cast<double>(codec.lag) / 16.0;
    state.counters["codec_snr_db"] = codec.snr_db;
    state.counters["cpu_us_per_call_second"] = cpu / (2.0 * seconds) * 1e6;
    state.counters["concealed_a"] = qn_call_frames_concealed(call[0]);
    state.counters["concealed_b"] = qn_call_frames_concealed(call[1]);
  }
}
BENCHMARK(LoopbackCall)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
