// The audio session: one microphone and one speaker exchanging 20 ms frames
// of 16 kHz mono with their owner, resampled and with the echo taken out.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop/media/device.h"
#include "desktop/media/echo.h"
#include "engine/call/frame_ring.h"

struct SpeexResamplerState_;

namespace ostrelid::media::audio {

inline constexpr std::uint32_t kRate = 16000;
inline constexpr std::size_t kFrame = 320;

template <typename T>
using Result = qn::Result<T, std::string>;

// Called on the capture thread with each captured frame.
using CaptureSink = std::function<void(std::span<const std::int16_t> frame)>;
// Called on the output thread with a frame of zeros to overwrite.
using PlaybackSource = std::function<void(std::span<std::int16_t> frame)>;

// Far-end frames, from the output callback to the capture thread.
using FarRing = qn::call::WideFrameRing;

std::int16_t to_i16(float x);

class Resample {
 public:
  // Equal rates pass samples through.
  static Result<Resample> create(std::uint32_t from, std::uint32_t to);
  Resample(Resample&&) noexcept;
  Resample& operator=(Resample&&) noexcept;
  ~Resample();

  void push(std::span<const float> input, std::vector<float>& out);

 private:
  Resample() = default;
  std::vector<float> pending_;
  SpeexResamplerState_* resampler_ = nullptr;
  std::size_t chunk_ = 0;
};

class Capture {
 public:
  Capture(Resample resampler, std::unique_ptr<echo::EchoCanceller> canceller,
          std::shared_ptr<FarRing> far, std::size_t channels);

  // Consumes one chunk of interleaved device input.
  void process(std::span<const float> samples, const CaptureSink& sink);

 private:
  bool take_far_block();

  Resample resampler_;
  std::unique_ptr<echo::EchoCanceller> canceller_;
  std::shared_ptr<FarRing> far_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::deque<std::int16_t> pending_;
  std::vector<std::int16_t> frame_;
  std::array<std::int16_t, kFrame> far_frame_{};
  std::size_t far_left_ = 0;  // blocks of far_frame_ not yet rendered
  std::size_t channels_;
};

class Playback {
 public:
  Playback(Resample resampler, std::shared_ptr<FarRing> far, std::size_t channels);

  // Fills the whole interleaved buffer.
  void fill(std::span<float> out, const PlaybackSource& source);

 private:
  Resample resampler_;
  std::shared_ptr<FarRing> far_;
  std::vector<float> resampled_;
  std::deque<float> queue_;
  std::size_t channels_;
};

struct Pair {
  Capture capture;
  Playback playback;
};
Result<Pair> pair(std::uint32_t input_rate, std::uint16_t input_channels,
                  std::uint32_t output_rate, std::uint16_t output_channels,
                  std::unique_ptr<echo::EchoCanceller> canceller);

// The samples the capture thread takes from the input ring at once: 10 ms.
std::size_t read_chunk(std::uint32_t rate, std::uint16_t channels);

// Where a session's devices and canceller come from; tests replace them.
struct Options {
  device::Host* host = nullptr;  // the default host when null
  std::function<std::unique_ptr<echo::EchoCanceller>()> canceller;  // echo::Canceller when empty
};

struct Opened {
  std::unique_ptr<device::Stream> input;
  std::unique_ptr<device::Stream> output;
  std::thread capture;
};

// Runs on the audio thread. On failure no thread it started remains.
Result<Opened> open(CaptureSink sink, PlaybackSource source,
                    std::shared_ptr<std::atomic<bool>> stop, const Options& options = {});

class AudioSession {
 public:
  // Blocks until the devices play or opening failed.
  static Result<std::unique_ptr<AudioSession>> start(CaptureSink sink, PlaybackSource source,
                                                     Options options = {});
  // Stops both threads and returns once they ended.
  ~AudioSession();
  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

 private:
  AudioSession() = default;
  std::thread audio_;
  std::thread capture_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::binary_semaphore> wake_;
};

// The first device of the list whose readable name equals name exactly.
device::DevicePtr named(const device::Result<std::vector<device::DevicePtr>>& devices,
                        const std::optional<std::string>& name);
std::vector<std::string> microphones(device::Host& host = device::default_host());
std::vector<std::string> speakers(device::Host& host = device::default_host());

}  // namespace ostrelid::media::audio
