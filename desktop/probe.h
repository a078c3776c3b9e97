// The video self-test: OSTRELID_PROBE asks the interface to show its probe
// screen; the core streams test-pattern frames into a page channel, and the
// report the page hands back is written to OSTRELID_PROBE_OUT.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/channel.h"

namespace ostrelid::probe {

struct VideoProbe {
  std::uint32_t width = 0, height = 0, fps = 0, seconds = 0;
};

// parse reads "video:WxH@F:S"; none for anything malformed or out of range.
// The frame size is checked by arithmetic, never by allocating it.
std::optional<VideoProbe> parse(std::string_view text);

// probe_config reads OSTRELID_PROBE.
std::optional<VideoProbe> probe_config();

nlohmann::ordered_json to_json(const VideoProbe& probe);

// The time a stream runs on: monotonic nanoseconds to pace, wall-clock
// microseconds to stamp frames.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual std::int64_t now_ns() = 0;
  virtual void sleep_until_ns(std::int64_t due) = 0;
  virtual std::uint64_t wall_us() = 0;
};
Pacer& real_pacer();

// kPageGone: how long a full channel may go unpulled before the stream takes
// the page for gone (a page can drop its side without closing it).
inline constexpr std::chrono::milliseconds kPageGone{5000};

// stream sends fps * seconds frames, frame n due at start + n / fps; a
// frame waits for room in a full channel up to `page_gone`, and a closed one
// stops it. Then it finishes the channel.
// Answers the number of frames sent.
std::uint32_t stream(const VideoProbe& probe, commands::Channel& channel, Pacer& pacer,
                     std::chrono::milliseconds page_gone = kPageGone);

// start_video starts a thread that streams into channel; answers an error
// text when this run has no probe.
std::optional<std::string> start_video(std::shared_ptr<commands::Channel> channel);

// write_report writes the report as JSON, keys sorted, indented by two
// blanks; answers the error text when it cannot.
std::optional<std::string> write_report(const nlohmann::json& report, const std::string& path);

}  // namespace ostrelid::probe
