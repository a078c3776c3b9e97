// Ringtones: decoding a minute of music beside the ffmpeg program making the
// same 48 kHz mono, and the time from a ring's start to its first sound on
// PipeWire's speaker monitor, for a built-in tone and for music files.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/ratio_main.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/tones.h"
#include "engine/net/testing/server_process.h"

namespace {

using namespace ostrelid::media;

// Sixty seconds of a two-tone chord at 44.1 kHz stereo, in each kind.
const std::string& folder() {
  // The directory must be declared before made, whose initialiser writes into it. Both are set up
  // once, on the first call.
  static qn::net::testing::TempDir dir;
  static const bool made = [] {
    const std::string in = dir.path() + "/src.wav";
    // The two sines are merged into one stereo stream, a tone in each channel. At 44.1 kHz stereo,
    // decoding to 48 kHz mono has to resample and mix down as well.
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                      "\"sine=f=440:r=44100:d=60\" -f lavfi -i \"sine=f=660:r=44100:d=60\" "
                      "-filter_complex amerge=inputs=2 " + in;
    bool ok = std::system(cmd.c_str()) == 0;
    for (const char* ext : {"mp3", "flac", "m4a"}) {
      cmd = "ffmpeg -nostdin -loglevel error -y -i " + in + " " + dir.path() + "/song." + ext;
      // After one failure the remaining encodes are skipped, and the process aborts below instead
      // of timing missing files.
      ok = ok && std::system(cmd.c_str()) == 0;
    }
    return ok;
  }();
  if (!made) std::abort();
  return dir.path();
}

void decode_ours(benchmark::State& state, const char* ext) {
  // Calling folder() here keeps the making of the files out of the timed loop.
  const std::string path = folder() + "/song." + ext;
  for (auto _ : state) {
    auto clip = tones::decode_music(path, 48000);
    if (!clip) state.SkipWithError(clip.error().text.c_str());
    benchmark::DoNotOptimize(clip);
  }
}

void decode_ffmpeg(benchmark::State& state, const char* ext) {
  // Resamples and mixes down to mono floats, then throws them away. Each iteration also pays for
  // starting a shell and the program.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + folder() + "/song." + ext +
                          " -t 60 -ac 1 -ar 48000 -f f32le /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
}

// Both halves of a pair need the same iteration count: the library adds it to the reported name,
// and the ratio table matches the rest of the name exactly.
BENCHMARK_CAPTURE(decode_ours, mp3, "mp3")->Name("ours/decode_mp3")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(decode_ffmpeg, mp3, "mp3")->Name("ffmpeg/decode_mp3")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(decode_ours, flac, "flac")->Name("ours/decode_flac")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(decode_ffmpeg, flac, "flac")->Name("ffmpeg/decode_flac")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(decode_ours, m4a, "m4a")->Name("ours/decode_m4a")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(decode_ffmpeg, m4a, "m4a")->Name("ffmpeg/decode_m4a")->Unit(benchmark::kMillisecond)->Iterations(5);

// From Player::start to the first loud sample on the speaker's monitor.
void ring_to_sound(benchmark::State& state, const char* ext) {
  // Static, so the four ring benchmarks share one lab.
  static testing::PipewireLab lab;
  if (!lab.ok()) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  // Set by the recording callback and polled by the loop below. Declared before the recorder, so
  // it outlives the callback that refers to it.
  std::atomic<bool> loud{false};
  std::string error;
  auto recorder = testing::LabStream::record(
      "lab_spk_monitor",
      [&](std::span<const std::int16_t> s) {
        // A level of 3000 is about 9% of full scale, so faint noise does not count as sound.
        for (auto v : s)
          if (v > 3000 || v < -3000) loud = true;
      },
      &error, 2);
  if (!recorder) {
    state.SkipWithError(error.c_str());
    return;
  }
  // A null ext stands for the built-in tone and leaves the path empty, which the loader below
  // tests.
  const std::string path = ext ? folder() + "/song." + ext : std::string();
  for (auto _ : state) {
    // The last ring's tail must have left the sink first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Cleared after the pause, not before it: late samples of the last ring would set the flag
    // again and end the next timing at once.
    loud = false;
    const auto start = std::chrono::steady_clock::now();
    // The clock is already running when the loader is called, so for music files the figure
    // includes decoding at the rate the player asks for.
    auto player = tones::Player::start(
        [&](std::uint32_t rate) -> tones::Result<tones::Clip> {
          if (path.empty()) return tones::ringtone(tones::Tone::Classic, rate);
          auto clip = tones::decode_music(path, rate);
          if (!clip) return qn::fail(clip.error().text);
          return std::move(clip).value();
        },
        std::nullopt, 100, false);
    if (!player) {
      state.SkipWithError(player.error().c_str());
      return;
    }
    while (!loud) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Only this span is reported, not the 500 ms pause. Polling every 200 microseconds limits how
    // finely the first sound can be timed.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// These names have no "ours/" partner, so they appear in the normal table but not among the
// ratios.
BENCHMARK_CAPTURE(ring_to_sound, classic, nullptr)->Name("ring_to_sound/classic")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ring_to_sound, mp3, "mp3")->Name("ring_to_sound/mp3")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ring_to_sound, flac, "flac")->Name("ring_to_sound/flac")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ring_to_sound, m4a, "m4a")->Name("ring_to_sound/m4a")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

OSTRELID_BENCH_MAIN()
