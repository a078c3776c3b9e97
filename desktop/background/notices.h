// The shell's own desktop notifications (messages and calls while no window
// is open, and the page's web notifications), and the decision that turns
// call views into resend triggers.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/chat/chat_line.h"
#include "core/settings/settings.h"
#include "desktop/core/trigger.h"

namespace ostrelid::background {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// escape_markup answers text with &, <, >, ' and " as entities.
std::string escape_markup(std::string_view text);

// Notifier sends notifications to the session's notification server: one
// Notify call each, summary and body only. A server that lists
// "body-markup", or that does not answer what it renders, gets the body
// escaped, so a peer's text cannot style itself or pull in pictures; the
// capabilities are asked once per server owner.
class Notifier {
 public:
  // bus: the session bus (kept); none makes every show a no-op.
  explicit Notifier(GDBusConnection* bus);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // show answers whether the server took the notification. Blocking: call
  // it off the main loop or accept a short wait.
  bool show(const Notice& notice);

 private:
  // server answers the owner of the server's name and whether it reads
  // body markup; none when no server runs.
  std::optional<std::pair<std::string, bool>> server();

  GDBusConnection* bus_;
  std::mutex mutex_;
  std::string owner_;  // the server whose capabilities are known
  bool markup_ = false;
};

// What the notices need of the running shell. Every member may be called
// from any thread.
struct Surface {
  std::function<bool()> window_exists;
  // visible and focused; a failing query counts as no
  std::function<bool()> window_focused;
  std::function<void()> show_soon;
  std::function<settings::Settings()> settings;
  // the contact name of a peer key, none while the core stack is not up
  std::function<std::optional<std::string>(const std::string&)> name_of;
};

// message_notice answers the notice for the newest received line of a
// change, or none when nothing of it may notify.
std::optional<Notice> message_notice(std::span<const chat::ChatLine> changed, bool news,
                                     const settings::Settings& settings,
                                     const std::optional<std::string>& name);

// missed_notice answers the notice for a received missed-call line.
std::optional<Notice> missed_notice(const chat::ChatLine& line, bool app_lock,
                                    const std::optional<std::string>& name);

// The shell's notices, kept as a managed state for the core's callbacks.
class Notices {
 public:
  Notices(Surface surface, std::shared_ptr<Notifier> notifier)
      : surface_(std::move(surface)), notifier_(std::move(notifier)) {}

  // announce: a new message while no window exists.
  void announce(const std::string& key, std::span<const chat::ChatLine> changed, bool news);
  // ringing: with no window, brings it back and tells of the incoming call.
  void ringing();
  // missed: a missed call, unless the window is visible and focused.
  void missed(const std::string& peer, const chat::ChatLine& line);

  Notifier& notifier() { return *notifier_; }

 private:
  Surface surface_;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace ostrelid::background

namespace ostrelid::chats {

// call_trigger: the start or end of a call with a peer, from the phase of a
// published call view ("idle", "active", ...) and its peer key, given the
// key of the last call that became active.
std::optional<std::pair<ResendTrigger, std::string>> call_trigger(
    const std::optional<std::string>& previous, std::string_view phase,
    const std::string& view_key);

}  // namespace ostrelid::chats
