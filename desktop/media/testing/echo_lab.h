// A talker whose sound comes back into the microphone through a room, for
// measuring the echo canceller through a real sound server: the far talker
// goes out through the session's speaker, the lab records the speaker's
// monitor, passes it through the room's response, mixes in a near talker and
// plays the result into the microphone's sink. Signals come from
// tests/fixtures/audio (make_signals.sh).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/media/echo.h"

namespace ostrelid::media::testing {

inline constexpr std::size_t kSceneRate = 16000;

// Every signal at 16 kHz, in 16-bit sample units (the room normalised to 1).
struct EchoScene {
  std::vector<float> far, near_dt, near_alone, room;
  std::size_t delay = 640;  // the devices' 40 ms
  // Double talk (near_dt) and the near talker alone (near_alone), in samples.
  std::size_t dt_from = 0, dt_to = 0, alone_from, alone_to, total;
};

// The whole far talker with the near talker over it from 6 s on, then the
// near talker alone. With far_limit, the far talker is cut to that many
// samples and there is no double talk.
EchoScene echo_scene(const std::string& fixtures, std::size_t far_limit = 0);

// The far talker through the devices' delay and the room, offline.
std::vector<float> echo_of(const EchoScene& s);

// Runs blocks through a canceller in the session's order: far blocks come
// `burst` at a time and every waiting one is rendered before the next near
// block. Returns the near stream as it came out.
std::vector<float> feed(echo::EchoCanceller& c, const std::vector<float>& far,
                        const std::vector<float>& mic, std::size_t burst);

std::int16_t clip(float v);
std::vector<float> load_raw(const std::string& path);
double energy(const std::vector<float>& s, std::size_t from, std::size_t to);
inline double db(double ratio) { return 10 * std::log10(ratio); }

// Takes nothing out: the run to compare against.
class NoCanceller final : public echo::EchoCanceller {
 public:
  void render(std::span<const std::int16_t>) override {}
  void capture(std::span<std::int16_t>) override {}
};

struct EchoRun {
  std::vector<float> captured;  // what the session handed its capture sink
  std::string error;            // empty on success
};

// Starts a lab of its own, runs one session with the canceller made by
// `make` over the scene, and stops everything.
EchoRun echo_through_pipewire(const EchoScene& s,
                              std::function<std::unique_ptr<echo::EchoCanceller>()> make);

}  // namespace ostrelid::media::testing
