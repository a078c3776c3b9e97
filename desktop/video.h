// The video commands: the share answer and camera switch of the running
// call's video session, its state for the camera button, the frame
// channels, and the camera controls, which work with or without a call.
// Their errors are plain texts.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "desktop/commands/channel.h"
#include "desktop/commands/router.h"
#include "desktop/media/video_session.h"

namespace ostrelid::video {

nlohmann::ordered_json state_json(const media::video::VideoState& state);

void video_answer(bool accept, const commands::Responder& respond);
void video_camera(bool on, const commands::Responder& respond);
void video_state(const commands::Responder& respond);
void video_attach(std::shared_ptr<commands::Channel> remote,
                  std::shared_ptr<commands::Channel> local, const commands::Responder& respond);
void video_focus(std::optional<std::int32_t> value, const commands::Responder& respond);
void video_focus_at(double x, double y, const commands::Responder& respond);
void video_zoom_wheel(double notches, const commands::Responder& respond);
void video_zoom_step(const commands::Responder& respond);
void video_switch_camera(const commands::Responder& respond);

// The channels of the last video_attach; in this build only the test
// stand-in writes to them.
struct Screens {
  std::shared_ptr<commands::Channel> remote;
  std::shared_ptr<commands::Channel> local;
};
std::optional<Screens> screens();

}  // namespace ostrelid::video
