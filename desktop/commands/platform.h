// What the computer may or may not offer: keeping a window out of
// screenshots, a private clipboard, its own location and a check of who is
// at it. This desktop has a private clipboard of its own; the rest answer
// what the system cannot do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/router.h"
#include "desktop/media/device.h"

namespace ostrelid::commands {

inline constexpr std::string_view kNoPrivateClipboard = "no private clipboard here";
inline constexpr std::string_view kNoUserCheck = "no way to check who is at this computer";

// The clipboard for secrets (transfer and backup codes), registered as a
// managed state by the shell.
class SecretClipboard {
 public:
  virtual ~SecretClipboard() = default;
  // copy puts text on the desktop's clipboard so that history keepers leave
  // it out, and clears it later if it still holds it. Answers an error
  // text, or none. Event-loop thread only.
  virtual std::optional<std::string> copy(std::string_view text) = 0;
};

// Command bodies. secure_window answers at once; the others answer later,
// from the blocking pool or the event loop.
void secure_window(AppHandle& app, bool on, const Responder& respond);
void copy_secret(AppHandle& app, std::string text, const Responder& respond);
void location_here(AppHandle& app, const Responder& respond);
void app_lock_available(AppHandle& app, const Responder& respond);
void app_unlock(AppHandle& app, std::string reason, const Responder& respond);

// devices answers the Devices record of host: microphones, speakers and no
// cameras (this desktop has none).
nlohmann::ordered_json devices(media::device::Host& host);
// devices_list answers devices() of the default host from the blocking
// pool; a step that fails answers three empty lists.
void devices_list(AppHandle& app, const Responder& respond);

}  // namespace ostrelid::commands
