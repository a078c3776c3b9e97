#include "desktop/commands/platform.h"

#include <string.h>

#include <memory>

#include "core/runtime/blocking_pool.h"
#include "desktop/media/audio.h"

namespace ostrelid::commands {

namespace {

using ojson = nlohmann::ordered_json;

runtime::BlockingPool& pool() {
  static runtime::BlockingPool blocking;
  return blocking;
}

// Overwrites all of a text's buffer: a short text lives in the string
// itself and a move leaves its bytes behind.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// A text that is overwritten with zeros when it is released; the one it
// is taken from is overwritten at once.
struct Wiped {
  std::string text;
  explicit Wiped(std::string& from) : text(std::move(from)) { wipe(from); }
  ~Wiped() { wipe(text); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

}  // namespace

void secure_window(AppHandle& app, bool on, const Responder& respond) {
  auto window = app.calling_window();
  std::optional<std::string> error;
  if (window) {
    error = window->protect_content(on);
  } else if (on) {
    error = std::string(kNoContentProtection);
  }
  respond(error ? Answer::failure(ojson(*error)) : Answer::value(nullptr));
}

void copy_secret(AppHandle& app, std::string text, const Responder& respond) {
  auto held = std::make_shared<Wiped>(text);
  // The display's clipboard belongs to the event loop.
  app.post([&app, held, respond] {
    auto clipboard = app.states().get<SecretClipboard>();
    const auto error =
        clipboard ? clipboard->copy(held->text) : std::optional(std::string(kNoPrivateClipboard));
    wipe(held->text);
    respond(error ? Answer::failure(ojson(*error)) : Answer::value(nullptr));
  });
}

void location_here(AppHandle&, const Responder& respond) {
  pool().submit([respond] { respond(Answer::failure(ojson("Unavailable"))); });
}

void app_lock_available(AppHandle&, const Responder& respond) {
  pool().submit([respond] { respond(Answer::value(false)); });
}

void app_unlock(AppHandle&, std::string /*reason*/, const Responder& respond) {
  pool().submit([respond] { respond(Answer::failure(ojson(std::string(kNoUserCheck)))); });
}

ojson devices(media::device::Host& host) {
  ojson record;
  record["microphones"] = media::audio::microphones(host);
  record["speakers"] = media::audio::speakers(host);
  record["cameras"] = ojson::array();
  return record;
}

void devices_list(AppHandle&, const Responder& respond) {
  pool().submit([respond] {
    ojson answer;
    try {
      answer = devices(media::device::default_host());
    } catch (...) {
      answer = {{"microphones", ojson::array()}, {"speakers", ojson::array()},
                {"cameras", ojson::array()}};
    }
    respond(Answer::value(answer));
  });
}

}  // namespace ostrelid::commands
