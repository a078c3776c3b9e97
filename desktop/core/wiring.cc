/*
 * Carries what the core reports to the page as events and to the desktop as notifications, and
 * starts resends when mail, a call, a route or a timer suggests waiting lines may now go. Arriving
 * chat takes one path in three of the tasks: the conversations object takes it in, announce passes
 * the change to the notices, then emit_change sends it to the page. The tasks are endless loops
 * that pace themselves either by a sleep or by a queue, and the queue readers return once the
 * queue yields nothing. State kept between rounds is small: the peer of the active call, the peers
 * with an arrival resend running, and the last route.
 */
#include "desktop/core/wiring.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <type_traits>
#include <variant>

#include "core/chat/chat_line.h"
#include "core/roads/network.h"
#include "desktop/background/notices.h"
#include "desktop/commands/settings.h"
#include "desktop/core/resend.h"
#include "desktop/sounds.h"

namespace ostrelid::chats {

using conversations::Change;
using conversations::Conversations;
using runtime::Task;

namespace {

settings::Settings current_settings(commands::AppHandle& app) {
  auto state = app.states().get<commands::SettingsState>();
  return state ? state->current() : settings::Settings::defaults();
}

// A resend of its own, for callers that must not wait for it.
Task<void> resend_alone(commands::AppHandle& app, std::shared_ptr<Conversations> conversations,
                        std::string key, ResendTrigger trigger) {
  // A key that is not a valid fingerprint ends the task without a resend. The key is taken by
  // value because the spawned task outlives the view it came from.
  auto peer = Fingerprint::from_hex(key);
  if (!peer) co_return;
  co_await resend(app, std::move(conversations), *peer, trigger);
}

// The notices may wait for the notification server: never on a worker.
Task<void> ringing(commands::AppHandle& app, runtime::Runtime& rt) {
  auto notices = app.states().get<background::Notices>();
  if (!notices) co_return;
  auto ring = [notices] { notices->ringing(); };
  co_await rt.blocking(ring);
}

Task<void> missed(commands::AppHandle& app, runtime::Runtime& rt, std::string peer,
                  chat::ChatLine line) {
  auto notices = app.states().get<background::Notices>();
  if (!notices) co_return;
  // The references point at this coroutine's own parameters, which stay in its frame while it is
  // suspended on the blocking call.
  auto tell = [&] { notices->missed(peer, line); };
  co_await rt.blocking(tell);
}

// After mail from a peer: one resend run per peer at a time, and one more
// when mail came while it ran, so that a burst neither waits for the runs
// nor starts one per item.
class ArrivalResends {
 public:
  // An entry in the map means a run is going for that peer; its value tells whether mail came
  // since that run began. Of three items in a burst, the first spawns a run, the second sets the
  // flag and the third finds it set, so two runs cover all three. self goes into the task to keep
  // the map and mutex alive for it.
  void ask(commands::AppHandle& app, runtime::Runtime& rt,
           std::shared_ptr<Conversations> conversations, const Fingerprint& peer,
           std::shared_ptr<ArrivalResends> self) {
    {
      std::lock_guard lock(m_);
      auto [it, fresh] = asked_.emplace(peer.hex(), false);
      if (!fresh) {
        it->second = true;
        return;
      }
    }
    rt.spawn(run(app, std::move(conversations), peer, std::move(self)));
  }

 private:
  static Task<void> run(commands::AppHandle& app, std::shared_ptr<Conversations> conversations,
                        Fingerprint peer, std::shared_ptr<ArrivalResends> self) {
    for (;;) {
      co_await resend(app, conversations, peer, ResendTrigger::kArrived);
      // Taken only after the resend and released at the end of each round, so the mutex is not
      // held across a suspension and ask can get in while a resend runs.
      std::lock_guard lock(self->m_);
      // The entry is sure to be there: only this run erases it, and ask starts no second run while
      // it exists.
      auto it = self->asked_.find(peer.hex());
      if (!it->second) {
        // The flag is read and the entry erased under one lock. An ask just before is seen as the
        // flag, and one just after finds no entry and spawns a new run, so none is lost.
        self->asked_.erase(it);
        co_return;
      }
      // Cleared before the next resend, so that mail during that one asks for yet another.
      it->second = false;
    }
  }
  std::mutex m_;
  std::map<std::string, bool> asked_;  // running, and asked again meanwhile
};

}  // namespace

void emit_change(commands::AppHandle& app, const Change& change) {
  app.emit("chat-change", conversations::to_json(change));
}

std::uint64_t unread_of(chat::messenger::Messenger& messenger, const std::string& key) {
  auto count = messenger.history()->unread(key);
  // The sign is tested before the cast, since a negative count would wrap to a huge unsigned one.
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}

void on_line(commands::AppHandle& app, chat::messenger::Messenger& messenger,
             const std::string& key, const chat::ChatLine& line) {
  Change change;
  change.key = key;
  change.changed = {line};
  change.unread = unread_of(messenger, key);
  emit_change(app, change);
}

// Takes its own copy of the change, as callers still emit theirs afterwards.
Task<void> announce(commands::AppHandle& app, runtime::Runtime& rt, Change change) {
  auto notices = app.states().get<background::Notices>();
  if (!notices) co_return;
  auto tell = [&] { notices->announce(change.key, change.changed, change.news); };
  co_await rt.blocking(tell);
}

// Copies of the sink share one LastActive, so they agree on which call is up. The conversations
// are held weakly: once they are gone, views and lines still reach the page but no resend is
// spawned. app and rt are held by reference and must outlive the sink.
calls::Calls::Sink call_event_sink(commands::AppHandle& app, runtime::Runtime& rt,
                                   std::weak_ptr<Conversations> conversations) {
  struct LastActive {
    std::mutex m;
    std::optional<std::string> peer;
  };
  auto last = std::make_shared<LastActive>();
  return [&app, &rt, conversations, last](calls::CallEvent event) {
    if (auto* seen = std::get_if<calls::CallEvent::View>(&event.value)) {
      const calls::CallView& view = seen->view;
      if (auto sounds = app.states().get<sounds::CallSounds>())
        sounds->on_view(view, current_settings(app));
      if (view.is<calls::CallView::Ringing>()) rt.spawn(ringing(app, rt));
      {
        std::lock_guard lock(last->m);
        // An active view of peer b records b and spawns a kCallUp run; the same view again gives
        // no trigger. The ended view clears the record with a kCallDown run, and a following idle
        // view gives none.
        if (auto trigger = call_trigger(last->peer, view.name(), view.key())) {
          if (trigger->first == ResendTrigger::kCallUp)
            last->peer = trigger->second;
          else
            last->peer.reset();
          if (auto c = conversations.lock())
            rt.spawn(resend_alone(app, std::move(c), trigger->second, trigger->first));
        }
      }
      // Sent for each view, trigger or not. The text is parsed first so that the page gets an
      // object rather than a string holding JSON.
      app.emit("call-state", nlohmann::ordered_json::parse(calls::to_json(view)));
      return;
    }
    // std::get throws if the event is neither a view nor a line, so a new kind of event needs its
    // own branch above.
    auto& line = std::get<calls::CallEvent::Line>(event.value);
    rt.spawn(missed(app, rt, line.peer, line.line));
    Change change;
    change.key = line.peer;
    change.changed = {line.line};
    // This is the line's own flag as 1 or 0, not the stored count that on_line reads.
    change.unread = line.unread ? 1 : 0;
    change.news = line.unread;
    emit_change(app, change);
  };
}

Task<void> watch_incoming(commands::AppHandle& app, runtime::Runtime& rt,
                          std::shared_ptr<inbox::IncomingReceiver> incoming,
                          std::shared_ptr<calls::CallRouter> router,
                          std::shared_ptr<calls::Calls> calls,
                          std::shared_ptr<Conversations> conversations, Environment env) {
  auto resends = std::make_shared<ArrivalResends>();
  for (;;) {
    std::optional<inbox::Incoming> item = co_await incoming->recv();
    if (!item) co_return;
    if (item->message.kind == signal::SignalType::Chat) {
      // The facade's own arrival: its block check holds here too.
      signal::SignalMessage message = std::move(item->message);
      auto change = co_await conversations->arrived(std::move(message));
      // Stored (or refused): not handed over again at the next start. A
      // store error leaves it kept for then.
      if (change) inbox::finish(*item);
      // The outer test is for a store error, the inner for a message that led to no change.
      if (!change || !*change) continue;
      co_await announce(app, rt, **change);
      emit_change(app, **change);
      auto peer = Fingerprint::from_hex((*change)->key);
      // Handed off rather than awaited, so a slow resend does not hold up the next incoming item.
      if (peer) resends->ask(app, rt, conversations, *peer, resends);
      continue;
    }
    auto outcome = router->route(std::move(item->message), item->server, item->age_ms,
                                 env.wall_ms());
    // Finished whatever the outcome, unlike chat, so a call signal is not kept for the next start.
    inbox::finish(*item);
    std::visit(
        [&](auto& routed) {
          using R = std::decay_t<decltype(routed)>;
          // The branches are chosen at compile time because the outcome types have different
          // members. Outcomes other than these three need no action here.
          if constexpr (std::is_same_v<R, calls::RouteOutcome::Offered>) {
            calls->offered(std::move(routed.pending));
          } else if constexpr (std::is_same_v<R, calls::RouteOutcome::Glare>) {
            calls->glare(std::move(routed.pending));
          } else if constexpr (std::is_same_v<R, calls::RouteOutcome::Withdrawn>) {
            calls->withdrawn(routed.from, routed.call);
          }
        },
        outcome.value);
  }
}

Task<void> sweep_transfers(runtime::Runtime& rt, std::shared_ptr<chat::messenger::Carrier> carrier,
                           Environment env) {
  for (;;) {
    // Sleeps first, so sweeps fall at 4, 8, 12 and 16 s. A file announced at 1 s has been idle 11
    // s at the third and 15 s at the fourth, so a 12 s limit is met only at 16 s.
    co_await rt.sleep(kTransferSweep);
    std::optional<std::int64_t> now = env.wall_ms();
    co_await carrier->ask_for_missing(now);
  }
}

Task<void> watch_route(commands::AppHandle& app, runtime::Runtime& rt,
                       std::function<void()> register_now,
                       std::shared_ptr<Conversations> conversations, Environment env) {
  std::optional<std::string> route = env.default_route();
  for (;;) {
    const std::int64_t before = env.wall_ms();
    co_await rt.sleep(kRouteCheck);
    // A wall clock set back during the sleep would give a negative span; it counts as 0.
    const std::int64_t elapsed = std::max<std::int64_t>(env.wall_ms() - before, 0);
    std::optional<std::string> now = env.default_route();
    const bool slept = network::slept(kRouteCheck, std::chrono::milliseconds(elapsed));
    // With no route now, nothing runs, even after a sleep. With the route unchanged, a clock leap
    // of 600000 ms makes elapsed about 602000 against a 2000 ms period, which counts as a sleep.
    if (now && (!route || *route != *now || slept)) {
      register_now();
      co_await resend(app, conversations, std::nullopt, ResendTrigger::kNetwork);
    }
    // Stored even when empty, so that the same route coming back after a gap differs from the last
    // one seen and triggers.
    route = std::move(now);
  }
}

Task<void> resend_timer(commands::AppHandle& app, runtime::Runtime& rt,
                        std::shared_ptr<Conversations> conversations) {
  co_await resend(app, conversations, std::nullopt, ResendTrigger::kStart);
  for (;;) {
    co_await rt.sleep(kResendPeriod);
    // A timed run need not try each line: resend applies its own spacing, so a line that keeps
    // failing goes at 0, 30, 90 and 210 s although this fires every 30 s.
    co_await resend(app, conversations, std::nullopt, ResendTrigger::kTimer);
  }
}

Task<void> poll_session_texts(commands::AppHandle& app, runtime::Runtime& rt,
                              std::shared_ptr<Conversations> conversations) {
  for (;;) {
    co_await rt.sleep(kSessionPoll);
    for (const auto& [key, call] : conversations->messenger().roads()->sessions()) {
      auto peer = Fingerprint::from_hex(key);
      if (!peer || !call) continue;
      // The limit is per call and tick, so one busy call cannot keep the others waiting: 40 queued
      // texts leave as 16, 16 and 8. A text that yields no change still uses up a place.
      for (std::size_t i = 0; i < kSessionBatch; ++i) {
        std::optional<std::string> text = call->next_text();
        if (!text) break;
        auto change = co_await conversations->arrived_on_session(*peer, std::move(*text));
        if (!change || !*change) continue;
        co_await announce(app, rt, **change);
        emit_change(app, **change);
      }
    }
  }
}

Task<void> sweep_disappearing(commands::AppHandle& app, runtime::Runtime& rt,
                              std::shared_ptr<Conversations> conversations, Environment env) {
  for (;;) {
    const std::int64_t now = env.wall_ms();
    auto swept = conversations->sweep(now);
    std::chrono::milliseconds wait = kDisappearMax;
    if (swept) {
      for (const Change& change : swept->first) emit_change(app, change);
      if (swept->second) {
        // The next expiry is a wall time, turned into a wait between 0 and 1000 ms: due in 300 ms
        // waits 300, due in 5000 waits 1000, overdue waits 0. The cap also bounds how late a line
        // recorded during the sleep is noticed. After a failed sweep, or with nothing due, the
        // full 1000 ms stands.
        const std::int64_t until = std::clamp<std::int64_t>(*swept->second - now, 0,
                                                            kDisappearMax.count());
        wait = std::chrono::milliseconds(until);
      }
    }
    co_await rt.sleep(wait);
  }
}

Task<void> pump_session_texts(commands::AppHandle& app, runtime::Runtime& rt,
                              std::shared_ptr<runtime::Receiver<SessionTexts>> queue,
                              std::shared_ptr<Conversations> conversations) {
  for (;;) {
    std::optional<SessionTexts> item = co_await queue->recv();
    if (!item) co_return;
    // A batch is worked through in order before the next is received, with no limit on its size.
    for (std::string& text : item->second) {
      auto change = co_await conversations->arrived_on_session(item->first, std::move(text));
      if (!change || !*change) continue;
      co_await announce(app, rt, **change);
      emit_change(app, **change);
    }
  }
}

Task<void> pump_delivery_acks(commands::AppHandle& app,
                              std::shared_ptr<runtime::Receiver<Fingerprint>> queue,
                              std::shared_ptr<session::Session> session,
                              std::shared_ptr<Conversations> conversations) {
  for (;;) {
    std::optional<Fingerprint> peer = co_await queue->recv();
    if (!peer) co_return;
    co_await resend(app, conversations, *peer, ResendTrigger::kLink);
    // Read after the resend, so a peer blocked while it ran gets no acknowledgement. The resend
    // itself runs before this check.
    if (session->standing(peer->hex()) != session::kContact) continue;
    co_await conversations->messenger().send_delivery_acks(*peer);
  }
}

}  // namespace ostrelid::chats
