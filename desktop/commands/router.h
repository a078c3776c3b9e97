// The command router: the one handler of every command the page sends. It
// matches the name, decodes the declared arguments, runs the body and
// answers exactly once with JSON, raw bytes or a failure value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/commands/channel.h"
#include "desktop/commands/states.h"
#include "desktop/commands/window.h"

namespace ostrelid::commands {

// The largest request body the bridge takes.
inline constexpr std::size_t kMaxRequestBytes = 512u * 1024 * 1024;

// A raw-body call: the bytes and the request's headers (lower-case names).
struct RawBody {
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::string> headers;
};

// header_text answers a request header's value; a header that is missing or
// holds a byte other than tab or 32 to 126 is absent.
std::optional<std::string> header_text(const RawBody& body, std::string_view name);

struct Call {
  std::string name;
  std::variant<nlohmann::json, RawBody> payload;
  // A JSON call's request headers (lower-case names); a raw body keeps its
  // own. Uploads tell a JSON body with their key from one without.
  std::map<std::string, std::string> headers;
};

struct Answer {
  enum class Kind { Json, Bytes, Failure };
  Kind kind = Kind::Json;
  std::string json;                 // compact JSON text, for Json and Failure
  std::vector<std::uint8_t> bytes;  // for Bytes

  static Answer value(const nlohmann::ordered_json& value) {
    return {Kind::Json, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  }
  static Answer failure(const nlohmann::ordered_json& value) {
    return {
        Kind::Failure, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  }
};

using Responder = std::function<void(Answer)>;

// What command bodies reach of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // data_dir answers the application data directory, or none with the
  // error's text in error.
  virtual std::optional<std::string> data_dir(std::string& error) = 0;
  virtual States& states() = 0;
  // channel makes the channel that the calling page named by id.
  virtual std::shared_ptr<Channel> channel(std::uint64_t id) = 0;
  // exit asks the application to end with code.
  virtual void exit(int code) = 0;

  // post runs fn on the event-loop thread, later; callable from any thread.
  // Without an event loop it runs fn at once.
  virtual void post(std::function<void()> fn) { fn(); }
  // emit sends an event to every window; callable from any thread.
  virtual void emit(const std::string& /*name*/, const nlohmann::ordered_json& /*payload*/) {}
  // windows answers the open web-view windows; on the event-loop thread only.
  virtual std::vector<std::shared_ptr<Window>> windows() { return {}; }
  // calling_window answers the window whose command is being dispatched.
  virtual std::shared_ptr<Window> calling_window() { return nullptr; }
};

// The typed failures' form: {"kind": name} or {"kind": name, "detail": ...}.
nlohmann::ordered_json failure_record(std::string_view kind,
                                      const std::optional<nlohmann::ordered_json>& detail = {});

// dispatch_command answers a known command through respond and returns
// true; for an unknown name it answers nothing and returns false (the
// shell then rejects the call with not_found_text).
bool dispatch_command(AppHandle& app, const Call& call, const Responder& respond);

std::string not_found_text(std::string_view name);

// The key of a channel reference in a JSON argument: {"__ostrelidChannel": id}.
inline constexpr std::string_view kChannelKey = "__ostrelidChannel";

}  // namespace ostrelid::commands
