// The sounds the program makes by itself (rings, ringback, busy and end
// tones, synthesised at the output's own rate), music files decoded into a
// ring, and the player that puts one clip on an output device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/media/device.h"
#include "engine/base/result.h"

namespace ostrelid::media::tones {

template <typename T>
using Result = qn::Result<T, std::string>;

enum class Tone : std::uint8_t { Classic, Chime, Pulse, Marimba, Bell };

// from_id matches the settings' identifiers exactly ("classic", "chime", ...).
std::optional<Tone> tone_from_id(std::string_view id);

struct Clip {
  std::vector<float> samples;  // mono, each in [-1, 1]
  std::uint32_t rate = 0;
  bool looping = false;
};

struct Partial {
  float frequency = 0;
  float amplitude = 0;
};

enum class Envelope : std::uint8_t { Flat = 0, GentleDecay = 1, FastDecay = 2, Tremolo = 3 };

class Buffer {
 public:
  explicit Buffer(std::uint32_t rate) : rate_(rate) {}
  // note mixes one note of one or two partials into the buffer; times in
  // seconds, turned into samples in single precision.
  void note(const Partial* partials, std::size_t count, Envelope kind, float start,
            float duration);
  // finish pads to length seconds, clamps and hands the samples over.
  Clip finish(float length, bool looping) &&;
  std::vector<float>& samples() { return samples_; }

 private:
  std::uint32_t rate_;
  std::vector<float> samples_;
};

// seconds × rate in single precision, fraction dropped, negative as 0.
std::uint64_t sample_count(float seconds, std::uint32_t rate);

Clip ringtone(Tone tone, std::uint32_t rate);
Clip ringback(std::uint32_t rate);
Clip busy(std::uint32_t rate);
Clip ended(std::uint32_t rate);

// resample answers at most size × to / from samples at the new rate.
Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t from,
                                    std::uint32_t to);

// Why a music file gives no clip.
struct ToneError {
  enum class Kind : std::uint8_t { Io, Decode, TooShort };
  Kind kind = Kind::Decode;
  std::string text;  // the system's error for Io, the decoder's for Decode
};

inline constexpr std::uint32_t kMaxMusicRate = 384000;
inline constexpr std::uint32_t kMusicSeconds = 60;

// decode_music reads a WAV, MP3, FLAC, Ogg Vorbis, ADTS AAC or MP4/M4A AAC
// file into a looping mono clip at rate: at most its first 60 s, peaks above
// 1 scaled down. The file is opened by us (no link followed) and handed to
// the decoder as a stream: the decoder opens nothing by name. Blocking.
// most, when given, gets the largest count of mono samples held while
// decoding.
qn::Result<Clip, ToneError> decode_music(const std::string& path, std::uint32_t rate,
                                         std::uint64_t* most = nullptr);
// decode_music_bytes decodes from memory, with the same whitelists; hint is
// the file name's extension.
qn::Result<Clip, ToneError> decode_music_bytes(std::span<const std::uint8_t> bytes,
                                               std::string_view hint, std::uint32_t rate,
                                               std::uint64_t* most = nullptr);

// The playback position inside the output callback.
class Cursor {
 public:
  Cursor(Clip clip, std::shared_ptr<std::atomic<bool>> finished, bool louder, std::uint8_t volume,
         std::uint16_t channels);
  float next();
  std::uint16_t channels() const { return channels_; }

 private:
  std::vector<float> samples_;
  std::uint32_t rate_;
  bool looping_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::size_t index_ = 0;
  std::uint64_t played_ = 0;
  bool louder_;
  std::uint8_t volume_;
  std::uint16_t channels_;
};

// fill writes one cursor value to every sample of each frame, converted to
// the stream's format.
void fill(Cursor& cursor, device::SampleFormat format, void* data, std::size_t samples);

// Takes the output rate; runs on the sound thread.
using ClipFactory = std::function<Result<Clip>(std::uint32_t rate)>;

// open builds and starts the output stream of one clip, on host's output
// named name (the default output when absent or not found).
Result<std::unique_ptr<device::Stream>> open(device::Host& host, ClipFactory factory,
                                             const std::optional<std::string>& name,
                                             std::uint8_t volume, bool louder,
                                             std::shared_ptr<std::atomic<bool>> stop);

// One clip playing on its own sound thread until dropped, or until a clip
// that does not loop has ended.
class Player {
 public:
  static Result<Player> start(ClipFactory factory, const std::optional<std::string>& name,
                              std::uint8_t volume, bool louder);
  // For tests: another device host.
  static Result<Player> start(device::Host& host, ClipFactory factory,
                              const std::optional<std::string>& name, std::uint8_t volume,
                              bool louder);
  Player(Player&&) noexcept = default;
  Player& operator=(Player&&) noexcept;
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // ended is true once the sound thread has let its stream go.
  bool ended() const;

 private:
  Player() = default;
  struct Shared;
  void stop();
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace ostrelid::media::tones
