#include "desktop/commands/router.h"

#include <algorithm>
#include <unordered_map>

#include "core/session/codes.h"
#include "core/settings/settings.h"
#include "desktop/app_context.h"
#include "desktop/commands/platform.h"
#include "desktop/commands/ringtone.h"
#include "desktop/commands/settings.h"
#include "desktop/background/tray.h"
#include "desktop/crash.h"
#include "desktop/diagnostics.h"
#include "desktop/display.h"
#include "desktop/links.h"
#include "desktop/probe.h"
#include "desktop/video.h"
#include "desktop/words.h"
#include "engine_binding/engine_info.h"

namespace ostrelid::commands {

namespace {

using ojson = nlohmann::ordered_json;

// An argument-decoding failure: its text, answered as a JSON string.
struct ArgError {
  std::string text;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

// The JSON reader's words for what a value is.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Looks a declared key up in the call's JSON payload.
const nlohmann::json& argument(const Call& call, std::string_view key) {
  if (std::holds_alternative<RawBody>(call.payload)) {
    throw ArgError{invalid_args(key, call.name,
                                "command " + call.name + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload")};
  }
  const auto& payload = std::get<nlohmann::json>(call.payload);
  if (payload.is_object()) {
    const auto found = payload.find(key);
    if (found != payload.end()) return *found;
  }
  throw ArgError{invalid_args(
      key, call.name, "command " + call.name + " missing required key " + std::string(key))};
}

std::string text_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_string())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "a string"))};
  return value.get<std::string>();
}

std::shared_ptr<Channel> channel_argument(AppHandle& app, const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  const auto id = value.is_object() ? value.find(kChannelKey) : value.end();
  const bool whole = id != value.end() && id->is_number_integer() && id->get<std::int64_t>() >= 0;
  if (!value.is_object() || !whole) {
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "a channel reference"))};
  }
  auto channel = app.channel(id->get<std::uint64_t>());
  if (!channel) {
    throw ArgError{invalid_args(key, call.name, "the channel is closed or already in use")};
  }
  return channel;
}

using Body = std::function<void(AppHandle&, const Call&, const Responder&)>;

void core_info(AppHandle&, const Call&, const Responder& respond) {
  ojson info;
  info["apiVersion"] = qn::api_version();
  info["crypto"] = qn::crypto_description();
  info["version"] = std::string(app::kVersion);
  respond(Answer::value(info));
}

void take_opened_link(AppHandle& app, const Call&, const Responder& respond) {
  auto state = app.states().get<links::OpenedLink>();
  auto link = state ? state->take() : std::nullopt;
  respond(Answer::value(link ? ojson(*link) : ojson(nullptr)));
}

// The address of any 64-hex key, with no identity or core needed.
void contact_address(AppHandle&, const Call& call, const Responder& respond) {
  const auto address = session::address_of(text_argument(call, "key"));
  if (!address) {
    respond(Answer::failure(failure_record("NotALink")));
    return;
  }
  ojson answer;
  to_json(answer, *address);
  respond(Answer::value(answer));
}

void window_language(AppHandle& app, const Call& call, const Responder& respond) {
  const std::string lang = text_argument(call, "lang");
  std::string error;
  if (auto dir = app.data_dir(error)) {
    auto items = app.states().get<background::TrayItems>();
    if (words::set(*dir, lang) && items) items->retitle();
  }
  respond(Answer::value(nullptr));
}

// Never starts the core stack: calls are listed only when a started stack
// has registered its log.
void diagnostics_report(AppHandle& app, const Call&, const Responder& respond) {
  std::string error;
  const auto dir = app.data_dir(error);
  const auto state = app.states().get<SettingsState>();
  const auto settings = state ? state->current() : settings::Settings::defaults();
  std::vector<chat::store::CallRecord> calls;
  if (auto log = app.states().get<diagnostics::CallLog>(); log && log->read) {
    if (auto read = log->read()) calls = std::move(*read);
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return a.at_us > b.at_us; });
  auto facts = diagnostics::facts_of(settings, calls, dir ? crash::last(*dir) : std::nullopt);
  facts.app = std::string(app::kVersion);
  respond(Answer::value(diagnostics::report(facts)));
}

void probe_config(AppHandle&, const Call&, const Responder& respond) {
  const auto config = probe::probe_config();
  respond(Answer::value(config ? probe::to_json(*config) : ojson(nullptr)));
}

void probe_video(AppHandle& app, const Call& call, const Responder& respond) {
  auto channel = channel_argument(app, call, "onFrame");
  if (auto error = probe::start_video(channel)) {
    channel->finish();
    respond(Answer::failure(*error));
    return;
  }
  respond(Answer::value(nullptr));
}

void probe_report(AppHandle& app, const Call& call, const Responder& respond) {
  const nlohmann::json report = argument(call, "report");
  if (const auto path = display::env_text("OSTRELID_PROBE_OUT")) {
    if (auto error = probe::write_report(report, *path)) {
      respond(Answer::failure(*error));
      return;
    }
  }
  respond(Answer::value(nullptr));
  app.exit(0);
}

bool bool_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_boolean())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "a boolean"))};
  return value.get<bool>();
}

// The settings record, read strictly; a refusal names the first key that
// does not read.
settings::Settings settings_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_object())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "struct Settings"))};
  if (auto record = settings::from_json(value.dump())) return std::move(*record);
  std::string wrong = "the record";
  for (const auto& [name, item] : value.items()) {
    if (!settings::from_json(nlohmann::json::object({{name, item}}).dump())) {
      wrong = "`" + name + "`";
      break;
    }
  }
  throw ArgError{invalid_args(key, call.name,
                              "invalid value: " + wrong + " is not a value of the settings record")};
}

void settings_get_command(AppHandle& app, const Call&, const Responder& respond) {
  settings_get(app, respond);
}

void settings_set_command(AppHandle& app, const Call& call, const Responder& respond) {
  settings_set(app, settings_argument(call, "next"), respond);
}

void secure_window_command(AppHandle& app, const Call& call, const Responder& respond) {
  secure_window(app, bool_argument(call, "on"), respond);
}

void copy_secret_command(AppHandle& app, const Call& call, const Responder& respond) {
  copy_secret(app, text_argument(call, "text"), respond);
}

void location_here_command(AppHandle& app, const Call&, const Responder& respond) {
  location_here(app, respond);
}

void app_lock_available_command(AppHandle& app, const Call&, const Responder& respond) {
  app_lock_available(app, respond);
}

void app_unlock_command(AppHandle& app, const Call& call, const Responder& respond) {
  app_unlock(app, text_argument(call, "reason"), respond);
}

double number_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_number()) throw ArgError{invalid_args(key, call.name, invalid_type(value, "f64"))};
  return value.get<double>();
}

// An i32 or null.
std::optional<std::int32_t> optional_i32_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "i32"))};
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= INT32_MAX
                        : value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX;
  if (!fits) {
    throw ArgError{invalid_args(key, call.name,
                                "invalid value: integer `" + value.dump() + "`, expected i32")};
  }
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

void video_answer_command(AppHandle&, const Call& call, const Responder& respond) {
  video::video_answer(bool_argument(call, "accept"), respond);
}
void video_camera_command(AppHandle&, const Call& call, const Responder& respond) {
  video::video_camera(bool_argument(call, "on"), respond);
}
void video_state_command(AppHandle&, const Call&, const Responder& respond) {
  video::video_state(respond);
}
void video_attach_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto remote = channel_argument(app, call, "remote");
  auto local = channel_argument(app, call, "local");
  video::video_attach(std::move(remote), std::move(local), respond);
}
void video_focus_command(AppHandle&, const Call& call, const Responder& respond) {
  video::video_focus(optional_i32_argument(call, "value"), respond);
}
void video_focus_at_command(AppHandle&, const Call& call, const Responder& respond) {
  const double x = number_argument(call, "x");
  const double y = number_argument(call, "y");
  video::video_focus_at(x, y, respond);
}
void video_zoom_wheel_command(AppHandle&, const Call& call, const Responder& respond) {
  video::video_zoom_wheel(number_argument(call, "notches"), respond);
}
void video_zoom_step_command(AppHandle&, const Call&, const Responder& respond) {
  video::video_zoom_step(respond);
}
void video_switch_camera_command(AppHandle&, const Call&, const Responder& respond) {
  video::video_switch_camera(respond);
}

void ringtone_set_command(AppHandle& app, const Call& call, const Responder& respond) {
  ringtone_set(app, call, respond);
}

void sound_preview_command(AppHandle& app, const Call& call, const Responder& respond) {
  sound_preview(app, text_argument(call, "which"), respond);
}

void sound_preview_stop_command(AppHandle& app, const Call&, const Responder& respond) {
  sound_preview_stop(app, respond);
}

const std::unordered_map<std::string_view, Body>& table() {
  static const std::unordered_map<std::string_view, Body> bodies = {
      {"core_info", core_info},
      {"take_opened_link", take_opened_link},
      {"contact_address", contact_address},
      {"window_language", window_language},
      {"diagnostics_report", diagnostics_report},
      {"probe_config", probe_config},
      {"probe_video", probe_video},
      {"probe_report", probe_report},
      {"settings_get", settings_get_command},
      {"settings_set", settings_set_command},
      {"secure_window", secure_window_command},
      {"copy_secret", copy_secret_command},
      {"location_here", location_here_command},
      {"app_lock_available", app_lock_available_command},
      {"app_unlock", app_unlock_command},
      {"video_answer", video_answer_command},
      {"video_camera", video_camera_command},
      {"video_state", video_state_command},
      {"video_attach", video_attach_command},
      {"video_focus", video_focus_command},
      {"video_focus_at", video_focus_at_command},
      {"video_zoom_wheel", video_zoom_wheel_command},
      {"video_zoom_step", video_zoom_step_command},
      {"video_switch_camera", video_switch_camera_command},
      {"ringtone_set", ringtone_set_command},
      {"sound_preview", sound_preview_command},
      {"sound_preview_stop", sound_preview_stop_command},
  };
  return bodies;
}

}  // namespace

ojson failure_record(std::string_view kind, const std::optional<ojson>& detail) {
  ojson record;
  record["kind"] = std::string(kind);
  if (detail) record["detail"] = *detail;
  return record;
}

std::optional<std::string> header_text(const RawBody& body, std::string_view name) {
  const auto found = body.headers.find(std::string(name));
  if (found == body.headers.end()) return std::nullopt;
  for (const char c : found->second) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return found->second;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(AppHandle& app, const Call& call, const Responder& respond) {
  const auto found = table().find(call.name);
  if (found == table().end()) return false;
  try {
    found->second(app, call, respond);
  } catch (const ArgError& error) {
    respond(Answer::failure(error.text));
  }
  return true;
}

}  // namespace ostrelid::commands
