#include "desktop/commands/call_commands.h"

#include "core/calls/view.h"
#include "desktop/calls.h"
#include "desktop/external/spawn.h"

namespace ostrelid::commands {

using ojson = nlohmann::ordered_json;

ojson CallCommandFailure::json() const {
  ojson record;
  if (kind == Kind::Unavailable) {
    record["kind"] = "Unavailable";
    record["detail"] = text;
  } else {
    record["kind"] = "Refused";
    record["detail"] = std::string(calls::name(refused));
  }
  return record;
}

namespace {

CallAnswer null_or_refusal(const calls::DialResult& result) {
  if (!result.ok()) return qn::fail(CallCommandFailure::refusal(result.error()));
  return ojson(nullptr);
}

}  // namespace

ojson call_view(calls::Calls& calls) {
  return ojson::parse(calls::to_json(calls.view()));
}

CallAnswer call_dial(calls::Calls& calls, std::string_view key) {
  return null_or_refusal(calls.dial(key));
}

ojson call_answer(calls::Calls& calls) {
  calls.answer();
  return nullptr;
}

ojson call_decline(calls::Calls& calls) {
  calls.decline();
  return nullptr;
}

ojson call_hangup(calls::Calls& calls) {
  calls.hangup();
  return nullptr;
}

CallAnswer call_wait(calls::Calls& calls) { return null_or_refusal(calls.wait_for_call()); }

CallAnswer call_nearby(const std::optional<std::string>& host, std::string_view key,
                       const std::function<CallsOrError()>& obtain_calls) {
  if (!host) return qn::fail(CallCommandFailure::refusal(calls::DialRefused::NoSuchPerson));
  auto service = obtain_calls();
  if (!service.ok()) return qn::fail(CallCommandFailure::unavailable(service.error()));
  return null_or_refusal(service.value()->dial_nearby(key, *host));
}

bool call_mute(bool muted) {
  calls::MUTED.store(muted);
  return muted;
}

ojson call_quality() { return calls::quality_json(calls::quality_now()); }

// The choice holds for the running call only: neither the settings nor
// DATA_SAVER change.
ojson call_set_quality(bool hd) {
  {
    auto& current = calls::CURRENT();
    std::lock_guard lock(current.mutex);
    if (!current.record) return nullptr;
    current.record->data_saver = !hd;
    if (const auto call = current.record->call.lock())
      call->set_high_allowed(calls::high_allowed(current.record->route, !hd));
  }
  return call_quality();
}

bool open_sound_settings() {
  return external::spawn("gnome-control-center", std::string("sound")) ||
         external::spawn("pavucontrol", std::nullopt);
}

}  // namespace ostrelid::commands
