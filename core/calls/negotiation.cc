/*
 * Sets up a call between two peers: place starts from a fingerprint and a key looked up at the
 * server, accept from an incoming offer, and both end in negotiate. There ICE gathers candidates
 * while the trickle task sends them sealed to the peer; then a loop reads the peer's messages from
 * the claimed inbox and checks for a connection until one stands, either side ends it or the
 * deadline passes. The task and the loop share Flags to agree on who sends a cancel. negotiate
 * blocks its thread through block_on, while send_control and respond are coroutines.
 */
#include "core/calls/negotiation.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine_binding/ice.h"

namespace ostrelid::calls {

namespace {

using qn::identity::Fingerprint;
using signal::SignalMessage;
using signal::SignalType;
using std::chrono::milliseconds;

constexpr int kCancelTries = 3;

CallFailure failure(CallFailure::Kind kind, std::string_view text = {}) {
  return CallFailure{kind, std::string(text)};
}

// Makes an empty id the same as none, so there is one form of absence to handle.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// The flags the attempt shares with its trickle task.
struct Flags {
  std::atomic<bool> signal_sent{false};  // our offer or answer reached a server
  std::atomic<bool> cancel_sent{false};  // swapped by whoever sends the cancel
};

// take_remote gives the agent what a message carries: credentials when
// both are there, then each candidate line.
void take_remote(qn::ice::Ice& ice, const SignalMessage& m) {
  // Half a pair of credentials is ignored, but the candidates are still added. Results are
  // dropped, so one line that ICE refuses does not hold back the others.
  if (m.ufrag && !m.ufrag->empty() && m.pwd && !m.pwd->empty()) {
    (void)ice.set_remote_credentials(*m.ufrag, *m.pwd);
  }
  for (const std::string& line : m.candidates) (void)ice.add_remote_candidate(line);
}

// Takes its arguments by value or shared pointer, since a coroutine can run on after the statement
// that made it. rt is the exception and has to outlive the task.
runtime::Task<void> trickle(runtime::Runtime& rt, runtime::Receiver<SignalMessage> rx,
                            std::string my_uri, std::string peer_uri, std::string peer_key,
                            std::optional<std::string> call, std::shared_ptr<Cancel> cancel,
                            std::shared_ptr<Flags> flags,
                            std::shared_ptr<const rendezvous::Rendezvous> server) {
  while (std::optional<SignalMessage> m = co_await rx.recv()) {
    if (cancel->cancelled.load()) {
      if (cancel->quiet.load()) co_return;
      // A cancel follows only an offer or answer that got through. exchange returns the old value,
      // so of two senders just the one that finds false goes ahead.
      if (flags->signal_sent.load() && !flags->cancel_sent.exchange(true)) {
        co_await send_control(rt, server, SignalType::Cancel, call, my_uri, peer_uri, peer_key);
      }
      co_return;
    }
    auto sealed = qn::identity::seal(peer_key, m->encode());
    if (!sealed.ok()) continue;
    const bool opening = m->kind == SignalType::Offer || m->kind == SignalType::Answer;
    std::optional<std::string> push;
    if (m->kind == SignalType::Offer && m->resume) push = "resume";
    auto sent = co_await server->send(peer_uri, my_uri, sealed.value(),
                                      m->kind != SignalType::Offer, "call", std::move(push));
    // A failed send is not tried again here; later candidates still go out.
    if (sent.ok() && opening) flags->signal_sent.store(true);
  }
}

runtime::Task<void> join(runtime::JoinHandle<void> handle) { co_await handle.join(); }

}  // namespace

std::int64_t system_wall_ms() {
  const auto ms = std::chrono::duration_cast<milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<std::int64_t>(0, ms);
}

std::string_view CallFailure::name() const {
  static constexpr std::string_view kNames[] = {
      "Canceled",      "Declined",  "Busy",        "NoAnswer",
      "NotConnected",  "Unreachable", "NotRegistered", "NoNetwork",
      "NotTheirKey",   "RelayGatherFailed", "GatherFailed", "BadOffer"};
  // Indexed by the value of kind, so the names must stay in the order of the enumerators.
  return kNames[static_cast<std::size_t>(kind)];
}

struct Negotiator::Attempt {
  std::string peer_uri;
  std::string peer_key;
  std::optional<std::string> call;
  std::optional<std::string> resume;
  Fingerprint peer;
  // Borrowed from the caller of accept and null for a placed call, so it must outlive the attempt.
  const SignalMessage* offer = nullptr;
  bool outgoing = false;
};

Outcome Negotiator::place(const Fingerprint& peer, const std::string& call,
                          const std::optional<std::string>& resume, std::shared_ptr<Cancel> cancel,
                          ProgressFn progress) {
  using K = CallFailure::Kind;
  if (cancel->cancelled.load()) return qn::fail(failure(K::Canceled));
  const std::string uri = peer.uri();
  auto directory = c_.runtime->block_on(c_.rendezvous->lookup(uri));
  if (!directory.ok()) {
    const auto& error = directory.error().value;
    if (const auto* status = std::get_if<rendezvous::RendezvousError::Status>(&error)) {
      if (status->code == 404) return qn::fail(failure(K::NotRegistered));
    } else if (std::holds_alternative<rendezvous::RendezvousError::Network>(error)) {
      return qn::fail(failure(K::NoNetwork));
    }
    return qn::fail(failure(K::Unreachable, kServerUnreachable));
  }
  const std::string& key = directory.value().identity_key;
  auto theirs = Fingerprint::of_public_key(key);
  // Everything sent later is sealed to this key, so it has to be the one the wanted fingerprint
  // stands for, whatever the server returned.
  if (!theirs.ok() || !(theirs.value() == peer)) return qn::fail(failure(K::NotTheirKey));
  Attempt attempt{uri, key, call.empty() ? std::nullopt : std::optional<std::string>(call),
                  resume, peer, nullptr, true};
  return negotiate(attempt, cancel, progress);
}

Outcome Negotiator::accept(const SignalMessage& offer, std::shared_ptr<Cancel> cancel,
                           ProgressFn progress) {
  using K = CallFailure::Kind;
  if (offer.kind != SignalType::Offer) return qn::fail(failure(K::BadOffer, kNotAnOffer));
  if (!offer.key || offer.key->empty()) return qn::fail(failure(K::BadOffer, kOfferWithoutKey));
  auto named = Fingerprint::parse(offer.from);
  if (!named.ok()) return qn::fail(failure(K::BadOffer, kOfferNamesNobody));
  auto keyed = Fingerprint::of_public_key(*offer.key);
  // from and key are separate fields of the offer; if they disagreed, the answer would be sealed
  // for someone other than the peer named.
  if (!keyed.ok() || !(keyed.value() == named.value())) {
    return qn::fail(failure(K::BadOffer, kOfferKeyMismatch));
  }
  Attempt attempt{offer.from, *offer.key, non_empty(offer.call), std::nullopt, named.value(),
                  &offer, false};
  return negotiate(attempt, cancel, progress);
}

Outcome Negotiator::negotiate(const Attempt& a, const std::shared_ptr<Cancel>& cancel,
                              const ProgressFn& progress) {
  using K = CallFailure::Kind;
  runtime::Runtime& rt = *c_.runtime;
  const Timings& t = c_.timings;
  const Me me = c_.identity->with([](const qn::identity::Identity& id) {
    return Me{id.fingerprint().uri(), id.public_key()};
  });
  // The answer and ringing deadlines count from here, so the time spent on fetching servers and
  // gathering is part of them.
  const std::int64_t start = std::max<std::int64_t>(0, c_.wall());

  auto servers = rt.block_on(c_.rendezvous->ice_servers());
  auto made = qn::ice::Ice::create();
  if (!made.ok()) return qn::fail(failure(K::Unreachable, made.error().text()));
  qn::ice::Ice ice = std::move(made).value();

  // Claimed before an offer or answer leaves, so that a quick reply finds its inbox.
  std::optional<Claimed> claimed = c_.router->claim(a.peer_uri, a.call, start, &cancel->cancelled);
  if (!claimed) return qn::fail(failure(K::Canceled));
  auto flags = std::make_shared<Flags>();

  // Without a server list the attempt goes on with whatever gather can find by itself.
  if (servers.ok()) {
    const rendezvous::IceServers& list = servers.value();
    std::string lines;
    // Two forms: the plain list has one address per line, while entries give each address its own
    // user name and credential, separated by tabs.
    if (list.entries.empty()) {
      for (const std::string& url : list.servers) lines += (lines.empty() ? "" : "\n") + url;
      (void)ice.set_servers(lines);
    } else {
      for (const rendezvous::IceEntry& entry : list.entries) {
        for (const std::string& url : entry.urls) {
          lines += url + "\t" + entry.username + "\t" + entry.credential + "\n";
        }
      }
      (void)ice.set_servers_ex(lines);
    }
    if (!list.username.empty()) (void)ice.set_turn_credentials(list.username, list.credential);
  }
  if (c_.proxy) {
    const rendezvous::ProxySettings& p = *c_.proxy;
    (void)ice.set_proxy(p.socks5 ? qn::ice::Ice::kSocks5 : qn::ice::Ice::kHttpConnect, p.host,
                        p.port, p.username, p.password);
  }
  (void)ice.set_controlling(a.outgoing);
  (void)ice.set_relay_only(c_.relay_only);

  // Gather, each candidate leaving for the peer as it is found.
  bool found = false;
  bool gathered = false;
  {
    auto [tx, rx] = runtime::channel<SignalMessage>();
    runtime::JoinHandle<void> task = rt.spawn(trickle(rt, std::move(rx), me.uri, a.peer_uri,
                                                      a.peer_key, a.call, cancel, flags,
                                                      c_.rendezvous));
    // Optional so that it can be destroyed before the join; while a sender exists the task waits
    // for more messages, and the join would wait with it.
    std::optional<runtime::Sender<SignalMessage>> sender(std::move(tx));
    gathered = ice.gather(t.gather, [&](const qn::ice::Gathered& g) {
                     SignalMessage m;
                     m.from = me.uri;
                     m.candidates.emplace_back(g.candidate);
                     m.call = a.call;
                     // The first candidate travels inside the offer or answer together with key
                     // and credentials, the rest as Candidate messages. Three candidates on the
                     // calling side leave as Offer, Candidate, Candidate.
                     if (!found) {
                       m.kind = a.outgoing ? SignalType::Offer : SignalType::Answer;
                       m.key = me.key;
                       m.ufrag = g.ufrag;
                       m.pwd = g.password;
                       if (a.outgoing) m.resume = a.resume;
                       found = true;
                     } else {
                       m.kind = SignalType::Candidate;
                     }
                     sender->send(std::move(m));
                   })
                   .ok();
    sender.reset();  // the channel ends; the task sends what is queued
    // Once this returns the task has ended, so signal_sent no longer changes.
    rt.block_on(join(std::move(task)));
  }

  if (!gathered || !found) {
    // Asked first, so that a cancel during gathering is reported as such and not as a failed
    // gather.
    if (cancel->cancelled.load()) return qn::fail(failure(K::Canceled));
    return qn::fail(failure(c_.relay_only ? K::RelayGatherFailed : K::GatherFailed));
  }
  auto cancel_once = [&] {
    if (!flags->cancel_sent.exchange(true)) {
      rt.block_on(send_control(rt, c_.rendezvous, SignalType::Cancel, a.call, me.uri, a.peer_uri,
                               a.peer_key));
    }
  };
  if (cancel->cancelled.load()) {
    if (!cancel->quiet.load() && flags->signal_sent.load()) cancel_once();
    return qn::fail(failure(K::Canceled));
  }
  // An accepted call already has the peer's offer to feed to ICE; a placed one gets the
  // credentials from the Answer in the loop.
  if (a.offer) take_remote(ice, *a.offer);
  if (progress) progress(Progress::Calling);

  std::int64_t deadline = start + t.answer_deadline.count();
  // heard and answered decide which failure the deadline reports: NotConnected after an Answer or
  // Accept, NoAnswer after mere ringing, Unreachable after neither.
  bool heard = false, answered = false, stop = false, peer_cancelled = false, busy = false;
  for (;;) {
    const std::int64_t now = c_.wall();
    if (now >= deadline) {
      // Always tell the peer, quiet or not: it may still be ringing.
      flags->cancel_sent.store(true);
      rt.block_on(send_control(rt, c_.rendezvous, SignalType::Cancel, a.call, me.uri, a.peer_uri,
                               a.peer_key));
      if (answered) return qn::fail(failure(K::NotConnected));
      if (heard) return qn::fail(failure(K::NoAnswer));
      return qn::fail(failure(K::Unreachable,
                              a.outgoing ? kUnreachableOutgoing : kUnreachableIncoming));
    }
    // Empties the inbox before stop is looked at, so a Cancel that came in with an Answer still
    // ends the attempt.
    while (std::optional<SignalMessage> m = claimed->inbox.try_recv()) {
      switch (m->kind) {
        case SignalType::Answer:
          // The deadline moves later or stays: if it stands at 45 s and now plus the extension is
          // 30 s, it remains 45 s.
          deadline = std::max(deadline, now + t.accept_extension.count());
          take_remote(ice, *m);
          answered = heard = true;
          break;
        case SignalType::Ringing:
          // Counted from start and not from now, so repeated Ringing messages cannot push it
          // further.
          deadline = std::max(deadline, start + t.ringing_deadline.count());
          heard = true;
          if (progress) progress(Progress::Ringing);
          break;
        case SignalType::Accept:
          deadline = std::max(deadline, now + t.accept_extension.count());
          answered = heard = true;
          if (progress) progress(Progress::Accepted);
          break;
        case SignalType::Cancel:
          stop = peer_cancelled = true;
          break;
        case SignalType::Decline:
          stop = true;
          break;
        case SignalType::Busy:
          stop = busy = true;
          break;
        default:  // candidates, and any offer or chat that gets here
          take_remote(ice, *m);
          break;
      }
    }
    if (stop) {
      // Busy comes first if several of these arrived together, then the peer's cancel; Decline
      // sets neither flag and is what remains.
      return qn::fail(failure(busy ? K::Busy : peer_cancelled ? K::Canceled : K::Declined));
    }
    if (cancel->cancelled.load()) {
      if (!cancel->quiet.load()) cancel_once();
      return qn::fail(failure(K::Canceled));
    }
    // An error counts as not connected yet, so a failed check leads to another turn and the
    // deadline decides.
    auto checked = ice.check(t.wait_step);
    if (checked.ok() && checked.value()) break;
  }

  std::string route = ice.selected();
  auto call = c_.identity->with([&](const qn::identity::Identity& id) {
    return qn::call::Call::over_ice(id, ice, a.outgoing, a.peer);
  });
  if (!call.ok()) return qn::fail(failure(K::Unreachable, call.error().text()));
  return Connected{a.call.value_or(""), std::move(route),
                   std::make_shared<qn::call::Call>(std::move(call).value()), a.peer};
}

runtime::Task<bool> send_control(runtime::Runtime& rt,
                                 std::shared_ptr<const rendezvous::Rendezvous> server,
                                 SignalType kind, std::optional<std::string> call,
                                 std::string my_uri, std::string peer_uri, std::string peer_key) {
  SignalMessage m;
  m.kind = kind;
  m.from = my_uri;
  m.call = non_empty(call);
  auto sealed = qn::identity::seal(peer_key, m.encode());
  if (!sealed.ok()) co_return false;
  const bool is_cancel = kind == SignalType::Cancel;
  const int tries = is_cancel ? kCancelTries : 1;
  std::optional<std::string> push;
  if (is_cancel) push = "cancel";
  // The message is sealed once and sent again as it is. A cancel pauses 1 s after the first
  // failure and 2 s after the second, then gives up with false; other kinds get one try.
  for (int n = 1; n <= tries; ++n) {
    auto sent = co_await server->send(peer_uri, my_uri, sealed.value(), !is_cancel, "call", push);
    if (sent.ok()) co_return true;
    if (n < tries) co_await rt.sleep(milliseconds(1000 * n));
  }
  co_return false;
}

// Holds its own copies and shared pointers, so it can run on after its caller returns. A failed
// send is dropped, with no second try.
runtime::Task<void> respond(std::shared_ptr<const session::SharedIdentity> identity,
                            std::shared_ptr<const rendezvous::Rendezvous> server,
                            SignalMessage offer, SignalType kind) {
  // Without the key from the offer there is nothing to seal the reply to, so none is sent.
  if (!offer.key) co_return;
  SignalMessage m;
  m.kind = kind;
  m.from = identity->with([](const qn::identity::Identity& id) { return id.fingerprint().uri(); });
  m.call = non_empty(offer.call);
  auto sealed = qn::identity::seal(*offer.key, m.encode());
  if (!sealed.ok()) co_return;
  (void)co_await server->send(offer.from, m.from, sealed.value(), true, "call", std::nullopt);
}

}  // namespace ostrelid::calls
