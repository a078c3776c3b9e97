#include "desktop/calls.h"

#include <array>
#include <span>

#include "desktop/media/lens.h"
#include "desktop/media/video_session.h"

namespace ostrelid::calls {

namespace {

constexpr std::array<std::int16_t, qn::call::kWideFrameSamples> kSilence{};

// Owns the audio session and the video guard; the audio goes first.
class DeviceMedia final : public MediaHandle {
 public:
  DeviceMedia(std::unique_ptr<media::audio::AudioSession> audio, media::video::Guard guard)
      : guard_(std::move(guard)), audio_(std::move(audio)) {}
  ~DeviceMedia() override { audio_.reset(); }

 private:
  media::video::Guard guard_;
  std::unique_ptr<media::audio::AudioSession> audio_;
};

}  // namespace

Current& CURRENT() {
  static Current value;
  return value;
}

nlohmann::ordered_json quality_json(const std::optional<Quality>& quality) {
  if (!quality) return nullptr;
  nlohmann::ordered_json json;
  json["choice"] = quality->choice;
  json["label"] = quality->label;
  return json;
}

bool high_allowed(const std::string& route, bool data_saver) {
  return !data_saver && route.find("relay") == std::string::npos;
}

std::optional<Quality> quality_now() {
  auto& current = CURRENT();
  std::lock_guard lock(current.mutex);
  if (!current.record) return std::nullopt;
  const auto call = current.record->call.lock();
  if (!call) return std::nullopt;
  if (current.record->data_saver) return Quality{"data_saver", "saving_data"};
  // Relayed only where a hop begins with the word relay.
  if (media::video_policy::carrier(current.record->route) == media::video_policy::Carrier::Server)
    return Quality{"auto_hd", "server_call"};
  if (call->send_mode() || call->receive_mode()) return Quality{"auto_hd", "hd"};
  return Quality{"auto_hd", "standard"};
}

bool call_up() {
  auto& current = CURRENT();
  std::lock_guard lock(current.mutex);
  if (!current.record) return false;
  const auto call = current.record->call.lock();
  if (!call) return false;
  const auto state = call->state();
  return state != qn::call::CallState::Ended && state != qn::call::CallState::Failed;
}

qn::Result<std::unique_ptr<MediaHandle>, std::string> DeviceAudio::start(
    const std::shared_ptr<qn::call::Call>& call, const std::string& route) {
  MUTED.store(false);
  const bool saver_at_start = DATA_SAVER.load();
  {
    auto& current = CURRENT();
    std::lock_guard lock(current.mutex);
    current.record = CurrentCall{route, call, saver_at_start};
  }
  call->set_wide_audio(true);
  call->set_high_allowed(high_allowed(route, DATA_SAVER.load()));

  // Each callable holds the call, so it outlives the audio threads.
  auto capture = [call](std::span<const std::int16_t> frame) {
    if (frame.size() != qn::call::kWideFrameSamples) return;
    if (MUTED.load(std::memory_order_relaxed)) {
      call->submit_capture_wide(kSilence);
    } else {
      call->submit_capture_wide(frame.first<qn::call::kWideFrameSamples>());
    }
  };
  auto playback = [call](std::span<std::int16_t> frame) {
    if (frame.size() != qn::call::kWideFrameSamples) return;
    (void)call->fill_playback_wide(frame.first<qn::call::kWideFrameSamples>());
  };
  auto audio = media::audio::AudioSession::start(std::move(capture), std::move(playback), options_);
  if (!audio) return qn::fail(audio.error());
  media::video::Guard guard(media::video::Session::start(call, route, DATA_SAVER.load()));
  return std::unique_ptr<MediaHandle>(
      std::make_unique<DeviceMedia>(std::move(audio).value(), std::move(guard)));
}

}  // namespace ostrelid::calls
