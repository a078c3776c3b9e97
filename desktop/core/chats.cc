/*
 * Builds the desktop's core stack on first use, keeps the outcome in a once-cell, and runs command
 * bodies against it. A command goes through an answer helper to a getter on the chats state, from
 * there to live(), and so to start(), which wires identity, history, servers, settings, messenger,
 * calls, mailbox and local links in a fixed order. Later steps take the objects of earlier ones,
 * and the stored settings are applied before the tasks that take in mail are spawned. The finished
 * stack is published in one piece at the end, so callers get a complete one or an error text.
 */
#include "desktop/core/chats.h"

#include <exception>
#include <filesystem>

#include "core/calls/router.h"
#include "core/chat/history.h"
#include "core/chat/transfer_in_service.h"
#include "core/local/road_links.h"
#include "core/roads/clients.h"
#include "core/roads/network.h"
#include "desktop/calls.h"
#include "desktop/commands/settings.h"
#include "desktop/core/people.h"
#include "desktop/core/wiring.h"

namespace ostrelid::chats {

using conversations::ChatFailure;
using conversations::Conversations;
using runtime::Task;

runtime::Runtime& process_runtime() {
  // Never destroyed: the core's tasks end with the process.
  static runtime::Runtime* rt = new runtime::Runtime();
  return *rt;
}

Environment real_environment() {
  // The two functions fill wall_ms and default_route by position, so their order must follow the
  // fields of Environment.
  return {[] { return chat::wall_ms(); }, [] { return network::default_route(); }};
}

Chats::Chats(commands::AppHandle& app, std::string data_dir, Options options)
    : Chats(app, std::move(data_dir), process_runtime(), std::move(options)) {}

Chats::Chats(commands::AppHandle& app, std::string data_dir, runtime::Runtime& rt,
             Options options)
    : app_(app), data_dir_(std::move(data_dir)), rt_(rt), options_(std::move(options)) {}

// silent lives in this coroutine's frame and init writes to it by reference, which holds because
// the frame stays until get_or_init has answered. An empty result means no outcome was kept; a
// kept error comes back as a filled one.
Task<Chats::Started> Chats::live() {
  std::string silent;
  auto init = [this, &silent] { return start(silent); };
  auto stored = co_await cell_.get_or_init(init);
  if (!stored) {
    // silent has text when the start run by this very call found the keyring silent; otherwise the
    // fixed message stands in, so the error is not blank.
    co_return qn::fail(silent.empty() ? std::string("the core stack did not start") : silent);
  }
  co_return std::move(*stored);
}

Task<qn::Result<std::shared_ptr<Conversations>, std::string>> Chats::conversations() {
  auto started = co_await live();
  if (!started) co_return qn::fail(started.error());
  co_return started.value()->conversations;
}

Task<qn::Result<std::shared_ptr<calls::Calls>, std::string>> Chats::calls() {
  auto started = co_await live();
  if (!started) co_return qn::fail(started.error());
  co_return started.value()->calls;
}

Task<qn::Result<std::shared_ptr<nearby::Nearby>, std::string>> Chats::nearby() {
  auto started = co_await live();
  if (!started) co_return qn::fail(started.error());
  // A started stack can still have no nearby service, so the null pointer is turned into an error
  // here and callers need not test for it.
  if (!started.value()->nearby) co_return qn::fail(std::string("nearby peers are left out"));
  co_return started.value()->nearby;
}

std::shared_ptr<const Live> Chats::started() const {
  auto stored = cell_.peek();
  // Nothing kept yet and a kept start error both give null; callers that need the reason have to
  // go through live().
  return stored && stored->ok() ? stored->value() : nullptr;
}

// Runs inside the cell's turn: once per process, unless the keyring kept
// the identity waiting.
Task<std::optional<Chats::Started>> Chats::start(std::string& silent) {
  // Counted before the first wait, so tries that keep nothing count too: two silent keyrings and
  // then a success leave starts() at 3.
  ++starts_;
  commands::AppHandle& app = app_;
  runtime::Runtime& rt = rt_;
  auto people = app.states().get<people::People>();
  if (!people) co_return Started(qn::fail(std::string("the identity state is not registered")));

  // 1. The identity session.
  auto opened = co_await people->session();
  // Must be tested before the general failure below: nullopt leaves the cell open for another
  // start, while a Started holding an error is kept for the life of the process.
  if (!opened && opened.error().kind == people::Failure::Kind::kKeystoreSilent) {
    // The opening goes on: the next use waits for it again.
    silent = people::debug_text(opened.error());
    co_return std::nullopt;
  }
  if (!opened) co_return Started(qn::fail(people::debug_text(opened.error())));
  std::shared_ptr<session::Session> session = opened.value();

  // 2. The chat history, on the blocking pool.
  const std::string db = (std::filesystem::path(data_dir_) / kDatabase).string();
  // Lambdas are named: g++ 12 destroys a temporary of a co_await's call twice.
  auto open_history = [db]() -> qn::Result<chat::history::History, std::string> {
    auto h = chat::history::History::open(db);
    if (!h) return qn::fail(h.error().text());
    return std::move(*h);
  };
  // Optional because the result is filled inside the try block and read after it. It has two
  // layers: *history is the Result, and history->value() the opened database.
  std::optional<qn::Result<chat::history::History, std::string>> history;
  try {
    auto opened_history = co_await rt.blocking(open_history);
    history.emplace(std::move(opened_history));
  } catch (const std::exception& e) {
    // An exception from the blocking task becomes an ordinary start error, and like the others it
    // is kept, so later callers get the same text.
    co_return Started(qn::fail(std::string("the history task panicked: ") + e.what()));
  }
  if (!*history) co_return Started(qn::fail(history->error()));

  // 3. The server list.
  auto endpoints = options_.endpoints
                       ? options_.endpoints(data_dir_)
                       : fleet::Endpoints::open(data_dir_, fleet::SystemClock::make());
  // 4. The settings snapshot, once the store's keyring read has ended (the
  // proxy password comes from it).
  auto settings_state = app.states().get<commands::SettingsState>();
  if (settings_state) {
    // The wait blocks its thread, so it runs on the blocking pool and leaves the runtime's workers
    // free for other tasks.
    auto password_read = [settings_state] { settings_state->wait_password_read(); };
    co_await rt.blocking(password_read);
  }
  // A copy taken once: the proxy, read receipts, call preferences and Wi-Fi visibility set below
  // all come from this one state. Without a registered settings state the defaults apply.
  const settings::Settings settings =
      settings_state ? settings_state->current() : settings::Settings::defaults();
  auto clients = roads::Clients::make(rt, settings.proxy.settings(), options_.rendezvous);

  // 5. and 6. The messenger with its incoming transfers.
  auto messenger = chat::messenger::Messenger::make(rt, session->identity(), endpoints, clients,
                                                    std::move(history->value()));
  // Strangers' transfers share a budget of their own.
  auto is_contact = [weak = std::weak_ptr(session)](std::string_view peer) {
    // The weak pointer keeps this check from holding the session alive; once the session is gone,
    // every peer counts as a stranger.
    const auto s = weak.lock();
    return s && s->standing(peer) == session::kContact;
  };
  messenger->set_transfers(chat::transfer_in::Service::open(data_dir_, {}, is_contact));
  // 7. The unread badge.
  if (options_.watch_unread) options_.watch_unread(rt, messenger);
  // 8. Lines of outgoing transfers.
  messenger->set_on_line([&app, weak = std::weak_ptr(messenger)](const std::string& key,
                                                                   const chat::ChatLine& line) {
    // The messenger holds this callback, so a shared pointer to itself in the capture would be a
    // cycle that keeps it from being freed.
    if (auto m = weak.lock()) on_line(app, *m, key, line);
  });
  // 9. The facade, with the carrier of photos and files behind it.
  auto conversations = Conversations::make(session, messenger);
  auto carrier = conversations->install_carrier();
  conversations->set_read_receipts(settings.read_receipts);
  // 10. and 11. The call router and the call service.
  auto router = std::make_shared<calls::CallRouter>();
  std::shared_ptr<calls::Audio> audio =
      options_.audio ? options_.audio : std::make_shared<calls::DeviceAudio>();
  // Comes after the facade because the event sink needs the conversations, and before the mailbox
  // tasks because watch_incoming is handed both the router and the calls.
  auto calls = calls::Calls::make(session->identity(), session, messenger, endpoints, clients,
                                  router, rt, audio, call_event_sink(app, rt, conversations),
                                  options_.calls);
  // 12. The mailbox tasks; blocked senders never reach the receive loop.
  auto [inbox, incoming] = inbox::Inbox::start(
      rt, session->identity(), endpoints, clients,
      [session](const std::string& hex) { return session->is_blocked(hex); }, options_.timing,
      inbox::Journal::open((std::filesystem::path(data_dir_) / kMailboxKept).string()));
  // Shared because both the route watcher's callback and Live hold it: a route change can then
  // register at once through the same inbox.
  auto shared_inbox = std::make_shared<inbox::Inbox>(std::move(inbox));
  // 13.
  calls->watch_network();
  // 15. and 17. before 14: an offer or item waiting at start must meet the
  // user's call preferences and direct-data choice.
  calls->set_preferences(settings.silence_unknown, settings.always_relay);
  // The setting is inverted: always_relay true gives set_direct_data(false), so one choice governs
  // both calls and chat data.
  messenger->set_direct_data(!settings.always_relay);
  // 14. The tasks.
  const Environment env = options_.environment;
  rt.spawn(watch_incoming(app, rt, std::make_shared<inbox::IncomingReceiver>(std::move(incoming)),
                          router, calls, conversations, env));
  rt.spawn(sweep_transfers(rt, carrier, env));
  rt.spawn(watch_route(app, rt, [shared_inbox] { shared_inbox->register_now(); }, conversations,
                       env));
  rt.spawn(resend_timer(app, rt, conversations));
  rt.spawn(poll_session_texts(app, rt, conversations));
  rt.spawn(sweep_disappearing(app, rt, conversations, env));
  // 16. and 18. to 20. The queues of texts and opened links.
  auto [texts_tx, texts_rx] = runtime::channel<SessionTexts>();
  // One queue serves two sources: the messenger gets this callback here and the local link gets a
  // copy below, so texts from both reach pump_session_texts. It is mutable because sending changes
  // the captured sender.
  auto on_texts = [texts_tx](const Fingerprint& peer, std::vector<std::string> texts) mutable {
    texts_tx.send({peer, std::move(texts)});
  };
  messenger->set_on_session_texts(on_texts);
  rt.spawn(pump_session_texts(
      app, rt, std::make_shared<runtime::Receiver<SessionTexts>>(std::move(texts_rx)),
      conversations));
  auto [links_tx, links_rx] = runtime::channel<Fingerprint>();
  // Copies go to the local link, the nearby service and Live; each queues the peer for the same
  // pump_delivery_acks task and returns without doing that work itself.
  auto link_opened = [links_tx](const Fingerprint& peer) mutable { links_tx.send(peer); };
  rt.spawn(pump_delivery_acks(
      app, std::make_shared<runtime::Receiver<Fingerprint>>(std::move(links_rx)), session,
      conversations));
  // 21. and 22. The direct local link and the road table's opener.
  std::shared_ptr<lan::LanLink> links;
  // Without a port, links stays null, the road table gets no opener and the nearby step below is
  // skipped, yet the start still succeeds.
  if (options_.link_port) {
    lan::Hooks hooks;
    // Refuses blocked peers alone: a contact and a stranger may both link. The standing is looked
    // up at each call, so a later block counts for the next link.
    hooks.may_link = [session](const Fingerprint& peer) {
      return session->standing(peer.hex()) != session::kBlocked;
    };
    hooks.on_texts = on_texts;
    hooks.on_link = link_opened;
    hooks.on_listening = [](bool) {};
    links = lan::LanLink::on_port(session->identity(),
                                  std::make_shared<lan::RoadLinks>(messenger->roads()),
                                  std::move(hooks), *options_.link_port);
    messenger->roads()->set_opener(lan::link_opener(links, messenger->roads()));
  }
  // 23. Peers on the local network, while visibleOnWifi is on.
  std::shared_ptr<nearby::Nearby> nearby;
  if (links && options_.nearby) {
    // The pointer is captured by value, so the callback does not depend on this coroutine's frame,
    // which is gone once the start ends.
    commands::AppHandle* handle = &app;
    nearby = nearby::Nearby::start(
        [handle](const nlohmann::ordered_json& views) { handle->emit("nearby-change", views); },
        links, session, settings.visible_on_wifi, link_opened, *options_.nearby);
  }
  // 24.
  auto live = std::make_shared<Live>();
  live->conversations = conversations;
  live->calls = calls;
  live->inbox = shared_inbox;
  live->session = session;
  live->messenger = messenger;
  live->carrier = carrier;
  live->links = links;
  live->link_opened = link_opened;
  live->nearby = nearby;
  // Live is filled while still private and then handed out as const, so holders share the same
  // members and cannot replace them.
  co_return Started(std::shared_ptr<const Live>(std::move(live)));
}

namespace {
constexpr std::chrono::seconds kRetryPause{1};
}  // namespace

void warm_up(commands::AppHandle& app) {
  auto chats = app.states().get<Chats>();
  if (!chats) return;
  // The state is passed as a parameter, not captured: a coroutine's parameters are copied into its
  // frame, whereas the captures of this temporary lambda would be gone after the first suspension.
  chats->runtime().spawn([](std::shared_ptr<Chats> c) -> Task<void> {
    // Each silent try has waited for the keyring; the pause only keeps a
    // keyring that refuses at once from spinning.
    for (;;) {
      auto got = co_await c->calls();
      // Ends on success and also on a kept error, which further tries could not change. A silent
      // keyring gives neither, so the loop sleeps one second and asks again.
      if (got || c->settled()) co_return;
      co_await c->runtime().sleep(kRetryPause);
    }
  }(chats));
}

commands::Answer failure_answer(const ChatFailure& failure) {
  return commands::Answer::failure(conversations::to_json(failure));
}

commands::Answer unavailable(const std::string& start_error) {
  return failure_answer(ChatFailure::unavailable(start_error));
}

namespace {

constexpr const char* kNoState = "the core stack is not registered";

// after_start answers with body's answer over what get gives once the stack
// has started, or with start_error.
template <class T>
Task<void> after_start(std::shared_ptr<Chats> chats,
                       Task<qn::Result<std::shared_ptr<T>, std::string>> (Chats::*get)(),
                       commands::Responder respond,
                       std::function<Task<commands::Answer>(std::shared_ptr<T>)> body,
                       StartError start_error) {
  // chats is held by value in this frame, so the object that get is called on lives until the
  // answer is given.
  auto got = co_await ((*chats).*get)();
  if (!got) {
    respond(start_error(got.error()));
    co_return;
  }
  respond(co_await body(std::move(got.value())));
}

template <class T, class B>
void spawn_after_start(commands::AppHandle& app,
                       Task<qn::Result<std::shared_ptr<T>, std::string>> (Chats::*get)(),
                       commands::Responder respond, B body, StartError start_error) {
  auto chats = app.states().get<Chats>();
  if (!chats) {
    // Answered straight away on the caller's thread, since without the state there is no runtime
    // to spawn on.
    respond(start_error(kNoState));
    return;
  }
  // T is named explicitly because body arrives as a plain callable and is converted to the
  // std::function that after_start expects.
  chats->runtime().spawn(after_start<T>(chats, get, std::move(respond), std::move(body),
                                        std::move(start_error)));
}

}  // namespace

void answer_with_conversations(commands::AppHandle& app, commands::Responder respond, Body body,
                               StartError start_error) {
  spawn_after_start<Conversations>(app, &Chats::conversations, std::move(respond),
                                   std::move(body), std::move(start_error));
}

void answer_with_conversations_blocking(commands::AppHandle& app, commands::Responder respond,
                                        BlockingBody body, StartError start_error) {
  auto chats = app.states().get<Chats>();
  // Null when no state is registered, but the body that uses it does not run then:
  // spawn_after_start looks up the same state and answers start_error instead.
  runtime::Runtime* rt = chats ? &chats->runtime() : nullptr;
  answer_with_conversations(
      app, std::move(respond),
      [rt, body = std::move(body)](std::shared_ptr<Conversations> c) -> Task<commands::Answer> {
        // Captures by reference are enough: c sits in this coroutine's frame and body in the
        // closure that after_start holds, and both outlast the awaited blocking call.
        auto run = [&] { return body(std::move(c)); };
        co_return co_await rt->blocking(run);
      },
      std::move(start_error));
}

void answer_with_calls(commands::AppHandle& app, commands::Responder respond, CallsBody body,
                       StartError start_error) {
  spawn_after_start<calls::Calls>(app, &Chats::calls, std::move(respond), std::move(body),
                                  std::move(start_error));
}

}  // namespace ostrelid::chats
