/*
 * Runs one call at a time, from user actions, routed offers and network changes to a history line.
 * The state sits behind m_, and a generation number rises when a new dial, offer or redial takes
 * over, so a late task with an old number leaves the state alone. Blocking work runs in tasks that
 * report through connected or failed; monitor then follows the live call and hands its end to
 * ended, which records it or starts resuming it. The lock is released before replies are sent,
 * history is written or tasks are spawned, and before calling methods that take it themselves.
 */
#include "core/calls/service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <thread>
#include <utility>

#include "core/chat/envelope_text.h"
#include "core/roads/network.h"

namespace ostrelid::calls {
namespace {

using std::chrono::milliseconds;
using qn::call::CallState;
using qn::identity::Fingerprint;

constexpr std::int64_t kStaleMs = 60000;
// redial reads redial_waits[attempt - 1] up to this count, so the options must hold at least this
// many waits.
constexpr std::uint32_t kRedials = 3;
// Also a marker: connected keeps no call id for a call with this route, so such a call is never
// resumed.
constexpr std::string_view kDirectRoute = "host -> host";
constexpr std::string_view kNothingLeaving = "nothing leaving";

// Builds a new Negotiator for each attempt and blocks until it is over. A different Negotiations
// in the options takes its place.
class RealNegotiations : public Negotiations {
 public:
  Outcome place(Negotiator::Config config, const Fingerprint& peer, const std::string& call,
                const std::optional<std::string>& resume, std::shared_ptr<Cancel> cancel,
                ProgressFn progress) override {
    return Negotiator(std::move(config)).place(peer, call, resume, std::move(cancel),
                                               std::move(progress));
  }
  Outcome accept(Negotiator::Config config, const signal::SignalMessage& offer,
                 std::shared_ptr<Cancel> cancel, ProgressFn progress) override {
    return Negotiator(std::move(config)).accept(offer, std::move(cancel), std::move(progress));
  }
};

// Whole seconds, rounded down: 1999 ms gives 1. A wall clock that was set back gives 0 instead of
// a huge unsigned number.
std::uint64_t seconds_between(std::int64_t from_ms, std::int64_t to_ms) {
  return to_ms > from_ms ? static_cast<std::uint64_t>((to_ms - from_ms) / 1000) : 0;
}

void stop_quietly(const std::shared_ptr<Cancel>& cancel) {
  if (!cancel) return;
  // quiet is set first, so whoever sees cancelled also sees that the peer must be told nothing.
  cancel->quiet.store(true);
  cancel->cancelled.store(true);
}

// The pending offer has an id: only a cancel with that id withdraws it (a
// bare cancel is forgeable). Without one, any cancel from its sender does.
bool withdraws(const std::optional<std::string>& pending, const std::optional<std::string>& cancel) {
  if (!pending || pending->empty()) return true;
  return cancel && *cancel == *pending;
}

// The sender an offer names, only when the offer's key is that sender's
// key: anyone can write any from, and with a key of another we would ring
// for the named contact and reply to whoever holds that key.
std::optional<Fingerprint> keyed_sender(const signal::SignalMessage& offer) {
  auto named = Fingerprint::parse(offer.from);
  if (!named || !offer.key || offer.key->empty()) return std::nullopt;
  auto keyed = Fingerprint::of_public_key(*offer.key);
  if (!keyed.ok() || !(keyed.value() == named.value())) return std::nullopt;
  return named.value();
}

}  // namespace

std::shared_ptr<Negotiations> real_negotiations() { return std::make_shared<RealNegotiations>(); }

std::optional<std::string> nearby_host(std::string_view host) {
  std::string text(host);
  // inet_pton does not take the brackets of a URL-style IPv6 host, so "[::1]" becomes "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  in_addr v4{};
  in6_addr v6{};
  // inet_pton reads numeric addresses and looks nothing up, so a host name ends here without a DNS
  // query.
  const bool is4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
  const bool is6 = !is4 && inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  if (!is4 && !is6) return std::nullopt;
  // In host byte order the top byte is the first number of the address, so this matches all of
  // 127.x.x.x.
  if (is4 && (ntohl(v4.s_addr) >> 24) == 127) return text;
  if (is6 && IN6_IS_ADDR_LOOPBACK(&v6)) return text;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  bool inside = false;
  for (ifaddrs* i = list; i && !inside; i = i->ifa_next) {
    // getifaddrs may list an interface without an address or a netmask; there is nothing to
    // compare for it.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (is4 && i->ifa_addr->sa_family == AF_INET) {
      const auto a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      const auto m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      // Both addresses and the mask are in network byte order, so they can be masked and compared
      // without conversion.
      inside = (a & m) == (v4.s_addr & m);
    } else if (is6 && i->ifa_addr->sa_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      const auto& m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr;
      // Assumed to match until one of the 16 masked bytes differs; a match ends the outer loop.
      inside = true;
      for (int b = 0; b < 16; ++b) {
        if ((a.s6_addr[b] & m.s6_addr[b]) != (v6.s6_addr[b] & m.s6_addr[b])) inside = false;
      }
    }
  }
  freeifaddrs(list);
  if (!inside) return std::nullopt;
  return text;
}

// Fills in the real negotiations and route lookup where the options leave them empty. The object
// must be owned by a shared_ptr, because its methods hand shared_from_this() to the tasks they
// spawn.
std::shared_ptr<Calls> Calls::make(std::shared_ptr<session::SharedIdentity> identity,
                                   std::shared_ptr<session::Session> session,
                                   std::shared_ptr<chat::messenger::Messenger> messenger,
                                   std::shared_ptr<fleet::Endpoints> endpoints,
                                   std::shared_ptr<roads::Clients> clients,
                                   std::shared_ptr<CallRouter> router, runtime::Runtime& rt,
                                   std::shared_ptr<Audio> audio, Sink on_event,
                                   CallsOptions options) {
  if (!options.negotiations) options.negotiations = real_negotiations();
  if (!options.default_route) options.default_route = network::default_route;
  return std::shared_ptr<Calls>(new Calls(std::move(identity), std::move(session),
                                          std::move(messenger), std::move(endpoints),
                                          std::move(clients), std::move(router), rt,
                                          std::move(audio), std::move(on_event),
                                          std::move(options)));
}

Calls::Calls(std::shared_ptr<session::SharedIdentity> identity,
             std::shared_ptr<session::Session> session,
             std::shared_ptr<chat::messenger::Messenger> messenger,
             std::shared_ptr<fleet::Endpoints> endpoints, std::shared_ptr<roads::Clients> clients,
             std::shared_ptr<CallRouter> router, runtime::Runtime& rt,
             std::shared_ptr<Audio> audio, Sink on_event, CallsOptions options)
    : identity_(std::move(identity)),
      session_(std::move(session)),
      messenger_(std::move(messenger)),
      endpoints_(std::move(endpoints)),
      clients_(std::move(clients)),
      router_(std::move(router)),
      rt_(rt),
      audio_(std::move(audio)),
      on_event_(std::move(on_event)),
      options_(std::move(options)) {}

Calls::~Calls() {
  // A live call outlasting the service would keep its media running.
  if (state_.call) state_.call->hangup();
}

// Both are atomics read without m_. The relay choice is read when an attempt is configured, so a
// change reaches the next attempt or redial and not a call already up.
void Calls::set_preferences(bool silence_unknown, bool always_relay) {
  silence_unknown_.store(silence_unknown);
  always_relay_.store(always_relay);
}

// The caller holds m_, which keeps events in the order of the state changes. The sink therefore
// runs under the lock and must not call back into methods that take it, such as view().
void Calls::publish(CallView view) {
  state_.view = std::move(view);
  if (on_event_) on_event_(CallEvent{CallEvent::View{state_.view}});
}

CallView Calls::view() const {
  std::lock_guard lock(m_);
  return state_.view;
}

qn::Result<Fingerprint, DialRefused> Calls::check_dial(std::string_view key) const {
  auto fp = Fingerprint::from_hex(key);
  if (!fp) return qn::fail(DialRefused::NoSuchPerson);
  // Lookups use the hex of the parsed key, not the text passed in. A blocked contact is reported
  // as Blocked, since that test comes first.
  const std::string hex = fp->hex();
  if (session_->is_blocked(hex)) return qn::fail(DialRefused::Blocked);
  if (!session_->name_of(hex)) return qn::fail(DialRefused::NotAContact);
  return *fp;
}

// Takes the call slot for a dial or a wait. The test and the change happen under one lock, so of
// two simultaneous dials one gets nothing. Ended counts as free, because that view stays after a
// call is over.
std::optional<Calls::Begun> Calls::begin(CallView view, bool outgoing) {
  std::lock_guard lock(m_);
  if (!state_.view.is<CallView::Idle>() && !state_.view.is<CallView::Ended>()) return std::nullopt;
  Begun begun{++state_.generation, std::make_shared<Cancel>()};
  state_.cancel = begun.cancel;
  state_.outgoing = outgoing;
  state_.dialled.reset();
  publish(std::move(view));
  return begun;
}

DialResult Calls::dial(std::string_view key) {
  auto fp = check_dial(key);
  if (!fp) return qn::fail(fp.error());
  const std::string hex = fp->hex();
  auto begun = begin({CallView::Calling{hex, "calling"}}, true);
  if (!begun) return qn::fail(DialRefused::InACall);
  // The id is made here and not in the task, so that glare can remember it and the dial can be
  // withdrawn by id later.
  std::string call = chat::envelope::new_id();
  {
    std::lock_guard lock(m_);
    // A crossing offer may have taken over since begin released the lock; the id must not be
    // attached to its state.
    if (state_.generation == begun->generation) state_.dialled = call;
  }
  rt_.spawn(
      dial_task(shared_from_this(), hex, *fp, std::move(call), begun->generation, begun->cancel));
  return {};
}

// Dials an address directly, without a rendezvous server. No dialled id is kept, as no offer goes
// out that would need withdrawing.
DialResult Calls::dial_nearby(std::string_view key, std::string_view host) {
  auto fp = check_dial(key);
  if (!fp) return qn::fail(fp.error());
  const std::string hex = fp->hex();
  auto begun = begin({CallView::Calling{hex, "calling"}}, true);
  if (!begun) return qn::fail(DialRefused::InACall);
  rt_.spawn(nearby_task(shared_from_this(), hex, *fp, std::string(host), begun->generation,
                        begun->cancel));
  return {};
}

DialResult Calls::wait_for_call() {
  auto begun = begin({CallView::Waiting{}}, false);
  if (!begun) return qn::fail(DialRefused::InACall);
  rt_.spawn(listen_task(shared_from_this(), begun->generation, begun->cancel));
  return {};
}

// Built anew for each attempt, so a redial picks up the current client, proxy and relay setting.
// Gives nothing when there is no client; dials then fail with NoNetwork and redials go on to their
// next try.
std::optional<Negotiator::Config> Calls::negotiator(const std::optional<std::string>& server) {
  auto client = clients_->get(endpoints_->by_url(server));
  if (!client) return std::nullopt;
  Negotiator::Config config;
  config.runtime = &rt_;
  config.identity = identity_;
  config.rendezvous = std::move(client);
  config.router = router_;
  config.proxy = clients_->proxy();
  config.relay_only = always_relay_.load();
  config.timings = options_.timings;
  config.wall = options_.wall;
  return config;
}

void Calls::reply(const PendingOffer& offer, signal::SignalType kind) {
  auto client = clients_->get(endpoints_->by_url(offer.server));
  // The offer's server may not be among the known endpoints, so a bare endpoint with its URL is
  // tried next. If that gives no client either, the reply is dropped.
  if (!client) client = clients_->get(fleet::Endpoint{.url = offer.server});
  if (!client) return;
  rt_.spawn(respond(identity_, std::move(client), offer.offer, kind));
}

// Decides what an offer is, in an order that matters: wrong key or blocked sender, resumption of a
// known call, too old, crossing our own dial, new call, busy. A blocked or wrongly keyed sender
// gets neither a reply nor a history line.
void Calls::offered(PendingOffer offer) {
  auto fp = keyed_sender(offer.offer);
  if (!fp) return;
  const std::string key = fp->hex();
  if (session_->is_blocked(key)) return;
  const bool contact = session_->name_of(key).has_value();

  // Handled before the age and busy tests: the redial of a dropped call must not be logged as
  // missed, nor answered with busy because that same call still looks active.
  if (offer.offer.resume && !offer.offer.resume->empty()) {
    const std::string& resume = *offer.offer.resume;
    Lock lock(m_);
    // We already know of the drop, and the peer names the same call.
    bool matched = state_.resuming && state_.resuming->key == key &&
                   state_.resuming->call_id == resume;
    const auto* active = state_.view.as<CallView::Active>();
    if (!matched && active && active->key == key && state_.live_call_id == resume) {
      // The peer noticed the drop first: its redial replaces our call.
      const std::int64_t since = active->since_ms;
      if (auto call = std::exchange(state_.call, nullptr)) {
        messenger_->roads()->clear_call(call);
        call->abandon();
      }
      state_.audio.reset();
      state_.resuming = Resuming{key, resume, since, options_.wall()};
      matched = true;
    }
    if (matched) {
      // Our own redial, if one is running, stops without a cancel to the peer, and the new
      // generation makes its result stale.
      stop_quietly(std::exchange(state_.cancel, nullptr));
      ++state_.generation;
      state_.pending = std::move(offer);
      lock.unlock();
      // answer_offer takes the lock itself, hence the unlock. With true it keeps state_.outgoing
      // as it was, and the call connects without ringing.
      answer_offer(true);
      return;
    }
    // Our goodbye was lost (the network moved under it): the peer redials
    // a call the user ended, which must not ring as a new one.
    if (state_.hung_up_call && state_.hung_up_call->first == key &&
        state_.hung_up_call->second == resume) {
      lock.unlock();
      reply(offer, signal::SignalType::Decline);
      return;
    }
  }

  // An offer sent 70 s ago has most likely been given up by its caller: it leaves a missed line
  // and does not ring.
  if (options_.wall() - offer.sent_at > kStaleMs) {
    record(key, kMissedText, false, 0, true);
    return;
  }

  Lock lock(m_);
  // The peer we are calling calls us before our attempt claimed it: that is
  // a glare, not a busy moment.
  const auto* calling = state_.view.as<CallView::Calling>();
  const auto* again = state_.view.as<CallView::Reconnecting>();
  // Attempt 0 is the side that waits for the peer's redial; it has no offer of its own out, so
  // nothing crosses there.
  if ((calling && calling->key == key) || (again && again->key == key && again->attempt != 0)) {
    lock.unlock();
    glare(std::move(offer));
    return;
  }
  if (state_.view.is<CallView::Idle>() || state_.view.is<CallView::Ended>()) {
    if (contact || !silence_unknown_.load()) {
      const std::uint64_t generation = ++state_.generation;
      // Copied, not moved, because the ringing reply below still needs the offer.
      state_.pending = offer;
      state_.outgoing = false;
      publish({CallView::Ringing{key}});
      lock.unlock();
      reply(offer, signal::SignalType::Ringing);
      rt_.spawn(ring_timer(shared_from_this(), generation));
    } else {
      // A silenced stranger gets no reply at all, so the caller cannot tell that the offer was
      // seen; the user still finds a missed line.
      lock.unlock();
      record(key, kSilencedText, false, 0, true);
    }
    return;
  }
  lock.unlock();
  reply(offer, signal::SignalType::Busy);
  record(key, kBusyText, false, 0, true);
}

// Settles two offers that crossed. Both sides compare the same two URIs, so exactly one yields: if
// ours sorts before theirs we drop our attempt and answer, while the peer, finding its own the
// larger, ignores our offer and goes on. Without this, both would answer or neither would.
void Calls::glare(PendingOffer offer) {
  auto fp = keyed_sender(offer.offer);
  if (!fp) return;
  const std::string key = fp->hex();
  const std::string own = identity_->with([](const auto& id) { return id.fingerprint().uri(); });
  Lock lock(m_);
  const auto* calling = state_.view.as<CallView::Calling>();
  const auto* again = state_.view.as<CallView::Reconnecting>();
  const bool ours =
      (calling && calling->key == key) || (again && again->key == key && again->attempt != 0);
  // std::string compares bytes as unsigned, a common prefix putting the
  // shorter first.
  if (!ours || !(own < offer.offer.from)) return;
  // Quiet, because a cancel sent now could reach the peer while we answer its offer.
  stop_quietly(std::exchange(state_.cancel, nullptr));
  ++state_.generation;
  // Kept in case this answer fails, so that carry_on can go back to our own call. It is tied to
  // the new generation, so later calls cannot use it. keyed_sender has ruled out an offer without
  // a key.
  state_.yielded = Yielded{state_.generation, key,
                           calling ? state_.dialled : std::optional<std::string>(),
                           *offer.offer.key};
  state_.pending = std::move(offer);
  // The user did dial this peer, so history shows the call as outgoing although we answer an
  // offer.
  state_.outgoing = true;
  lock.unlock();
  answer_offer(true);
}

// Acts only while that sender's offer is still ringing. After the user has accepted, the pending
// offer is gone and a cancel has to reach the negotiation through the router.
void Calls::withdrawn(const std::string& from, const std::optional<std::string>& call) {
  Lock lock(m_);
  const auto* ringing = state_.view.as<CallView::Ringing>();
  if (!ringing || !state_.pending || state_.pending->offer.from != from) return;
  if (!withdraws(state_.pending->offer.call, call)) return;
  const std::string key = ringing->key;
  state_.pending.reset();
  ++state_.generation;
  publish({CallView::Idle{}});
  lock.unlock();
  record(key, kMissedText, false, 0, true);
}

// Takes the pending offer out under the lock, so a second press finds nothing and returns. resume
// is true for redials and crossing offers, where the direction of the call must stay.
void Calls::answer_offer(bool resume) {
  Lock lock(m_);
  if (!state_.pending) return;
  PendingOffer offer = std::move(*state_.pending);
  state_.pending.reset();
  auto fp = Fingerprint::parse(offer.offer.from);
  if (!fp) return;
  const std::string key = fp->hex();
  // Whoever stored the offer has already raised the generation. The ring timer still has this
  // number, but it stops because the view is no longer Ringing.
  const std::uint64_t generation = state_.generation;
  auto cancel = state_.cancel = std::make_shared<Cancel>();
  if (!resume) state_.outgoing = false;
  publish({CallView::Connecting{key}});
  lock.unlock();
  reply(offer, signal::SignalType::Accept);
  rt_.spawn(accept_task(shared_from_this(), key, std::move(offer), generation, cancel));
}

void Calls::decline() {
  Lock lock(m_);
  if (!state_.pending || !state_.view.is<CallView::Ringing>()) return;
  PendingOffer offer = std::move(*state_.pending);
  state_.pending.reset();
  // Makes the ring timer stale, so a declined call is not logged as missed too.
  ++state_.generation;
  auto fp = Fingerprint::parse(offer.offer.from);
  const std::string key = fp ? fp->hex() : std::string();
  publish({CallView::Idle{}});
  lock.unlock();
  reply(offer, signal::SignalType::Decline);
  record(key, kDeclinedText, false, 0, false);
}

// Acts on what exists, in this order: a live call is hung up, a running attempt is told to cancel,
// and a wait for the peer's redial is given up. The first two only signal; monitor or the
// attempt's own task then publishes the end.
void Calls::hangup() {
  Lock lock(m_);
  // Remembered so that a later redial of this call by the peer is declined in offered instead of
  // ringing.
  if (state_.resuming) state_.hung_up_call = {state_.resuming->key, state_.resuming->call_id};
  if (state_.call) {
    // A hang-up during the call's handshake reads as a failure; it is
    // still ours, not a drop to resume.
    state_.hung_up = true;
    state_.call->hangup();
  } else if (state_.cancel) {
    // quiet stays unset, so the attempt may still tell the peer that it was cancelled.
    state_.cancel->cancelled.store(true);
  } else if (state_.resuming) {
    const std::uint64_t generation = state_.generation;
    lock.unlock();
    give_up(generation);
  }
}

void Calls::progressed(std::uint64_t generation, const std::string& key, Progress progress) {
  std::lock_guard lock(m_);
  // Progress that arrives after the call has connected, failed or been replaced must not bring the
  // Calling view back.
  if (generation != state_.generation || !state_.view.is<CallView::Calling>()) return;
  publish({CallView::Calling{key, std::string(progress_text(progress))}});
}

// Installs a negotiated or direct call as the live one. state_.yielded is left in place: the
// handshake may still fail to prove the peer, and monitor then needs it to return to our own dial.
void Calls::connected(std::uint64_t generation, Connected c) {
  Lock lock(m_);
  if (generation != state_.generation) {
    // A late result of an abandoned attempt leaves no trace.
    if (c.call) c.call->hangup();
    return;
  }
  const std::string key = c.peer.hex();
  std::int64_t since = options_.wall();
  // A resumed call keeps its first start time, so its duration covers the gap. The exchange also
  // clears resuming, which turns a later give_up for this attempt into a no-op.
  if (auto resumed = std::exchange(state_.resuming, std::nullopt); resumed && resumed->key == key) {
    since = resumed->since_ms;
  }
  // Without an id, ended has nothing to resume by, so a direct call that drops is simply over.
  state_.live_call_id =
      c.route == kDirectRoute ? std::nullopt : std::optional<std::string>(c.call_id);
  state_.moved = false;
  state_.hung_up = false;
  c.call->start();
  std::string problem;
  state_.audio.reset();
  if (audio_) {
    auto started = audio_->start(c.call, c.route);
    if (started) {
      state_.audio = std::move(started.value());
    } else {
      // A call without working audio stays up; the text is shown in the view, and monitor tries to
      // start audio again.
      problem = started.error();
    }
  }
  state_.call = c.call;
  messenger_->roads()->set_call(key, c.call);
  state_.cancel.reset();
  publish({CallView::Active{key, c.call->verification_words(), c.route, since,
                            c.call->post_quantum(), problem}});
  lock.unlock();
  rt_.spawn(monitor(shared_from_this(), c.call, generation, key, c.route, since, problem));
}

// Closes the live call, then either records it or begins to resume it. Only a call with an id that
// dropped or lost its network, and that the user did not hang up, is resumed.
void Calls::ended(std::uint64_t generation, const std::string& key, std::int64_t since_ms,
                  bool dropped) {
  Lock lock(m_);
  if (generation != state_.generation) return;
  if (auto call = std::exchange(state_.call, nullptr)) messenger_->roads()->clear_call(call);
  state_.audio.reset();
  const bool outgoing = state_.outgoing;
  bool moved = std::exchange(state_.moved, false);
  // Our own hang-up ends the call, even when the network moved under it
  // before the engine noticed: a call the user ended is never resumed.
  const bool ours = std::exchange(state_.hung_up, false);
  if (ours) dropped = moved = false;
  auto call_id = std::exchange(state_.live_call_id, std::nullopt);
  // If the peer misses our goodbye and redials, offered recognises this pair and declines.
  if (ours && call_id) state_.hung_up_call = {key, *call_id};
  if (call_id && (dropped || moved)) {
    state_.resuming = Resuming{key, *call_id, since_ms, options_.wall()};
    const std::uint64_t next = ++state_.generation;
    // One side should redial: the one that dialled, or the one whose network moved. After a plain
    // drop the dialling side shows attempt 1 and redials, while the other shows attempt 0 and
    // waits.
    if (!outgoing && !moved) {
      publish({CallView::Reconnecting{key, 0, kRedials, false}});
      lock.unlock();
      rt_.spawn(await_redial(shared_from_this(), next));
    } else {
      auto cancel = state_.cancel = std::make_shared<Cancel>();
      publish({CallView::Reconnecting{key, 1, kRedials, moved}});
      lock.unlock();
      rt_.spawn(redial(shared_from_this(), key, *call_id, cancel, next, moved));
    }
    return;
  }
  const std::string_view why = dropped ? kDroppedText : kCallText;
  publish({CallView::Ended{key, std::string(why)}});
  lock.unlock();
  record(key, why, outgoing, seconds_between(since_ms, options_.wall()), false);
}

// Ends a resumption that did not succeed. Calling it late or twice is harmless, as the generation
// must match and resuming must still be set.
void Calls::give_up(std::uint64_t generation) {
  Lock lock(m_);
  if (generation != state_.generation || !state_.resuming) return;
  const Resuming r = std::move(*state_.resuming);
  state_.resuming.reset();
  state_.cancel.reset();
  publish({CallView::Ended{r.key, std::string(kDroppedText)}});
  const bool outgoing = state_.outgoing;
  lock.unlock();
  // Counted to the drop, not to now: a call that dropped after 60 s and was redialled for 30 s is
  // recorded as 60 s.
  record(r.key, kDroppedText, outgoing, seconds_between(r.since_ms, r.dropped_ms), false);
}

// Handles an attempt that produced no call, in order: return to our own dial after a yielded
// glare, give up a resumption, or else show and record the reason.
void Calls::failed(std::uint64_t generation, const std::string& key, CallFailure failure) {
  Lock lock(m_);
  if (generation != state_.generation) return;
  // Our answer to a crossing offer failed without the user stopping it:
  // whoever sent that offer, our own attempt goes on.
  const bool stopped = state_.cancel && state_.cancel->cancelled.load();
  // carry_on releases the lock when it returns true and leaves it held when it returns false, so
  // the code below still runs locked.
  if (!stopped && carry_on(lock, generation)) return;
  if (state_.resuming) {
    lock.unlock();
    give_up(generation);
    return;
  }
  const bool outgoing = state_.outgoing;
  state_.cancel.reset();
  const std::string_view text = failure_text(failure.kind, outgoing);
  publish({CallView::Ended{key, std::string(text)}});
  lock.unlock();
  // An incoming call that was cancelled before it connected counts as missed; other failures do
  // not.
  record(key, text, outgoing, 0, !outgoing && failure.kind == CallFailure::Kind::Canceled);
}

void Calls::stop_waiting(std::uint64_t generation) {
  std::lock_guard lock(m_);
  // A call may have connected or a new one begun meanwhile; only a view that is still Waiting goes
  // back to Idle. No history line is written, as there is no peer to name.
  if (generation != state_.generation || !state_.view.is<CallView::Waiting>()) return;
  state_.cancel.reset();
  publish({CallView::Idle{}});
}

void Calls::network_moved() {
  std::lock_guard lock(m_);
  // A direct call has no id and could not be resumed, so it is left to survive the change or fail
  // by itself.
  if (!state_.view.is<CallView::Active>() || !state_.live_call_id || !state_.call) return;
  // A call we are hanging up is left to say goodbye.
  if (state_.hung_up) return;
  // Read by ended once monitor notices that the call is over: this side then redials even if it
  // did not place the call.
  state_.moved = true;
  state_.call->abandon();
}

// Returns to our own attempt after the answer to a crossing offer failed. Must be called with the
// lock held; true means that the lock was released and a new attempt is under way. The yielded
// record is moved out, so this happens once per glare.
bool Calls::carry_on(Lock& lock, std::uint64_t generation) {
  if (generation != state_.generation || !state_.yielded ||
      state_.yielded->generation != generation || state_.hung_up) {
    return false;
  }
  Yielded yielded = std::move(*state_.yielded);
  state_.yielded.reset();
  // The answer may have got as far as a call whose handshake failed; it is taken down along with
  // its audio before we dial again.
  if (auto call = std::exchange(state_.call, nullptr)) {
    messenger_->roads()->clear_call(call);
    call->abandon();
  }
  state_.audio.reset();
  state_.live_call_id.reset();
  state_.moved = false;
  const std::uint64_t next = ++state_.generation;
  auto cancel = state_.cancel = std::make_shared<Cancel>();
  state_.outgoing = true;
  // The yielded attempt was itself a redial, so the redials start over and still name the dropped
  // call.
  if (state_.resuming) {
    const std::string resume = state_.resuming->call_id;
    publish({CallView::Reconnecting{yielded.key, 1, kRedials, false}});
    lock.unlock();
    rt_.spawn(redial(shared_from_this(), yielded.key, resume, std::move(cancel), next, false));
    return true;
  }
  std::string call = chat::envelope::new_id();
  state_.dialled = call;
  publish({CallView::Calling{yielded.key, "calling"}});
  lock.unlock();
  const auto peer = Fingerprint::from_hex(yielded.key);
  if (!peer) {
    // failed takes the lock, so this has to come after the unlock; it uses the new generation, as
    // the old one would be ignored.
    failed(next, yielded.key, {CallFailure::Kind::NotConnected, {}});
    return true;
  }
  // The Withdrawal makes dial_task cancel the earlier dial before it places the new one.
  rt_.spawn(dial_task(shared_from_this(), yielded.key, *peer, std::move(call), next,
                      std::move(cancel), Withdrawal{yielded.call, yielded.peer_key}));
  return true;
}

void Calls::finish(std::uint64_t generation, const std::string& key, Outcome outcome) {
  if (outcome) {
    connected(generation, std::move(outcome.value()));
  } else {
    failed(generation, key, outcome.error());
  }
}

// Polls every 25 ms until the handshake ends, the user cancels or the limit passes, so it must run
// on a blocking thread. The steady clock keeps the limit right when the wall clock is changed.
Calls::Handshake Calls::handshaken(qn::call::Call& call, const Cancel& cancel,
                                   milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const CallState s = call.state();
    if (s == CallState::InCall) return Handshake::Connected;
    if (s == CallState::Ended || s == CallState::Failed) return Handshake::Failed;
    if (cancel.cancelled.load()) {
      call.hangup();
      return Handshake::Cancelled;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      call.hangup();
      return Handshake::Failed;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
}

// Writes the call both as a chat line and as an entry in the call list, then tells the sink. It is
// called without m_.
void Calls::record(const std::string& peer, std::string_view text, bool outgoing,
                   std::uint64_t seconds, bool missed) {
  // A clock set before 1970 would give a negative time; it is raised to 0.
  const std::int64_t now = std::max<std::int64_t>(0, options_.wall());
  chat::ChatLine line = chat::ChatLine::make(chat::envelope::new_id(), outgoing, std::string(text), now);
  line.kind = chat::Kind::kCall;
  line.duration_sec = static_cast<std::int64_t>(seconds);
  chat::ChatLine stored;
  {
    auto history = messenger_->history();
    auto recorded = history->record(peer, line, missed);
    // Nothing was stored, so there is no call entry and no event either.
    if (!recorded.ok() || !recorded.value()) return;
    stored = recorded.value()->line;
    using chat::store::Direction;
    // For an incoming call the direction follows from the text: kCallText and kDroppedText mean
    // that it was connected. A declined or busy call is therefore listed as missed, whatever the
    // missed flag says.
    const Direction direction = outgoing ? Direction::kDialed
                                : (text == kCallText || text == kDroppedText)
                                    ? Direction::kReceived
                                    : Direction::kMissed;
    (void)history->store().insert_call(chat::store::CallRecord{
        stored.id, peer, direction, stored.at_us, static_cast<std::int64_t>(seconds)});
  }
  if (on_event_) on_event_(CallEvent{CallEvent::Line{peer, stored, missed}});
}

// Places an outgoing call. The shared self keeps the service alive until the attempt is over, as
// in the other tasks here.
runtime::Task<void> Calls::dial_task(std::shared_ptr<Calls> self, std::string key, Fingerprint peer,
                                     std::string call, std::uint64_t generation,
                                     std::shared_ptr<Cancel> cancel, Withdrawal withdraw) {
  // The peer may still ring for the dial we stopped to answer its crossing
  // offer: that goes first, so that our new offer is not taken for a
  // second call while it rings.
  if (withdraw.call) {
    const std::string own =
        self->identity_->with([](const auto& id) { return id.fingerprint().uri(); });
    if (auto client = self->clients_->get(self->endpoints_->by_url(std::nullopt))) {
      (void)co_await send_control(self->rt_, std::move(client), signal::SignalType::Cancel,
                                  withdraw.call, own, peer.uri(), withdraw.peer_key);
    }
  }
  // place blocks for the whole attempt, so it may not run as a runtime task. Capturing by
  // reference works because the coroutine, which owns these parameters, stays suspended until the
  // work is done.
  co_await self->rt_.blocking([&] {
    auto config = self->negotiator(std::nullopt);
    if (!config) {
      self->failed(generation, key, {CallFailure::Kind::NoNetwork, {}});
      return 0;
    }
    auto outcome = self->options_.negotiations->place(
        std::move(*config), peer, call, std::nullopt, cancel,
        [&](Progress p) { self->progressed(generation, key, p); });
    self->finish(generation, key, std::move(outcome));
    return 0;
  });
}

runtime::Task<void> Calls::accept_task(std::shared_ptr<Calls> self, std::string key,
                                       PendingOffer offer, std::uint64_t generation,
                                       std::shared_ptr<Cancel> cancel) {
  co_await self->rt_.blocking([&] {
    // The answer must go back through the server that carried the offer, not the one we would
    // choose for a dial.
    auto config = self->negotiator(offer.server);
    if (!config) {
      self->failed(generation, key, {CallFailure::Kind::NoNetwork, {}});
      return 0;
    }
    auto outcome = self->options_.negotiations->accept(std::move(*config), offer.offer, cancel,
                                                       [](Progress) {});
    // Progress is ignored above, since the view already shows Connecting.
    self->finish(generation, key, std::move(outcome));
    return 0;
  });
}

// Dials one address on the local network and waits for the handshake before reporting the call, so
// connected sees a peer that has answered.
runtime::Task<void> Calls::nearby_task(std::shared_ptr<Calls> self, std::string key,
                                       Fingerprint peer, std::string host,
                                       std::uint64_t generation, std::shared_ptr<Cancel> cancel) {
  co_await self->rt_.blocking([&] {
    // Host texts come from discovery datagrams anyone can send: only an
    // address on this computer's own networks is dialled, never a name.
    const auto address = nearby_host(host);
    if (!address) {
      self->failed(generation, key, {CallFailure::Kind::NotConnected, {}});
      return 0;
    }
    auto made = self->identity_->with([&](const qn::identity::Identity& id) {
      return qn::call::Call::dial(id, *address, self->options_.dial_port, peer);
    });
    if (!made) {
      self->failed(generation, key, {CallFailure::Kind::NotConnected, {}});
      return 0;
    }
    auto call = std::make_shared<qn::call::Call>(std::move(made.value()));
    call->start();
    switch (self->handshaken(*call, *cancel, self->options_.dial_handshake)) {
      case Handshake::Connected:
        self->connected(generation,
                        Connected{chat::envelope::new_id(), std::string(kDirectRoute), call, peer});
        break;
      case Handshake::Failed:
        self->failed(generation, key, {CallFailure::Kind::NotConnected, {}});
        break;
      case Handshake::Cancelled:
        self->failed(generation, key, {CallFailure::Kind::Canceled, {}});
        break;
    }
    return 0;
  });
}

// Waits on the listen port for one direct call. Who is calling is known only after the handshake,
// so the block list is checked then, and a blocked caller is hung up on.
runtime::Task<void> Calls::listen_task(std::shared_ptr<Calls> self, std::uint64_t generation,
                                       std::shared_ptr<Cancel> cancel) {
  co_await self->rt_.blocking([&] {
    auto made = self->identity_->with([&](const qn::identity::Identity& id) {
      return qn::call::Call::answer(id, self->options_.listen_port);
    });
    if (!made) {
      self->stop_waiting(generation);
      return 0;
    }
    auto call = std::make_shared<qn::call::Call>(std::move(made.value()));
    call->start();
    const Handshake h = self->handshaken(*call, *cancel, self->options_.wait_handshake);
    const auto peer = call->peer();
    if (h == Handshake::Connected && peer && !self->session_->is_blocked(peer->hex())) {
      self->connected(generation,
                      Connected{chat::envelope::new_id(), std::string(kDirectRoute), call, *peer});
      return 0;
    }
    call->hangup();
    self->stop_waiting(generation);
    return 0;
  });
}

// Ends ringing that nobody reacted to. Answering changes the view, and a decline, a withdrawal or
// another offer raises the generation, so in those cases it does nothing.
runtime::Task<void> Calls::ring_timer(std::shared_ptr<Calls> self, std::uint64_t generation) {
  co_await self->rt_.sleep(self->options_.ring);
  Lock lock(self->m_);
  const auto* ringing = self->state_.view.as<CallView::Ringing>();
  if (generation != self->state_.generation || !ringing) co_return;
  const std::string key = ringing->key;
  // With the offer gone, a late press on accept finds nothing to answer.
  self->state_.pending.reset();
  self->publish({CallView::Idle{}});
  lock.unlock();
  self->record(key, kMissedText, false, 0, true);
}

runtime::Task<void> Calls::await_redial(std::shared_ptr<Calls> self, std::uint64_t generation) {
  co_await self->rt_.sleep(self->options_.await_redial);
  // If the peer's redial came in time, offered has raised the generation and this does nothing.
  self->give_up(generation);
}

// Redials a dropped call up to three times, with a wait before each try.
runtime::Task<void> Calls::redial(std::shared_ptr<Calls> self, std::string key,
                                  std::string call_id, std::shared_ptr<Cancel> cancel,
                                  std::uint64_t generation, bool moved) {
  co_await self->rt_.blocking([&] {
    auto peer = Fingerprint::from_hex(key);
    if (!peer) return 0;
    for (std::uint32_t attempt = 1; attempt <= kRedials; ++attempt) {
      const auto until = std::chrono::steady_clock::now() + self->options_.redial_waits[attempt - 1];
      // Sleeps in 50 ms slices so that a hang-up cuts a long wait short.
      while (std::chrono::steady_clock::now() < until && !cancel->cancelled.load()) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      {
        std::lock_guard lock(self->m_);
        // Tested under the same lock as the publish, so a replaced redial cannot overwrite a newer
        // view.
        if (generation != self->state_.generation || cancel->cancelled.load()) break;
        self->publish({CallView::Reconnecting{key, attempt, kRedials, moved}});
      }
      auto config = self->negotiator(std::nullopt);
      // No client, perhaps because the network is still away: this try is used up and the next one
      // waits again.
      if (!config) continue;
      // Each try has a new id of its own, while call_id names the dropped call, which the peer
      // compares with the one it knows.
      auto outcome = self->options_.negotiations->place(std::move(*config), *peer, chat::envelope::new_id(),
                                                        call_id, cancel, [](Progress) {});
      if (outcome) {
        self->connected(generation, std::move(outcome.value()));
        return 0;
      }
      const auto kind = outcome.error().kind;
      // The user stopped it or the peer refused, so trying again is pointless. Other failures,
      // such as no answer, may pass.
      if (kind == CallFailure::Kind::Canceled || kind == CallFailure::Kind::Declined ||
          kind == CallFailure::Kind::Busy) {
        break;
      }
    }
    return 0;
  });
  // Runs after success too, where connected has already cleared resuming and nothing is left to
  // give up.
  self->give_up(generation);
}

// Follows one live call until it ends or its generation is replaced: it detects the end, restarts
// audio that sends nothing and republishes the view when the words, the post-quantum flag or the
// audio problem change.
runtime::Task<void> Calls::monitor(std::shared_ptr<Calls> self,
                                   std::shared_ptr<qn::call::Call> call, std::uint64_t generation,
                                   std::string key, std::string route, std::int64_t since_ms,
                                   std::string audio_problem) {
  std::uint64_t round = 0;
  int stall = 0;
  // -1 differs from any real packet count, so the first check cannot count as a stall.
  std::int32_t last_sent = -1;
  std::string words;
  bool pq = false;
  std::string shown_problem = audio_problem;
  std::string problem = audio_problem;
  for (;;) {
    co_await self->rt_.sleep(self->options_.monitor);
    ++round;
    {
      std::lock_guard lock(self->m_);
      if (generation != self->state_.generation) co_return;
    }
    const CallState s = call->state();
    if (s == CallState::Ended || s == CallState::Failed) {
      // An answer to a crossing offer whose handshake never proved the
      // peer: the offer may have been anyone's.
      if (!call->peer()) {
        Lock lock(self->m_);
        // True means that our own dial is running again, so this call must not be recorded as
        // ended.
        if (self->carry_on(lock, generation)) co_return;
      }
      // Failed is passed on as a drop, which may be resumed; Ended is a normal goodbye.
      self->ended(generation, key, since_ms, s == CallState::Failed);
      co_return;
    }
    if (s == CallState::InCall && round % 8 == 0) {
      const auto sent = call->counters().packets_sent;
      // Adds 2 for each check without new packets, so the restart limit of 3 is reached at the
      // second one in a row: counts of 50, 50, 50 give 0, 2, 4. With a check every eighth round,
      // that is 16 rounds of silence.
      stall = sent == last_sent ? stall + 2 : 0;
      last_sent = sent;
      std::lock_guard lock(self->m_);
      if (generation != self->state_.generation) co_return;
      const bool drives = self->audio_ && self->audio_->drives_capture();
      if (self->state_.audio && !(drives && stall >= 3)) {
        // Packets are flowing again, so an earlier problem text is taken back.
        if (sent != 0 && !problem.empty() && stall == 0) problem.clear();
      } else if (self->audio_) {
        const bool restart = self->state_.audio != nullptr;
        // The old audio is let go before the new one starts, so the two do not hold the devices at
        // once.
        self->state_.audio.reset();
        auto started = self->audio_->start(call, route);
        if (started) {
          self->state_.audio = std::move(started.value());
          // After a restart the text stays until a later check sees packets leave; a first
          // successful start clears it at once.
          problem = restart ? std::string(kNothingLeaving) : std::string();
        } else {
          problem = started.error();
        }
        // Gives the new audio two more checks before it can be restarted again.
        stall = 0;
      }
    }
    const std::string now_words = call->verification_words();
    const bool now_pq = call->post_quantum();
    // Compared with what was last shown, so the sink is not called on every round.
    if (now_words != words || now_pq != pq || problem != shown_problem) {
      words = now_words;
      pq = now_pq;
      shown_problem = problem;
      std::lock_guard lock(self->m_);
      if (generation != self->state_.generation) co_return;
      self->publish({CallView::Active{key, words, route, since_ms, pq, problem}});
    }
  }
}

void Calls::watch_network() {
  // Gives the task a weak pointer and copies of what it needs, so watching does not keep the
  // service alive.
  rt_.spawn(watcher(weak_from_this(), rt_, options_.watcher, options_.default_route));
}

runtime::Task<void> Calls::watcher(std::weak_ptr<Calls> weak, runtime::Runtime& rt,
                                   milliseconds every,
                                   std::function<std::optional<std::string>()> route) {
  std::optional<std::string> last = route();
  for (;;) {
    co_await rt.sleep(every);
    // The strong reference lasts for one round and is gone before the next sleep, so the task ends
    // at the first wake-up after the service is destroyed.
    auto self = weak.lock();
    if (!self) co_return;
    const auto now = route();
    // Needs two known routes that differ. Losing the route alone is no move, and last keeps the
    // old value: A, none, A does nothing, while A, none, B counts as a move when B appears.
    if (self->view().is<CallView::Active>() && last && now && *last != *now) {
      self->network_moved();
    }
    if (now) last = now;
  }
}

}  // namespace ostrelid::calls
