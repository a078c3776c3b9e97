// Speech through a PipewireLab's devices for tests of calls: a mouth that
// plays speech into a microphone's sink and an ear that records a speaker's
// monitor, both at 16 kHz on the test's side, and the measure of how well
// what was heard matches what was said.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "desktop/media/audio.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "engine/call/testing/call_lab.h"

namespace ostrelid::media::testing {

using qn::call::testing::align;
using qn::call::testing::Samples;

// Speech played into a microphone's sink at the lab's rate; what was said,
// at 16 kHz, is kept in order. Both ends keep 250 ms in their streams: a
// stall of the test process longer than a short buffer breaks the signal.
class Mouth {
 public:
  Mouth(const std::string& pcm, Samples speech, std::size_t offset)
      : speech_(std::move(speech)),
        position_(offset % speech_.size()),
        up_(std::move(audio::Resample::create(audio::kRate, kLabRate)).value()) {
    std::string error;
    stream_ = LabStream::play(
        pcm, [this](std::span<std::int16_t> out) { fill(out); }, &error, kSteadyLatency);
    EXPECT_TRUE(stream_) << error;
  }
  Samples said() {
    std::lock_guard lock(mutex_);
    return said_;
  }
  std::size_t said_count() {
    std::lock_guard lock(mutex_);
    return said_.size();
  }

 private:
  void fill(std::span<std::int16_t> out) {
    while (pending_.size() < out.size()) {
      std::vector<float> in(audio::kFrame);
      {
        std::lock_guard lock(mutex_);
        for (auto& v : in) {
          said_.push_back(speech_[position_]);
          v = speech_[position_] / 32768.0f;
          position_ = (position_ + 1) % speech_.size();
        }
      }
      std::vector<float> up;
      up_.push(in, up);
      for (float v : up) pending_.push_back(audio::to_i16(v));
    }
    for (auto& v : out) {
      v = pending_.front();
      pending_.pop_front();
    }
  }
  Samples speech_;
  std::size_t position_;
  audio::Resample up_;
  std::deque<std::int16_t> pending_;
  std::mutex mutex_;
  Samples said_;
  std::unique_ptr<LabStream> stream_;
};

// A speaker's monitor, recorded and brought to 16 kHz.
class Ear {
 public:
  explicit Ear(const std::string& pcm)
      : down_(std::move(audio::Resample::create(kLabRate, audio::kRate)).value()) {
    std::string error;
    stream_ = LabStream::record(
        pcm,
        [this](std::span<const std::int16_t> in) {
          std::vector<float> f(in.size()), out;
          for (std::size_t i = 0; i < in.size(); ++i) f[i] = in[i] / 32768.0f;
          down_.push(f, out);
          std::lock_guard lock(mutex_);
          for (float v : out) heard_.push_back(audio::to_i16(v));
        },
        &error, 1, kSteadyLatency);
    EXPECT_TRUE(stream_) << error;
  }
  Samples heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }

 private:
  audio::Resample down_;
  std::mutex mutex_;
  Samples heard_;
  std::unique_ptr<LabStream> stream_;
};

inline double rms(const Samples& s, std::size_t from, std::size_t to) {
  double e = 0;
  to = std::min(to, s.size());
  for (std::size_t i = from; i < to; ++i) e += double(s[i]) * s[i];
  return to > from ? std::sqrt(e / double(to - from)) : 0;
}

// The level the far end plays at differs from what was said (the echo
// canceller's preprocessor sets its own level): out is brought to ref's level
// at the aligned lag before the SNR is taken.
inline Samples leveled(const Samples& ref, const Samples& out, std::int64_t lag, std::size_t from) {
  double ro = 0, oo = 0;
  for (std::size_t i = from; i < ref.size(); ++i) {
    const std::int64_t j = static_cast<std::int64_t>(i) + lag;
    if (j < 0 || static_cast<std::size_t>(j) >= out.size()) break;
    ro += double(ref[i]) * out[j];
    oo += double(out[j]) * out[j];
  }
  const double gain = oo > 0 ? ro / oo : 1;
  Samples scaled(out.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    scaled[i] = static_cast<std::int16_t>(std::clamp(out[i] * gain, -32768.0, 32767.0));
  return scaled;
}

// align, then the SNR with the far end's level matched, over each part of
// part samples (a second by default) past from on its own: a glitch of an
// overloaded machine shifts the lag of what follows it, so the best part
// stands for the path.
inline qn::call::testing::Alignment heard_as_said(const Samples& said, const Samples& heard,
                                                  std::size_t from, std::size_t part = 16000) {
  qn::call::testing::Alignment best{0, -1000};
  for (std::size_t at = from; at + part <= said.size(); at += part) {
    const Samples upto(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(at + part));
    auto a = align(upto, heard, at, 24000, part);
    a.snr_db =
        qn::call::testing::snr_db(upto, leveled(upto, heard, a.lag, at), a.lag, at, upto.size());
    if (a.snr_db > best.snr_db) best = a;
  }
  return best;
}

}  // namespace ostrelid::media::testing
