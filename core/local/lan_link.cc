/*
 * Keeps at most one registered text link per peer, made by dialling or by answering, and hands
 * received texts to hooks. open dials on the caller's thread, while arm starts one listener thread
 * that answers calls in turn; both end in adopt, which settles duplicates, registers the call in
 * links_ and with roads_, and starts a detached watcher. The watcher passes on the link's texts
 * and closes it when it idles, ends or is told to stop. links_, pending_, failures_ and nearby_
 * are shared under state_mutex_, the listener slot under listener_mutex_.
 */
#include "core/local/lan_link.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/chat/chat_line.h"
#include "core/local/txt.h"

namespace ostrelid::lan {
namespace {

using qn::call::CallState;
using qn::identity::Fingerprint;

class SystemWallClock final : public qn::net::Clock {
 public:
  std::uint64_t now_ms() override { return static_cast<std::uint64_t>(chat::wall_ms()); }
  void sleep_ms(std::int64_t ms) override { qn::net::sleep_ms(ms); }
};

Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

bool before_in_call(CallState state) {
  return state == CallState::New || state == CallState::Started || state == CallState::Handshaking;
}

// with_defaults fills hooks left empty: every peer may link, and nobody
// listens to the rest.
Hooks with_defaults(Hooks hooks) {
  if (!hooks.may_link) hooks.may_link = [](const Fingerprint&) { return true; };
  if (!hooks.on_texts) hooks.on_texts = [](const Fingerprint&, std::vector<std::string>) {};
  if (!hooks.on_link) hooks.on_link = [](const Fingerprint&) {};
  if (!hooks.on_listening) hooks.on_listening = [](bool) {};
  return hooks;
}

constexpr std::int64_t kDialPollMs = 25;
constexpr std::int64_t kWatchPollMs = 50;
constexpr std::int64_t kStopPollMs = 100;
constexpr std::int64_t kBackOffCapMs = 30000;

}  // namespace

LinkEnvironment engine_environment() {
  // The engine's clock is not ours to delete, hence the empty deleter. Deadlines and link
  // lifetimes use clock; hold-off and idle times use wall.
  return LinkEnvironment{
      std::make_shared<EngineCalls>(),
      std::shared_ptr<qn::net::Clock>(&qn::net::engine_clock(), [](qn::net::Clock*) {}),
      std::make_shared<SystemWallClock>()};
}

std::shared_ptr<LanLink> LanLink::create(std::shared_ptr<SharedIdentity> identity,
                                         std::shared_ptr<LinkRoads> roads, Hooks hooks) {
  return on_port(std::move(identity), std::move(roads), std::move(hooks), kDefaultDataPort);
}

std::shared_ptr<LanLink> LanLink::on_port(std::shared_ptr<SharedIdentity> identity,
                                          std::shared_ptr<LinkRoads> roads, Hooks hooks,
                                          std::uint16_t port) {
  return on_port(std::move(identity), std::move(roads), std::move(hooks), port,
                 engine_environment());
}

std::shared_ptr<LanLink> LanLink::on_port(std::shared_ptr<SharedIdentity> identity,
                                          std::shared_ptr<LinkRoads> roads, Hooks hooks,
                                          std::uint16_t port, LinkEnvironment environment) {
  // adopt and arm call shared_from_this, so a LanLink has to be owned by a shared_ptr before
  // either runs.
  return std::shared_ptr<LanLink>(new LanLink(std::move(identity), std::move(roads),
                                              std::move(hooks), port, std::move(environment)));
}

LanLink::LanLink(std::shared_ptr<SharedIdentity> identity, std::shared_ptr<LinkRoads> roads,
                 Hooks hooks, std::uint16_t port, LinkEnvironment environment)
    : identity_(std::move(identity)),
      roads_(std::move(roads)),
      hooks_(with_defaults(std::move(hooks))),
      data_port_(port),
      env_(std::move(environment)) {
  own_code_ = identity_->with(
      [](const qn::identity::Identity& identity) { return code_of(identity.fingerprint()); });
}

// The listener and the watchers hold the LanLink, so it goes only after
// they ended; a listener left over here has finished.
LanLink::~LanLink() {
  if (!listener_ || !listener_->thread.joinable()) return;
  // The last reference can be the one held by the listener's own thread, and a thread cannot join
  // itself.
  if (listener_->thread.get_id() == std::this_thread::get_id()) {
    listener_->thread.detach();
  } else {
    listener_->thread.join();
  }
}

void LanLink::set_nearby(std::vector<qn::discovery::Peer> peers) {
  std::lock_guard lock(state_mutex_);
  nearby_ = std::move(peers);
}

// links_ can hold a dead call for a moment, until its watcher removes it, so presence in the map
// is not enough to hand a call out.
bool LanLink::live(const Link& link) {
  return !link.stop->load() && link.call->state() == CallState::InCall;
}

std::int64_t LanLink::wall_now() const { return static_cast<std::int64_t>(env_.wall->now_ms()); }

std::shared_ptr<LinkCall> LanLink::session(const Fingerprint& peer) {
  const std::string code = code_of(peer);
  std::lock_guard lock(state_mutex_);
  const auto it = links_.find(code);
  if (it == links_.end() || !live(it->second)) return nullptr;
  return it->second.call;
}

// may_dial decides under the state lock whether open may dial the peer now,
// and marks the dial as pending when it may.
bool LanLink::may_dial(const std::string& code, const Fingerprint& peer, bool in_live_call,
                       qn::discovery::Peer& target) {
  std::lock_guard lock(state_mutex_);
  const auto near = std::find_if(nearby_.begin(), nearby_.end(),
                                 [&](const auto& p) { return p.fingerprint == peer.bytes(); });
  if (near == nearby_.end()) return false;
  // A dead link still in the map also counts as busy, so no new dial starts until its watcher has
  // cleaned up.
  const bool busy = links_.contains(code) || in_live_call || pending_.contains(code);
  const auto failure = failures_.find(code);
  const std::int64_t now = wall_now();
  const bool held_off = failure != failures_.end() && now - failure->second <= kHoldOffMs;
  if (near->data_port == 0 || busy || held_off) return false;
  // Runs with state_mutex_ held, so the hook must not call back into methods here that take it.
  if (!hooks_.may_link(peer)) return false;
  pending_.insert(code);
  target = *near;
  return true;
}

std::shared_ptr<LinkCall> LanLink::open(const Fingerprint& peer, bool in_live_call) {
  if (auto live_call = session(peer)) return live_call;
  const std::string code = code_of(peer);
  qn::discovery::Peer target;
  if (!may_dial(code, peer, in_live_call, target)) return nullptr;
  // The dial runs without the lock, since it can wait until the deadline. pending_ keeps a second
  // open out meanwhile and is cleared only after a successful dial has filled links_, so there is
  // no gap between the two.
  std::shared_ptr<LinkCall> result = dial(code, peer, target);
  std::lock_guard lock(state_mutex_);
  pending_.erase(code);
  return result;
}

std::shared_ptr<LinkCall> LanLink::dial(const std::string& code, const Fingerprint& peer,
                                        const qn::discovery::Peer& target) {
  CallResult dialled = identity_->with([&](const qn::identity::Identity& identity) {
    return env_.calls->dial(identity, target.host(), target.data_port, peer);
  });
  if (!dialled.ok()) {
    failed(code);
    return nullptr;
  }
  std::unique_ptr<LinkCall> call = std::move(dialled).value();
  call->start();
  const std::int64_t deadline = static_cast<std::int64_t>(env_.clock->now_ms()) + kDialDeadlineMs;
  if (!await_in_call(*call, deadline)) {
    call->hangup();
    failed(code);
    return nullptr;
  }
  adopt(peer, std::move(call), true);
  // Not the call itself: adopt may have kept the peer's incoming call instead, and then that one
  // is returned.
  return session(peer);
}

bool LanLink::await_in_call(LinkCall& call, std::int64_t deadline_ms) const {
  for (;;) {
    const CallState state = call.state();
    if (state == CallState::InCall) return true;
    if (state == CallState::Ended || state == CallState::Failed) return false;
    if (static_cast<std::int64_t>(env_.clock->now_ms()) > deadline_ms) return false;
    env_.clock->sleep_ms(kDialPollMs);
  }
}

Flag LanLink::adopt(const Fingerprint& peer, std::shared_ptr<LinkCall> call, bool outgoing) {
  const std::string code = code_of(peer);
  Flag stop = new_flag();
  bool registered = true;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = links_.find(code);
    // Only a live link in the other direction competes. A link in the same direction, or a dead
    // one, is replaced by the newer call.
    if (it != links_.end() && live(it->second) && it->second.outgoing != outgoing) {
      // Both sides keep the call that the side with the smaller code dialled.
      const bool we_dial_first = own_code_ < code;
      // With own code "A" and peer "B", our outgoing call wins on both sides: here true == true
      // registers it, and at the peer, where the same call is incoming, false == false does too.
      registered = we_dial_first == outgoing;
    }
    if (!registered) {
      // The loser still gets a watcher, which sees the flag at once, passes on texts already
      // received and hangs up.
      stop->store(true);
    } else if (it != links_.end()) {
      it->second.stop->store(true);
      it->second = Link{call, stop, outgoing};
    } else {
      links_.emplace(code, Link{call, stop, outgoing});
    }
  }
  Flag done = new_flag();
  if (registered) roads_->set_link(peer.hex(), call);
  try {
    std::thread(&LanLink::watch, shared_from_this(), peer, call, outgoing, stop, done).detach();
  } catch (const std::system_error&) {
    // Without a watcher nobody would close the link: close it here.
    stop->store(true);
    forget(code, call);
    if (registered) roads_->clear_link(peer.hex(), call);
    call->hangup();
    done->store(true);
    return done;
  }
  // The watcher is already running, so on_texts may reach the hooks before on_link does.
  if (registered) hooks_.on_link(peer);
  return done;
}

void LanLink::close_all() {
  {
    // The listener is joined first, so it cannot adopt a call after the flags below are set. Links
    // close a little later on their watchers, which are not waited for.
    std::lock_guard slot(listener_mutex_);
    stop_listener();
  }
  std::lock_guard lock(state_mutex_);
  for (auto& [code, link] : links_) link.stop->store(true);
}

std::vector<std::string> LanLink::drain(const LinkCall& call) {
  std::vector<std::string> texts;
  while (texts.size() < kDrainBatch) {
    std::optional<std::string> text = call.next_text();
    if (!text) break;
    texts.push_back(std::move(*text));
  }
  return texts;
}

void LanLink::failed(const std::string& code) {
  const std::int64_t now = wall_now();
  std::lock_guard lock(state_mutex_);
  failures_[code] = now;
}

// forget removes the link of this code from the map only if it is this very
// call: a newer link may have taken its place.
void LanLink::forget(const std::string& code, const std::shared_ptr<LinkCall>& call) {
  std::lock_guard lock(state_mutex_);
  const auto it = links_.find(code);
  if (it != links_.end() && it->second.call == call) links_.erase(it);
}

// hand_on passes every waiting text to on_texts in batches; returns how many.
std::size_t LanLink::hand_on(const Fingerprint& peer, const LinkCall& call) {
  std::size_t count = 0;
  for (;;) {
    std::vector<std::string> batch = drain(call);
    if (batch.empty()) return count;
    count += batch.size();
    hooks_.on_texts(peer, std::move(batch));
  }
}

void LanLink::watch(Fingerprint peer, std::shared_ptr<LinkCall> call, bool outgoing, Flag stop,
                    Flag done) {
  const std::string code = code_of(peer);
  const std::string hex = peer.hex();
  const std::int64_t start = static_cast<std::int64_t>(env_.clock->now_ms());
  const std::int64_t start_wall = wall_now();
  std::int64_t last_received = start_wall;
  std::int32_t seen = 0;
  std::size_t handed = 0;
  bool call_ended = false;
  while (!stop->load()) {
    handed += hand_on(peer, *call);
    const std::int64_t now = wall_now();
    const std::int32_t received = call->counters().packets_received;
    if (received != seen) last_received = now;
    if (call->state() != CallState::InCall) {
      call_ended = true;
      break;
    }
    // Idle time runs from the latest of link start, last send and last received packet, all on the
    // wall clock. A link that last sent at 40 s and received at 55 s idles from 55 s.
    const std::int64_t last_activity =
        std::max({start_wall, roads_->last_sent(hex).value_or(start_wall), last_received});
    if (now - last_activity > kIdleMs) break;
    seen = received;
    env_.clock->sleep_ms(kWatchPollMs);
  }
  forget(code, call);
  roads_->clear_link(hex, call);
  // Texts that came between the loop's last drain and its end are still delivered; the call is
  // hung up only afterwards.
  handed += hand_on(peer, *call);
  // A peer that answers and drops our call at once refuses the link: hold
  // off as after a failed dial. Recorded before done, so that done means
  // the link is settled.
  const std::int64_t lived = static_cast<std::int64_t>(env_.clock->now_ms()) - start;
  // Needs all four: we dialled, the call ended by itself, no text came and it was short. A link
  // closed by stop or by idling is therefore not held off here.
  if (outgoing && call_ended && handed == 0 && lived <= kQuickFailureMs) failed(code);
  call->hangup();
  done->store(true);
}

void LanLink::set_listening(bool on) {
  // exchange returns the old value, so the hook hears changes only, not repeats.
  if (listening_.exchange(on) != on) hooks_.on_listening(on);
}

void LanLink::arm() {
  std::lock_guard slot(listener_mutex_);
  // Arming twice is harmless: a running listener is kept. One that was stopped or has finished is
  // joined before a new one takes the slot.
  if (listener_ && !listener_->stop->load() && !listener_->finished->load()) return;
  stop_listener();
  Flag stop = new_flag();
  Flag finished = new_flag();
  try {
    std::thread thread([self = shared_from_this(), stop, finished] {
      self->listen(stop);
      finished->store(true);
    });
    listener_ = Listener{stop, finished, std::move(thread)};
  } catch (const std::system_error&) {
    // No listener: we stay unannounced, and the next arm tries again.
  }
}

// stop_listener takes the recorded listener out, stops it and joins it; the
// caller holds the listener slot's lock.
void LanLink::stop_listener() {
  // The caller must not be the listener thread, hooks it runs included, because the join would
  // wait for itself.
  if (!listener_) return;
  Listener old = std::move(*listener_);
  listener_.reset();
  old.stop->store(true);
  if (old.thread.joinable()) old.thread.join();
}

void LanLink::listen(Flag stop) {
  int failures = 0;
  while (!stop->load()) {
    CallResult answered = identity_->with([&](const qn::identity::Identity& identity) {
      return env_.calls->answer_ex(identity, data_port_, kAnswerTimeoutMs);
    });
    if (!answered.ok()) {
      set_listening(false);
      // failures is raised only after the wait, so the first failure waits 1 s.
      back_off(stop, failures);
      ++failures;
      continue;
    }
    set_listening(true);
    // Blocks until the link closes or stop is set, so one incoming call is served at a time.
    serve(std::move(answered).value(), stop);
    failures = 0;
  }
  set_listening(false);
}

// back_off waits 1, 2, 4, 8, 16, then 30 s after failed answers, checking
// the stop flag every 100 ms.
void LanLink::back_off(const Flag& stop, int failures) {
  // The shift stops at 5: failures = 4 gives 16000, 5 gives 32000, which the cap turns into 30000.
  const std::int64_t wait = std::min<std::int64_t>(1000LL << std::min(failures, 5), kBackOffCapMs);
  for (std::int64_t waited = 0; waited < wait && !stop->load(); waited += kStopPollMs) {
    env_.clock->sleep_ms(kStopPollMs);
  }
}

// serve runs one answered call: waits for its handshake, then links it with
// the peer it proved and waits until that link has closed.
void LanLink::serve(std::unique_ptr<LinkCall> call, const Flag& stop) {
  call->start();
  while (before_in_call(call->state())) {
    if (stop->load()) {
      call->hangup();
      set_listening(false);
      return;
    }
    env_.clock->sleep_ms(kDialPollMs);
  }
  if (call->state() != CallState::InCall) return;
  const std::optional<Fingerprint> peer = call->peer();
  if (!peer) return;
  if (!hooks_.may_link(*peer)) {
    call->hangup();
    return;
  }
  // done is set by the watcher. For a call that lost to another link this happens soon; on stop we
  // leave without it, and the watcher finishes alone.
  const Flag done = adopt(*peer, std::move(call), false);
  while (!done->load() && !stop->load()) env_.clock->sleep_ms(kWatchPollMs);
}

}  // namespace ostrelid::lan
