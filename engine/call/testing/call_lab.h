// The call lab: two engines holding a call, speech fed into each capture
// ring every 20 ms, each playback ring read every 20 ms and recorded, and
// tools to line the recording up with what was said and measure it. A test
// helper, not a feature.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/call/testing/sim_link.h"
#include "engine/call/voice_call.h"
#include "engine/crypto/rsa.h"

namespace qn::call::testing {

using Samples = std::vector<std::int16_t>;
inline constexpr std::size_t kWideFrame = 320;

// read_pcm16: a raw mono signed 16-bit little-endian file; empty on failure.
Samples read_pcm16(const std::string& path);
// The committed speech fixture (espeak-ng, 16 kHz).
Samples speech_16k();
// Another talker, for the other side of a call: two sides saying one
// recording look like each other's echo.
Samples other_speech_16k();

// The device side of one call: every 20 ms it hands the next frame of the
// speech (looped; silence when empty) to capture and records one frame from
// playback. Frame k of both streams belongs to the same 20 ms.
class AudioSide {
 public:
  using Submit = std::function<void(const std::int16_t* frame)>;
  using Fill = std::function<bool(std::int16_t* frame)>;

  AudioSide(Samples speech, Submit submit, Fill fill);
  // step: one 20 ms period.
  void step();
  // The frames handed over and the frames played, in order.
  Samples captured() const;
  Samples played() const;
  std::size_t frames_played() const;  // frames that were real frames, not silence

 private:
  Samples speech_;
  Submit submit_;
  Fill fill_;
  std::size_t position_ = 0;
  mutable std::mutex mutex_;
  Samples captured_;
  Samples played_;
  std::size_t real_frames_ = 0;
};

// Paces AudioSides on a thread of its own, in real time; each period steps
// them all, so frame k of every side belongs to the same moment.
class RealTimePump {
 public:
  explicit RealTimePump(std::vector<AudioSide*> sides);
  ~RealTimePump();
  void stop();

 private:
  std::vector<AudioSide*> sides_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two VoiceCalls over a SimLink, each on its own thread, with an AudioSide
// each stepped by the link's clock.
class VirtualCallPair {
 public:
  struct Options {
    std::uint64_t seed = 1;
    std::uint32_t latency_ms = 1;
    VoiceCall::Config caller;
    VoiceCall::Config callee;
    Samples speech[2];  // what each side says (looped)
    bool wide_audio = true;
    bool high_allowed = true;
  };

  VirtualCallPair(const crypto::RsaPrivateKey& caller_key, const crypto::RsaPrivateKey& callee_key,
                  Options options);
  ~VirtualCallPair();

  SimLink& link() { return link_; }
  VoiceCall& call(int side) { return *calls_[side]; }
  AudioSide& audio(int side) { return *audio_[side]; }
  // The virtual time at which the audio started, and the call time t ms
  // after it.
  std::uint64_t start_ms() const { return start_; }
  std::uint64_t at(std::uint64_t t) const { return start_ + t; }

  // run starts both threads and returns when both calls have ended.
  void run();
  // The link's time when side's call returned from run.
  std::uint64_t ended_at(int side) const { return ended_at_[side]; }

 private:
  SimLink link_;
  std::unique_ptr<VoiceCall> calls_[2];
  std::unique_ptr<AudioSide> audio_[2];
  std::uint64_t start_ = 0;
  std::uint64_t ended_at_[2] = {0, 0};
};

// Alignment of a recording with its reference: out[i + lag] ~ ref[i].
struct Alignment {
  std::int64_t lag = 0;
  double snr_db = 0;
};

// align searches lags 0..max_lag for the best match of out against ref over
// window samples of ref starting at from; the SNR is over the whole overlap
// past from.
Alignment align(const Samples& ref, const Samples& out, std::size_t from, std::size_t max_lag,
                std::size_t window = 16000);

// snr_db of out against ref over [from, to) at a lag.
double snr_db(const Samples& ref, const Samples& out, std::int64_t lag, std::size_t from,
              std::size_t to);

// The codecs alone over the same 16 kHz speech, as the call runs them:
// decimate, narrowband encode and decode, interpolate; or G.722 both ways.
Samples narrow_chain(const Samples& speech16k);
Samples wide_chain(const Samples& speech16k);

}  // namespace qn::call::testing
