/*
 * Carries out the video commands and answers each through its responder. Answering a share and
 * switching the camera go through on_session, which looks up the current session and does the work
 * on a blocking pool. The focus, zoom and switch commands change one shared lens and need no
 * session. Attaching stores a pair of frame channels in a locked slot, ends the pair it replaces
 * and, in test runs, starts the cards on the new one.
 */
#include "desktop/video.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/runtime/blocking_pool.h"
#include "desktop/media/lens.h"
#include "desktop/test_video.h"

namespace ostrelid::video {

namespace {

using commands::Answer;
using media::video::Lens;
using ojson = nlohmann::ordered_json;

struct ScreensState {
  std::mutex mutex;
  std::optional<Screens> screens;
};
ScreensState& SCREENS() {
  static ScreensState value;
  return value;
}

// set_camera may wait for a thread to end, so session work leaves the
// command's thread.
runtime::BlockingPool& pool() {
  static runtime::BlockingPool blocking;
  return blocking;
}

// Runs work against the current session. Work returns an error text, which becomes a failure, or
// nothing, which becomes a null answer. The task holds its own copies of the session handle, the
// responder and the work, because this function returns before the task has finished.
template <typename Work>
void on_session(const commands::Responder& respond, Work work) {
  auto session = media::video::current();
  if (!session) {
    respond(Answer::failure(ojson("no call")));
    return;
  }
  pool().submit([session, respond, work] {
    std::optional<std::string> error;
    // Without this catch an exception from the session would leave the command unanswered.
    try {
      error = work(*session);
    } catch (const std::exception& e) {
      error = std::string("the video task failed: ") + e.what();
    }
    respond(error ? Answer::failure(ojson(*error)) : Answer::value(nullptr));
  });
}

// The shortest decimal that reads back as the same float: 1.1, not
// 1.100000023841858.
ojson float_json(float value) {
  char text[32];
  // to_chars writes no terminating zero, so the text goes through a string before strtod reads it.
  // For 1.1f it writes "1.1", which strtod turns into the double that JSON prints as 1.1.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

// The ordered JSON keeps its keys as inserted, so moving these lines changes the answer's text.
ojson state_json(const media::video::VideoState& s) {
  ojson json;
  json["button"] = s.button;
  json["camera"] = s.camera;
  json["share"] = s.share;
  json["peerShare"] = s.peer_share;
  json["peerSending"] = s.peer_sending;
  json["active"] = s.active;
  json["askPerson"] = s.ask_person;
  json["waiting"] = s.waiting;
  json["cameras"] = s.cameras;
  json["zoom"] = float_json(s.zoom);
  json["zoomLabel"] = s.zoom_label;
  // A null focus means there is no range to offer; a range whose value is null means automatic
  // focus.
  if (s.focus_range) {
    ojson focus;
    focus["min"] = (*s.focus_range)[0];
    focus["max"] = (*s.focus_range)[1];
    focus["step"] = (*s.focus_range)[2];
    focus["value"] = s.focus ? ojson(*s.focus) : ojson(nullptr);
    json["focus"] = focus;
  } else {
    json["focus"] = nullptr;
  }
  return json;
}

void video_answer(bool accept, const commands::Responder& respond) {
  on_session(respond, [accept](media::video::Session& s) { return s.answer(accept); });
}

void video_camera(bool on, const commands::Responder& respond) {
  on_session(respond, [on](media::video::Session& s) -> std::optional<std::string> {
    s.set_camera(on);
    return std::nullopt;
  });
}

void video_state(const commands::Responder& respond) {
  auto session = media::video::current();
  if (session) {
    // The file is consulted only during a call, and a record that cannot be read falls through to
    // the session's state.
    if (auto file = test_video::path()) {
      if (auto record = test_video::read(*file)) {
        respond(Answer::value(std::move(record->state)));
        return;
      }
    }
  }
  respond(Answer::value(session ? state_json(session->state()) : ojson(nullptr)));
}

void video_attach(std::shared_ptr<commands::Channel> remote,
                  std::shared_ptr<commands::Channel> local, const commands::Responder& respond) {
  // The old pair is taken out under the lock but finished after its release, so finish() never
  // runs with the slot locked. By then screens() already gives the new pair.
  std::optional<Screens> previous;
  {
    auto& state = SCREENS();
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.screens, Screens{std::move(remote), std::move(local)});
  }
  if (previous) {
    if (previous->remote) previous->remote->finish();
    if (previous->local) previous->local->finish();
  }
  if (auto file = test_video::path()) {
    // Read back from the slot, because the parameters have been moved from. If another attach came
    // in between, this is that newer pair.
    const auto attached = screens();
    if (attached) {
      // The cards run while these channels are the attached ones and a
      // call is up.
      test_video::stream(attached->remote, attached->local, *file, [attached] {
        const auto now = screens();
        return test_video::path() && now && now->remote == attached->remote &&
               now->local == attached->local && media::video::current() != nullptr;
      });
    }
  }
  respond(Answer::value(nullptr));
}

std::optional<Screens> screens() {
  auto& state = SCREENS();
  std::lock_guard lock(state.mutex);
  return state.screens;
}

// An empty value hands focus back to automatic.
void video_focus(std::optional<std::int32_t> value, const commands::Responder& respond) {
  media::video::lens_state().with([&](Lens& lens) { lens.focus = value; });
  respond(Answer::value(nullptr));
}

void video_focus_at(double x, double y, const commands::Responder& respond) {
  media::video::lens_state().with([&](Lens& lens) {
    lens.point_x = std::clamp(static_cast<float>(x), 0.0f, 1.0f);
    lens.point_y = std::clamp(static_cast<float>(y), 0.0f, 1.0f);
    // Rises even when the point is unchanged, so a second tap on the same spot can be told from
    // none.
    lens.taps += 1;
  });
  respond(Answer::value(nullptr));
}

void video_zoom_wheel(double notches, const commands::Responder& respond) {
  // The new zoom is returned from inside the update, so the answer is the value this command set,
  // not a later one.
  const float zoom = media::video::lens_state().with([&](Lens& lens) {
    lens.zoom = media::lens::wheel_zoom(lens.zoom, static_cast<float>(notches), 1.0f, 4.0f);
    return lens.zoom;
  });
  respond(Answer::value(float_json(zoom)));
}

void video_zoom_step(const commands::Responder& respond) {
  const float zoom = media::video::lens_state().with([](Lens& lens) {
    lens.zoom = media::lens::next_zoom_step(lens.zoom, 1.0f, 4.0f);
    // Only a step that lands on 1.0 recentres, as from 4.0; a step from 1.0 to 2.0 keeps the
    // point.
    if (lens.zoom <= 1.0f) {
      lens.point_x = 0.5f;
      lens.point_y = 0.5f;
    }
    return lens.zoom;
  });
  respond(Answer::value(float_json(zoom)));
}

void video_switch_camera(const commands::Responder& respond) {
  // A running count of requests, not the index of a camera.
  media::video::lens_state().with([](Lens& lens) { lens.switches += 1; });
  respond(Answer::value(nullptr));
}

}  // namespace ostrelid::video
