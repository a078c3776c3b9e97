/*
 * Keeps the chat lines of each thread in a ChatStore and applies the rules for how a line may
 * change. Recording, receipts, countdowns, sweeps and thread deletion each make their changes
 * inside one store transaction; the methods ending in _steps are the bodies of those transactions.
 * Methods that edit lines return the lines they changed, so an empty result means nothing was
 * written, while a failed store call comes back as an error. A line's file is handed to
 * after_commit for removal, so it outlasts its row.
 */
#include "core/chat/history.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/chat/owned_files.h"

namespace ostrelid::chat::history {
namespace {

// merge_countdown keeps the shorter of two set values; a value of 0 or less
// counts as unset.
std::int64_t merge_countdown(std::int64_t stored, std::int64_t fresh) {
  // With 60 stored and 10 fresh the result is 10; with 60 stored and 0 fresh it stays 60.
  // Recording a line again can therefore shorten a running value but neither lengthen nor clear
  // it.
  if (stored <= 0) return fresh;
  if (fresh <= 0) return stored;
  return std::min(stored, fresh);
}

bool is_transfer(Kind kind) { return kind == Kind::kImage || kind == Kind::kFile; }

// A transfer has to be delivered before it can become read. Any other line moves to read from
// whatever status it has.
void theirs_read(ChatLine& l) {
  if (!l.mine) return;
  const bool due = is_transfer(l.kind) ? l.status == Status::kDelivered : l.status != Status::kRead;
  if (due) l.status = Status::kRead;
}

// Transfers are left alone here. A line that is already read does not fall back to delivered, so a
// late delivery receipt does no harm.
void theirs_delivered(ChatLine& l) {
  if (!l.mine || is_transfer(l.kind)) return;
  if (l.status != Status::kDelivered && l.status != Status::kRead) l.status = Status::kDelivered;
}

// Lines that are mine keep their status here; theirs_read is the rule that moves those to read.
void receipt_sent(ChatLine& l) {
  if (!l.mine) l.status = Status::kRead;
}

void delivery_acknowledged(ChatLine& l) {
  if (!l.mine) l.acknowledged = true;
}

// Has the same conditions as due in countdown_steps, so the two must be changed together. Images
// and files wait until their progress reaches 1.
constexpr std::string_view kCountdownCandidates =
    "SELECT id FROM messages WHERE thread = ?1 AND mine = 0 AND ttl > 0 AND expire_at = 0 AND "
    "(kind NOT IN ('IMAGE', 'FILE') OR progress >= 1) ORDER BY at_us, id";

}  // namespace

History::History(ChatStore store, std::vector<std::filesystem::path> file_folders, WallClock clock)
    : store_(std::move(store)), file_folders_(std::move(file_folders)), clock_(std::move(clock)) {}

// Written out because last_us_ is atomic and cannot be moved. Its value is carried over so that
// stamps keep rising in the new object.
History::History(History&& other) noexcept
    : store_(std::move(other.store_)),
      file_folders_(std::move(other.file_folders_)),
      clock_(std::move(other.clock_)),
      last_us_(other.last_us_.load()),
      tombstones_(std::move(other.tombstones_)) {}

History& History::operator=(History&& other) noexcept {
  store_ = std::move(other.store_);
  file_folders_ = std::move(other.file_folders_);
  clock_ = std::move(other.clock_);
  last_us_.store(other.last_us_.load());
  tombstones_ = std::move(other.tombstones_);
  return *this;
}

StoreResult<History> History::open(const std::string& path, WallClock clock) {
  auto store = ChatStore::open(path);
  if (!store) return qn::fail(store.error());
  return make(std::move(*store), line_file_folders(std::filesystem::path(path).parent_path()),
              std::move(clock));
}

History History::make(ChatStore store, std::vector<std::filesystem::path> file_folders,
                      WallClock clock) {
  // Lines that have already expired are removed before the caller gets the object. A failed sweep
  // is ignored, so the history still opens.
  History h(std::move(store), std::move(file_folders), std::move(clock));
  (void)h.sweep_expired(h.clock_());
  return h;
}

// Turns the clock's milliseconds into microseconds and makes each stamp larger than the last. Two
// calls at 5 ms give 5000 and 5001 if the last stamp was lower, and a clock set back goes on from
// last + 1. When another thread gets in first, the failed exchange reloads last and the stamp is
// worked out again, so no two calls share one.
std::int64_t History::next_stamp() {
  const std::int64_t now_us = clock_() * 1000;
  std::int64_t last = last_us_.load();
  std::int64_t stamp = 0;
  do {
    stamp = now_us > last ? now_us : last + 1;
  } while (!last_us_.compare_exchange_weak(last, stamp));
  return stamp;
}

StoreResult<std::optional<Recorded>> History::record(std::string_view thread, ChatLine line,
                                                     bool bump_unread) {
  // One commit for the lookup, the write, the whole prune and the count.
  return store_.transaction([&] { return record_steps(thread, std::move(line), bump_unread); });
}

StoreResult<std::optional<Recorded>> History::record_steps(std::string_view thread, ChatLine line,
                                                           bool bump_unread) {
  auto stored = store_.load_message(line.id);
  if (!stored) return qn::fail(stored.error());
  if (*stored) {
    const auto& [stored_thread, old] = **stored;
    // A known id cannot be taken over from another thread, nor can a line that is not mine replace
    // one that is. Both cases return an empty result before anything is written.
    if (stored_thread != thread) return std::optional<Recorded>();
    if (old.mine && !line.mine) return std::optional<Recorded>();
    line.ttl_sec = merge_countdown(old.ttl_sec, line.ttl_sec);
    line.expire_at_ms = merge_countdown(old.expire_at_ms, line.expire_at_ms);
  }
  // A time of 0 means that none was given; a time set by the caller is kept.
  if (line.at_us == 0) line.at_us = next_stamp();
  auto written = store_.upsert(thread, line);
  if (!written) return qn::fail(written.error());

  Recorded recorded{std::move(line), {}};
  // Runs after the write, so the new line counts towards kKeep. The ids of the lines removed go
  // back to the caller in pruned.
  auto beyond = store_.oldest_beyond(thread, kKeep);
  if (!beyond) return qn::fail(beyond.error());
  for (const ChatLine& old : *beyond) {
    auto removed = remove(old);
    if (!removed) return qn::fail(removed.error());
    recorded.pruned.push_back(old.id);
  }
  // Comes last, so a refused line, which has returned above, never raises the count.
  if (bump_unread) {
    auto counted = count_unread(thread);
    if (!counted) return qn::fail(counted.error());
  }
  return std::optional<Recorded>(std::move(recorded));
}

StoreResult<std::optional<ChatLine>> History::line_in(std::string_view thread,
                                                      std::string_view id) {
  auto stored = store_.load_message(id);
  if (!stored) return qn::fail(stored.error());
  // A line of another thread looks to the callers like one that does not exist, so an id cannot
  // reach across threads.
  if (!*stored || (*stored)->thread != thread) return std::optional<ChatLine>();
  return std::optional<ChatLine>(std::move((*stored)->line));
}

StoreResult<std::optional<ChatLine>> History::set_status(std::string_view thread,
                                                         std::string_view id, Status status) {
  auto line = line_in(thread, id);
  if (!line || !*line) return line;
  // Only lines that are mine take a status this way, and status_may_move must allow the step. A
  // refused step writes nothing and returns an empty result.
  if (!(*line)->mine || !status_may_move((*line)->status, status)) return std::optional<ChatLine>();
  (*line)->status = status;
  auto written = store_.upsert(thread, **line);
  if (!written) return qn::fail(written.error());
  return line;
}

StoreResult<std::optional<ChatLine>> History::change(std::string_view thread, std::string_view id,
                                                     const std::function<void(ChatLine&)>& edit) {
  auto line = line_in(thread, id);
  if (!line || !*line) return line;
  ChatLine copy = **line;
  edit(copy);
  // edit worked on a copy, so the line as stored is still there to compare with. Without a
  // difference there is no write.
  if (copy == **line) return std::optional<ChatLine>();
  auto written = store_.upsert(thread, copy);
  if (!written) return qn::fail(written.error());
  return std::optional<ChatLine>(std::move(copy));
}

StoreResult<std::vector<ChatLine>> History::apply(std::string_view thread,
                                                  std::span<const std::string> ids, Rule rule) {
  return store_.transaction([&] { return apply_steps(thread, ids, rule); });
}

StoreResult<std::vector<ChatLine>> History::apply_steps(std::string_view thread,
                                                        std::span<const std::string> ids,
                                                        Rule rule) {
  std::vector<ChatLine> changed;
  for (const std::string& id : ids) {
    auto line = line_in(thread, id);
    if (!line) return qn::fail(line.error());
    // Unknown ids are skipped, not treated as errors, since one of them should not stop the rest.
    // An id listed twice is returned once, because each of the four rules changes nothing when
    // applied again.
    if (!*line) continue;
    ChatLine copy = **line;
    rule(copy);
    if (copy == **line) continue;
    auto written = store_.upsert(thread, copy);
    if (!written) return qn::fail(written.error());
    changed.push_back(std::move(copy));
  }
  return changed;
}

StoreResult<std::vector<ChatLine>> History::mark_theirs_read(std::string_view thread,
                                                             std::span<const std::string> ids) {
  return apply(thread, ids, theirs_read);
}

StoreResult<std::vector<ChatLine>> History::mark_theirs_delivered(
    std::string_view thread, std::span<const std::string> ids) {
  return apply(thread, ids, theirs_delivered);
}

StoreResult<std::vector<ChatLine>> History::mark_receipt_sent(std::string_view thread,
                                                              std::span<const std::string> ids) {
  return apply(thread, ids, receipt_sent);
}

StoreResult<std::vector<ChatLine>> History::mark_delivery_acknowledged(
    std::string_view thread, std::span<const std::string> ids) {
  return apply(thread, ids, delivery_acknowledged);
}

StoreResult<std::vector<ChatLine>> History::start_countdowns(std::string_view thread,
                                                             std::int64_t now_ms) {
  // The candidates are read before the transaction, so that no transaction is opened when there
  // are none.
  auto ids = store_.strings(kCountdownCandidates, {thread});
  if (!ids) return qn::fail(ids.error());
  if (ids->empty()) return std::vector<ChatLine>();
  return store_.transaction([&] { return countdown_steps(thread, *ids, now_ms); });
}

StoreResult<std::vector<ChatLine>> History::countdown_steps(std::string_view thread,
                                                            std::span<const std::string> ids,
                                                            std::int64_t now_ms) {
  std::vector<ChatLine> changed;
  for (const std::string& id : ids) {
    auto line = line_in(thread, id);
    if (!line) return qn::fail(line.error());
    if (!*line) continue;
    ChatLine& l = **line;
    // Tests the line again as it is now, because it may have changed between the query and the
    // transaction.
    const bool due = !l.mine && l.ttl_sec > 0 && l.expire_at_ms == 0 &&
                     (!is_transfer(l.kind) || l.progress >= 1.0f);
    if (!due) continue;
    // The lifetime is in seconds and the clock in milliseconds: 30 s at 1000000 gives 1030000.
    // Once this is set, expire_at_ms == 0 no longer holds, so a later call does not restart the
    // countdown.
    l.expire_at_ms = l.ttl_sec * 1000 + now_ms;
    auto written = store_.upsert(thread, l);
    if (!written) return qn::fail(written.error());
    changed.push_back(std::move(l));
  }
  return changed;
}

StoreResult<void> History::remove(const ChatLine& line) {
  auto deleted = store_.delete_message(line.id);
  if (!deleted) return deleted;
  // The file goes only once the row's deletion is committed, so that a
  // failed commit never leaves a line without its picture; a failed file
  // deletion never undoes the row's.
  if (line.image_path) {
    // The callback carries its own copies of the path and the folders, so it depends on neither
    // line nor this object when it runs.
    store_.after_commit([path = *line.image_path, folders = file_folders_] {
      (void)remove_owned_file(path, folders);
    });
  }
  return {};
}

StoreResult<bool> History::delete_line(std::string_view thread, std::string_view id,
                                       bool for_peer) {
  auto line = line_in(thread, id);
  if (!line) return qn::fail(line.error());
  // With for_peer set, lines that are mine stay. The answer is then false, the same as for a
  // missing line.
  if (!*line || (for_peer && (*line)->mine)) return false;
  auto removed = remove(**line);
  if (!removed) return qn::fail(removed.error());
  return true;
}

StoreResult<void> History::delete_thread(std::string_view thread) {
  return store_.transaction([&]() -> StoreResult<void> {
    // The largest possible limit fetches all lines, since each may name a file. This has to come
    // before the rows are deleted, as the paths are read from them.
    auto all = store_.load_latest(thread, std::numeric_limits<std::int64_t>::max());
    if (!all) return qn::fail(all.error());
    // The files go once the rows have: a failed commit keeps both.
    for (const ChatLine& line : *all) {
      if (!line.image_path) continue;
      store_.after_commit(
          [this, path = *line.image_path] { (void)remove_owned_file(path, file_folders_); });
    }
    return store_.delete_thread(thread);
  });
}

StoreResult<std::vector<Expired>> History::sweep_expired(std::int64_t now_ms) {
  auto due = store_.expired(now_ms);
  if (!due) return qn::fail(due.error());
  // With nothing due, no transaction is opened.
  if (due->empty()) return std::vector<Expired>();
  return store_.transaction([&] { return sweep_steps(*due); });
}

StoreResult<std::vector<Expired>> History::sweep_steps(
    const std::vector<store::ThreadLine>& due) {
  std::vector<Expired> gone;
  for (const auto& [thread, line] : due) {
    tombstones_.add(line.id);
    auto removed = remove(line);
    if (!removed) return qn::fail(removed.error());
    gone.push_back(Expired{thread, line.id});
  }
  return gone;
}

StoreResult<std::int64_t> History::unread(std::string_view thread) {
  return store_.unread_of(thread);
}

StoreResult<void> History::count_unread(std::string_view thread) {
  auto count = unread(thread);
  if (!count) return qn::fail(count.error());
  // The count is read and then written back, so the two belong in one transaction, as when
  // record_steps calls this.
  return store_.set_unread(thread, *count + 1);
}

StoreResult<std::int64_t> History::waiting() {
  auto counts = store_.load_unread();
  if (!counts) return qn::fail(counts.error());
  // Counts threads, not lines: unread counts of 3, 0 and 5 give 2.
  return static_cast<std::int64_t>(
      std::count_if(counts->begin(), counts->end(), [](const auto& c) { return c.second != 0; }));
}

StoreResult<Timer> History::timer_of(std::string_view thread) {
  auto timer = store_.timer(thread);
  if (!timer) return qn::fail(timer.error());
  // A thread with no stored timer reads as zeros, so callers need no separate case for a missing
  // one.
  return timer->value_or(Timer{0, 0});
}

StoreResult<void> History::set_timer(std::string_view thread, const Timer& timer) {
  return store_.write_timer(thread, timer);
}

}  // namespace ostrelid::chat::history
