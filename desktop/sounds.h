// The call sounds: one thread, "call-sounds", owns whatever plays around a
// call (the ring, the ringback, the end and busy tones) and the previews of
// the settings screen. The rest of the program only sends it commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/calls/sounds.h"
#include "core/settings/settings.h"
#include "desktop/commands/router.h"
#include "desktop/media/tones.h"
#include "engine/net/clock.h"

namespace ostrelid::sounds {

enum class Sound : std::uint8_t { Ring = 0, Ringback = 1, Ended = 2, Busy = 3 };

// The variant's name, as the crash log shows it.
std::string_view debug_name(Sound sound);

enum class Tag : std::uint8_t { Play = 0, Preview = 1, StopPreview = 2, Stop = 3 };

struct Command {
  Tag tag = Tag::Stop;
  Sound sound = Sound::Ring;
};

inline constexpr std::uint64_t kPreviewMs = 12000;

// What the thread plays on; the real clock and device layer unless a test
// gives its own.
struct Options {
  qn::net::Clock* clock = nullptr;
  media::device::Host* host = nullptr;
};

class CallSounds {
 public:
  // start creates the channel and the "call-sounds" thread; app must outlive
  // the value. A thread that cannot be made answers its reason.
  static qn::Result<std::shared_ptr<CallSounds>, std::string> start(commands::AppHandle& app,
                                                                    Options options = {});
  // Closes the channel and waits for the thread.
  ~CallSounds();
  CallSounds(const CallSounds&) = delete;
  CallSounds& operator=(const CallSounds&) = delete;

  // send queues a command; after the thread has ended it is dropped.
  void send(Tag tag, Sound sound = Sound::Ring);

  // on_view asks the calls service's cue what the change from the previous
  // view to view means, keeps view as the previous one and sends the answer.
  void on_view(const calls::CallView& view, const settings::Settings& settings);

  // quiet is true while the previous view is idle or ended: no call goes on.
  bool quiet() const;

  // served counts the commands the thread has handled, for waiting on it.
  std::uint64_t served() const { return served_.load(); }

 private:
  CallSounds() = default;
  void play_loop(commands::AppHandle& app, Options options);
  // next waits for a command until deadline_ms (absent: an hour); none
  // when the wait ended or the channel closed (closed is then set).
  std::optional<Command> next(qn::net::Clock& clock, std::optional<std::uint64_t> deadline_ms,
                              bool& closed);

  mutable std::mutex previous_mutex_;
  calls::CallView previous_;  // idle at start

  std::mutex sender_mutex_;  // guards the queue and closed_
  std::condition_variable arrived_;
  std::deque<Command> queue_;
  bool closed_ = false;
  std::atomic<std::uint64_t> served_{0};
  std::thread thread_;
};

// play starts the sound with the current settings; none when nothing plays.
// A player that fails is noted in the crash log.
std::optional<media::tones::Player> play(commands::AppHandle& app, Sound sound,
                                         media::device::Host& host);

// make_ring answers the ring's clip maker: the music file when given (the
// classic tone when it does not decode), else the built-in tone.
media::tones::ClipFactory make_ring(std::optional<std::string> file, media::tones::Tone tone);

// ring_file answers the kept music file the settings name, when the ring is
// "custom" and the name is one plain file name of a regular file (no link)
// inside the ringtone folder of data_dir.
std::optional<std::string> ring_file(const std::string& data_dir, const std::string& ringtone,
                                     const std::optional<std::string>& ringtone_file);

}  // namespace ostrelid::sounds
