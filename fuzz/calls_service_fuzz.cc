// The calls service fed signalling texts decoded from the input, sent by a
// few peers (two contacts, a stranger, a blocked one) through the call
// router into the service's entry points, mixed with commands, drops,
// network moves and the outcomes of scripted negotiations (a stopped
// attempt may still connect). It must never crash, never run the media of
// two calls at once nor keep a call running once it is gone, change its
// view only along the transition table, and leave exactly one line for
// every offer it missed or declined and for every view that ended.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/calls/service.h"
#include "core/calls/tests/transitions.h"
#include "core/session/testing/memory_keystore.h"

namespace {

using namespace std::chrono_literals;
using ostrelid::calls::Audio;
using ostrelid::calls::CallEvent;
using ostrelid::calls::CallFailure;
using ostrelid::calls::CallRouter;
using ostrelid::calls::Calls;
using ostrelid::calls::CallView;
using ostrelid::calls::Cancel;
using ostrelid::calls::Connected;
using ostrelid::calls::MediaHandle;
using ostrelid::calls::Negotiations;
using ostrelid::calls::Negotiator;
using ostrelid::calls::Outcome;
using ostrelid::calls::PendingOffer;
using ostrelid::calls::Progress;
using ostrelid::calls::ProgressFn;
using ostrelid::calls::RouteOutcome;
using ostrelid::signal::SignalMessage;
using qn::identity::Fingerprint;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "calls_service_fuzz: %s\n", what);
  std::abort();
}

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Which entry point the input's own thread is in: the sink tells lines
// left at once by an offer, and a decline's idle from a withdrawal's.
enum class Entry { None, Offered, Decline };
thread_local Entry entry = Entry::None;

// Audio that counts the calls whose media run; two at once is a second call.
class CountingAudio : public Audio {
 public:
  class Handle : public MediaHandle {
   public:
    explicit Handle(CountingAudio& owner) : owner_(owner) {}
    ~Handle() override { --owner_.live_; }

   private:
    CountingAudio& owner_;
  };
  qn::Result<std::unique_ptr<MediaHandle>, std::string> start(
      const std::shared_ptr<qn::call::Call>& call, const std::string&) override {
    std::lock_guard lock(m_);
    last_ = call;
    if (refuse.load()) return qn::fail(std::string("no microphone"));
    if (live_.fetch_add(1) != 0) fail("media of two calls at once");
    return std::unique_ptr<MediaHandle>(std::make_unique<Handle>(*this));
  }
  bool drives_capture() const override { return true; }
  // drop: the network under the latest call goes away.
  void drop() {
    std::shared_ptr<qn::call::Call> call;
    {
      std::lock_guard lock(m_);
      call = last_.lock();
    }
    if (call) call->abandon();
  }
  std::atomic<bool> refuse{false};

 private:
  std::mutex m_;
  std::weak_ptr<qn::call::Call> last_;
  std::atomic<int> live_{0};
};

// Script: each negotiation claims its peer as the real one does, then
// takes the next outcome the input gives (a progress, a failure or a
// connect over an engine call), or ends cancelled.
class Script : public Negotiations {
 public:
  explicit Script(std::uint16_t dead_port) : dead_port_(dead_port) {}

  Outcome place(Negotiator::Config config, const Fingerprint& peer, const std::string& call,
                const std::optional<std::string>&, std::shared_ptr<Cancel> cancel,
                ProgressFn progress) override {
    auto claim = config.router->claim(peer.uri(), call, ostrelid::calls::system_wall_ms(),
                                      &cancel->cancelled);
    if (!claim) return canceled();
    return settle(config, peer, call, *cancel, &progress);
  }
  Outcome accept(Negotiator::Config config, const SignalMessage& offer,
                 std::shared_ptr<Cancel> cancel, ProgressFn) override {
    auto peer = Fingerprint::parse(offer.from);
    if (!peer) return qn::fail(CallFailure{CallFailure::Kind::BadOffer, "bad"});
    auto claim = config.router->claim(offer.from, offer.call, ostrelid::calls::system_wall_ms(),
                                      &cancel->cancelled);
    if (!claim) return canceled();
    return settle(config, *peer, offer.call.value_or(""), *cancel, nullptr);
  }
  void give(std::uint8_t outcome) {
    std::lock_guard lock(m_);
    queue_.push_back(outcome);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // live: how many of the calls handed over someone still holds running
  // (one dropped by everybody is closed with its last holder).
  std::size_t live() {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& weak : handed_) {
      auto c = weak.lock();
      if (!c) continue;
      const auto s = c->state();
      n += s != qn::call::CallState::Ended && s != qn::call::CallState::Failed;
    }
    return n;
  }

 private:
  static Outcome canceled() { return qn::fail(CallFailure{CallFailure::Kind::Canceled, {}}); }

  Outcome settle(const Negotiator::Config& config, const Fingerprint& peer,
                 const std::string& call_id, const Cancel& cancel, const ProgressFn* progress) {
    for (;;) {
      std::uint8_t b;
      {
        std::unique_lock lock(m_);
        // A cancel sets a flag and notifies nobody: look again now and then.
        cv_.wait_for(lock, 2ms, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return canceled();
        // An outcome already given wins over a cancel, as a real attempt's
        // result can: a stopped attempt may still connect.
        if (queue_.empty()) {
          if (cancel.cancelled.load()) return canceled();
          continue;
        }
        b = queue_.front();
        queue_.pop_front();
      }
      if (b < 0x30) {
        if (progress) (*progress)(static_cast<Progress>(b % 3));
        continue;
      }
      if (b < 0xc0) {
        const auto kind = static_cast<CallFailure::Kind>(b % 12);
        return qn::fail(CallFailure{kind, kind == CallFailure::Kind::Unreachable ? "gone" : ""});
      }
      // A connect: an engine call towards a port where nobody answers, so
      // it lives until it is hung up, abandoned or its handshake gives up.
      auto made = config.identity->with([&](const qn::identity::Identity& id) {
        return qn::call::Call::dial(id, "127.0.0.1", dead_port_, peer);
      });
      if (!made) return qn::fail(CallFailure{CallFailure::Kind::NotConnected, {}});
      auto call = std::make_shared<qn::call::Call>(std::move(made.value()));
      {
        std::lock_guard lock(m_);
        handed_.push_back(call);
      }
      const char* route = (b & 1) ? "host -> host" : "relay -> host";
      return Connected{(b & 2) ? call_id : std::string(), route, std::move(call), peer};
    }
  }

  const std::uint16_t dead_port_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> queue_;
  std::vector<std::weak_ptr<qn::call::Call>> handed_;
  bool closed_ = false;
};

// What the sink saw, checked as it arrives and at the end of an input.
struct Seen {
  std::mutex m;
  CallView last{CallView::Idle{}};
  // (peer, text): the lines owed and the lines left.
  std::vector<std::pair<std::string, std::string>> owed, lines;
  std::vector<std::pair<std::string, std::string>> at_once;  // inside offered
  std::size_t views_at_once = 0;

  void on(CallEvent event) {
    std::lock_guard lock(m);
    if (auto* v = std::get_if<CallEvent::View>(&event.value)) {
      const CallView& next = v->view;
      if (entry == Entry::Offered) ++views_at_once;
      if (!ostrelid::calls::testing::legal(last.name(), next.name())) {
        std::fprintf(stderr, "%s -> %s\n", std::string(last.name()).c_str(),
                     std::string(next.name()).c_str());
        fail("a change of view outside the transition table");
      }
      if (last.is<CallView::Active>() && next.is<CallView::Active>() && last.key() != next.key()) {
        fail("an active call changed its peer");
      }
      if (last.is<CallView::Ringing>() && next.is<CallView::Idle>()) {
        owed.emplace_back(last.key(), entry == Entry::Decline
                                          ? std::string(ostrelid::calls::kDeclinedText)
                                          : std::string(ostrelid::calls::kMissedText));
      }
      if (auto* e = next.as<CallView::Ended>()) owed.emplace_back(e->key, e->why);
      last = next;
    } else {
      auto& l = std::get<CallEvent::Line>(event.value);
      lines.emplace_back(l.peer, l.line.text);
      if (entry == Entry::Offered) at_once.emplace_back(l.peer, l.line.text);
    }
  }
};

struct Env {
  std::string dir;
  ostrelid::runtime::Runtime rt{4};
  std::shared_ptr<ostrelid::session::Session> session;
  std::shared_ptr<ostrelid::chat::messenger::Messenger> messenger;
  std::shared_ptr<ostrelid::fleet::Endpoints> endpoints;
  std::shared_ptr<ostrelid::roads::Clients> clients;
  std::string server;
  std::uint16_t listen_port = free_udp_port();
  std::uint16_t dead_port = free_udp_port();
  // Peers: 0 and 1 contacts (sorting below and above the own URI), 2 a
  // stranger, 3 blocked; real identities, since an offer counts only with
  // its sender's key.
  std::array<Fingerprint, 4> peers;
  std::array<std::string, 4> keys;

  Env() : peers{fp(0x00), fp(0xff), fp(0x55), fp(0x99)} {
    char tmpl[] = "/tmp/calls_service_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) fail("no temporary folder");
    dir = tmpl;
    auto keystore = std::make_shared<ostrelid::session::testing::MemoryKeystore>();
    auto opened = ostrelid::session::Session::open(
        dir, ostrelid::session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
    if (!opened) fail("no session");
    session = *opened;
    pick_peers(session->fingerprint().uri());
    // In memory: every line is a commit, too slow on a disk.
    auto history = ostrelid::chat::history::History::open(":memory:");
    if (!history) fail("no history");
    // Nothing listens here: replies to offers end at once, on loopback.
    server = "https://127.0.0.1:" + std::to_string(free_udp_port());
    endpoints = ostrelid::fleet::Endpoints::open_with_floor(
                    dir, ostrelid::fleet::SystemClock::make(),
                    {ostrelid::fleet::Endpoint{server, "", std::nullopt, 1, 0}})
                    .value();
    clients = ostrelid::roads::Clients::make(rt, std::nullopt);
    messenger = ostrelid::chat::messenger::Messenger::make(rt, session->identity(), endpoints,
                                                          clients, std::move(*history));
    if (!session->add_contact(peers[0].hex(), "low").ok() ||
        !session->add_contact(peers[1].hex(), "high").ok() || !session->block(peers[3].hex())) {
      fail("no contacts");
    }
  }
  void pick_peers(const std::string& own) {
    bool low = false, high = false;
    for (int others = 2; !low || !high || others > 0;) {
      auto made = qn::identity::Identity::generate();
      if (!made.ok()) fail("no identity");
      const Fingerprint print = made.value().fingerprint();
      const bool below = print.uri() < own;
      int slot;
      if (below && !low) {
        slot = 0;
        low = true;
      } else if (!below && !high) {
        slot = 1;
        high = true;
      } else if (others > 0) {
        slot = 4 - others--;
      } else {
        continue;
      }
      peers[slot] = print;
      keys[slot] = made.value().public_key();
    }
  }
  static Fingerprint fp(std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = first;
    bytes[1] = 0x42;
    return Fingerprint(bytes);
  }
};

Env& env() {
  // Lives as long as the process; its folder goes at the end.
  static Env* e = [] {
    auto* made = new Env();
    std::atexit([] { std::filesystem::remove_all(env().dir); });
    return made;
  }();
  return *e;
}

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string_view chunk() {
    const std::size_t len = std::min<std::size_t>(n, byte() * 4u);
    std::string_view s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

const char* const kIds[] = {"0123456789abcdef", "fedcba9876543210", ""};
const char* const kHosts[] = {"127.0.0.1", "localhost", "192.0.2.1", "[::1]"};

std::string key_text(Env& e, std::uint8_t who, bool upper) {
  if (who % 5 == 4) return "not a key";
  std::string hex = e.peers[who % 5].hex();
  if (upper) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Env& e = env();
  auto script = std::make_shared<Script>(e.dead_port);
  auto audio = std::make_shared<CountingAudio>();
  auto seen = std::make_shared<Seen>();
  auto route = std::make_shared<std::atomic<int>>(1);
  auto router = std::make_shared<CallRouter>();

  ostrelid::calls::CallsOptions o;
  o.ring = 10ms;
  o.redial_waits = {0ms, 1ms, 2ms};
  o.await_redial = 10ms;
  o.dial_handshake = 10ms;
  o.wait_handshake = 10ms;
  o.monitor = 1ms;
  o.watcher = 2ms;
  o.listen_port = e.listen_port;
  o.dial_port = e.dead_port;
  o.negotiations = script;
  o.default_route = [route] { return std::optional<std::string>("10.0.0." + std::to_string(*route)); };
  auto calls = Calls::make(e.session->identity(), e.session, e.messenger, e.endpoints, e.clients,
                           router, e.rt, audio, [seen](CallEvent ev) { seen->on(std::move(ev)); },
                           o);
  calls->watch_network();

  Reader in{data, size};
  int slept = 0;
  while (in.n) {
    const std::uint8_t op = in.byte();
    const std::uint8_t who = in.byte();
    switch (op % 12) {
      case 0:
      case 1:
      case 2: {
        const std::int64_t age = in.byte() * 500;
        auto m = SignalMessage::decode(in.chunk());
        if (!m) break;
        if (op & 0x80) {
          m->from = who % 5 == 4 ? "qn:nobody" : e.peers[who % 5].uri();
          if (who % 5 != 4 && !(op & 0x20)) m->key = e.keys[who % 5];
        }
        if (op & 0x40) m->call = kIds[(who / 5) % 3];
        RouteOutcome out =
            router->route(std::move(*m), e.server, age, ostrelid::calls::system_wall_ms());
        if (auto* offered = std::get_if<RouteOutcome::Offered>(&out.value)) {
          const bool blocked = offered->pending.offer.from == e.peers[3].uri();
          {
            std::lock_guard lock(seen->m);
            seen->at_once.clear();
            seen->views_at_once = 0;
          }
          entry = Entry::Offered;
          calls->offered(offered->pending);
          entry = Entry::None;
          std::lock_guard lock(seen->m);
          if (blocked && (seen->views_at_once || !seen->at_once.empty())) {
            fail("an offer from a blocked peer left a trace");
          }
          if (seen->at_once.size() > 1) fail("one offer left two lines");
          if (seen->at_once.size() == 1) {
            if (seen->views_at_once) fail("an offer that rang also left a line");
            const std::string& text = seen->at_once[0].second;
            if (text != ostrelid::calls::kMissedText && text != ostrelid::calls::kSilencedText &&
                text != ostrelid::calls::kBusyText) {
              fail("an offer left a line of another kind");
            }
            seen->owed.push_back(seen->at_once[0]);
          }
        } else if (auto* g = std::get_if<RouteOutcome::Glare>(&out.value)) {
          calls->glare(g->pending);
        } else if (auto* w = std::get_if<RouteOutcome::Withdrawn>(&out.value)) {
          calls->withdrawn(w->from, w->call);
        }
        break;
      }
      case 3:
        (void)calls->dial(key_text(e, who, op & 0x80));
        break;
      case 4:
        calls->answer();
        break;
      case 5:
        entry = Entry::Decline;
        calls->decline();
        entry = Entry::None;
        break;
      case 6:
        calls->hangup();
        break;
      case 7:
        (void)calls->wait_for_call();
        break;
      case 8:
        (void)calls->dial_nearby(key_text(e, who, false), kHosts[(op >> 4) % 4]);
        break;
      case 9:
        script->give(who);
        break;
      case 10:
        if (op & 0x80) audio->drop();
        if (slept < 30) {
          slept += who % 12;
          std::this_thread::sleep_for(std::chrono::milliseconds(who % 12));
        }
        break;
      case 11:
        calls->set_preferences(who & 1, who & 2);
        audio->refuse = who & 4;
        if (who & 8) ++*route;
        break;
    }
  }

  // Settle: every negotiation ends cancelled, a live call is hung up, the
  // timers run out; the service is gone once its last task has ended.
  script->close();
  calls->hangup();
  std::weak_ptr<Calls> gone = calls;
  calls.reset();
  for (int i = 0; !gone.expired(); ++i) {
    if (i == 10000) fail("a task of the service never ended");
    if (auto c = gone.lock()) c->hangup();
    std::this_thread::sleep_for(1ms);
  }
  // A call the service let go of without hanging it up would still run.
  if (script->live() != 0) fail("a call outlived the service");
  std::lock_guard lock(seen->m);
  auto owed = seen->owed;
  auto lines = seen->lines;
  std::sort(owed.begin(), owed.end());
  std::sort(lines.begin(), lines.end());
  if (owed != lines) {
    for (const auto& [peer, text] : seen->owed) std::fprintf(stderr, "owed %s\n", text.c_str());
    for (const auto& [peer, text] : seen->lines) std::fprintf(stderr, "left %s\n", text.c_str());
    fail("the lines left are not one per missed or declined offer and ended view");
  }
  return 0;
}
