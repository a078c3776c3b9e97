// The bodies of the call commands: thin steps over the calls service and
// the nearby list, each answering JSON or a CallCommandFailure. The mute and
// quality commands work on the process-wide values of the device audio.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/calls/service.h"
#include "desktop/commands/router.h"
#include "engine/base/result.h"

namespace ostrelid::commands {

// CallCommandFailure: Unavailable carries the core stack's start error (as
// the chat failure's debug form), Refused the service's refusal.
struct CallCommandFailure {
  enum class Kind { Unavailable, Refused };
  Kind kind = Kind::Unavailable;
  std::string text;  // Unavailable
  calls::DialRefused refused = calls::DialRefused::NoSuchPerson;

  static CallCommandFailure unavailable(std::string text) {
    return {Kind::Unavailable, std::move(text), {}};
  }
  // start_failed: Unavailable over a failed start of the core stack, its
  // text the chat failure's debug form: Unavailable("KeystoreSilent").
  static CallCommandFailure start_failed(const std::string& start_error);
  static CallCommandFailure refusal(calls::DialRefused why) { return {Kind::Refused, {}, why}; }
  // {"kind":"Unavailable","detail":text} or {"kind":"Refused","detail":"InACall"}.
  nlohmann::ordered_json json() const;
};

using CallAnswer = qn::Result<nlohmann::ordered_json, CallCommandFailure>;
// What obtaining the calls service gives: the service or the start error.
using CallsOrError = qn::Result<std::shared_ptr<calls::Calls>, std::string>;

// The operations on the service, one per command.
nlohmann::ordered_json call_view(calls::Calls& calls);
CallAnswer call_dial(calls::Calls& calls, std::string_view key);
nlohmann::ordered_json call_answer(calls::Calls& calls);
nlohmann::ordered_json call_decline(calls::Calls& calls);
nlohmann::ordered_json call_hangup(calls::Calls& calls);
CallAnswer call_wait(calls::Calls& calls);

// call_nearby after the nearby service answered host (its host_of key):
// no host refuses NoSuchPerson without obtaining the calls service.
CallAnswer call_nearby(const std::optional<std::string>& host, std::string_view key,
                       const std::function<CallsOrError()>& obtain_calls);

// Need no service.
bool call_mute(bool muted);
nlohmann::ordered_json call_quality();
nlohmann::ordered_json call_set_quality(bool hd);
bool open_sound_settings();

// Router entry points: each obtains its service from the core stack on the
// process runtime and answers once (Unavailable with the start error when
// the stack did not start).
void call_view(AppHandle& app, Responder respond);
void call_dial(AppHandle& app, std::string key, Responder respond);
void call_answer(AppHandle& app, Responder respond);
void call_decline(AppHandle& app, Responder respond);
void call_hangup(AppHandle& app, Responder respond);
void call_wait(AppHandle& app, Responder respond);
void call_nearby(AppHandle& app, std::string key, Responder respond);
void nearby_list(AppHandle& app, Responder respond);
// call_quality on the runtime, inline without a core stack state.
void call_quality(AppHandle& app, Responder respond);
void voice_stop(AppHandle& app, std::string key, std::string name, bool cancel,
                Responder respond);

}  // namespace ostrelid::commands
