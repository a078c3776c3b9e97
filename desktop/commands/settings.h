// The settings state: the settings store of the data directory, shared by
// the whole program, and the apply step that pushes a record into the
// running program.
//
// The store's keyring step may wait for the user (a locked keyring prompts),
// so it never runs on the event-loop thread or under the lock that guards
// the current record: the store lives on a lane of its own, where the
// password read from start-up comes first and every get and set follows in
// arrival order. current() only copies the record and never waits.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/settings/store.h"
#include "desktop/commands/lane.h"
#include "desktop/commands/router.h"

namespace ostrelid::commands {

class SettingsState {
 public:
  using Done = std::function<void(qn::Result<void, settings::StoreError>)>;

  // Takes a store opened from its file; queues the keyring read of its
  // password as the lane's first job.
  explicit SettingsState(settings::SettingsStore store);
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  // current answers a copy of the current record, at once.
  settings::Settings current() const;

  // update stores next on the lane (file, then keyring), then calls done on
  // the lane with the outcome. It neither applies nor announces the record.
  void update(settings::Settings next, Done done);
  // read calls done on the lane with the record, once every job queued
  // before it has run (the password read among them).
  void read(std::function<void(settings::Settings)> done);

  // wait_password_read blocks until the start-up keyring read has ended,
  // however it ended. Never on the event-loop thread.
  void wait_password_read();

 private:
  settings::SettingsStore store_;  // touched on the lane only
  mutable std::mutex mutex_;       // guards current_ and password_read_
  std::condition_variable read_cv_;
  settings::Settings current_;
  bool password_read_ = false;
  Lane lane_;  // last: its thread ends before the members it uses
};

// executable_path names this program, or is empty when it cannot be read.
std::string executable_path();

// apply pushes a record into the running program, in this order: the core
// stack's switches, the media layer's data saver and devices, the autostart
// entry, and every window's content protection (posted to the event loop).
// Nothing inside it fails visibly.
void apply(AppHandle& app, const settings::Settings& record);
// The same with the program's path given; an empty path leaves the
// autostart entry as it is.
void apply(AppHandle& app, const settings::Settings& record, const std::string& executable);

// The command bodies, shape asynchronous: answered from the lane. Without
// a registered SettingsState, get answers the defaults and set fails.
void settings_get(AppHandle& app, const Responder& respond);
// settings_set stores next, then applies it, announces it as
// "settings-change" and answers it; a failed store answers its text alone.
void settings_set(AppHandle& app, settings::Settings next, const Responder& respond);

// The record as the page gets it.
nlohmann::ordered_json settings_json(const settings::Settings& record);

}  // namespace ostrelid::commands
