// The session against a real sound server: PipeWire with null sinks as the
// microphone and the speaker.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "desktop/media/audio.h"
#include "desktop/media/devices.h"
#include "desktop/media/testing/echo_lab.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/tests/fake_host.h"

namespace ostrelid::media::audio {
namespace {

using testing::LabStream;
using testing::PipewireLab;

// Collects samples from any thread.
struct Tape {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::size_t frames = 0;
  void add(std::span<const std::int16_t> s) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), s.begin(), s.end());
    ++frames;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::vector<std::int16_t> last(std::size_t n) {
    std::lock_guard lock(mutex);
    n = std::min(n, samples.size());
    return {samples.end() - static_cast<std::ptrdiff_t>(n), samples.end()};
  }
};

bool wait_for(const std::function<bool()>& done, int seconds = 20) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double rms(const std::vector<std::int16_t>& s) {
  double e = 0;
  for (auto v : s) e += double(v) * v;
  return std::sqrt(e / std::max<std::size_t>(s.size(), 1));
}

// The RMS of the part of s at frequency f.
double tone_rms(const std::vector<std::int16_t>& s, double f, double rate) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(2 * M_PI * f * i / rate);
    im += s[i] * std::sin(2 * M_PI * f * i / rate);
  }
  return std::sqrt(2 * (re * re + im * im)) / s.size();
}

// How many blocks of s, each of `block` samples, carry f at amplitude within
// 1.5 dB and at least 95% of their energy. Taken block by block, so that a
// glitch costs only the blocks it touches: over one long window the phase
// step behind a single lost graph cycle alone cut the purity to 0.5-0.65.
std::size_t blocks_with_tone(const std::vector<std::int16_t>& s, std::size_t block, double f,
                             double rate, double amplitude) {
  std::size_t good = 0;
  for (std::size_t at = 0; at + block <= s.size(); at += block) {
    std::vector<std::int16_t> b(s.begin() + static_cast<std::ptrdiff_t>(at),
                                s.begin() + static_cast<std::ptrdiff_t>(at + block));
    const double t = tone_rms(b, f, rate);
    if (std::abs(20 * std::log10(t / (amplitude / std::sqrt(2)) + 1e-12)) <= 1.5 &&
        t > 0.95 * rms(b))
      ++good;
  }
  return good;
}

LabStream::Fill sine(double f, double amplitude, unsigned rate) {
  auto n = std::make_shared<std::uint64_t>(0);
  return [=](std::span<std::int16_t> out) {
    for (auto& v : out) v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * f * double((*n)++) / rate));
  };
}

TEST(PipewireSession, ToneGoesInAndOutOnTheDefaultDevices) {
  PipewireLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error() << lab.logs();
  // A chosen microphone that no longer exists opens the default.
  devices::choose("Headset that was unplugged", std::nullopt, std::nullopt);
  std::string error;
  auto player =
      LabStream::play("lab_mic", sine(1000, 8000, testing::kLabRate), &error, testing::kSteadyLatency);
  ASSERT_TRUE(player) << error;
  Tape monitor;
  auto recorder = LabStream::record(
      "lab_spk_monitor",
      [&](std::span<const std::int16_t> s) {
        std::vector<std::int16_t> left;
        for (std::size_t i = 0; i < s.size(); i += 2) left.push_back(s[i]);
        monitor.add(left);
      },
      &error, 2, testing::kSteadyLatency);
  ASSERT_TRUE(recorder) << error;

  Tape captured;
  bool whole = true;
  auto source = sine(600, 8000, kRate);
  auto session = AudioSession::start(
      [&](std::span<const std::int16_t> f) {
        if (f.size() != kFrame) whole = false;
        captured.add(f);
      },
      [source](std::span<std::int16_t> f) { source(f); });
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(wait_for([&] { return captured.size() >= 2 * kRate; })) << captured.size();
  ASSERT_TRUE(wait_for([&] { return monitor.size() >= 2 * testing::kLabRate; }));
  EXPECT_TRUE(whole);

  // The last second, in 20 ms blocks (a whole number of periods of each
  // tone): four in five carry the tone; a loaded machine may still drop a
  // cycle somewhere in the sound server's graph (44 of 50 seen beside
  // fuzzers), while a broken path carries none.
  EXPECT_GE(blocks_with_tone(captured.last(kRate), kFrame, 1000, kRate, 8000), 40u);
  EXPECT_GE(blocks_with_tone(monitor.last(testing::kLabRate), testing::kLabRate / 50, 600,
                             testing::kLabRate, 8000),
            40u);
  devices::choose(std::nullopt, std::nullopt, std::nullopt);
}

TEST(PipewireSession, RemovedSpeakerIsReportedAndTheSessionRunsOn) {
  PipewireLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error() << lab.logs();
  std::size_t before = testing::thread_count();
  {
    Tape captured;
    auto session = AudioSession::start([&](std::span<const std::int16_t> f) { captured.add(f); },
                                       [](std::span<std::int16_t>) {});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(wait_for([&] { return captured.size() >= kRate / 2; }));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(lab.remove_speaker());
    std::size_t at = captured.size();
    bool ran_on = wait_for([&] { return captured.size() >= at + kRate; });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran_on);
    EXPECT_NE(err.find("audio device: "), std::string::npos) << err;
  }
  EXPECT_TRUE(testing::thread_count_becomes(before)) << testing::thread_count();
}

// The session's own canceller against its speaker's sound coming back into
// its microphone through a room (the lab plays the speaker's monitor through
// the room's response, then the near talker alone): once two seconds have
// passed, at least 15 dB less echo than the same run without a canceller,
// and the near talker within 3 dB of it.
TEST(PipewireSession, TheCancellerTakesOutTheRoomsEchoAndKeepsTheNearTalker) {
  // Real-time scheduling for this thread and all it starts (the lab's sound
  // server, its streams, the session's threads), as sound servers give their
  // clients: on a loaded machine ordinary threads miss graph cycles, each
  // miss moves the echo path under the canceller, and without the right to
  // it there is nothing to measure.
  struct RealTime {
    int policy = sched_getscheduler(0);
    sched_param old{};
    bool set = false;
    RealTime() {
      sched_getparam(0, &old);
      sched_param p{};
      p.sched_priority = 10;
      set = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
    }
    ~RealTime() {
      if (set) sched_setscheduler(0, policy, &old);
    }
  } real_time;
  if (!real_time.set) GTEST_SKIP() << "no real-time scheduling for the sound server and its clients";
  using testing::db;
  using testing::energy;
  // Six seconds of far talk, then the near talker alone.
  auto scene = testing::echo_scene(OSTRELID_FIXTURES, 6 * testing::kSceneRate);
  auto none = testing::echo_through_pipewire(
      scene, [] { return std::unique_ptr<echo::EchoCanceller>(new testing::NoCanceller); });
  ASSERT_EQ(none.error, "");
  auto with = testing::echo_through_pipewire(scene, {});
  ASSERT_EQ(with.error, "");
  const std::size_t from = 2 * kRate, to = scene.alone_from;
  // Without a canceller the echo must be there to be taken out.
  ASSERT_GT(db(energy(none.captured, from, to) / (to - from)), 40.0);
  const double removed = db(energy(none.captured, from, to) / energy(with.captured, from, to));
  EXPECT_GE(removed, 15.0);
  const std::size_t a = scene.alone_from + kRate / 4, b = scene.alone_to;
  const double near_loss = db(energy(none.captured, a, b) / energy(with.captured, a, b));
  EXPECT_LE(std::abs(near_loss), 3.0);
  std::printf("echo taken out: %.1f dB; near talker changed by %.1f dB\n", removed, -near_loss);
}

}  // namespace
}  // namespace ostrelid::media::audio
