// The call router: every call signal collected from the mailboxes goes to
// the negotiation that claimed its sender, into a short holding queue for a
// negotiation about to start, or back to the caller as a fresh, colliding or
// withdrawn offer for the calls service. Signals arrive late, early, twice
// and out of order; the router is what makes that harmless.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/runtime/channel.h"
#include "core/signal/signal.h"

namespace ostrelid::calls {

// An offer handed back by route.
struct PendingOffer {
  signal::SignalMessage offer;
  std::string server;       // the base URL it came through; answers go back there
  std::int64_t sent_at = 0;  // wall ms: time of routing minus the server's age
  bool operator==(const PendingOffer&) const = default;
};

struct RouteOutcome {
  struct Delivered {
    bool operator==(const Delivered&) const = default;
  };
  struct Held {
    bool operator==(const Held&) const = default;
  };
  struct Offered {
    PendingOffer pending;
    bool operator==(const Offered&) const = default;
  };
  struct Glare {
    PendingOffer pending;
    bool operator==(const Glare&) const = default;
  };
  struct Withdrawn {
    std::string from;
    std::optional<std::string> call;
    bool operator==(const Withdrawn&) const = default;
  };
  struct Ignored {
    bool operator==(const Ignored&) const = default;
  };
  // Numbered 0 to 5 in this order.
  std::variant<Delivered, Held, Offered, Glare, Withdrawn, Ignored> value;

  bool operator==(const RouteOutcome&) const = default;
  std::string_view name() const;
};

class CallRouter;

// ClaimHandle: dropping it releases the claim, unless a newer claim for the
// same peer has replaced it. The router must outlive every handle.
class ClaimHandle {
 public:
  ClaimHandle(ClaimHandle&& other) noexcept
      : router_(std::exchange(other.router_, nullptr)),
        peer_(std::move(other.peer_)),
        sequence_(other.sequence_) {}
  ClaimHandle& operator=(ClaimHandle&&) = delete;
  ClaimHandle(const ClaimHandle&) = delete;
  ~ClaimHandle();

  const std::string& peer() const { return peer_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  friend class CallRouter;
  ClaimHandle(CallRouter* router, std::string peer, std::uint64_t sequence)
      : router_(router), peer_(std::move(peer)), sequence_(sequence) {}
  CallRouter* router_;
  std::string peer_;
  std::uint64_t sequence_;
};

struct Claimed {
  ClaimHandle handle;
  runtime::Receiver<signal::SignalMessage> inbox;
};

class CallRouter {
 public:
  static constexpr std::size_t kMaxHeldPeers = 64;
  static constexpr std::size_t kMaxHeldPerPeer = 64;
  static constexpr std::int64_t kHeldSpanMs = 90000;     // any kind
  static constexpr std::int64_t kCancelReplayMs = 20000;  // a held cancel

  CallRouter() = default;
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  // claim registers a negotiation for peer (a fingerprint URI) working on
  // call (empty counts as none), replaying what is held for the peer. It
  // refuses, giving nothing, when `cancelled` is set: a stopped attempt
  // must not take the peer away from the one that replaced it.
  std::optional<Claimed> claim(std::string_view peer, std::optional<std::string> call,
                               std::int64_t now_ms, const std::atomic<bool>* cancelled = nullptr);

  RouteOutcome route(signal::SignalMessage message, std::string server, std::int64_t age_ms,
                     std::int64_t now_ms);

  // For tests: the peers held and the length of one peer's queue.
  std::size_t held_peers() const;
  std::size_t held_for(std::string_view peer) const;
  bool claimed(std::string_view peer) const;

 private:
  friend class ClaimHandle;
  struct Claim {
    std::optional<std::string> call;
    runtime::Sender<signal::SignalMessage> sender;
    std::uint64_t sequence = 0;
  };
  struct HeldEntry {
    signal::SignalMessage message;
    std::int64_t sent_at = 0;
  };

  void release(const std::string& peer, std::uint64_t sequence);
  RouteOutcome deliver_locked(const std::string& peer, signal::SignalMessage message);
  void hold_locked(const std::string& peer, signal::SignalMessage message, std::int64_t sent_at);

  mutable std::mutex m_;
  std::map<std::string, Claim> claims_;
  std::map<std::string, std::deque<HeldEntry>> held_;
  std::uint64_t counter_ = 0;
};

// peer_key: the canonical URI of a fingerprint text, so that one peer is
// one key however it spells its `from`; nothing when it names nobody.
std::optional<std::string> peer_key(std::string_view from);

// fits: a message fits a claim with an id only when it carries that same
// id; a claim without one takes every message of its peer.
bool fits(const std::optional<std::string>& claim_call, const std::optional<std::string>& call);

}  // namespace ostrelid::calls
