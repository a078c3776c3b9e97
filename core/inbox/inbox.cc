/*
 * Keeps the device registered and moves mailbox items from the servers into a bounded queue. Both
 * reading tasks call take(), which drops ids already seen, writes the new items to the journal if
 * there is one, and passes each to filter(), where it is dropped, queued or held back. Each read
 * first gives held items another chance. The tasks run over one Shared: seen_m guards the id
 * window and held_m the held tickets, and neither is locked while filter() is called, because
 * filter() may lock either itself.
 */
#include "core/inbox/inbox.h"

#include <algorithm>

#include "engine_binding/identity.h"

namespace ostrelid::inbox {
namespace {

using qn::identity::Identity;
using runtime::Task;

// A cycle that fails throughout pauses 2, 4, 8, 16, 32, 64 and 120 seconds between its eight
// passes, 246 seconds in all; doubling 64 would give 128, which the cap cuts to 120.
constexpr int kRegisterPasses = 8;
constexpr std::chrono::milliseconds kFirstPause = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kLongestPause = std::chrono::seconds(120);

// register_everywhere: one registration cycle, every server in every pass,
// until a pass had one success or eight passes have failed.
Task<void> register_everywhere(std::shared_ptr<Shared> s) {
  std::chrono::milliseconds delay = kFirstPause;
  for (int pass = 1;; ++pass) {
    // One success ends the cycle, but only after the pass has gone through the whole list. A
    // server that failed in that pass is tried again in the next cycle, not sooner.
    bool any = false;
    for (const fleet::Endpoint& entry : s->endpoints->all()) {
      auto client = s->clients->get(entry);
      if (!client) continue;
      // Signed now, under the identity's lock; awaited without it.
      auto request = s->identity->with(
          [&](const Identity& id) { return client->register_identity(id); });
      if (co_await std::move(request)) {
        any = true;
        s->endpoints->succeeded(entry.url);
      } else {
        s->endpoints->failed(entry.url);
      }
    }
    if (any || pass == kRegisterPasses) co_return;
    co_await s->rt.sleep(delay);
    delay = std::min(delay * 2, kLongestPause);
  }
}

Task<void> stay_registered(std::shared_ptr<Shared> s, std::shared_ptr<runtime::Notifier> notify,
                           std::chrono::milliseconds period) {
  for (;;) {
    co_await register_everywhere(s);
    co_await s->rt.timeout(period, notify->notified());
  }
}

Task<void> long_poll(std::shared_ptr<Shared> s, std::chrono::milliseconds retry_pause) {
  for (;;) {
    const fleet::Endpoint entry = s->endpoints->current();
    auto client = s->clients->get(entry);
    if (!client) {
      // The failure record moves this entry behind the others, so the next current() can name
      // another server. Without it the loop would come back to an entry it has no client for.
      s->endpoints->failed(entry.url);
      co_await s->rt.sleep(retry_pause);
      continue;
    }
    auto request = s->identity->with([&](const Identity& id) { return client->wait(id); });
    auto items = co_await std::move(request);
    if (!items) {
      s->endpoints->failed(entry.url);
      co_await s->rt.sleep(retry_pause);
      continue;
    }
    // A read that brought no items is a success too and still goes to take(), which then only
    // hands over held items.
    s->endpoints->succeeded(entry.url);
    s->take(*items);
    co_await s->refresh_fleet();
  }
}

Task<void> sweep(std::shared_ptr<Shared> s, std::chrono::milliseconds period) {
  for (;;) {
    co_await s->rt.sleep(period);
    const std::string current = s->endpoints->current().url;
    for (const fleet::Endpoint& entry : s->endpoints->all()) {
      if (entry.url == current) continue;
      auto client = s->clients->get(entry);
      if (!client) continue;
      auto request = s->identity->with([&](const Identity& id) { return client->collect(id); });
      auto items = co_await std::move(request);
      if (!items) {
        s->endpoints->failed(entry.url);
        continue;
      }
      s->endpoints->succeeded(entry.url);
      s->take(*items);
    }
  }
}

}  // namespace

bool Seen::first_sighting(std::string_view id, std::uint64_t now_ms) {
  if (id.empty()) return true;
  while (!queue_.empty()) {
    const std::uint64_t at = queue_.front().second;
    const std::uint64_t age = now_ms > at ? now_ms - at : 0;
    // The check runs before the insertion, so 512 entries may stay and the new one makes 513. An
    // age of exactly 600000 ms stays, 600001 goes. A time later than now_ms counts as age 0, since
    // the unsigned difference would wrap to a huge age and evict the entry.
    if (queue_.size() <= kMaxEntries && age <= kWindowMs) break;
    set_.erase(queue_.front().first);
    queue_.pop_front();
  }
  std::string key(id);
  if (set_.count(key) != 0) return false;
  set_.insert(key);
  queue_.emplace_back(std::move(key), now_ms);
  return true;
}

void Seen::forget(std::string_view id) {
  const std::string key(id);
  // The id must leave the set and the queue together. An entry left in the queue would, on ageing
  // out, erase the id from the set even if it had been recorded anew since.
  if (set_.erase(key) == 0) return;
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  if (it != queue_.end()) queue_.erase(it);
}

std::pair<IncomingSender, IncomingReceiver> incoming_queue(std::size_t bound) {
  auto [tx, rx] = runtime::channel<Incoming>();
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return {IncomingSender(std::move(tx), count, bound), IncomingReceiver(std::move(rx), count)};
}

IncomingSender::Put IncomingSender::put(Incoming item) {
  // The slot is taken before the send, so two senders cannot both get the last one, and the
  // receiver cannot count an item down before it was counted up. fetch_add returns the old count:
  // with a bound of 1024, 1023 passes and 1024 is refused. Both refusals give the slot back.
  if (count_->fetch_add(1) >= bound_) {
    count_->fetch_sub(1);
    return Put::kFull;
  }
  if (!tx_.send(std::move(item))) {
    count_->fetch_sub(1);
    return Put::kGone;
  }
  return Put::kQueued;
}

runtime::Task<std::optional<Incoming>> IncomingReceiver::recv() {
  std::optional<Incoming> item = co_await rx_.recv();
  if (item) count_->fetch_sub(1);
  co_return item;
}

std::optional<Incoming> IncomingReceiver::try_recv() {
  std::optional<Incoming> item = rx_.try_recv();
  if (item) count_->fetch_sub(1);
  return item;
}

Shared::Shared(runtime::Runtime& runtime, std::shared_ptr<const session::SharedIdentity> id,
               std::shared_ptr<fleet::Endpoints> list, std::shared_ptr<roads::Clients> cache,
               Blocked is_blocked, IncomingSender queue)
    : rt(runtime),
      blocked(std::move(is_blocked)),
      identity(std::move(id)),
      endpoints(std::move(list)),
      clients(std::move(cache)),
      sender(std::move(queue)),
      started(runtime.now_ms()) {}

void finish(const Incoming& item) {
  if (item.kept_in) item.kept_in->done(item.ticket);
}

namespace {

std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Shared::dispatch(const rendezvous::Envelope& item) {
  const std::uint64_t now = rt.now_ms() - started;
  {
    std::lock_guard lock(seen_m);
    if (!seen.first_sighting(item.id, now)) return;
  }
  filter(item, {});
}

void Shared::take(const std::vector<rendezvous::Envelope>& items) {
  release_held();
  const std::uint64_t now = rt.now_ms() - started;
  std::vector<const rendezvous::Envelope*> fresh;
  {
    std::lock_guard lock(seen_m);
    // Ids are recorded while the batch is walked, so a repeat within one read is dropped as well.
    // fresh points into items, which the caller keeps for the whole call.
    for (const auto& item : items) {
      if (seen.first_sighting(item.id, now)) fresh.push_back(&item);
    }
  }
  // All of the read on disk before any of it is worked on.
  std::vector<std::string> tickets;
  const std::int64_t wall = wall_now_ms();
  // Without a journal each item still gets an empty ticket, so that both vectors match by index
  // below.
  for (const auto* item : fresh) tickets.push_back(journal ? journal->keep(*item, wall) : "");
  for (std::size_t i = 0; i < fresh.size(); ++i) filter(*fresh[i], std::move(tickets[i]));
}

void Shared::replay() {
  if (!journal) return;
  const std::uint64_t now = rt.now_ms() - started;
  for (auto& [ticket, item] : journal->pending(wall_now_ms())) {
    {
      // The result is ignored because a kept item is filtered in any case. Recording the id makes
      // a new delivery of the same item count as a repeat.
      std::lock_guard lock(seen_m);
      (void)seen.first_sighting(item.id, now);
    }
    filter(item, std::move(ticket));
  }
}

void Shared::filter(const rendezvous::Envelope& item, std::string ticket) {
  const auto dropped = [&] {
    if (journal) journal->done(ticket);
  };
  // The id is in the window before the payload is opened: an item that
  // does not open or decode is not tried again on its next delivery.
  auto message = identity->with([&](const Identity& id) -> std::optional<signal::SignalMessage> {
    const auto opened = id.open_sealed(item.payload);
    if (!opened) return std::nullopt;
    return signal::SignalMessage::decode(*opened);
  });
  if (!message) return dropped();
  // Only the sender inside the sealed message counts. One that cannot be
  // named cannot be checked against the block list, so it is dropped.
  const auto sender_print = qn::identity::Fingerprint::parse(message->from);
  if (!sender_print || blocked(sender_print->hex())) return dropped();
  Incoming incoming{std::move(*message), item.server, item.id, item.age_ms, nullptr, {}};
  if (journal && !ticket.empty()) {
    incoming.kept_in = journal;
    // Copied, not moved: if the queue is full, the ticket is still needed for held.
    incoming.ticket = ticket;
  }
  const bool kept = incoming.kept_in != nullptr;
  // put() consumes the item even when it refuses it, which is why kept was read before. With kGone
  // a kept item stays in the journal for the next replay().
  if (sender.put(std::move(incoming)) != IncomingSender::Put::kFull) return;
  if (kept) {
    std::lock_guard lock(held_m);
    held.push_back(std::move(ticket));
    return;
  }
  std::lock_guard lock(seen_m);
  seen.forget(item.id);
}

void Shared::release_held() {
  if (!journal) return;
  for (;;) {
    std::string ticket;
    {
      // The lock ends before filter() runs, which takes held_m again to put the ticket back if the
      // queue has filled up meanwhile.
      std::lock_guard lock(held_m);
      if (held.empty() || !sender.has_room()) return;
      ticket = std::move(held.front());
      held.pop_front();
    }
    // Gone: finished meanwhile (the same item read again and worked on).
    if (auto item = journal->load(ticket, wall_now_ms())) filter(*item, std::move(ticket));
  }
}

runtime::Task<void> Shared::refresh_fleet() {
  // Asking counts as the attempt: refresh_due() does not say yes twice in a row, so when no server
  // answers, the next try waits for the schedule.
  if (!endpoints->refresh_due()) co_return;
  for (const fleet::Endpoint& entry : endpoints->all()) {
    auto client = clients->get(entry);
    if (!client) continue;
    auto text = co_await client->fleet();
    if (!text) continue;  // not a failure of the server's own
    // The first text received ends the search even if adopt() refuses it, and the fetch is
    // recorded either way; the remaining servers are not asked.
    endpoints->adopt(*text);
    endpoints->fetched();
    co_return;
  }
}

std::pair<Inbox, IncomingReceiver> Inbox::start(
    runtime::Runtime& rt, std::shared_ptr<const session::SharedIdentity> identity,
    std::shared_ptr<fleet::Endpoints> endpoints, std::shared_ptr<roads::Clients> clients,
    Blocked blocked, InboxTiming timing, std::shared_ptr<Journal> journal) {
  auto [tx, rx] = incoming_queue();
  auto shared = std::make_shared<Shared>(rt, std::move(identity), std::move(endpoints),
                                         std::move(clients), std::move(blocked), std::move(tx));
  // Must be set before replay(), which does nothing without a journal. No one receives yet at this
  // point: of 1500 kept items that pass the filter, 1024 fill the queue and 476 wait by ticket for
  // a later read.
  shared->journal = std::move(journal);
  // Before any new read: what a killed process had taken comes first.
  shared->replay();
  Inbox inbox;
  inbox.notify_ = std::make_shared<runtime::Notifier>();
  inbox.tasks_.push_back(
      rt.spawn(stay_registered(shared, inbox.notify_, timing.reregister_period)));
  inbox.tasks_.push_back(rt.spawn(long_poll(shared, timing.retry_pause)));
  // The last pointer is moved, so the tasks alone own Shared and its sender; the queue can end
  // once they are gone.
  inbox.tasks_.push_back(rt.spawn(sweep(std::move(shared), timing.sweep_period)));
  return {std::move(inbox), std::move(rx)};
}

Inbox::~Inbox() {
  for (auto& task : tasks_) task.abort();
}

void Inbox::register_now() {
  // notify_ is null in an Inbox that has been moved from.
  if (notify_) notify_->notify();
}

}  // namespace ostrelid::inbox
