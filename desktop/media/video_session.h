// The video session: the desktop side of one call's video channel. It
// decides what the call may announce, runs the share handshake through the
// engine's share states, switches the camera and answers the camera button.
// This build captures no video: capable() is false, so the camera never
// comes on and received frames are dropped; the camera controls still keep
// their values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/media/lens.h"
#include "engine_binding/call.h"

namespace ostrelid::media::video {

// capable says whether this computer can capture video; asked once.
bool capable();
// Tests only: fixes the answer of capable() before anyone asked it.
void set_capable_for_tests(bool value);

// The camera controls the interface drives; a capture source reads them.
struct Lens {
  std::optional<std::int32_t> focus;  // none: automatic focus
  float zoom = 1.0f;
  float point_x = 0.5f;
  float point_y = 0.5f;
  std::uint32_t switches = 0;  // wrapping: a new switch request arrived
  std::uint32_t taps = 0;      // wrapping: a new focus point arrived
};

// What a capture source found; nothing fills it in this build.
struct Found {
  std::optional<std::array<std::int32_t, 3>> focus_range;  // min, max, step
  std::uint32_t cameras = 0;
};

// LENS and FOUND, each behind its own lock; fn runs under it.
template <typename T>
struct Locked {
  std::mutex mutex;
  T value;
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex);
    return fn(value);
  }
};
Locked<Lens>& lens_state();
Locked<Found>& found_state();

struct VideoState {
  std::string button;  // hidden, server_call, checking, peer_cannot, ready, on
  bool camera = false;
  std::string share;       // off, asking, asked, accepted, declined
  std::string peer_share;  // none, pending, accepted, declined
  bool peer_sending = false;
  bool active = false;
  bool ask_person = false;
  bool waiting = false;
  std::uint32_t cameras = 0;
  float zoom = 1.0f;
  std::string zoom_label;
  std::optional<std::array<std::int32_t, 3>> focus_range;
  std::optional<std::int32_t> focus;
};

class Session {
 public:
  // start tells the call what this side may announce and becomes CURRENT.
  static std::shared_ptr<Session> start(std::shared_ptr<qn::call::Call> call,
                                        std::string_view route, bool data_saver);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // set_camera switches our camera; on only where video is allowed.
  void set_camera(bool on);
  // answer answers the peer's request to show us its video; the engine's
  // text when none is pending.
  std::optional<std::string> answer(bool accept);
  VideoState state() const;

  bool camera() const { return camera_.load(); }
  bool has_receiver();

 private:
  struct Private {};

 public:
  Session(Private, std::shared_ptr<qn::call::Call> call, video_policy::Carrier carrier,
          bool capable, bool data_saver);

 private:
  friend class Guard;
  bool peer_can_take_video() const;
  void receive_loop();
  void end();

  std::mutex receiver_mutex_;
  std::optional<std::thread> receiver_;
  struct Capture {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  std::mutex capture_mutex_;
  std::optional<Capture> capture_;
  std::shared_ptr<qn::call::Call> call_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> camera_{false};
  const video_policy::Carrier carrier_;
  const bool capable_;
  const bool data_saver_;
};

// The running call's session, or none.
std::shared_ptr<Session> current();

// Guard: dropping it ends its session and, when it still is CURRENT,
// empties CURRENT.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace ostrelid::media::video
