/*
 * Wires one chat profile out of its real parts and feeds it incoming texts by two routes that both
 * end in the messenger. Mailbox items pass through a filter and a journal to apply_item and
 * apply_mail; session texts reach apply_session either from a queue the messenger's callback fills
 * or by polling the calls in the road table. With tasks on, three background coroutines drive
 * these routes; with tasks off, the caller drives them through collect, poll_session_texts and
 * pump_session_texts. Both modes share the apply methods and the applied_ counter, from which the
 * batch methods work out their results. The rest is test support: servers, live calls, a keystore
 * in files and repeatable bytes.
 */
#include "core/chat/messenger/testing/chat_stack.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/local/road_links.h"
#include "core/session/testing/memory_keystore.h"

namespace ostrelid::chat::messenger::testing {

using qn::identity::Fingerprint;
using qn::identity::Identity;
using runtime::Task;

namespace {

// Limits how many texts one call may hand over in a round, so a busy call cannot hold up the
// others. A backlog of 40 texts takes three rounds: 16, 16 and 8.
constexpr std::size_t kPollBatch = 16;
constexpr std::chrono::milliseconds kPollPeriod{50};

}  // namespace

fleet::Endpoint entry(const std::string& url, const std::string& pin, std::int64_t priority) {
  return fleet::Endpoint{url, "", pin, priority, 0};
}

std::unique_ptr<rendezvous::testing::RendezvousServer> test_server(const std::string& address,
                                                                   bool hand_out_once) {
  static const auto* authority = new tls::testing::TestAuthority();
  static const auto* loopback = new tls::testing::Credentials(authority->issue({}));
  rendezvous::testing::RendezvousServer::Config config;
  if (address == "127.0.0.1") {
    config.credentials = *loopback;
  } else {
    tls::testing::CertificateSpec spec;
    spec.ip_addresses = {address};
    config.credentials = authority->issue(spec);
  }
  config.address = address;
  config.wait_hold = std::chrono::milliseconds(200);
  config.hand_out_once = hand_out_once;
  return std::make_unique<rendezvous::testing::RendezvousServer>(config);
}

fleet::Endpoint entry(const rendezvous::testing::RendezvousServer& server, std::int64_t priority) {
  return entry(server.base_url(), server.pin(), priority);
}

std::vector<std::string> posts(const rendezvous::testing::RendezvousServer& server,
                               const std::string& to) {
  std::vector<std::string> out;
  for (const auto& r : server.seen()) {
    if (r.path != "/rtc/offer") continue;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    // Parsing runs with exceptions off, so a malformed body comes back as a discarded value, which
    // is not an object and is skipped here. An object without a payload still adds an empty
    // string, so the post is counted.
    if (!doc.is_object()) continue;
    if (to.empty() || doc.value("to", "") == to) out.push_back(doc.value("payload", ""));
  }
  return out;
}

std::pair<roads::SharedCall, roads::SharedCall> live_call(ChatStack& a, ChatStack& b,
                                                          std::uint16_t b_port,
                                                          std::uint16_t dial_port, int wait_ms) {
  using qn::call::Call;
  using qn::call::CallState;
  using qn::identity::Identity;
  // The answering side is made and started before A dials, so B is already up when A's first
  // packets leave.
  auto answered =
      b.session().identity()->with([&](const Identity& id) { return Call::answer(id, b_port); });
  if (!answered) return {};
  auto b_call = std::make_shared<Call>(std::move(*answered));
  b_call->start();
  auto dialled = a.session().identity()->with([&](const Identity& id) {
    return Call::dial(id, "127.0.0.1", dial_port ? dial_port : b_port, b.fingerprint());
  });
  if (!dialled) return {};
  auto a_call = std::make_shared<Call>(std::move(*dialled));
  a_call->start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The states are tested before the deadline, so a pair that comes up during the last sleep still
  // counts. Giving up returns two nulls and lets go of this function's hold on both calls.
  while (a_call->state() != CallState::InCall || b_call->state() != CallState::InCall) {
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {a_call, b_call};
}

// Builds the parts in the order of their dependencies: session, history, endpoints, clients, then
// the messenger that uses them all. A failure on the way returns null and destroys the half-built
// stack, which is why the destructor has to cope with a null messenger_ and null links_.
std::unique_ptr<ChatStack> ChatStack::open(runtime::Runtime& rt, const std::string& dir,
                                           ChatStackOptions options) {
  std::unique_ptr<ChatStack> stack(new ChatStack(rt, std::move(options)));
  ChatStack& s = *stack;
  std::shared_ptr<session::Keystore> keystore = s.options_.keystore;
  // This keystore is new for each open and holds nothing from an earlier one. To open the same dir
  // again, pass in a keystore that still has the key.
  if (!keystore) keystore = std::make_shared<session::testing::MemoryKeystore>();
  auto session = session::Session::open(
      dir, session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
  if (!session) return nullptr;
  s.session_ = *session;
  auto history = History::open((std::filesystem::path(dir) / "ostrelid.db").string());
  if (!history) return nullptr;
  auto clock = s.options_.fleet_clock ? s.options_.fleet_clock : fleet::SystemClock::make();
  auto endpoints = fleet::Endpoints::open_with_floor(dir, clock, s.options_.servers);
  if (!endpoints.ok()) return nullptr;
  s.endpoints_ = std::move(endpoints).value();
  s.clients_ = roads::Clients::make(rt, std::nullopt, s.options_.rendezvous);
  s.messenger_ = Messenger::make(rt, s.session_->identity(), s.endpoints_, s.clients_,
                                 std::move(*history));

  auto [tx, rx] = runtime::channel<Queued>();
  s.queue_ = std::make_shared<runtime::Receiver<Queued>>(std::move(rx));
  // The callback only queues the batch and applies nothing itself, so the messenger's caller is
  // not held up by the work on the texts. Each queue item keeps one peer's texts together and in
  // order.
  s.messenger_->set_on_session_texts(
      [tx](const Fingerprint& peer, std::vector<std::string> texts) mutable {
        tx.send({peer, std::move(texts)});
      });

  auto [filter_tx, filter_rx] = inbox::incoming_queue();
  // Captures the session's shared pointer rather than the stack, so the check stays valid for as
  // long as the filter keeps it.
  auto blocked = [session = s.session_](const std::string& hex) {
    return session->is_blocked(hex);
  };
  s.filter_ = std::make_shared<inbox::Shared>(rt, s.session_->identity(), s.endpoints_,
                                              s.clients_, blocked, std::move(filter_tx));
  s.filtered_ = std::make_shared<inbox::IncomingReceiver>(std::move(filter_rx));
  // As the shell keeps what its reads took until it is stored.
  s.journal_ = inbox::Journal::open((std::filesystem::path(dir) / "mailbox-in").string());
  s.filter_->journal = s.journal_;

  if (s.options_.link_port) {
    lan::Hooks hooks;
    hooks.may_link = [session = s.session_](const Fingerprint& peer) {
      return !session->is_blocked(peer.hex());
    };
    // A weak pointer, because a strong one could close a ring: the messenger's road table holds
    // the opener, the opener is made from links_, and the links hold these hooks. Texts that come
    // in after the messenger is gone are dropped.
    hooks.on_texts = [m = std::weak_ptr<Messenger>(s.messenger_)](const Fingerprint& peer,
                                                                  std::vector<std::string> texts) {
      if (auto messenger = m.lock()) messenger->session_texts(peer, std::move(texts));
    };
    s.links_ = lan::LanLink::on_port(s.session_->identity(),
                                     std::make_shared<lan::RoadLinks>(s.messenger_->roads()),
                                     std::move(hooks), *s.options_.link_port);
    s.messenger_->roads()->set_opener(lan::link_opener(s.links_, s.messenger_->roads()));
    s.links_->arm();
  }
  if (s.options_.tasks) {
    s.start_tasks();
  } else {
    s.filter_->replay();  // taken by the next collect
  }
  return stack;
}

// Tears down in a fixed order: tasks first, since they use this stack through a raw pointer, then
// the inbox, then the opener and the links.
ChatStack::~ChatStack() {
  // All tasks are told to stop before any is waited for, so they wind down side by side.
  for (auto& t : tasks_) t.abort();
  // An arrival may be inside blocking work (a send's road lookup): its
  // task ends only after it, and must not outlive this stack.
  for (auto& t : tasks_) {
    // Waits up to 6000 times 5 ms, about 30 seconds, for each task.
    for (int i = 0; i < 6000 && !t.finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  tasks_.clear();
  inbox_.reset();
  // Taking the opener out first stops the road table from opening new links and drops any hold the
  // opener has on links_, which the count below depends on. The messenger is null when open failed
  // early.
  if (messenger_) messenger_->roads()->set_opener(nullptr);
  if (links_) {
    // Every thread of the links holds the LanLink: once only we do, they
    // have ended.
    links_->close_all();
    // Waits up to 2000 times 5 ms, about 10 seconds, for the count to fall to this stack's own
    // reference. A caller that keeps a copy of links() makes this run to its full length.
    for (int i = 0; i < 2000 && links_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Starts the mailbox and its receive loop, the poller of the calls and the reader of the
// session-text queue. Each gets the stack as a raw pointer, so the destructor must see them
// finished before the members go.
void ChatStack::start_tasks() {
  auto blocked = [session = session_](const std::string& hex) { return session->is_blocked(hex); };
  auto [inbox, rx] = inbox::Inbox::start(rt_, session_->identity(), endpoints_, clients_, blocked,
                                         options_.timing, journal_);
  inbox_.emplace(std::move(inbox));
  incoming_ = std::make_shared<inbox::IncomingReceiver>(std::move(rx));
  // The tasks take what they use as parameters: a coroutine's frame owns
  // its parameters, not the captures of a lambda.
  tasks_.push_back(rt_.spawn([](ChatStack* self, std::shared_ptr<inbox::IncomingReceiver> rx)
                                 -> Task<void> {
    while (auto item = co_await rx->recv()) co_await self->apply_item(std::move(*item));
  }(this, incoming_)));
  // Each round is awaited before the next sleep, so this task's rounds never overlap; the real
  // period is 50 ms plus the time the poll took.
  tasks_.push_back(rt_.spawn([](ChatStack* self) -> Task<void> {
    for (;;) {
      co_await self->rt_.sleep(kPollPeriod);
      co_await self->poll_async();
    }
  }(this)));
  tasks_.push_back(rt_.spawn([](ChatStack* self, std::shared_ptr<runtime::Receiver<Queued>> queue)
                                 -> Task<void> {
    while (auto item = co_await queue->recv()) {
      for (const auto& text : item->second) co_await self->apply_session(item->first, text);
    }
  }(this, queue_)));
}

// Non-chat items go to on_signal when it is set; otherwise apply_mail counts and drops them.
// Either way non_chat_ rises once per item.
Task<void> ChatStack::apply_item(inbox::Incoming item) {
  if (item.message.kind != signal::SignalType::Chat && options_.on_signal) {
    ++non_chat_;
    options_.on_signal(item);
  } else {
    co_await apply_mail(std::move(item.message));
  }
  // Runs for handled and dropped items alike, and only once the handlers are done, so an item is
  // not finished while it is still being applied.
  inbox::finish(item);
}

// The two hooks are swapped as one immutable pair, so a reader never sees a new mail hook beside
// an old text hook. An arrival already running keeps the pair it started with.
void ChatStack::set_arrivals(MailArrival mail, TextArrival text) {
  auto fresh = std::make_shared<const Arrivals>(Arrivals{std::move(mail), std::move(text)});
  std::lock_guard lock(arrivals_m_);
  arrivals_ = std::move(fresh);
}

// Hands out a shared pointer so that the lock is released before the caller awaits a hook.
std::shared_ptr<const ChatStack::Arrivals> ChatStack::arrivals() {
  std::lock_guard lock(arrivals_m_);
  return arrivals_;
}

Task<void> ChatStack::apply_mail(signal::SignalMessage message) {
  if (message.kind != signal::SignalType::Chat) {
    ++non_chat_;
    co_return;
  }
  // hooks lives until the end of this if statement, across the await. That matters when the hook
  // is a coroutine lambda, whose captures live in the function object and not in its frame. A set
  // hook replaces the messenger's own apply entirely, so on_applied is not called on this path.
  if (auto hooks = arrivals(); hooks && hooks->mail) {
    if (co_await hooks->mail(std::move(message))) ++applied_;
    co_return;
  }
  auto arrived = messenger_->arrived(message, std::nullopt, true);
  // The result has two layers: the arrival can fail, or it can succeed with nothing applied. Only
  // a result that holds something is counted and reported.
  if (arrived && *arrived) ++applied_;
  if (arrived && *arrived && options_.on_applied) {
    options_.on_applied((*arrived)->sender, (*arrived)->applied);
  }
}

Task<void> ChatStack::apply_session(Fingerprint peer, std::string text) {
  if (auto hooks = arrivals(); hooks && hooks->text) {
    if (co_await hooks->text(peer, std::move(text))) ++applied_;
    co_return;
  }
  auto applied = messenger_->arrived_on_session(peer, text, false, true);
  if (applied) ++applied_;
  if (applied && options_.on_applied) options_.on_applied(peer, *applied);
}

// Stops at the first server that does not find the identity: if the second of three lacks it, the
// third is not asked.
Task<bool> ChatStack::registered() {
  const std::string uri = fingerprint().uri();
  for (const fleet::Endpoint& e : options_.servers) {
    auto client = clients_->get(e);
    if (!client) co_return false;
    auto found = co_await client->lookup(uri);
    if (!found) co_return false;
  }
  co_return true;
}

Task<bool> ChatStack::register_everywhere() {
  bool all = true;
  for (const fleet::Endpoint& e : options_.servers) {
    auto client = clients_->get(e);
    if (!client) {
      all = false;
      continue;
    }
    // The request is made inside with() but awaited after with() has returned, so the identity is
    // not held through the network wait.
    auto request = session_->identity()->with(
        [&](const Identity& id) { return client->register_identity(id); });
    // The await stands on the left of && on purpose: with all first, one failed server would
    // short-circuit the rest and their registrations would never be awaited.
    all = (co_await std::move(request)).ok() && all;
  }
  co_return all;
}

// Works in two passes: first each reachable mailbox is read into the filter, then what the filter
// let through is applied. A server that fails is skipped and the others are still read.
Task<std::size_t> ChatStack::collect() {
  for (const fleet::Endpoint& e : options_.servers) {
    auto client = clients_->get(e);
    if (!client) continue;
    auto request =
        session_->identity()->with([&](const Identity& id) { return client->collect(id); });
    auto items = co_await std::move(request);
    if (!items) continue;
    filter_->take(*items);
  }
  // The result is a difference of the shared counter, so signals and items not applied do not
  // count: with applied_ at 5, two new chat items and one call signal give 7 - 5 = 2. Anything
  // another path applies meanwhile is included.
  const std::size_t before = applied_.load();
  while (auto item = filtered_->try_recv()) co_await apply_item(std::move(*item));
  co_return applied_.load() - before;
}

std::size_t ChatStack::poll_session_texts() { return rt_.block_on(poll_async()); }

std::size_t ChatStack::pump_session_texts() { return rt_.block_on(pump_async()); }

Task<std::size_t> ChatStack::poll_async() {
  const std::size_t before = applied_.load();
  for (const auto& [key, call] : messenger_->roads()->sessions()) {
    auto peer = Fingerprint::from_hex(key);
    // Passes over road table entries whose key is not a valid fingerprint or whose call is null.
    if (!peer || !call) continue;
    for (std::size_t i = 0; i < kPollBatch; ++i) {
      auto text = call->next_text();
      if (!text) break;
      co_await apply_session(*peer, std::move(*text));
    }
  }
  co_return applied_.load() - before;
}

// Unlike poll_async this has no batch limit: it runs until the queue is empty, including batches
// that arrive while it works.
Task<std::size_t> ChatStack::pump_async() {
  const std::size_t before = applied_.load();
  while (auto item = queue_->try_recv()) {
    for (const auto& text : item->second) co_await apply_session(item->first, text);
  }
  co_return applied_.load() - before;
}

std::vector<ChatLine> ChatStack::lines(const Fingerprint& peer) {
  auto loaded = messenger_->history()->store().load_latest(peer.hex(), History::kKeep);
  // A failed load looks the same as an empty conversation, so a test that waits for a line simply
  // keeps waiting.
  return loaded ? std::move(*loaded) : std::vector<ChatLine>();
}

namespace {

class FileKeystore final : public session::Keystore {
 public:
  explicit FileKeystore(std::string dir) : dir_(std::move(dir)) {}
  qn::Result<std::optional<session::SecretBytes>, keyring::Error> read(
      std::string_view service, std::string_view user, const keyring::Held&) override {
    std::ifstream in(path(service, user), std::ios::binary);
    // A file that cannot be opened is reported as "no entry" rather than an error, which is what a
    // new profile meets on its first read.
    if (!in) return std::optional<session::SecretBytes>();
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    return std::optional<session::SecretBytes>(session::SecretBytes(std::move(bytes)));
  }
  qn::Result<void, keyring::Error> write(std::string_view service, std::string_view user,
                                         std::span<const std::uint8_t> secret,
                                         const keyring::Held&) override {
    std::filesystem::create_directories(dir_);
    const std::string target = path(service, user);
    {
      // The secret goes to a side file first, and this block closes the stream before the rename.
      // A process killed during the write leaves the earlier entry whole.
      std::ofstream out(target + ".new", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(secret.data()),
                static_cast<std::streamsize>(secret.size()));
      // Returning here skips the rename, so a failed write does not replace the existing entry.
      if (!out.flush()) return qn::fail(keyring::Error{"cannot write " + target});
    }
    std::filesystem::rename(target + ".new", target);
    return {};
  }

 private:
  // Service and user are joined by a dot: "app.ostrelid.test" and "identity-vault" give
  // dir/app.ostrelid.test.identity-vault.
  std::string path(std::string_view service, std::string_view user) const {
    return dir_ + "/" + std::string(service) + "." + std::string(user);
  }
  std::string dir_;
};

}  // namespace

std::shared_ptr<session::Keystore> file_keystore(const std::string& dir) {
  return std::make_shared<FileKeystore>(dir);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // An xorshift whose state is 0 stays at 0, so the constant is what makes seed 0 usable. The sum
  // is unsigned and wraps.
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low 8 bits of each 32-bit state. A longer run from the same seed starts with the
    // same bytes as a shorter one.
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace ostrelid::chat::messenger::testing
