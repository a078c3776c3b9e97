/*
 * Drives speech through two calls, records what comes out and measures how well it matches.
 * AudioSide moves one frame each way per step, paced by RealTimePump in real time or by a link
 * timer in VirtualCallPair. The recordings then go to align, which finds the delay and passes it
 * to snr_db. The codec chains process the same speech without a call, which gives a reference for
 * what coding alone costs.
 */
#include "engine/call/testing/call_lab.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/codec/g722.h"
#include "engine/codec/lpc.h"
#include "engine/codec/resampler.h"

#ifndef OSTRELID_FIXTURES
#define OSTRELID_FIXTURES "tests/fixtures"
#endif

namespace qn::call::testing {

Samples read_pcm16(const std::string& path) {
  Samples out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::uint8_t b[2];
  // Reads whole samples, so an odd last byte is dropped.
  while (std::fread(b, 1, 2, f) == 2) {
    // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF becomes -1 through the cast.
    out.push_back(static_cast<std::int16_t>(b[0] | (b[1] << 8)));
  }
  std::fclose(f);
  return out;
}

Samples speech_16k() { return read_pcm16(std::string(OSTRELID_FIXTURES) + "/codec/speech16k.raw"); }
Samples other_speech_16k() { return read_pcm16(std::string(OSTRELID_FIXTURES) + "/audio/near.raw"); }

// ---- AudioSide ----

AudioSide::AudioSide(Samples speech, Submit submit, Fill fill)
    : speech_(std::move(speech)), submit_(std::move(submit)), fill_(std::move(fill)) {}

void AudioSide::step() {
  std::int16_t frame[kWideFrame] = {};
  // The empty test leaves the frame silent and also keeps the modulo below from dividing by zero.
  for (std::size_t i = 0; i < kWideFrame && !speech_.empty(); ++i) {
    frame[i] = speech_[position_];
    position_ = (position_ + 1) % speech_.size();
  }
  submit_(frame);
  // The frame is recorded whatever fill_ returns, so fill_ has to write all 320 samples even when
  // it has no real audio.
  std::int16_t out[kWideFrame];
  bool real = fill_(out);
  // Taken after both callbacks, so readers of the recordings do not wait on the engine. Both
  // streams grow under one lock and stay equal in length.
  std::lock_guard<std::mutex> lock(mutex_);
  captured_.insert(captured_.end(), frame, frame + kWideFrame);
  played_.insert(played_.end(), out, out + kWideFrame);
  if (real) ++real_frames_;
}

Samples AudioSide::captured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_;
}

Samples AudioSide::played() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return played_;
}

std::size_t AudioSide::frames_played() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return real_frames_;
}

// ---- RealTimePump ----

RealTimePump::RealTimePump(std::vector<AudioSide*> sides) : sides_(std::move(sides)) {
  thread_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      for (AudioSide* side : sides_) side->step();
      // Advances from the previous deadline and not from the current time, so delays do not add
      // up; a late period is followed by shorter sleeps until the pace is regained.
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });
}

RealTimePump::~RealTimePump() { stop(); }

void RealTimePump::stop() {
  stop_.store(true);
  // The joinable test lets the destructor call stop again after an explicit stop. The sides must
  // outlive this join, since the thread holds plain pointers to them.
  if (thread_.joinable()) thread_.join();
}

// ---- VirtualCallPair ----

VirtualCallPair::VirtualCallPair(const crypto::RsaPrivateKey& caller_key,
                                 const crypto::RsaPrivateKey& callee_key, Options options)
    : link_(SimLink::Options{options.seed, options.latency_ms}) {
  for (int side = 0; side < 2; ++side) {
    calls_[side] = std::make_unique<VoiceCall>();
    // The audio callbacks below keep this reference; it stays valid because the call lives on the
    // heap and is owned by calls_.
    VoiceCall& call = *calls_[side];
    call.set_clock(&link_);
    call.set_wide_audio(options.wide_audio);
    call.set_high_allowed(options.high_allowed);
    audio_[side] = std::make_unique<AudioSide>(
        std::move(options.speech[side]),
        [&call](const std::int16_t* f) { call.submit_capture_wide(f); },
        [&call](std::int16_t* f) { return call.fill_playback_wide(f); });
  }
  calls_[0]->start(link_.end(0), crypto::Role::kCaller, caller_key, options.caller);
  calls_[1]->start(link_.end(1), crypto::Role::kCallee, callee_key, options.callee);
  link_.go_virtual();  // the handshakes too run on the link's clock
  start_ = link_.now_ms();
  // One timer steps both sides, so frame k of each belongs to the same virtual moment.
  link_.every(start_, 20, [this] {
    audio_[0]->step();
    audio_[1]->step();
  });
}

VirtualCallPair::~VirtualCallPair() = default;

void VirtualCallPair::run() {
  std::thread threads[2];
  for (int side = 0; side < 2; ++side) {
    threads[side] = std::thread([this, side] {
      calls_[side]->run();
      // Read before retire, because retiring can let the other side move the clock on.
      ended_at_[side] = link_.now_ms();
      link_.retire(side);
    });
  }
  for (auto& t : threads) t.join();
}

// ---- Measurement ----

double snr_db(const Samples& ref, const Samples& out, std::int64_t lag, std::size_t from,
              std::size_t to) {
  double signal = 0, noise = 0;
  for (std::size_t i = from; i < to; ++i) {
    std::int64_t j = static_cast<std::int64_t>(i) + lag;
    // The sum stops at the first sample without a partner, so with a negative lag, from must be at
    // least -lag for anything to be measured.
    if (j < 0 || static_cast<std::size_t>(j) >= out.size() || i >= ref.size()) break;
    double r = ref[i];
    double e = r - out[static_cast<std::size_t>(j)];
    signal += r * r;
    noise += e * e;
  }
  // A perfect match gives infinity, and so does a range without overlap, where both sums stay 0.
  // Otherwise a signal 100 times the noise gives 20 dB.
  if (noise == 0) return std::numeric_limits<double>::infinity();
  if (signal == 0) return -std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(signal / noise);
}

namespace {

// Divides by the energy of out under the window, so a loud passage does not win over a better
// match. The energy of ref is left out, as it is the same for each lag whose window fits. A silent
// stretch scores 0.
double correlation(const Samples& ref, const Samples& out, std::size_t lag, std::size_t from,
                   std::size_t length, std::size_t stride) {
  double xy = 0, yy = 0;
  for (std::size_t i = from; i < from + length; i += stride) {
    if (i >= ref.size() || i + lag >= out.size()) break;
    double x = ref[i], y = out[i + lag];
    xy += x * y;
    yy += y * y;
  }
  return yy > 0 ? xy / std::sqrt(yy) : 0;
}

}  // namespace

Alignment align(const Samples& ref, const Samples& out, std::size_t from, std::size_t max_lag,
                std::size_t window) {
  std::size_t best = 0;
  double best_c = -std::numeric_limits<double>::infinity();
  // The coarse pass tries every fourth lag on every fourth sample to save work; the fine pass then
  // tries each lag near the winner on all samples.
  for (std::size_t lag = 0; lag <= max_lag; lag += 4) {
    double c = correlation(ref, out, lag, from, window, 4);
    if (c > best_c) best_c = c, best = lag;
  }
  // Clamped at 0 because the subtraction is unsigned. A coarse best of 100 is refined over 92 to
  // 108.
  std::size_t lo = best >= 8 ? best - 8 : 0;
  best_c = -std::numeric_limits<double>::infinity();
  // Kept apart because best changes inside the loop and would otherwise move its upper bound.
  std::size_t coarse = best;
  for (std::size_t lag = lo; lag <= coarse + 8; ++lag) {
    double c = correlation(ref, out, lag, from, window, 1);
    if (c > best_c) best_c = c, best = lag;
  }
  Alignment a;
  a.lag = static_cast<std::int64_t>(best);
  a.snr_db = snr_db(ref, out, a.lag, from, ref.size());
  return a;
}

Samples narrow_chain(const Samples& speech16k) {
  codec::Decimator decimator;
  codec::Interpolator interpolator;
  codec::Encoder encoder;
  codec::Decoder decoder;
  Samples out;
  std::int16_t narrow[160], wide[320];
  std::uint8_t frame[codec::kFrameBytes];
  // The codec objects live across frames so that their state carries over as in a stream. A
  // partial last frame is dropped: 1000 samples give 960 out.
  for (std::size_t i = 0; i + 320 <= speech16k.size(); i += 320) {
    decimator.process(speech16k.data() + i, narrow, 160);
    encoder.encode(narrow, frame);
    decoder.decode(frame, narrow);
    interpolator.process(narrow, wide, 160);
    out.insert(out.end(), wide, wide + 320);
  }
  return out;
}

Samples wide_chain(const Samples& speech16k) {
  codec::WideEncoder encoder;
  codec::WideDecoder decoder;
  Samples out;
  std::int16_t wide[320];
  std::uint8_t frame[codec::kWideFrameBytes];
  for (std::size_t i = 0; i + 320 <= speech16k.size(); i += 320) {
    encoder.encode(speech16k.data() + i, frame);
    decoder.decode(frame, wide);
    out.insert(out.end(), wide, wide + 320);
  }
  return out;
}

}  // namespace qn::call::testing
