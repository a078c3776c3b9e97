// Device audio for calls: the call's 20 ms wide frames to and from the
// computer's microphone and speaker through an audio session, then the
// call's video session. Also the process-wide mute and data-saver flags and
// the record of the call whose device audio started last.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/calls/audio.h"
#include "desktop/media/audio.h"
#include "engine_binding/call.h"

namespace ostrelid::calls {

// Set by the mute command; every start clears it.
inline std::atomic<bool> MUTED{false};
// Written by the settings apply step: callQuality is "data_saver".
inline std::atomic<bool> DATA_SAVER{false};

struct CurrentCall {
  std::string route;
  std::weak_ptr<qn::call::Call> call;  // does not keep the call alive
  bool data_saver = false;             // DATA_SAVER at start; the quality command changes it
};

// CURRENT: replaced by every start, never emptied; a record whose call was
// released reads as no call.
struct Current {
  std::mutex mutex;
  std::optional<CurrentCall> record;
};
Current& CURRENT();

struct Quality {
  const char* choice;  // "auto_hd" or "data_saver"
  const char* label;   // "saving_data", "server_call", "hd" or "standard"
};
// The JSON form; an absent quality is null.
nlohmann::ordered_json quality_json(const std::optional<Quality>& quality);

// quality_now: the quality of the call in CURRENT, none without one.
std::optional<Quality> quality_now();
// call_up: the call in CURRENT exists and has neither ended nor failed.
bool call_up();
// high_allowed: the wide sending mode is allowed for a call on route.
bool high_allowed(const std::string& route, bool data_saver);

class DeviceAudio final : public Audio {
 public:
  DeviceAudio() = default;
  // Tests give the audio session their own devices.
  explicit DeviceAudio(media::audio::Options options) : options_(std::move(options)) {}

  qn::Result<std::unique_ptr<MediaHandle>, std::string> start(
      const std::shared_ptr<qn::call::Call>& call, const std::string& route) override;
  bool drives_capture() const override { return true; }

 private:
  media::audio::Options options_;
};

}  // namespace ostrelid::calls
