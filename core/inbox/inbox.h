// The mailbox tasks that keep this device reachable through the rendezvous
// servers, for the life of the core stack:
//   stay_registered  registers on every server at start, every re-register
//                    period and at once on register_now (network change,
//                    wake from sleep);
//   long_poll        keeps one long-polling read open on the server in use
//                    and fetches the server list when it is due;
//   sweep            reads the mailboxes of all other servers every sweep
//                    period.
// Every item read goes through one filter: duplicates dropped, the payload
// opened with the own identity, decoded as a signalling message, senders
// that are blocked (or that cannot be named) dropped, the rest handed to the
// receive loop as Incoming. Nothing is logged, counted or reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fleet/endpoints.h"
#include "core/inbox/journal.h"
#include "core/rendezvous/replies.h"
#include "core/roads/clients.h"
#include "core/runtime/channel.h"
#include "core/runtime/notifier.h"
#include "core/runtime/runtime.h"
#include "core/session/shared_identity.h"
#include "core/signal/signal.h"

namespace ostrelid::inbox {

// Given by the core wiring.
struct InboxTiming {
  std::chrono::milliseconds sweep_period = std::chrono::seconds(15);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(3);  // after a failed long poll
  std::chrono::milliseconds reregister_period = std::chrono::hours(6);
};

// One mailbox item for the receive loop.
struct Incoming {
  signal::SignalMessage message;
  std::string server;  // base URL it was read from; answers go back there
  std::string id;      // the server's id, may be empty
  std::int64_t age_ms = 0;  // its age at the server
  // Where it is kept until the receive loop is done with it (none when
  // unkept): finish forgets it there.
  std::shared_ptr<Journal> kept_in;
  std::string ticket;
};

// finish: the receive loop is done with the item (stored, routed or
// refused); it is not handed over again at the next start.
void finish(const Incoming& item);

// Blocked: 64-hex fingerprint to yes when that sender is blocked.
using Blocked = std::function<bool(const std::string& hex)>;

// The window of recently seen item ids: at most 512 entries (513 right
// after an insertion) and none older than 10 minutes.
class Seen {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::uint64_t kWindowMs = 600000;

  // first_sighting: true when id is new (and now recorded); an empty id is
  // always new and never recorded. A repeat does not refresh the time.
  bool first_sighting(std::string_view id, std::uint64_t now_ms);
  // forget removes id, so that the server's next delivery counts as new.
  void forget(std::string_view id);

 private:
  std::deque<std::pair<std::string, std::uint64_t>> queue_;  // oldest first
  std::unordered_set<std::string> set_;
};

// The queue of Incoming is bounded by a count no real user reaches, so a
// flood of items cannot take all memory while the receive loop is stuck.
// An item that finds the queue full waits: one kept in the journal is held
// back by its ticket only and handed over at a later read once the queue
// has room (a server hands an item out once); one not kept is dropped and
// its id forgotten, so that a server that hands it out again brings it.
inline constexpr std::size_t kIncomingBound = 1024;

class IncomingSender;
class IncomingReceiver;
std::pair<IncomingSender, IncomingReceiver> incoming_queue(std::size_t bound = kIncomingBound);

class IncomingSender {
 public:
  enum class Put { kQueued, kFull, kGone };
  Put put(Incoming item);
  bool has_room() const { return count_->load() < bound_; }

 private:
  friend std::pair<IncomingSender, IncomingReceiver> incoming_queue(std::size_t bound);
  IncomingSender(runtime::Sender<Incoming> tx, std::shared_ptr<std::atomic<std::size_t>> count,
                 std::size_t bound)
      : tx_(std::move(tx)), count_(std::move(count)), bound_(bound) {}
  runtime::Sender<Incoming> tx_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::size_t bound_;
};

// The receiving half; it sees the end once the tasks are gone.
class IncomingReceiver {
 public:
  // co_await recv(): the next item, or nothing once the queue has ended.
  // The receiver must outlive the wait.
  runtime::Task<std::optional<Incoming>> recv();
  std::optional<Incoming> try_recv();

 private:
  friend std::pair<IncomingSender, IncomingReceiver> incoming_queue(std::size_t bound);
  IncomingReceiver(runtime::Receiver<Incoming> rx, std::shared_ptr<std::atomic<std::size_t>> count)
      : rx_(std::move(rx)), count_(std::move(count)) {}
  runtime::Receiver<Incoming> rx_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Shared: what the three tasks share.
struct Shared {
  Shared(runtime::Runtime& rt, std::shared_ptr<const session::SharedIdentity> identity,
         std::shared_ptr<fleet::Endpoints> endpoints, std::shared_ptr<roads::Clients> clients,
         Blocked blocked, IncomingSender sender);

  // dispatch filters one item read from a mailbox and queues what passes.
  void dispatch(const rendezvous::Envelope& item);
  // take: the items of one read, each new one kept in the journal (when
  // there is one) before it is filtered.
  void take(const std::vector<rendezvous::Envelope>& items);
  // replay hands over again what the journal kept before a restart.
  void replay();
  // refresh_fleet fetches the server list when it is due.
  runtime::Task<void> refresh_fleet();

  runtime::Runtime& rt;
  const Blocked blocked;
  std::mutex seen_m;
  Seen seen;
  const std::shared_ptr<const session::SharedIdentity> identity;
  const std::shared_ptr<fleet::Endpoints> endpoints;
  const std::shared_ptr<roads::Clients> clients;
  IncomingSender sender;
  const std::uint64_t started;  // the runtime clock at start; item times count from it
  std::shared_ptr<Journal> journal;  // none: items are not kept

 private:
  void filter(const rendezvous::Envelope& item, std::string ticket);
  // release_held hands over kept items a full queue held back, oldest
  // first, while the queue has room.
  void release_held();

  std::mutex held_m;
  std::deque<std::string> held;  // tickets: the items stay on disk only
};

class Inbox {
 public:
  // start spawns the three tasks on rt; it cannot fail. The identity is the
  // one the session holds, blocked its block check.
  static std::pair<Inbox, IncomingReceiver> start(
      runtime::Runtime& rt, std::shared_ptr<const session::SharedIdentity> identity,
      std::shared_ptr<fleet::Endpoints> endpoints, std::shared_ptr<roads::Clients> clients,
      Blocked blocked, InboxTiming timing = {}, std::shared_ptr<Journal> journal = nullptr);

  Inbox(Inbox&&) = default;
  Inbox& operator=(Inbox&&) = delete;
  // Dropping the Inbox aborts the tasks at their next await.
  ~Inbox();

  // register_now wakes stay_registered for a cycle at once; several calls
  // while a cycle runs count as one. Any thread; never waits.
  void register_now();

 private:
  Inbox() = default;
  std::vector<runtime::JoinHandle<void>> tasks_;
  std::shared_ptr<runtime::Notifier> notify_;
};

}  // namespace ostrelid::inbox
