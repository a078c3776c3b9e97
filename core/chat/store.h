// The chat database: one SQLite file with every line of every conversation,
// the call log, the unread counts and the disappearing timers. One connection
// with its statements compiled once, no lock of its own: the history lock
// serialises every call.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/call_record.h"
#include "core/chat/chat_line.h"
#include "core/chat/disappearing.h"
#include "core/chat/sql.h"

namespace ostrelid::chat::store {

using disappearing::Timer;

// A line with the conversation (the peer's key) it belongs to.
struct ThreadLine {
  std::string thread;
  ChatLine line;

  bool operator==(const ThreadLine&) const = default;
};

// The call log keeps this many of the newest records.
inline constexpr int kCallsKept = 500;

class ChatStore {
 public:
  // open opens or creates the file at path and brings its schema up to date
  // in one transaction. A new file is created private to the user.
  static StoreResult<ChatStore> open(const std::string& path);

  // Lines. upsert replaces a row with the same id whatever its thread.
  StoreResult<void> upsert(std::string_view thread, const ChatLine& line);
  StoreResult<void> delete_message(std::string_view id);
  StoreResult<std::optional<ThreadLine>> load_message(std::string_view id);
  // load_latest and load_before give lines oldest first.
  StoreResult<std::vector<ChatLine>> load_latest(std::string_view thread, std::int64_t limit);
  StoreResult<std::vector<ChatLine>> load_before(std::string_view thread, std::int64_t before_us,
                                                 std::int64_t limit);
  // load_heads gives the newest line of every conversation, newest first.
  StoreResult<std::vector<ThreadLine>> load_heads();
  StoreResult<std::vector<ThreadLine>> load_all();
  StoreResult<std::set<std::string>> all_ids();
  StoreResult<std::int64_t> count_thread(std::string_view thread);
  // oldest_beyond gives the lines beyond the newest `keep`, oldest first.
  StoreResult<std::vector<ChatLine>> oldest_beyond(std::string_view thread, std::int64_t keep);
  // expired gives the lines with 0 < expire_at <= now_ms, in expiry order.
  StoreResult<std::vector<ThreadLine>> expired(std::int64_t now_ms);
  StoreResult<std::optional<std::int64_t>> next_expiry();
  StoreResult<std::vector<ThreadLine>> unsent_mine();
  // stale_sent_mine: my TEXT and LOCATION lines still SENT, written after
  // since_ms and not after later_ms, in conversations where the peer has
  // receipted a line of mine written after them or, for lines written by
  // quiet_ms, any line of mine; by time, then id.
  StoreResult<std::vector<ThreadLine>> stale_sent_mine(std::int64_t since_ms,
                                                       std::int64_t later_ms,
                                                       std::int64_t quiet_ms);
  StoreResult<std::vector<ThreadLine>> unfinished_transfers_mine();
  StoreResult<std::vector<std::string>> unreceipted_theirs(std::string_view thread);
  StoreResult<std::vector<std::string>> unacknowledged_theirs(std::string_view thread);
  // delete_thread removes the lines, the unread row and the call records of
  // a conversation, stopping at the first failure; its timer stays.
  StoreResult<void> delete_thread(std::string_view thread);

  // Call log, newest 500 kept; load_calls skips rows of an unknown direction.
  StoreResult<void> insert_call(const CallRecord& record);
  StoreResult<std::vector<CallRecord>> load_calls();

  // Unread counts; a count of 0 removes the row.
  StoreResult<void> set_unread(std::string_view thread, std::int64_t count);
  StoreResult<std::map<std::string, std::int64_t>> load_unread();
  // unread_of: one conversation's count (0 without a row).
  StoreResult<std::int64_t> unread_of(std::string_view thread);

  // Timers.
  StoreResult<std::optional<Timer>> timer(std::string_view thread);
  StoreResult<std::map<std::string, Timer>> load_timers();
  StoreResult<void> write_timer(std::string_view thread, const Timer& timer);

  // For the few statements that callers run on these tables themselves:
  // execute runs one statement without rows; strings gives column 0 of every
  // row as text. Values are always bound, never written into sql.
  StoreResult<void> execute(std::string_view sql, std::initializer_list<Param> params = {});
  StoreResult<std::vector<std::string>> strings(std::string_view sql,
                                                std::initializer_list<Param> params = {});

  // transaction runs body (giving a StoreResult) inside one transaction, or
  // inside the caller's when one is open: one commit, one sync, for all its
  // statements. When body fails, what it wrote before is committed with the
  // rest, unless the failure (a full disk, an I/O error, no memory) made
  // SQLite roll the whole transaction back, which it may do: then nothing
  // of it is written. A failed commit undoes it all. A body that only reads
  // passes writes false: its statements then share one lock and one look at
  // the file.
  template <typename F>
  auto transaction(F&& body, bool writes = true) -> decltype(body()) {
    if (sqlite3_get_autocommit(db_.get()) == 0) return body();
    if (auto begun = execute(writes ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun)
      return qn::fail(begun.error());
    auto result = body();
    auto committed = execute("COMMIT");
    auto after = std::exchange(after_commit_, {});
    if (!committed) {
      if (sqlite3_get_autocommit(db_.get()) == 0) (void)execute("ROLLBACK");
      if (result) return qn::fail(committed.error());
      return result;
    }
    for (auto& done : after) done();
    return result;
  }

  // after_commit runs done once the open transaction has committed, and
  // drops it when that transaction fails; outside a transaction it runs
  // done at once. For work beside the file that must not outrun the rows
  // it goes with, such as deleting the picture of a deleted line.
  void after_commit(std::function<void()> done) {
    if (sqlite3_get_autocommit(db_.get()) != 0) {
      done();
    } else {
      after_commit_.push_back(std::move(done));
    }
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit ChatStore(sqlite3* db) : db_(db) {}

  StoreResult<bool> is_new();
  StoreResult<void> prepare();
  void repair_timer_lines();
  StoreResult<void> create();
  StoreResult<void> ensure(const std::set<std::string>& columns);
  StoreResult<std::vector<ThreadLine>> heads_in_one_read();
  // schema runs one statement of the schema work, outside the cache.
  StoreResult<void> schema(std::string_view sql);
  StoreResult<Statement> statement(std::string_view sql, std::initializer_list<Param> params = {});
  template <typename F>
  StoreResult<void> walk(std::string_view sql, std::initializer_list<Param> params, F&& row) {
    auto st = statement(sql, params);
    if (!st) return qn::fail(st.error());
    return st->each_row(std::forward<F>(row));
  }
  StoreResult<std::set<std::string>> columns_of(std::string_view table);
  StoreResult<std::vector<ChatLine>> lines(std::string_view sql,
                                           std::initializer_list<Param> params);
  StoreResult<std::vector<ThreadLine>> thread_lines(std::string_view sql,
                                                    std::initializer_list<Param> params);

  std::unique_ptr<sqlite3, Close> db_;
  // Declared after the connection, so its statements are finalized first.
  StatementCache cache_;
  std::vector<std::function<void()>> after_commit_;
};

}  // namespace ostrelid::chat::store
