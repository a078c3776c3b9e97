/*
 * Carries out the page's call, nearby, quality and voice commands. Several names have two
 * overloads: one works directly on a service or on process-wide audio values, the other takes the
 * app handle, obtains what it needs from the core stack and responds. Simple call commands go
 * through on_calls; the nearby and voice ones spawn coroutines on the stack's runtime, because
 * they await services in turn. Results travel as CallAnswer or plain JSON and become an Answer
 * just before the response.
 */
#include "desktop/commands/call_commands.h"

#include "core/calls/view.h"
#include "desktop/calls.h"
#include "desktop/core/chats.h"
#include "desktop/external/spawn.h"
#include "desktop/voice.h"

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

CallCommandFailure CallCommandFailure::start_failed(const std::string& start_error) {
  return unavailable(conversations::ChatFailure::unavailable(start_error).text());
}

namespace {

// Success carries no data and becomes JSON null; a refusal keeps its reason, which json() later
// writes out by name.
CallAnswer null_or_refusal(const calls::DialResult& result) {
  if (!result.ok()) return qn::fail(CallCommandFailure::refusal(result.error()));
  return ojson(nullptr);
}

}  // namespace

ojson call_view(calls::Calls& calls) {
  // The service gives JSON text; parsing it puts an object into the answer instead of a quoted
  // string, and the ordered type keeps its key order.
  return ojson::parse(calls::to_json(calls.view()));
}

CallAnswer call_dial(calls::Calls& calls, std::string_view key) {
  return null_or_refusal(calls.dial(key));
}

ojson call_answer(calls::Calls& calls) {
  // Nothing is reported back from the service here, so null says that the request was passed on,
  // not that a call was connected. Decline and hangup answer the same way.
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
  // Checked before obtain_calls runs, so an unknown person is refused as NoSuchPerson even when
  // the calls service could not have started.
  if (!host) return qn::fail(CallCommandFailure::refusal(calls::DialRefused::NoSuchPerson));
  auto service = obtain_calls();
  if (!service.ok()) return qn::fail(CallCommandFailure::start_failed(service.error()));
  return null_or_refusal(service.value()->dial_nearby(key, *host));
}

bool call_mute(bool muted) {
  // Process-wide, so it can be set with no call running and without the core stack.
  calls::MUTED.store(muted);
  return muted;
}

ojson call_quality() { return calls::quality_json(calls::quality_now()); }

// The choice holds for the running call only: neither the settings nor
// DATA_SAVER change.
ojson call_set_quality(bool hd) {
  {
    auto& current = calls::CURRENT();
    // Guards the record while it is checked and changed. The inner block ends the lock before
    // call_quality() reads the values back.
    std::lock_guard lock(current.mutex);
    // With no running call there is nothing to change, and the answer is null instead of a quality
    // record.
    if (!current.record) return nullptr;
    // The flag is the inverse of the request: hd true stores data_saver false.
    current.record->data_saver = !hd;
    // The record doesn't keep the call alive. If the call is already gone, just the record
    // changes; otherwise the new choice is weighed together with the current route.
    if (const auto call = current.record->call.lock())
      call->set_high_allowed(calls::high_allowed(current.record->route, !hd));
  }
  return call_quality();
}

bool open_sound_settings() {
  // The second program is tried only if spawning the first reports failure; false means neither
  // could be spawned.
  return external::spawn("gnome-control-center", std::string("sound")) ||
         external::spawn("pavucontrol", std::nullopt);
}

namespace {

using runtime::Task;
constexpr const char* kNoStack = "the core stack is not registered";

Answer answer_of(const CallAnswer& answer) {
  return answer.ok() ? Answer::value(answer.value()) : Answer::failure(answer.error().json());
}

Answer unavailable(const std::string& start_error) {
  return Answer::failure(CallCommandFailure::start_failed(start_error).json());
}

// on_calls: body over the calls service, once the stack has started.
void on_calls(AppHandle& app, Responder respond,
              std::function<CallAnswer(calls::Calls&)> body) {
  // body is a plain function that runs to its end without suspending, so it should not wait for
  // long. If the stack didn't start, body is skipped and unavailable makes the answer.
  chats::answer_with_calls(
      app, std::move(respond),
      [body = std::move(body)](std::shared_ptr<calls::Calls> service) -> Task<Answer> {
        co_return answer_of(body(*service));
      },
      unavailable);
}

// The parameters are taken by value, so that they live in the coroutine's frame across each
// co_await.
Task<void> dial_nearby(std::shared_ptr<chats::Chats> chats, std::string key, Responder respond) {
  auto nearby = co_await chats->nearby();
  if (!nearby) {
    respond(unavailable(nearby.error()));
    co_return;
  }
  const auto host = nearby.value()->host_of(key);
  std::optional<CallsOrError> service;
  // The calls service is awaited only for a known host; otherwise service stays empty.
  if (host) {
    auto got = co_await chats->calls();
    service.emplace(got.ok() ? CallsOrError(got.value()) : CallsOrError(qn::fail(got.error())));
  }
  // call_nearby is synchronous and cannot await, so it gets a function returning the result
  // fetched above. Dereferencing service holds because call_nearby returns before calling it when
  // host is empty, the one case that leaves service unset.
  respond(answer_of(call_nearby(host, key, [&] { return *service; })));
}

Task<void> list_nearby(std::shared_ptr<chats::Chats> chats, Responder respond) {
  auto nearby = co_await chats->nearby();
  if (!nearby) {
    respond(unavailable(nearby.error()));
    co_return;
  }
  respond(Answer::value(nearby::to_json(nearby.value()->list())));
}

Task<voice::ConversationsOrFailure> conversations_of(std::shared_ptr<chats::Chats> chats) {
  auto got = co_await chats->conversations();
  if (!got) co_return qn::fail(conversations::ChatFailure::unavailable(got.error()));
  co_return got.value();
}

Task<void> stop_voice(std::shared_ptr<chats::Chats> chats, std::shared_ptr<voice::Recorder> recorder,
                      std::string key, std::string name, bool cancel, Responder respond) {
  // voice_stop gets a way to obtain the conversations, not the conversations themselves, so they
  // are asked for only if it calls this. The captured pointer keeps the stack alive until then.
  auto obtain = [chats] { return conversations_of(chats); };
  auto out = co_await voice::voice_stop(recorder, chats->runtime(), std::move(key),
                                        std::move(name), cancel, obtain);
  respond(out.ok() ? Answer::value(out.value()) : Answer::failure(out.error().json()));
}

// with_chats runs fn with the registered core stack, or answers Unavailable.
bool with_chats(AppHandle& app, const Responder& respond, std::shared_ptr<chats::Chats>& chats) {
  // On false the answer has already been given, so the caller must return without responding
  // again.
  chats = app.states().get<chats::Chats>();
  if (!chats) respond(unavailable(kNoStack));
  return chats != nullptr;
}

}  // namespace

void call_view(AppHandle& app, Responder respond) {
  // The argument type picks the overload: calls::Calls& reaches the operation, not this entry
  // point. The return type is spelled out because that operation returns bare JSON, which has to
  // become a CallAnswer.
  on_calls(app, std::move(respond), [](calls::Calls& c) -> CallAnswer { return call_view(c); });
}
void call_dial(AppHandle& app, std::string key, Responder respond) {
  // key is copied into the lambda because the body may run after this function returns; call_dial
  // then views that copy.
  on_calls(app, std::move(respond), [key](calls::Calls& c) { return call_dial(c, key); });
}
void call_answer(AppHandle& app, Responder respond) {
  on_calls(app, std::move(respond), [](calls::Calls& c) -> CallAnswer { return call_answer(c); });
}
void call_decline(AppHandle& app, Responder respond) {
  on_calls(app, std::move(respond), [](calls::Calls& c) -> CallAnswer { return call_decline(c); });
}
void call_hangup(AppHandle& app, Responder respond) {
  on_calls(app, std::move(respond), [](calls::Calls& c) -> CallAnswer { return call_hangup(c); });
}
void call_wait(AppHandle& app, Responder respond) {
  on_calls(app, std::move(respond), [](calls::Calls& c) { return call_wait(c); });
}

void call_nearby(AppHandle& app, std::string key, Responder respond) {
  std::shared_ptr<chats::Chats> chats;
  if (!with_chats(app, respond, chats)) return;
  // respond is moved only here, since with_chats above may still need it for its own answer.
  chats->runtime().spawn(dial_nearby(chats, std::move(key), std::move(respond)));
}

void nearby_list(AppHandle& app, Responder respond) {
  std::shared_ptr<chats::Chats> chats;
  if (!with_chats(app, respond, chats)) return;
  chats->runtime().spawn(list_nearby(chats, std::move(respond)));
}

void call_quality(AppHandle& app, Responder respond) {
  auto chats = app.states().get<chats::Chats>();
  if (!chats) {
    respond(Answer::value(call_quality()));
    return;
  }
  // The responder is a parameter, not a capture: parameters move into the coroutine's frame, while
  // captures would vanish with this temporary lambda at the end of the statement.
  chats->runtime().spawn([](Responder r) -> Task<void> {
    r(Answer::value(call_quality()));
    co_return;
  }(std::move(respond)));
}

void voice_stop(AppHandle& app, std::string key, std::string name, bool cancel,
                Responder respond) {
  auto recorder = app.states().get<voice::Recorder>();
  auto chats = app.states().get<chats::Chats>();
  // Both states are needed, and a missing recorder gives the same text as a missing stack. The
  // failure is wrapped as a voice failure of kind Chat, so the page gets the form that
  // voice_stop's other failures have.
  if (!recorder || !chats) {
    voice::VoiceFailure failure{voice::VoiceFailure::Kind::Chat, {},
                                conversations::ChatFailure::unavailable(kNoStack)};
    respond(Answer::failure(failure.json()));
    return;
  }
  chats->runtime().spawn(stop_voice(chats, std::move(recorder), std::move(key), std::move(name),
                                    cancel, std::move(respond)));
}

}  // namespace ostrelid::commands
