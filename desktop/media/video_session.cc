/*
 * Drives the video channel of a call through one polling thread and the calls of the interface.
 * Starting a session announces to the call what this side can do, starts the receive loop if
 * capture is possible, and replaces the current session. The loop follows share changes and drains
 * frames; it and the answer to a share request both switch the camera through set_camera. Dropping
 * the Guard stops the loop, switches the camera off and joins the threads.
 */
#include "desktop/media/video_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ostrelid::media::video {

namespace {

using qn::call::PeerShareState;
using qn::call::ShareState;

std::optional<bool>& capable_override() {
  static std::optional<bool> value;
  return value;
}

struct Current {
  std::mutex mutex;
  std::shared_ptr<Session> session;
};
Current& current_state() {
  static Current value;
  return value;
}

[[noreturn]] void spawn_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

template <typename Fn>
std::thread spawn(Fn&& fn) {
  try {
    return std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error&) {
    spawn_failed();
  }
}

// Where a capture source would run; this build has none.
void capture_body(std::shared_ptr<qn::call::Call>, std::shared_ptr<std::atomic<bool>>, bool) {}

const char* share_text(ShareState s) {
  switch (s) {
    case ShareState::None: return "off";
    case ShareState::Asking: return "asking";
    case ShareState::Asked: return "asked";
    case ShareState::Accepted: return "accepted";
    case ShareState::Declined: return "declined";
  }
  return "off";
}

const char* peer_share_text(PeerShareState s) {
  switch (s) {
    case PeerShareState::None: return "none";
    case PeerShareState::Asked: return "pending";
    case PeerShareState::Accepted: return "accepted";
    case PeerShareState::Declined: return "declined";
  }
  return "none";
}

// Bits of the peer's announced state. The value 11 (1 + 2 + 8) satisfies peer_can_take_video; 9
// lacks kAllowed and does not.
constexpr std::uint32_t kCapable = 1u << 0;
constexpr std::uint32_t kAllowed = 1u << 1;
constexpr std::uint32_t kPresent = 1u << 3;

}  // namespace

bool capable() {
  // No camera capture exists in this build.
  static const bool value = capable_override().value_or(false);
  return value;
}

void set_capable_for_tests(bool value) { capable_override() = value; }

Locked<Lens>& lens_state() {
  static Locked<Lens> value;
  return value;
}

Locked<Found>& found_state() {
  static Locked<Found> value;
  return value;
}

std::shared_ptr<Session> current() {
  auto& c = current_state();
  std::lock_guard lock(c.mutex);
  return c.session;
}

Session::Session(Private, std::shared_ptr<qn::call::Call> call, video_policy::Carrier carrier,
                 bool capable, bool data_saver)
    : call_(std::move(call)), carrier_(carrier), capable_(capable), data_saver_(data_saver) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::start(std::shared_ptr<qn::call::Call> call,
                                        std::string_view route, bool data_saver) {
  const bool can = capable();
  const auto carrier = video_policy::carrier(route);
  // Both calls must come before the pointer is moved into the session below. A capable machine on
  // a Server or Checking carrier announces itself as capable but not allowed.
  call->video_set_capable(can);
  call->video_set_allowed(can && carrier == video_policy::Carrier::Direct);
  auto session = std::make_shared<Session>(Private{}, std::move(call), carrier, can, data_saver);
  if (can) {
    std::lock_guard lock(session->receiver_mutex_);
    // The closure holds a reference to the session that owns the thread. Only end() breaks this
    // cycle by stopping the loop, so a session dropped without it would live on.
    session->receiver_ = spawn([session] { session->receive_loop(); });
  }
  std::shared_ptr<Session> previous;
  {
    auto& c = current_state();
    std::lock_guard lock(c.mutex);
    previous = std::exchange(c.session, session);
  }
  return session;
}

bool Session::has_receiver() {
  std::lock_guard lock(receiver_mutex_);
  return receiver_.has_value();
}

bool Session::peer_can_take_video() const {
  const std::uint32_t mask = kCapable | kAllowed | kPresent;
  return (call_->video_peer() & mask) == mask;
}

// Share states are looked at no more often than every 300 ms, frames on every turn. The loop
// sleeps only when no frame is waiting, so a backlog drains without pauses.
void Session::receive_loop() {
  using Clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> buffer;
  auto checked = Clock::now();
  while (!stop_.load()) {
    if (Clock::now() - checked >= std::chrono::milliseconds(300)) {
      checked = Clock::now();
      const auto share = call_->video_share();
      const auto peer_share = call_->video_peer_share();
      const auto camera_check = [&] {
        if (carrier_ != video_policy::Carrier::Direct || !capable_ || !peer_can_take_video())
          set_camera(false);
      };
      // Once our own share is Accepted, the peer's request is accepted without asking the person,
      // which is why state() leaves ask_person false in that case.
      if (share == ShareState::Accepted && peer_share == PeerShareState::Asked) {
        (void)call_->video_answer_share(true);
        if (camera_.load()) camera_check();
      } else if (camera_.load()) {
        if (share == ShareState::Declined) set_camera(false);
        else camera_check();
      }
    }
    // Nothing shows received frames in this build: they are taken and dropped.
    if (!call_->video_next(buffer)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(call_->video_peer_sending() ? 5 : 100));
    }
  }
}

// The request is checked against every condition, so asking for on ends in off when one fails.
// Once end() has set stop_, a later call cannot switch the camera on.
void Session::set_camera(bool on) {
  const bool want = on && carrier_ == video_policy::Carrier::Direct && capable_ &&
                    peer_can_take_video() && !stop_.load();
  camera_.store(want);
  call_->video_set_sending(want);
  std::unique_lock lock(capture_mutex_);
  if (!want && capture_) {
    // Taking the capture out under the lock leaves capture_ empty, so a second caller cannot join
    // the same thread. The join runs unlocked and does not hold up other callers.
    Capture running = std::move(*capture_);
    capture_.reset();
    running.stop->store(true);
    lock.unlock();
    running.thread.join();
  } else if (want && !capture_) {
    // Each new capture begins with default controls, so zoom, focus and counters do not carry over
    // from the last one.
    lens_state().with([](Lens& lens) { lens = Lens{}; });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn([call = call_, stop, saver = data_saver_] { capture_body(call, stop, saver); });
    capture_ = Capture{std::move(stop), std::move(thread)};
  }
}

std::optional<std::string> Session::answer(bool accept) {
  auto answered = call_->video_answer_share(accept);
  if (!answered.ok()) return answered.error().text();
  if (accept && carrier_ == video_policy::Carrier::Direct && capable_ && peer_can_take_video())
    set_camera(true);
  return std::nullopt;
}

VideoState Session::state() const {
  VideoState s;
  const auto [focus, zoom] =
      lens_state().with([](const Lens& l) { return std::pair(l.focus, l.zoom); });
  const auto found = found_state().with([](const Found& f) { return f; });
  const std::uint32_t peer = call_->video_peer();
  const auto share = call_->video_share();
  const auto peer_share = call_->video_peer_share();
  const bool camera = camera_.load();
  // The first condition that fails names the button. On a Direct carrier with capture, peer bits
  // 11 give ready or on, 9 gives server_call, and 3, without kPresent, gives peer_cannot.
  bool ready = false;
  if (!capable_) {
    s.button = "hidden";
  } else if (carrier_ == video_policy::Carrier::Server) {
    s.button = "server_call";
  } else if (carrier_ == video_policy::Carrier::Checking) {
    s.button = "checking";
  } else if ((peer & kCapable) == 0 || (peer & kPresent) == 0) {
    s.button = "peer_cannot";
  } else if ((peer & kAllowed) != 0) {
    s.button = camera ? "on" : "ready";
    ready = true;
  } else {
    s.button = "server_call";
  }
  s.camera = camera;
  s.share = share_text(share);
  s.peer_share = peer_share_text(peer_share);
  s.peer_sending = peer_share == PeerShareState::Accepted && call_->video_peer_sending();
  s.active = call_->video_active();
  s.ask_person = peer_share == PeerShareState::Asked && ready && share != ShareState::Accepted;
  // This relies on the numeric order of ShareState: values below Accepted count as waiting.
  s.waiting = camera && static_cast<std::uint8_t>(share) < static_cast<std::uint8_t>(ShareState::Accepted);
  s.cameras = found.cameras;
  s.zoom = zoom;
  s.zoom_label = lens::zoom_label(zoom);
  s.focus_range = found.focus_range;
  s.focus = focus;
  return s;
}

// stop_ goes first so that the camera cannot come back on during the shutdown. The join may hold
// receiver_mutex_ because the loop does not take it.
void Session::end() {
  stop_.store(true);
  set_camera(false);
  std::lock_guard lock(receiver_mutex_);
  if (receiver_) {
    receiver_->join();
    receiver_.reset();
  }
}

Guard::~Guard() {
  if (!session_) return;
  session_->end();
  // Declared before the lock, so it is destroyed after the mutex is released. A newer current
  // session stays in place.
  std::shared_ptr<Session> released;
  auto& c = current_state();
  std::lock_guard lock(c.mutex);
  if (c.session == session_) released = std::move(c.session);
}

}  // namespace ostrelid::media::video
