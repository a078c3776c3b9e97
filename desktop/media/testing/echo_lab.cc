/*
 * Puts an echo canceller through a scene of two talkers, offline or through a real sound server.
 * echo_scene lays both talkers on one 16 kHz timeline, echo_of computes the echo of the far one,
 * and feed passes blocks directly through a canceller. echo_through_pipewire plays the same scene
 * through an AudioSession inside a PipewireLab: the session's request for far sound sets the near
 * talker going, and its capture callback gathers samples until there are as many as the scene has.
 */
#include "desktop/media/testing/echo_lab.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/media/audio.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "engine/call/testing/call_lab.h"

namespace ostrelid::media::testing {

std::vector<float> load_raw(const std::string& path) {
  const auto s = qn::call::testing::read_pcm16(path);
  return {s.begin(), s.end()};
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  // Starts just above zero, so that a ratio of two silent ranges neither divides by zero nor
  // reaches the logarithm as zero.
  double e = 1e-9;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += double(s[i]) * s[i];
  return e;
}

// With far_limit 0 the near talker is heard twice: from sample 96000 (6 s) over the far talker,
// and again half a second after the far talker ends. The far recording has to be long enough for
// the first of these to fit inside total.
EchoScene echo_scene(const std::string& fixtures, std::size_t far_limit) {
  constexpr std::size_t kRate = kSceneRate;
  constexpr std::size_t kTwoBlocks = 2 * echo::kBlock;
  EchoScene s;
  s.far = load_raw(fixtures + "/audio/far.raw");
  auto near = load_raw(fixtures + "/audio/near.raw");
  s.room = load_raw(fixtures + "/audio/room.raw");
  for (auto& v : s.room) v /= 32767.0f;
  if (far_limit > 0 && far_limit < s.far.size()) s.far.resize(far_limit);
  if (far_limit == 0) {
    s.dt_from = 6 * kRate;
    s.dt_to = s.dt_from + near.size();
  }
  s.alone_from = s.far.size() + kRate / 2;
  s.alone_to = s.alone_from + near.size();
  s.total = s.alone_to + kRate / 2;
  // Cuts the closing half second back to a whole number of block pairs, since feed handles whole
  // blocks only.
  s.total -= s.total % kTwoBlocks;
  // Also lengthens the far signal with zeros, which makes it silent while the near talker is
  // alone.
  s.far.resize(s.total);
  s.near_dt.assign(s.total, 0);
  s.near_alone.assign(s.total, 0);
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (far_limit == 0) s.near_dt[s.dt_from + i] = near[i];
    s.near_alone[s.alone_from + i] = near[i];
  }
  return s;
}

std::int16_t clip(float v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

std::vector<float> echo_of(const EchoScene& s) {
  std::vector<float> e(s.total, 0);
  for (std::size_t i = 0; i < s.total; ++i) {
    double acc = 0;
    // Direct convolution: room tap k adds the far sample from delay + k samples earlier, and the
    // bound stops at the first far sample. With a delay of 640, output 641 sums far[1] * room[0]
    // and far[0] * room[1], and outputs below 640 stay zero.
    for (std::size_t k = 0; k < s.room.size() && k + s.delay <= i; ++k)
      acc += s.room[k] * s.far[i - s.delay - k];
    e[i] = static_cast<float>(acc);
  }
  return e;
}

std::vector<float> feed(echo::EchoCanceller& c, const std::vector<float>& far,
                        const std::vector<float>& mic, std::size_t burst) {
  constexpr std::size_t kBlock = echo::kBlock;
  std::vector<float> out(mic.size());
  std::size_t blocks = mic.size() / kBlock, rendered = 0;
  std::array<std::int16_t, kBlock> b;
  for (std::size_t k = 0; k < blocks; ++k) {
    // Renders up to the end of the burst that block k falls in: with burst 4 and k = 5 the limit
    // is (5 / 4 + 1) * 4 = 8, so far blocks 0 to 7 are in before near block 5. burst must be at
    // least 1, and far must cover the whole blocks of mic.
    while (rendered < std::min(blocks, (k / burst + 1) * burst)) {
      for (std::size_t i = 0; i < kBlock; ++i) b[i] = clip(far[rendered * kBlock + i]);
      c.render(b);
      ++rendered;
    }
    for (std::size_t i = 0; i < kBlock; ++i) b[i] = clip(mic[k * kBlock + i]);
    c.capture(b);
    for (std::size_t i = 0; i < kBlock; ++i) out[k * kBlock + i] = b[i];
  }
  return out;
}

EchoRun echo_through_pipewire(const EchoScene& s,
                              std::function<std::unique_ptr<echo::EchoCanceller>()> make) {
  EchoRun run;
  // The session on PipeWire's own plugin: through the pulse server its
  // streams' delays, and with them the echo path, moved under the canceller.
  PipewireLab lab(AlsaPlugin::kPipewire);
  if (!lab.ok()) {
    run.error = "PipeWire lab: " + lab.error();
    return run;
  }
  // The session's 10 ms periods run the graph at 256 frames (5.3 ms); the
  // sanitizer build missed one of those cycles in about one run of four,
  // and each miss moved the echo path by 256 frames. 1024 is the server's
  // own default.
  if (!lab.force_quantum(1024)) {
    run.error = "PipeWire lab: the quantum could not be set";
    return run;
  }
  if (!lab.add_room(s.room)) {
    run.error = "PipeWire lab: the room did not start: " + lab.logs();
    return run;
  }
  // The near talker goes into the microphone's sink beside the room's echo,
  // from when the session first asks for far-end sound.
  auto up = audio::Resample::create(16000, 48000);
  if (!up) {
    run.error = "no resampler";
    return run;
  }
  std::atomic<bool> talking{false};
  std::size_t near_at = 0;
  std::vector<float> out48;
  auto play = LabStream::play(
      "lab_mic",
      [&](std::span<std::int16_t> o) {
        // Returning without writing gives silence, because LabStream::run zeroes the block before
        // each call.
        if (!talking.load()) return;
        std::vector<float> in16(o.size() / 3);
        for (auto& v : in16) {
          v = near_at < s.total ? (s.near_dt[near_at] + s.near_alone[near_at]) / 32767.0f : 0;
          ++near_at;
        }
        up->push(in16, out48);
        // The resampler need not return exactly three samples for each one pushed: a surplus waits
        // in out48 for the next call, and a shortage leaves zeros at the end of the block.
        std::size_t n = std::min(out48.size(), o.size());
        for (std::size_t i = 0; i < n; ++i) o[i] = audio::to_i16(out48[i]);
        out48.erase(out48.begin(), out48.begin() + static_cast<std::ptrdiff_t>(n));
      },
      &run.error);
  if (!play) return run;
  std::mutex cm;
  std::vector<float> captured;
  std::size_t far_at = 0;
  audio::Options o;
  o.canceller = std::move(make);
  auto session = audio::AudioSession::start(
      [&](std::span<const std::int16_t> f) {
        std::lock_guard l(cm);
        captured.insert(captured.end(), f.begin(), f.end());
      },
      [&](std::span<std::int16_t> f) {
        // Starting the near talker here keeps near_at and far_at roughly in step, however long the
        // session took to start.
        talking.store(true);
        for (auto& v : f) v = far_at < s.total ? clip(s.far[far_at++]) : 0;
      },
      o);
  if (!session) {
    run.error = "session: " + session.error();
    return run;
  }
  // The scene plays in real time; a stalled sound server must not hang here.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(3000 + 2000 * s.total / kSceneRate);
  while (true) {
    {
      std::lock_guard l(cm);
      if (captured.size() >= s.total) break;
    }
    if (std::chrono::steady_clock::now() > until) {
      run.error = "the session captured too little in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Both streams end before the samples are moved out, since their callbacks use locals of this
  // function.
  session.value().reset();
  play.reset();
  std::lock_guard l(cm);
  run.captured = std::move(captured);
  return run;
}

}  // namespace ostrelid::media::testing
