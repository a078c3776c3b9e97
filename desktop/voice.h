// Voice messages: the recorder state behind voice_start, voice_stop and
// voice_recording. A recording captures 16 kHz mono through an audio
// session; stopping it hands the samples to the voice-note encoder and
// sends the file like any other. No encoder exists in this edition: every
// finished recording is refused by encoded, behind a seam where one can go.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/conversations/conversations.h"
#include "core/runtime/runtime.h"
#include "desktop/media/audio.h"
#include "engine/base/result.h"

namespace ostrelid::voice {

inline constexpr std::size_t kRoomSamples = 480'000;   // 30 s
inline constexpr std::size_t kMaxSamples = 4'800'000;  // 300 s
inline constexpr std::chrono::milliseconds kShortest{800};

// The failure of the voice-note encoder; text() is Failed's detail.
struct VoiceNoteError {
  enum class Kind { Empty, Unsupported, Encoder, NotPlayable, Io };
  Kind kind = Kind::Unsupported;
  std::string detail;  // the encoder's, the reader's or the system's text
  std::string text() const;
};

// VoiceFailure: {"kind"} or {"kind","detail"} as the page reads it.
struct VoiceFailure {
  enum class Kind { InCall, TooShort, Failed, Chat };
  Kind kind = Kind::Failed;
  std::string text;                        // Failed
  conversations::ChatFailure chat;         // Chat
  static VoiceFailure failed(std::string text) { return {Kind::Failed, std::move(text), {}}; }
  nlohmann::ordered_json json() const;
};

// Encoder: writes the 16 kHz mono samples as a voice-note file at path.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual qn::Result<void, VoiceNoteError> encode(std::span<const std::int16_t> samples,
                                                  const std::filesystem::path& path) = 0;
};
// This edition's: Empty without samples, Unsupported otherwise.
std::shared_ptr<Encoder> absent_encoder();

// is_voice_name: "voice-" 8 digits "-" 6 digits ".m4a", 25 bytes exactly.
bool is_voice_name(std::string_view name);
// temp_path: "ostrelid-voice-<ns since 1970>.m4a" in the temporary folder.
std::filesystem::path temp_path();
// encoded: the file's bytes, or Failed with the encoder's text; the
// temporary file is removed on every path.
qn::Result<std::vector<std::uint8_t>, VoiceFailure> encoded(std::span<const std::int16_t> samples,
                                                            Encoder& encoder);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct RecorderOptions {
  media::audio::Options audio;        // the default devices when empty
  Clock now;                          // steady_clock when empty
  std::function<bool()> call_up;      // the device audio's call_up when empty
  std::shared_ptr<Encoder> encoder;   // absent_encoder() when empty
};

// What stopping leaves for the asynchronous part: nothing to send (null),
// a failure, or the samples to encode and send.
using Stopped = std::variant<std::monostate, VoiceFailure, std::vector<std::int16_t>>;

class Recorder {
 public:
  explicit Recorder(RecorderOptions options = {});
  ~Recorder();

  // start: InCall during a call; a running recording is kept.
  qn::Result<void, VoiceFailure> start();
  bool recording() const;
  // stop takes the recording out and stops the devices (steps up to the
  // name check).
  Stopped stop(bool cancel, std::string_view name);
  // frames_seen: captured frames of the running recording, kept or not.
  std::size_t frames_seen() const;
  Encoder& encoder() { return *options_.encoder; }

 private:
  struct Samples {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::size_t frames = 0;
  };
  struct Recording {
    std::unique_ptr<media::audio::AudioSession> session;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<Samples> samples;
  };

  RecorderOptions options_;
  mutable std::mutex mutex_;
  std::optional<Recording> recording_;
};

// How voice_stop reaches the conversations: the service or its failure.
using ConversationsOrFailure =
    qn::Result<std::shared_ptr<conversations::Conversations>, conversations::ChatFailure>;
using ObtainConversations = std::function<runtime::Task<ConversationsOrFailure>()>;

// voice_stop: the sent line's JSON, null, or a VoiceFailure. Encoding runs
// on the runtime's blocking pool.
runtime::Task<qn::Result<nlohmann::ordered_json, VoiceFailure>> voice_stop(
    std::shared_ptr<Recorder> recorder, runtime::Runtime& rt, std::string key, std::string name,
    bool cancel, ObtainConversations conversations);

}  // namespace ostrelid::voice
