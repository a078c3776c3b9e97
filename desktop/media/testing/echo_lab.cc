#include "desktop/media/testing/echo_lab.h"

#include <algorithm>
#include <array>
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
  double e = 1e-9;
  for (std::size_t i = from; i < std::min(to, s.size()); ++i) e += double(s[i]) * s[i];
  return e;
}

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
  s.total -= s.total % kTwoBlocks;
  s.far.resize(s.total);
  s.near_dt.assign(s.total, 0);
  s.near_alone.assign(s.total, 0);
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (far_limit == 0) s.near_dt[s.dt_from + i] = near[i];
    s.near_alone[s.alone_from + i] = near[i];
  }
  return s;
}

namespace {

// The room loop's own share of the echo path: what it holds back before it
// plays (20 ms at 48 kHz) and its player's buffer. A path much longer than a
// room's leaves the canceller's filter little of its length for the room.
constexpr std::size_t kPrime = 960;
constexpr std::chrono::milliseconds kPlayLatency{20};

}  // namespace

std::int16_t clip(float v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

std::vector<float> echo_of(const EchoScene& s) {
  std::vector<float> e(s.total, 0);
  for (std::size_t i = 0; i < s.total; ++i) {
    double acc = 0;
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
  PipewireLab lab;
  if (!lab.ok()) {
    run.error = "PipeWire lab: " + lab.error();
    return run;
  }
  // Speaker monitor (48 kHz stereo) -> 16 kHz room echo -> mic sink (48 kHz).
  std::mutex m;
  std::vector<float> back;  // 48 kHz, mono
  std::size_t near_at = 0;
  bool primed = false, trimmed = false;
  auto rec = LabStream::record(
      "lab_spk_monitor",
      [&](std::span<const std::int16_t> x) {
        std::lock_guard l(m);
        for (std::size_t i = 0; i < x.size(); i += 2) back.push_back(x[i]);
      },
      &run.error, 2);
  if (!rec) return run;
  // The echo path at 16 kHz, with the session's own resampler both ways.
  auto down = audio::Resample::create(48000, 16000);
  auto up = audio::Resample::create(16000, 48000);
  if (!down || !up) {
    run.error = "no resampler";
    return run;
  }
  std::vector<float> hist(s.room.size(), 0), out48;
  std::size_t hpos = 0;
  auto play = LabStream::play(
      "lab_mic",
      [&](std::span<std::int16_t> o) {
        std::vector<float> in48;
        {
          std::lock_guard l(m);
          // A steady path: start once kPrime wait, so the monitor's bursts
          // do not shift the echo.
          if (!primed && back.size() < kPrime) return;
          primed = true;
          // A backlog from the start (the monitor came up first) is dropped once.
          if (back.size() > 2 * kPrime && !trimmed) back.erase(back.begin(), back.end() - kPrime);
          trimmed = true;
          if (back.size() < o.size()) ++run.short_reads;
          std::size_t n = std::min(back.size(), o.size());
          in48.assign(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n));
          back.erase(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n));
        }
        in48.resize(o.size(), 0);
        for (auto& v : in48) v /= 32767.0f;
        std::vector<float> in16, res16;
        down->push(in48, in16);
        for (float v : in16) {
          hist[hpos] = v;
          double acc = 0;
          for (std::size_t k = 0; k < s.room.size(); ++k)
            acc += s.room[k] * hist[(hpos + s.room.size() - k) % s.room.size()];
          hpos = (hpos + 1) % s.room.size();
          float near =
              near_at < s.total ? (s.near_dt[near_at] + s.near_alone[near_at]) / 32767.0f : 0;
          ++near_at;
          res16.push_back(static_cast<float>(acc) + near);
        }
        up->push(res16, out48);
        std::size_t n = std::min(out48.size(), o.size());
        for (std::size_t i = 0; i < n; ++i) o[i] = audio::to_i16(out48[i]);
        out48.erase(out48.begin(), out48.begin() + static_cast<std::ptrdiff_t>(n));
      },
      &run.error, kPlayLatency);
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
  session.value().reset();
  play.reset();
  rec.reset();
  std::lock_guard l(cm);
  run.captured = std::move(captured);
  return run;
}

}  // namespace ostrelid::media::testing
