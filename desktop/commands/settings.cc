/*
 * Holds the program's settings record and answers the page's get and set commands. After
 * construction the store is touched by lane jobs alone, while a copy under the mutex serves
 * callers that must not wait. A set runs through store, refreshed copy, apply, event and answer in
 * that order; a failed store ends in a failure answer with nothing applied. A get also goes
 * through the lane, so it sees each set queued before it.
 */
#include "desktop/commands/settings.h"

#include <filesystem>

#include "desktop/calls.h"
#include "desktop/core/chats.h"
#include "desktop/entries.h"
#include "desktop/media/devices.h"

#include <memory>

namespace ostrelid::commands {

SettingsState::SettingsState(settings::SettingsStore store)
    : store_(std::move(store)), current_(store_.current()) {
  // lane_ is the last member, so everything this job touches is already built when its thread
  // starts.
  lane_.queue([this] {
    store_.read_password();
    std::lock_guard lock(mutex_);
    current_ = store_.current();
    password_read_ = true;
    read_cv_.notify_all();
  });
}

settings::Settings SettingsState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void SettingsState::update(settings::Settings next, Done done) {
  lane_.queue([this, next = std::move(next), done = std::move(done)] {
    auto stored = store_.set(next);  // file and keyring, outside the lock
    if (stored.ok()) {
      std::lock_guard lock(mutex_);
      // A failed set skips this, so current() goes on answering the earlier record.
      current_ = store_.current();
    }
    // Called with the lock released, so done may call current() without deadlocking.
    done(std::move(stored));
  });
}

void SettingsState::read(std::function<void(settings::Settings)> done) {
  lane_.queue([this, done = std::move(done)] { done(store_.current()); });
}

void SettingsState::wait_password_read() {
  std::unique_lock lock(mutex_);
  // The predicate covers a read that ended before this wait began, whose notification is already
  // past.
  read_cv_.wait(lock, [this] { return password_read_; });
}

nlohmann::ordered_json settings_json(const settings::Settings& record) {
  const auto text = settings::to_json(record);
  // With exceptions off, text that does not parse gives a discarded value instead of a throw; a
  // record that cannot be written becomes JSON null.
  return nlohmann::ordered_json::parse(text ? *text : "null", nullptr, false);
}

std::string executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

void apply(AppHandle& app, const settings::Settings& record) {
  apply(app, record, executable_path());
}

void apply(AppHandle& app, const settings::Settings& record, const std::string& executable) {
  // A started core stack takes its switches here; one not started yet
  // reads them from the store when it starts.
  if (auto chats = app.states().get<chats::Chats>()) {
    if (auto live = chats->started()) {
      live->conversations->set_read_receipts(record.read_receipts);
      // The messenger takes the opposite sense: always_relay true means direct data false. The
      // calls take the flag as it is.
      live->messenger->set_direct_data(!record.always_relay);
      live->calls->set_preferences(record.silence_unknown, record.always_relay);
      if (live->nearby) live->nearby->set_enabled(record.visible_on_wifi);
    }
  }
  calls::DATA_SAVER.store(record.call_quality == settings::CallQuality::kDataSaver);
  media::devices::choose(record.microphone, record.speaker, record.camera);
  // A failed autostart entry is ignored: the next apply tries again.
  if (!executable.empty()) autostart::platform::set(record.start_at_login, executable);
  // record may be gone when the posted function runs, so the flag is copied; app is held by
  // reference and must outlive it.
  const bool protect = record.screen_security;
  app.post([&app, protect] {
    for (const auto& window : app.windows()) {
      if (window) window->protect_content(protect);  // a failing window is skipped
    }
  });
}

void settings_get(AppHandle& app, const Responder& respond) {
  auto state = app.states().get<SettingsState>();
  if (!state) {
    respond(Answer::value(settings_json(settings::Settings::defaults())));
    return;
  }
  state->read([respond](settings::Settings record) { respond(Answer::value(settings_json(record))); });
}

void settings_set(AppHandle& app, settings::Settings next, const Responder& respond) {
  auto state = app.states().get<SettingsState>();
  if (!state) {
    respond(Answer::failure(nlohmann::ordered_json("the settings are not open")));
    return;
  }
  // Runs on the lane after settings_set has returned, hence the copies of next and respond.
  state->update(next, [&app, next, respond](qn::Result<void, settings::StoreError> stored) {
    if (!stored.ok()) {
      respond(Answer::failure(nlohmann::ordered_json(stored.error().text)));
      return;
    }
    apply(app, next);
    const auto record = settings_json(next);
    // Queued ahead of the answer, so the page sees the change first.
    app.emit("settings-change", record);
    respond(Answer::value(record));
  });
}

}  // namespace ostrelid::commands
