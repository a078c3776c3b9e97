/*
 * Sorts incoming call signals by sender. A signal whose sender has a claim goes into that claim's
 * channel, unless it is an offer, a chat or meant for another call. Without a claim, offers and
 * cancels are reported to the caller, while cancels, answers, candidates, ringing and accepts wait
 * in a per-peer queue that the next claim replays. Claims and queues share one mutex and one key,
 * the canonical URI, so a signal cannot slip between a claim and the queue it empties.
 */
#include "core/calls/router.h"

#include <vector>

#include "engine_binding/identity.h"

namespace ostrelid::calls {

namespace {

using signal::SignalMessage;
using signal::SignalType;

bool present(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

std::string_view RouteOutcome::name() const {
  static constexpr std::string_view kNames[] = {"Delivered", "Held",      "Offered",
                                                "Glare",     "Withdrawn", "Ignored"};
  // Indexed by the variant's position, so this table must keep the order of the alternatives in
  // RouteOutcome.
  return kNames[value.index()];
}

std::optional<std::string> peer_key(std::string_view from) {
  auto parsed = qn::identity::Fingerprint::parse(from);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value().uri();
}

bool fits(const std::optional<std::string>& claim_call, const std::optional<std::string>& call) {
  if (!present(claim_call)) return true;
  return present(call) && *call == *claim_call;
}

// A moved-from handle has a null router, so one claim is released once.
ClaimHandle::~ClaimHandle() {
  if (router_) router_->release(peer_, sequence_);
}

std::optional<Claimed> CallRouter::claim(std::string_view peer, std::optional<std::string> call,
                                         std::int64_t now_ms, const std::atomic<bool>* cancelled) {
  if (call && call->empty()) call.reset();
  std::string key = peer_key(peer).value_or(std::string(peer));
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::deque<HeldEntry> replay;
  std::optional<Claim> replaced;  // its sender dies outside the lock
  std::lock_guard lock(m_);
  // Checked under the lock and before the queue is taken, so a refused claim leaves the held
  // signals for the next one.
  if (cancelled && cancelled->load()) return std::nullopt;
  auto [tx, rx] = runtime::channel<SignalMessage>();
  const std::uint64_t sequence = ++counter_;
  if (auto it = held_.find(key); it != held_.end()) {
    replay = std::move(it->second);
    held_.erase(it);
  }
  // Replay keeps arrival order. A cancel 30 s old is skipped, being over 20 s, while an answer of
  // that age still goes in; skipped entries are gone for good.
  for (HeldEntry& entry : replay) {
    const std::int64_t limit =
        entry.message.kind == SignalType::Cancel ? kCancelReplayMs : kHeldSpanMs;
    if (now_ms - entry.sent_at > limit) continue;
    if (!fits(call, entry.message.call)) continue;
    tx.send(std::move(entry.message));
  }
  // The older claim's handle may live on, but its sequence no longer matches, so its release does
  // nothing.
  if (auto it = claims_.find(key); it != claims_.end()) {
    replaced.emplace(std::move(it->second));
    claims_.erase(it);
  }
  claims_.emplace(key, Claim{std::move(call), std::move(tx), sequence});
  return Claimed{ClaimHandle(this, std::move(key), sequence), std::move(rx)};
}

void CallRouter::release(const std::string& peer, std::uint64_t sequence) {
  std::optional<Claim> gone;
  std::deque<HeldEntry> dropped;
  std::lock_guard lock(m_);
  auto it = claims_.find(peer);
  if (it == claims_.end() || it->second.sequence != sequence) return;
  gone.emplace(std::move(it->second));
  claims_.erase(it);
  if (auto h = held_.find(peer); h != held_.end()) {
    dropped = std::move(h->second);
    held_.erase(h);
  }
}

RouteOutcome CallRouter::route(SignalMessage message, std::string server, std::int64_t age_ms,
                               std::int64_t now_ms) {
  const std::int64_t sent_at = now_ms - age_ms;
  const std::optional<std::string> key = peer_key(message.from);
  if (!key) return {RouteOutcome::Ignored{}};
  std::lock_guard lock(m_);
  if (claims_.count(*key)) {
    switch (message.kind) {
      case SignalType::Offer:
        return {RouteOutcome::Glare{PendingOffer{std::move(message), std::move(server), sent_at}}};
      case SignalType::Chat:
        return {RouteOutcome::Ignored{}};
      default:
        if (!fits(claims_.at(*key).call, message.call)) return {RouteOutcome::Ignored{}};
        return deliver_locked(*key, std::move(message));
    }
  }
  switch (message.kind) {
    case SignalType::Offer:
      // What is held came before this offer; left there, an old cancel could be replayed into the
      // negotiation that answers it.
      held_.erase(*key);
      return {RouteOutcome::Offered{PendingOffer{std::move(message), std::move(server), sent_at}}};
    case SignalType::Answer:
    case SignalType::Candidate:
    case SignalType::Ringing:
    case SignalType::Accept:
      hold_locked(*key, std::move(message), sent_at);
      return {RouteOutcome::Held{}};
    case SignalType::Cancel: {
      // Copied out before the message is moved into the queue, where a claim made soon after can
      // still find the cancel.
      RouteOutcome::Withdrawn withdrawn{message.from, message.call};
      hold_locked(*key, std::move(message), sent_at);
      return {std::move(withdrawn)};
    }
    default:
      return {RouteOutcome::Ignored{}};
  }
}

RouteOutcome CallRouter::deliver_locked(const std::string& peer, SignalMessage message) {
  auto it = claims_.find(peer);
  if (it == claims_.end() || !it->second.sender.send(std::move(message))) {
    return {RouteOutcome::Ignored{}};
  }
  return {RouteOutcome::Delivered{}};
}

void CallRouter::hold_locked(const std::string& peer, SignalMessage message, std::int64_t sent_at) {
  if (held_.size() >= kMaxHeldPeers && !held_.count(peer)) {
    for (auto it = held_.begin(); it != held_.end();) {
      // Ages are measured against the new signal's sending time. If no peer's queue empties, the
      // new signal is dropped.
      std::erase_if(it->second,
                    [&](const HeldEntry& e) { return sent_at - e.sent_at > kHeldSpanMs; });
      it = it->second.empty() ? held_.erase(it) : std::next(it);
    }
    if (held_.size() >= kMaxHeldPeers) return;
  }
  std::deque<HeldEntry>& queue = held_[peer];
  queue.push_back(HeldEntry{std::move(message), sent_at});
  // The new entry has age 0, so the loop stops before the queue is empty. A 65th entry pushes out
  // the first.
  while (queue.size() > kMaxHeldPerPeer || sent_at - queue.front().sent_at > kHeldSpanMs) {
    queue.pop_front();
  }
}

std::size_t CallRouter::held_peers() const {
  std::lock_guard lock(m_);
  return held_.size();
}

std::size_t CallRouter::held_for(std::string_view peer) const {
  std::lock_guard lock(m_);
  auto it = held_.find(peer_key(peer).value_or(std::string(peer)));
  return it == held_.end() ? 0 : it->second.size();
}

bool CallRouter::claimed(std::string_view peer) const {
  std::lock_guard lock(m_);
  return claims_.count(peer_key(peer).value_or(std::string(peer))) != 0;
}

}  // namespace ostrelid::calls
