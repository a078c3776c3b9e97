// A call between two call test programs through real audio devices, beside
// the engine alone, in one run.
//
// EngineOnly: two engines through the C interface over UDP on loopback, fed
// by the call lab's AudioSides in real time (in this process: the call test
// program always opens devices), wideband allowed. The delay is from one
// capture ring to the other playback ring, codecs included; the CPU is this
// process's over the window, halved for one end.
//
// Devices: two call test programs, each with its own microphone and speaker
// on null sinks of a PipeWire of the bench's own, speech into each
// microphone's sink. The delay is mouth to ear: from the microphone sink's
// monitor to the far speaker sink's monitor, both recorded here, so the
// lab's own playing and recording buffers cancel out. The CPU is dialling
// end A's, from /proc/<pid>/stat over the window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_call_pair.h"
#include "desktop/media/testing/call_end_process.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/testing/speech_lab.h"
#include "engine/call/testing/call_lab.h"
#include "engine/net/testing/test_helpers.h"
#include "engine/qn_api/qn_api.h"

namespace {

namespace lab = ostrelid::media::testing;
namespace call_lab = qn::call::testing;
constexpr double kSamplesPerMs = 16.0;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// utime + stime of another process, in seconds; -1 when unreadable.
double pid_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The lags, one per second of the last seconds, of heard against said.
std::vector<double> lags_per_second(const call_lab::Samples& said, const call_lab::Samples& heard,
                                    std::size_t from, double min_snr_db, double* worst_snr) {
  std::vector<double> lags;
  for (std::size_t at = from; at + 16000 <= said.size(); at += 16000) {
    const call_lab::Samples upto(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(at + 16000));
    const auto a = lab::heard_as_said(upto, heard, at);
    *worst_snr = std::min(*worst_snr, a.snr_db);
    if (a.snr_db >= min_snr_db) lags.push_back(static_cast<double>(a.lag));
  }
  return lags;
}

void EngineOnly(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::LoopbackCallPair pair;
    if (!pair.up()) {
      state.SkipWithError("no call");
      return;
    }
    qn_call* call[2] = {pair.call(0), pair.call(1)};
    const call_lab::Samples speech = call_lab::speech_16k();
    std::unique_ptr<call_lab::AudioSide> audio[2];
    // Wideband allowed, as the devices' host route allows.
    for (int s = 0; s < 2; ++s) audio[s] = pair.audio(s, speech, true);
    double cpu = 0;
    std::size_t wide_from = 0;
    {
      call_lab::RealTimePump pump({audio[0].get(), audio[1].get()});
      // Measured once both send wide, as the device side is.
      qn::net::testing::wait_for(
          [&] { return qn_call_send_mode(call[0]) == 1 && qn_call_send_mode(call[1]) == 1; },
          20000);
      state.counters["wide_both"] = qn_call_send_mode(call[0]) && qn_call_send_mode(call[1]);
      wide_from = audio[0]->captured().size() + 16000;
      const double before = bench::process_cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      cpu = bench::process_cpu_seconds() - before;
    }
    for (int s = 0; s < 2; ++s) {
      double worst = 1e9;
      const auto lags = lags_per_second(audio[s]->captured(), audio[1 - s]->played(), wide_from,
                                        4.0, &worst);
      const std::string dir = s == 0 ? "a_to_b" : "b_to_a";
      state.counters["delay_ms_" + dir] = median(lags) / kSamplesPerMs;
      state.counters["seconds_aligned_" + dir] = static_cast<double>(lags.size());
      state.counters["worst_snr_db_" + dir] = worst;
    }
    state.counters["cpu_pct_of_core_one_end"] = cpu / 2.0 / seconds * 100;
  }
}
BENCHMARK(EngineOnly)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Devices(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    lab::PipewireLab pipewire;
    if (!pipewire.ok()) {
      state.SkipWithError(("no PipeWire: " + pipewire.error()).c_str());
      return;
    }
    for (const char* sink : {"a_mic", "a_spk", "b_mic", "b_spk"}) {
      if (!pipewire.add_sink(sink)) {
        state.SkipWithError("no sink");
        return;
      }
    }
    const call_lab::Samples speech = call_lab::speech_16k();
    // Every ear starts before the mouths, so each lag is positive.
    lab::Ear a_said("a_mic_monitor"), b_said("b_mic_monitor");
    lab::Ear a_heard("a_spk_monitor"), b_heard("b_spk_monitor");
    // A's microphone sink recorded twice: the method measured on a path
    // that adds nothing, so its own error shows.
    lab::Ear a_said_again("a_mic_monitor");
    lab::Mouth a_mouth("a_mic", speech, 0), b_mouth("b_mic", call_lab::other_speech_16k(), 0);

    const auto port = qn::net::testing::free_udp_port();
    const std::string route = "host 127.0.0.1:" + std::to_string(port) + " -> host 127.0.0.1:1";
    lab::CallEndProcess b(OSTRELID_CALL_END, {"answer", std::to_string(port), route}, "b_spk",
                          "b_mic.monitor");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answering end listens first
    lab::CallEndProcess a(OSTRELID_CALL_END, {"dial", "127.0.0.1", std::to_string(port), route},
                          "a_spk", "a_mic.monitor");
    if (a.next_line() != "started" || b.next_line() != "started") {
      state.SkipWithError("a call end did not start");
      return;
    }
    const bool wide = qn::net::testing::wait_for(
        [&] {
          return a.ask("mode") == "send wide receive wide" &&
                 b.ask("mode") == "send wide receive wide";
        },
        20000);
    state.counters["wide_both"] = wide;
    const std::size_t a_from = a_mouth.said_count() + 16000;
    const std::size_t b_from = b_mouth.said_count() + 16000;
    const double cpu_before = pid_cpu_seconds(a.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = pid_cpu_seconds(a.pid()) - cpu_before;

    // How far each recording's start lies from the other's: their lengths
    // at one moment, a few times over.
    auto offset = [](lab::Ear& said_ear, lab::Ear& heard_ear) {
      std::vector<double> d;
      for (int i = 0; i < 21; ++i) {
        const double s = static_cast<double>(said_ear.size());
        d.push_back(s - static_cast<double>(heard_ear.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
      }
      return median(d);
    };
    const double offset_a_to_b = offset(a_said, b_heard), offset_b_to_a = offset(b_said, a_heard);
    const double offset_zero = offset(a_said, a_said_again);

    struct Direction {
      const char* name;
      lab::Mouth& mouth;
      lab::Ear& said;
      lab::Ear& heard;
      std::size_t from;
      double offset;
    } dirs[] = {{"a_to_b", a_mouth, a_said, b_heard, a_from, offset_a_to_b},
                {"b_to_a", b_mouth, b_said, a_heard, b_from, offset_b_to_a},
                {"zero_check", a_mouth, a_said, a_said_again, a_from, offset_zero}};
    for (auto& d : dirs) {
      const call_lab::Samples said = d.mouth.said();
      double worst_ref = 1e9, worst = 1e9;
      const double at_mic = median(lags_per_second(said, d.said.heard(), d.from, 10.0, &worst_ref));
      const auto lags = lags_per_second(said, d.heard.heard(), d.from, 4.0, &worst);
      const double at_ear = median(lags);
      const std::string dir = d.name;
      state.counters["delay_ms_" + dir] = (at_ear - at_mic + d.offset) / kSamplesPerMs;
      if (!lags.empty()) {  // how far single seconds strayed from the median
        const auto [lo, hi] = std::minmax_element(lags.begin(), lags.end());
        state.counters["spread_ms_" + dir] = (*hi - *lo) / kSamplesPerMs;
      }
      state.counters["seconds_aligned_" + dir] = static_cast<double>(lags.size());
      state.counters["worst_snr_db_" + dir] = worst;
    }
    state.counters["cpu_pct_of_core_end_a"] = cpu / seconds * 100;
    a.ask("hangup");
    b.ask("hangup");
  }
}
BENCHMARK(Devices)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
