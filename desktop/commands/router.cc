/*
 * Turns a command name and its payload into one function call and an answer. dispatch_command
 * looks the name up in the table and runs the body found there. A body first decodes its arguments
 * with the *_argument helpers, which throw ArgError on a bad value, and dispatch_command turns
 * that into a failure answer. The body then does a small job itself or hands the values and the
 * Responder to a command function, which may answer later. Chat bodies go through on_chats or
 * on_chats_async instead, which run them once the core stack is up. Decoding has to finish before
 * that hand-over, because the catch covers only the time the body itself is running.
 */
#include "desktop/commands/router.h"

#include <algorithm>
#include <unordered_map>

#include "core/session/codes.h"
#include "core/settings/settings.h"
#include "desktop/app_context.h"
#include "desktop/commands/chat.h"
#include "desktop/commands/people.h"
#include "desktop/commands/call_commands.h"
#include "desktop/commands/attachments.h"
#include "desktop/commands/backup.h"
#include "desktop/commands/files.h"
#include "desktop/commands/identity.h"
#include "desktop/commands/platform.h"
#include "desktop/commands/ringtone.h"
#include "desktop/commands/settings.h"
#include "desktop/core/resend.h"
#include "desktop/background/tray.h"
#include "desktop/core/chats.h"
#include "desktop/crash.h"
#include "desktop/diagnostics.h"
#include "desktop/display.h"
#include "desktop/links.h"
#include "desktop/probe.h"
#include "desktop/video.h"
#include "desktop/voice.h"
#include "desktop/words.h"
#include "engine_binding/engine_info.h"

namespace ostrelid::commands {

namespace {

using ojson = nlohmann::ordered_json;

// An argument-decoding failure: its text, answered as a JSON string.
struct ArgError {
  // The finished message, with key and command name already in it, since dispatch_command sends it
  // on unchanged. The struct has no std::exception base, so a handler for that type would not
  // catch it.
  std::string text;
};

// For key "lat" of chat_send_location the text begins: invalid args `lat` for command
// `chat_send_location`: and the detail follows.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

// The JSON reader's words for what a value is.
std::string describe(const nlohmann::json& value) {
  // Scalars are shown with their value, while arrays and objects get only a word, so a large
  // payload is not copied into the message.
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
      // dump() adds the quotes and escapes itself, which is why no backticks are put around a
      // string.
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Left for the library's binary and discarded types.
    default:
      return "value";
  }
}

// The number 5 where text is wanted gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Looks a declared key up in the call's JSON payload.
const nlohmann::json& argument(const Call& call, std::string_view key) {
  // The bytes case is ruled out first because std::get on the wrong alternative would throw
  // std::bad_variant_access, which dispatch_command does not catch. The reference returned below
  // points into call.payload, so it is good only as long as the call is; what a later body needs
  // must be copied out.
  if (std::holds_alternative<RawBody>(call.payload)) {
    throw ArgError{invalid_args(key, call.name,
                                "command " + call.name + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload")};
  }
  const auto& payload = std::get<nlohmann::json>(call.payload);
  // A payload that is an array, a plain value or null falls through to the "missing required key"
  // message. A key that is present with the value null counts as found and is left to the caller's
  // type check.
  if (payload.is_object()) {
    const auto found = payload.find(key);
    if (found != payload.end()) return *found;
  }
  throw ArgError{invalid_args(
      key, call.name, "command " + call.name + " missing required key " + std::string(key))};
}

// Returns a copy, so the text may outlive the call. An empty string is accepted here.
std::string text_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_string())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "a string"))};
  return value.get<std::string>();
}

// Reads an object holding a whole number under kChannelKey and exchanges that id for the app's
// channel. The pointer returned is never null, so callers use it without a test.
std::shared_ptr<Channel> channel_argument(AppHandle& app, const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  // For a value that is not an object, end() stands for "no id", which makes the test below false
  // without touching id.
  const auto id = value.is_object() ? value.find(kChannelKey) : value.end();
  // The end() test has to come first, since the later ones dereference id. The signed read also
  // refuses ids above the signed range: 9223372036854775808 reads as a negative number and fails
  // the >= 0 test, though the library stores it as unsigned.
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

// Answers null both when no OpenedLink state is registered and when that state has no link to
// give.
void take_opened_link(AppHandle& app, const Call&, const Responder& respond) {
  auto state = app.states().get<links::OpenedLink>();
  auto link = state ? state->take() : std::nullopt;
  respond(Answer::value(link ? ojson(*link) : ojson(nullptr)));
}

// The address of any 64-hex key, with no identity or core needed.
void contact_address(AppHandle&, const Call& call, const Responder& respond) {
  // Text that address_of refuses is answered as a record of kind NotALink, while a missing or
  // non-string key leaves through ArgError as plain text. The page therefore meets two shapes of
  // failure from this command.
  const auto address = session::address_of(text_argument(call, "key"));
  if (!address) {
    respond(Answer::failure(failure_record("NotALink")));
    return;
  }
  ojson answer;
  to_json(answer, *address);
  respond(Answer::value(answer));
}

// Answers null whatever happens: without a data folder, or when words::set returns false, the tray
// is left as it is and the caller is not told.
void window_language(AppHandle& app, const Call& call, const Responder& respond) {
  const std::string lang = text_argument(call, "lang");
  std::string error;
  if (auto dir = app.data_dir(error)) {
    auto items = app.states().get<background::TrayItems>();
    // words::set stands first so that it runs even when no tray items are registered. With the
    // operands swapped, a missing tray would skip setting the language.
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
  // With no settings state registered the report is built from the defaults, so it can still be
  // made early in a run.
  const auto settings = state ? state->current() : settings::Settings::defaults();
  std::vector<chat::store::CallRecord> calls;
  // Three things can be missing: the log itself, its read function, and a successful read. Each
  // leaves the call list empty, and the report is still answered.
  if (auto log = app.states().get<diagnostics::CallLog>(); log && log->read) {
    if (auto read = log->read()) calls = std::move(*read);
  }
  // Newest first. The stable sort keeps calls with the same at_us in the order the log gave them.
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
    // The channel was already obtained when the start failed, so it is finished before the failure
    // is answered. A bad onFrame argument throws earlier, when there is no channel to finish.
    channel->finish();
    respond(Answer::failure(*error));
    return;
  }
  respond(Answer::value(nullptr));
}

void probe_report(AppHandle& app, const Call& call, const Responder& respond) {
  const nlohmann::json report = argument(call, "report");
  // Without the variable the report is dropped and the program still ends with code 0.
  if (const auto path = display::env_text("OSTRELID_PROBE_OUT")) {
    if (auto error = probe::write_report(report, *path)) {
      // A failed write returns before the exit below, so the program keeps running and the caller
      // learns the reason.
      respond(Answer::failure(*error));
      return;
    }
  }
  // The answer is given before exit is asked for; the other way round it might not get out.
  respond(Answer::value(nullptr));
  app.exit(0);
}

// Strict: 0, 1 and "true" are refused, as only a JSON boolean passes.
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
  // settings::from_json takes text, so the decoded value is written out again for it to parse.
  if (auto record = settings::from_json(value.dump())) return std::move(*record);
  std::string wrong = "the record";
  for (const auto& [name, item] : value.items()) {
    // Each key is tried alone, in an object of one member, and the first one refused is named.
    // nlohmann::json keeps its keys sorted, so first means first by name, not by the order sent.
    // When every key passes alone, the message keeps the words "the record".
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

// Like the other short wrappers, it gives a command function the one signature that table()
// stores. The argument is decoded while the call is being built, so a bad record throws before
// settings_set is entered.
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

// Whole numbers are accepted too, so 3 arrives as 3.0. No range is checked here.
double number_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_number()) throw ArgError{invalid_args(key, call.name, invalid_type(value, "f64"))};
  return value.get<double>();
}

// An optional argument: nothing when its key is missing from the payload
// object (a payload of bytes still fails as for any JSON argument).
const nlohmann::json* optional_argument(const Call& call, std::string_view key) {
  if (std::holds_alternative<nlohmann::json>(call.payload)) {
    const auto& payload = std::get<nlohmann::json>(call.payload);
    // A payload that is valid JSON but no object counts as having no key, where argument() would
    // refuse it. A key holding null is not missing: the caller gets a pointer to that null and
    // must test for it, as optional_i32_argument does.
    if (!payload.is_object() || !payload.contains(key)) return nullptr;
  }
  return &argument(call, key);
}

// An i32, null or missing.
std::optional<std::int32_t> optional_i32_argument(const Call& call, std::string_view key) {
  const auto* found = optional_argument(call, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  const auto& value = *found;
  if (!value.is_number_integer())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "i32"))};
  // The library keeps unsigned and signed integers apart, and the unsigned case needs its own
  // test: 18446744073709551615 read as signed would be -1 and seem to fit. 2147483647 passes and
  // 2147483648 is refused; on the other side -2147483648 is the lowest value taken.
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
  // Separate statements fix the order of decoding. C++ leaves the order within an argument list
  // open, so with both channels wrong the message could otherwise name either one; here it names
  // remote. The same holds for the other commands that read several keys into locals.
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

// The call goes on whole and undecoded. ArgError and the helpers belong to this file's unnamed
// namespace, so a function elsewhere that receives the call has to read the payload and report its
// errors by its own means.
void ringtone_set_command(AppHandle& app, const Call& call, const Responder& respond) {
  ringtone_set(app, call, respond);
}

void sound_preview_command(AppHandle& app, const Call& call, const Responder& respond) {
  // sound_preview takes a string_view into a temporary string that lives only until this statement
  // ends. If it needs the name after it returns, it has to keep a copy.
  sound_preview(app, text_argument(call, "which"), respond);
}

void sound_preview_stop_command(AppHandle& app, const Call&, const Responder& respond) {
  sound_preview_stop(app, respond);
}

void chat_retry_command(AppHandle& app, const Call& call, const Responder& respond) {
  chats::chat_retry(app, text_argument(call, "key"), respond);
}

// A whole number that fits 64 signed bits; a fraction is of the wrong type.
std::int64_t i64_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  // Even 5.0 is refused, because the library stores it as a float.
  if (!value.is_number_integer())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "i64"))};
  // Only the unsigned form can be too large for the result: 9223372036854775808 would turn into a
  // negative number if it were not stopped here.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    throw ArgError{invalid_args(key, call.name,
                                "invalid value: integer `" + value.dump() + "`, expected i64")};
  }
  return value.get<std::int64_t>();
}

std::vector<std::string> texts_argument(const Call& call, std::string_view key) {
  const auto& value = argument(call, key);
  if (!value.is_array())
    throw ArgError{invalid_args(key, call.name, invalid_type(value, "a sequence"))};
  std::vector<std::string> out;
  // One wrong item refuses the whole list. The message gives that item's value or type but not its
  // position. An empty array passes and gives an empty list.
  for (const auto& item : value) {
    if (!item.is_string())
      throw ArgError{invalid_args(key, call.name, invalid_type(item, "a string"))};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The chat commands: the arguments decoded here, the body run once the core
// stack has started (plain bodies on the blocking pool), its outcome or
// ChatFailure answered.
using chat_bodies::Facade;
using chat_bodies::Outcome;

// Shared by the plain and the coroutine path, so a ChatFailure is answered in the same form on
// both.
Answer chat_answer(const Outcome& out) {
  return out ? Answer::value(*out) : chats::failure_answer(out.error());
}

// Both parameters are taken by value so that they live in the coroutine's frame. The body carries
// the captured keys and ids, and a task it returns may still refer to them while suspended. With a
// reference, they could be gone once the lambda in on_chats_async is destroyed.
runtime::Task<Answer> chat_task(std::function<runtime::Task<Outcome>(Facade)> body, Facade c) {
  auto out = co_await body(std::move(c));
  co_return chat_answer(out);
}

// For bodies that return their outcome directly. A body may run after dispatch_command has
// returned, so it must capture by value, never the call or a reference into it, and must not
// decode arguments, because nothing would catch an ArgError there.
void on_chats(AppHandle& app, const Responder& respond, std::function<Outcome(Facade)> body) {
  chats::answer_with_conversations_blocking(
      app, respond, [body = std::move(body)](Facade c) { return chat_answer(body(std::move(c))); });
}

// For bodies that return a task and may suspend. The rules on capture and decoding are those of
// on_chats.
void on_chats_async(AppHandle& app, const Responder& respond,
                    std::function<runtime::Task<Outcome>(Facade)> body) {
  // The stored body is const inside this lambda, so chat_task receives a copy and the lambda keeps
  // its own.
  chats::answer_with_conversations(
      app, respond, [body = std::move(body)](Facade c) { return chat_task(body, std::move(c)); });
}

void chat_heads_command(AppHandle& app, const Call&, const Responder& respond) {
  on_chats(app, respond, [](Facade c) { return chat_bodies::chat_heads(c); });
}
void chat_open_command(AppHandle& app, const Call& call, const Responder& respond) {
  // The capture is initialised while the lambda is being built, still under dispatch_command's
  // catch, so a missing key is answered at once and the core stack is not asked for.
  on_chats(app, respond,
           [key = text_argument(call, "key")](Facade c) { return chat_bodies::chat_open(c, key); });
}
void chat_older_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  const auto before = i64_argument(call, "before");
  on_chats(app, respond, [key = std::move(key), before](Facade c) {
    return chat_bodies::chat_older(c, key, before);
  });
}
void chat_close_command(AppHandle& app, const Call&, const Responder& respond) {
  on_chats(app, respond, [](Facade c) { return chat_bodies::chat_close(c); });
}
void chat_timer_command(AppHandle& app, const Call& call, const Responder& respond) {
  on_chats(app, respond, [key = text_argument(call, "key")](Facade c) {
    return chat_bodies::chat_timer(c, key);
  });
}
void chat_set_timer_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  // Zero and negative values pass this layer and reach chat_set_timer as they are; only the type
  // and the 64-bit range are checked here.
  const auto seconds = i64_argument(call, "seconds");
  on_chats_async(app, respond, [key = std::move(key), seconds](Facade c) {
    return chat_bodies::chat_set_timer(std::move(c), key, seconds);
  });
}
void chat_delete_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  auto id = text_argument(call, "id");
  const bool everyone = bool_argument(call, "everyone");
  on_chats_async(app, respond, [key = std::move(key), id = std::move(id), everyone](Facade c) {
    return chat_bodies::chat_delete(std::move(c), key, id, everyone);
  });
}
void chat_delete_conversation_command(AppHandle& app, const Call& call, const Responder& respond) {
  on_chats(app, respond, [key = text_argument(call, "key")](Facade c) {
    return chat_bodies::chat_delete_conversation(c, key);
  });
}
void call_log_command(AppHandle& app, const Call&, const Responder& respond) {
  on_chats(app, respond, [](Facade c) { return chat_bodies::call_log(c); });
}
void call_log_delete_command(AppHandle& app, const Call& call, const Responder& respond) {
  on_chats(app, respond, [id = text_argument(call, "id")](Facade c) {
    return chat_bodies::call_log_delete(c, id);
  });
}
void chat_send_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  auto text = text_argument(call, "text");
  on_chats_async(app, respond, [key = std::move(key), text = std::move(text)](Facade c) {
    return chat_bodies::chat_send(std::move(c), key, text);
  });
}
void chat_send_location_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  const double lat = number_argument(call, "lat");
  const double lon = number_argument(call, "lon");
  on_chats_async(app, respond, [key = std::move(key), lat, lon](Facade c) {
    return chat_bodies::chat_send_location(std::move(c), key, lat, lon);
  });
}
void chat_forward_command(AppHandle& app, const Call& call, const Responder& respond) {
  // The list may be empty or hold the same key twice; it is handed to chat_forward as sent.
  auto keys = texts_argument(call, "keys");
  auto from = text_argument(call, "from");
  auto id = text_argument(call, "id");
  on_chats_async(app, respond,
                 [keys = std::move(keys), from = std::move(from), id = std::move(id)](Facade c) {
                   return chat_bodies::chat_forward(std::move(c), keys, from, id);
                 });
}

void devices_list_command(AppHandle& app, const Call&, const Responder& respond) {
  devices_list(app, respond);
}

void me_command(AppHandle& app, const Call&, const Responder& respond) { me(app, respond); }
void contacts_command(AppHandle& app, const Call&, const Responder& respond) {
  contacts(app, respond);
}
void add_contact_command(AppHandle& app, const Call& call, const Responder& respond) {
  std::string link = text_argument(call, "link");
  std::string name = text_argument(call, "name");
  add_contact(app, std::move(link), std::move(name), respond);
}
void remove_contact_command(AppHandle& app, const Call& call, const Responder& respond) {
  remove_contact(app, text_argument(call, "key"), respond);
}
void block_command(AppHandle& app, const Call& call, const Responder& respond) {
  block(app, text_argument(call, "key"), respond);
}
void unblock_command(AppHandle& app, const Call& call, const Responder& respond) {
  unblock(app, text_argument(call, "key"), respond);
}
void report_block_command(AppHandle& app, const Call& call, const Responder& respond) {
  report_block(app, text_argument(call, "key"), respond);
}
void contact_rename_command(AppHandle& app, const Call& call, const Responder& respond) {
  std::string key = text_argument(call, "key");
  std::string name = text_argument(call, "name");
  contact_rename(app, std::move(key), std::move(name), respond);
}
void contact_verify_command(AppHandle& app, const Call& call, const Responder& respond) {
  contact_verify(app, text_argument(call, "key"), respond);
}
void read_qr_image_command(AppHandle& app, const Call& call, const Responder& respond) {
  read_qr_image(app, call, respond);
}

void call_mute_command(AppHandle&, const Call& call, const Responder& respond) {
  // call_mute returns its result directly, so the answer is given before dispatch_command returns.
  // The commands that pass respond on may answer later.
  respond(Answer::value(call_mute(bool_argument(call, "muted"))));
}
void call_quality_command(AppHandle& app, const Call&, const Responder& respond) {
  call_quality(app, respond);
}
void call_set_quality_command(AppHandle&, const Call& call, const Responder& respond) {
  respond(Answer::value(call_set_quality(bool_argument(call, "hd"))));
}
void open_sound_settings_command(AppHandle&, const Call&, const Responder& respond) {
  respond(Answer::value(open_sound_settings()));
}

void call_view_command(AppHandle& app, const Call&, const Responder& respond) {
  call_view(app, respond);
}
void call_dial_command(AppHandle& app, const Call& call, const Responder& respond) {
  call_dial(app, text_argument(call, "key"), respond);
}
void call_answer_command(AppHandle& app, const Call&, const Responder& respond) {
  call_answer(app, respond);
}
void call_decline_command(AppHandle& app, const Call&, const Responder& respond) {
  call_decline(app, respond);
}
void call_hangup_command(AppHandle& app, const Call&, const Responder& respond) {
  call_hangup(app, respond);
}
void call_wait_command(AppHandle& app, const Call&, const Responder& respond) {
  call_wait(app, respond);
}
void call_nearby_command(AppHandle& app, const Call& call, const Responder& respond) {
  call_nearby(app, text_argument(call, "key"), respond);
}
void nearby_list_command(AppHandle& app, const Call&, const Responder& respond) {
  nearby_list(app, respond);
}

void voice_stop_command(AppHandle& app, const Call& call, const Responder& respond) {
  // Key and name are required even when cancel is true, because all three values are decoded
  // before voice_stop is called.
  std::string key = text_argument(call, "key");
  std::string name = text_argument(call, "name");
  const bool cancel = bool_argument(call, "cancel");
  voice_stop(app, std::move(key), std::move(name), cancel, respond);
}

void voice_start_command(AppHandle& app, const Call&, const Responder& respond) {
  auto recorder = app.states().get<voice::Recorder>();
  if (!recorder) {
    // A missing recorder is reported through VoiceFailure, the same form as a failed start below,
    // so the page has one shape to read.
    respond(Answer::failure(voice::VoiceFailure::failed("no recorder").json()));
    return;
  }
  auto started = recorder->start();
  respond(started.ok() ? Answer::value(nullptr) : Answer::failure(started.error().json()));
}
void voice_recording_command(AppHandle& app, const Call&, const Responder& respond) {
  auto recorder = app.states().get<voice::Recorder>();
  // A missing recorder counts as not recording and gives false, not a failure. The && also keeps
  // the null pointer from being used.
  respond(Answer::value(recorder && recorder->recording()));
}

void chat_location_open_command(AppHandle&, const Call& call, const Responder& respond) {
  const double lat = number_argument(call, "lat");
  const double lon = number_argument(call, "lon");
  respond(Answer::value(attachments::chat_location_open(lat, lon)));
}

void chat_show_downloads_command(AppHandle&, const Call&, const Responder& respond) {
  respond(Answer::value(attachments::chat_show_downloads()));
}

void chat_send_photo_command(AppHandle& app, const Call& call, const Responder& respond) {
  chat_send_photo(app, call, respond);
}
void chat_send_file_command(AppHandle& app, const Call& call, const Responder& respond) {
  chat_send_file(app, call, respond);
}
void chat_media_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  // The id is decoded inside the call, but key is already a local by then, so when both are
  // missing the message names key. The three commands after this one follow the same pattern.
  chat_media(app, std::move(key), text_argument(call, "id"), respond);
}
void chat_file_save_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  chat_file_save(app, std::move(key), text_argument(call, "id"), respond);
}
void chat_file_open_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  chat_file_open(app, std::move(key), text_argument(call, "id"), respond);
}
void chat_transfer_shown_command(AppHandle& app, const Call& call, const Responder& respond) {
  auto key = text_argument(call, "key");
  chat_transfer_shown(app, std::move(key), text_argument(call, "id"), respond);
}

void backup_code_command(AppHandle&, const Call&, const Responder& respond) {
  respond(Answer::value(backup_commands::backup_code()));
}
void backup_kind_command(AppHandle&, const Call& call, const Responder& respond) {
  // get_if gives null for a JSON payload, which is answered as "unknown" instead of the ArgError
  // that the text helpers would raise.
  const auto* raw = std::get_if<RawBody>(&call.payload);
  respond(Answer::value(raw ? backup_commands::backup_kind(raw->bytes) : std::string("unknown")));
}
void backup_export_command(AppHandle& app, const Call& call, const Responder& respond) {
  backup_export(app, text_argument(call, "code"), respond);
}
void backup_import_command(AppHandle& app, const Call& call, const Responder& respond) {
  backup_import(app, call, respond);
}

void identity_export_command(AppHandle& app, const Call&, const Responder& respond) {
  identity_export(app, respond);
}
void identity_import_command(AppHandle& app, const Call& call, const Responder& respond) {
  identity_import(app, call, respond);
}
void identity_start_over_command(AppHandle& app, const Call&, const Responder& respond) {
  identity_start_over(app, respond);
}
void app_restart_command(AppHandle& app, const Call&, const Responder& respond) {
  app_restart(app, respond);
}

// Built on the first call, under the thread-safe initialisation of a local static, and not changed
// afterwards. The string_view keys point at literals, which last for the whole run; a key made
// from a temporary string would dangle. A name listed twice would keep only one entry, and a body
// left out is answered as an unknown command.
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
      {"chat_retry", chat_retry_command},
      {"chat_heads", chat_heads_command},
      {"chat_open", chat_open_command},
      {"chat_older", chat_older_command},
      {"chat_close", chat_close_command},
      {"chat_timer", chat_timer_command},
      {"chat_set_timer", chat_set_timer_command},
      {"chat_delete", chat_delete_command},
      {"chat_delete_conversation", chat_delete_conversation_command},
      {"call_log", call_log_command},
      {"call_log_delete", call_log_delete_command},
      {"chat_send", chat_send_command},
      {"chat_send_location", chat_send_location_command},
      {"chat_forward", chat_forward_command},
      {"devices_list", devices_list_command},
      {"me", me_command},
      {"contacts", contacts_command},
      {"add_contact", add_contact_command},
      {"remove_contact", remove_contact_command},
      {"block", block_command},
      {"unblock", unblock_command},
      {"report_block", report_block_command},
      {"contact_rename", contact_rename_command},
      {"contact_verify", contact_verify_command},
      {"read_qr_image", read_qr_image_command},
      {"call_view", call_view_command},
      {"call_dial", call_dial_command},
      {"call_answer", call_answer_command},
      {"call_decline", call_decline_command},
      {"call_hangup", call_hangup_command},
      {"call_wait", call_wait_command},
      {"call_nearby", call_nearby_command},
      {"nearby_list", nearby_list_command},
      {"call_mute", call_mute_command},
      {"call_quality", call_quality_command},
      {"call_set_quality", call_set_quality_command},
      {"open_sound_settings", open_sound_settings_command},
      {"voice_start", voice_start_command},
      {"voice_stop", voice_stop_command},
      {"voice_recording", voice_recording_command},
      {"chat_location_open", chat_location_open_command},
      {"chat_show_downloads", chat_show_downloads_command},
      {"chat_send_photo", chat_send_photo_command},
      {"chat_send_file", chat_send_file_command},
      {"chat_media", chat_media_command},
      {"chat_file_save", chat_file_save_command},
      {"chat_file_open", chat_file_open_command},
      {"chat_transfer_shown", chat_transfer_shown_command},
      {"backup_code", backup_code_command},
      {"backup_kind", backup_kind_command},
      {"backup_export", backup_export_command},
      {"backup_import", backup_import_command},
      {"identity_export", identity_export_command},
      {"identity_import", identity_import_command},
      {"identity_start_over", identity_start_over_command},
      {"app_restart", app_restart_command},
  };
  return bodies;
}

}  // namespace

ojson failure_record(std::string_view kind, const std::optional<ojson>& detail) {
  ojson record;
  record["kind"] = std::string(kind);
  // Without a detail the key is left out, so failure_record("NotALink") gives {"kind":"NotALink"}.
  // A detail that holds JSON null is still written, as null.
  if (detail) record["detail"] = *detail;
  return record;
}

// Nothing comes back both for an absent header and for one with a refused byte, so callers cannot
// tell these apart. An empty value is returned as empty text.
std::optional<std::string> header_text(const RawBody& body, std::string_view name) {
  const auto found = body.headers.find(std::string(name));
  if (found == body.headers.end()) return std::nullopt;
  for (const char c : found->second) {
    // The cast gives bytes from 128 up their positive value where char is signed. Only tab and 32
    // to 126 pass, and one other byte refuses the whole value: "é" in UTF-8 is 195 169 and fails
    // at 195.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return found->second;
}

// Not used by dispatch_command, which reports an unknown name only by returning false.
std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(AppHandle& app, const Call& call, const Responder& respond) {
  const auto found = table().find(call.name);
  // False means that respond was not called, so the caller still owes an answer. True means only
  // that the name is known: the command may have failed, or may answer later.
  if (found == table().end()) return false;
  // Only ArgError is caught; any other exception passes through to the caller. A body must finish
  // decoding before it responds, or a late throw would send a second answer for the same call.
  try {
    found->second(app, call, respond);
  } catch (const ArgError& error) {
    respond(Answer::failure(error.text));
  }
  return true;
}

}  // namespace ostrelid::commands
