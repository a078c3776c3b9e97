// The chat database beside plain SQLite on the same schema and file kind:
//  - record1000: 1,000 text lines into one conversation. Ours is the
//    history's record (each statement its own autocommitted transaction, a
//    fresh prepare per statement, the 500-line cap checked after each);
//    "upsert-autocommit" is the bare store's upsert alone; the peer makes the
//    same inserts with one prepared statement in one transaction.
//  - page100: the 100 lines before the newest of a 100,000-line conversation.
//  - heads/N: the newest line of each of N conversations (5 lines each).
//    The peer runs the same per-conversation query, prepared once.
//  - open/N: what opening a conversation of N lines asks of the history
//    (unread cleared, countdowns started, the newest page read) beside
//    reading that page alone.
//  - next_line/10000: recording one line into a conversation that holds
//    10,000 (as a restore leaves it), pruning it to the cap, beside a bare
//    upsert with its own commit on the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/chat_rows.h"
#include "bench/ratio_main.h"
#include "core/chat/history.h"
#include "core/chat/store.h"

namespace {

using ostrelid::chat::ChatLine;
using ostrelid::chat::Kind;
using ostrelid::chat::Status;
using ostrelid::chat::history::History;
using ostrelid::chat::store::ChatStore;
using namespace ostrelid::bench::rows;

// fill writes `per` lines into each of `threads` conversations in one
// transaction, on a file whose schema the store made.
void fill(const std::string& path, int threads, std::int64_t per) {
  (void)ChatStore::open(path);
  sqlite3* db = raw_open(path);
  // A single transaction spares a commit for each row, which matters at 100,000 lines.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  {
    // The inner block finalizes the insert before the close below: sqlite3_close refuses a
    // connection that still has a live statement.
    RawInsert ins(db);
    // n runs on across conversations, so no id or stamp repeats in the file. With per = 5,
    // conversation 2 gets n from 10 to 14, stamped 1000010 to 1000014.
    std::int64_t n = 0;
    for (int t = 0; t < threads; ++t) {
      const std::string key = thread_key(t);
      for (std::int64_t i = 0; i < per; ++i, ++n) ins.put(key, text_line(n), 1000000 + n);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Builds a line from the current row of a statement that selects kColumns. Index 1, the thread, is
// passed over because a ChatLine is filled without it. The text pointers belong to SQLite and go
// stale at the next step or reset, so they are copied into strings here; id, text, kind and status
// are read without a null check, which suits the rows that fill writes.
ChatLine read_row(sqlite3_stmt* st) {
  ChatLine l;
  l.id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  l.mine = sqlite3_column_int64(st, 2) != 0;
  l.text = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
  l.at_ms = sqlite3_column_int64(st, 4);
  l.at_us = sqlite3_column_int64(st, 5);
  l.kind = ostrelid::chat::parse_kind(reinterpret_cast<const char*>(sqlite3_column_text(st, 6)))
               .value_or(Kind::kText);
  // RawInsert binds the image as NULL, and a string cannot be built from a null pointer.
  if (sqlite3_column_type(st, 7) != SQLITE_NULL)
    l.image_path = reinterpret_cast<const char*>(sqlite3_column_text(st, 7));
  l.status = ostrelid::chat::parse_status(reinterpret_cast<const char*>(sqlite3_column_text(st, 8)))
                 .value_or(Status::kSent);
  l.duration_sec = sqlite3_column_int64(st, 9);
  l.progress = static_cast<float>(sqlite3_column_double(st, 10));
  l.acknowledged = sqlite3_column_int64(st, 11) != 0;
  l.ttl_sec = sqlite3_column_int64(st, 12);
  l.expire_at_ms = sqlite3_column_int64(st, 13);
  l.forwarded = sqlite3_column_int64(st, 14) != 0;
  return l;
}

constexpr int kBatch = 1000;

void ours_record(benchmark::State& state) {
  // Declared before the history so that it is destroyed after it, and the directory goes once the
  // history is gone.
  TempDb tmp;
  auto history = History::open(tmp.path());
  const std::string key = thread_key(0);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(history->record(key, text_line(n++), false));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same batches as ours_record with no pruning step from the history, so the difference between
// the two shows what the history adds to the bare write.
void store_upsert(benchmark::State& state) {
  TempDb tmp;
  auto store = ChatStore::open(tmp.path());
  const std::string key = thread_key(0);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(store->upsert(key, text_line(n++)));
  }
  // Counts lines, not batches, so the reported rate is lines per second.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void sqlite_record(benchmark::State& state) {
  TempDb tmp;
  (void)ChatStore::open(tmp.path());
  sqlite3* db = raw_open(tmp.path());
  const std::string key = thread_key(0);
  std::int64_t n = 0;
  {
    // The statement is prepared outside the timed loop and reused by each batch; the block ends
    // its life before the close.
    RawInsert ins(db);
    for (auto _ : state) {
      // The transaction is inside the timed loop, so its one commit is shared by 1,000 inserts.
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (int i = 0; i < kBatch; ++i, ++n) ins.put(key, text_line(n), 1000000 + n);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

constexpr std::int64_t kLongThread = 100000;
// The newest line of the long conversation carries this stamp.
constexpr std::int64_t kNewestUs = 1000000 + kLongThread - 1;

void ours_page(benchmark::State& state) {
  TempDb tmp;
  fill(tmp.path(), 1, kLongThread);
  auto store = ChatStore::open(tmp.path());
  const std::string key = thread_key(0);
  for (auto _ : state) {
    // The bound is the newest line's own stamp, which leaves that line out and asks for the 100
    // before it.
    auto page = store->load_before(key, kNewestUs, 100);
    // A page of another size fails the benchmark, so no time is reported for less work than the
    // case names.
    if (!page || page->size() != 100) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}

void sqlite_page(benchmark::State& state) {
  TempDb tmp;
  fill(tmp.path(), 1, kLongThread);
  sqlite3* db = raw_open(tmp.path());
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM messages WHERE thread = ?1 AND at_us < ?2 ORDER BY at_us DESC, "
                          "id DESC LIMIT ?3";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  const std::string key = thread_key(0);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_STATIC);
    // The comparison is strict. The newest line is n = 99999 with stamp 1099999, so the page holds
    // n from 99899 to 99998.
    sqlite3_bind_int64(st, 2, kNewestUs);
    sqlite3_bind_int64(st, 3, 100);
    std::vector<ChatLine> page;
    while (sqlite3_step(st) == SQLITE_ROW) page.push_back(read_row(st));
    sqlite3_reset(st);
    // The query runs newest first so that LIMIT keeps the lines nearest the bound; reversing puts
    // the page in oldest-first order.
    std::reverse(page.begin(), page.end());
    if (page.size() != 100) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void ours_heads(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  TempDb tmp;
  // Five lines each, so the largest case, 10,000 conversations, fills 50,000 rows.
  fill(tmp.path(), static_cast<int>(threads), 5);
  auto store = ChatStore::open(tmp.path());
  for (auto _ : state) {
    auto heads = store->load_heads();
    if (!heads || heads->size() != threads) state.SkipWithError("heads missing");
    benchmark::DoNotOptimize(heads);
  }
}

// The outer statement walks the distinct threads while the inner one, on the same connection,
// fetches the newest line of each. Both are prepared once before timing; the steps, the copies
// into ChatLine and the final sort are all timed.
void sqlite_heads(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  TempDb tmp;
  fill(tmp.path(), static_cast<int>(threads), 5);
  sqlite3* db = raw_open(tmp.path());
  sqlite3_stmt* distinct = nullptr;
  sqlite3_stmt* latest = nullptr;
  sqlite3_prepare_v2(db, "SELECT DISTINCT thread FROM messages", -1, &distinct, nullptr);
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM messages WHERE thread = ?1 ORDER BY at_us DESC, id DESC LIMIT 1";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &latest, nullptr);
  for (auto _ : state) {
    std::vector<std::pair<std::string, ChatLine>> heads;
    while (sqlite3_step(distinct) == SQLITE_ROW) {
      // Copied out of the row because it is both bound to the inner statement and kept in the
      // result.
      std::string key = reinterpret_cast<const char*>(sqlite3_column_text(distinct, 0));
      sqlite3_bind_text(latest, 1, key.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(latest) == SQLITE_ROW) heads.emplace_back(key, read_row(latest));
      // LIMIT 1 has given its row but the statement is still active; it must be reset before the
      // next key can be bound.
      sqlite3_reset(latest);
    }
    sqlite3_reset(distinct);
    // Newest conversation first, and for equal stamps the larger id first, the same order the
    // query uses within a thread.
    std::stable_sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
      const auto sa = ostrelid::chat::stamp_of(a.second), sb = ostrelid::chat::stamp_of(b.second);
      return sa != sb ? sa > sb : a.second.id > b.second.id;
    });
    if (heads.size() != threads) state.SkipWithError("heads missing");
    benchmark::DoNotOptimize(heads);
  }
  sqlite3_finalize(distinct);
  sqlite3_finalize(latest);
  sqlite3_close(db);
}


// Equal to the smallest conversation registered for the open cases, so even that one yields a full
// page and passes the size check.
constexpr std::int64_t kOpenPage = 100;

// The file is kept for all iterations, so from the second one on the unread count is already zero
// and the countdown call sees the same rows again. The result is the cost of reopening a
// conversation, not of a first opening.
void ours_open(benchmark::State& state) {
  TempDb tmp;
  fill(tmp.path(), 1, state.range(0));
  auto history = History::open(tmp.path());
  const std::string key = thread_key(0);
  for (auto _ : state) {
    auto cleared = history->store().set_unread(key, 0);
    auto started = history->start_countdowns(key, 1700000000000);
    auto page = history->store().load_latest(key, kOpenPage);
    if (!cleared || !started || !page || page->size() != kOpenPage)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(page);
  }
}

// Reads the same page from an equally filled file without the two calls before it, so the gap to
// ours_open is what those calls cost.
void page_open(benchmark::State& state) {
  TempDb tmp;
  fill(tmp.path(), 1, state.range(0));
  auto store = ChatStore::open(tmp.path());
  const std::string key = thread_key(0);
  for (auto _ : state) {
    auto page = store->load_latest(key, kOpenPage);
    if (!page || page->size() != kOpenPage) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}

// fill writes n from 0 to 9999, so text_line(kRestored) is a new id and the conversation grows to
// 10,001 lines.
constexpr std::int64_t kRestored = 10000;

// Recording prunes the conversation, so a file can serve one iteration only. Each round builds a
// fresh one and removes it with the clock stopped, leaving the record and its check as the timed
// part.
void ours_next_line(benchmark::State& state) {
  const std::string key = thread_key(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempDb>();
    fill(tmp->path(), 1, kRestored);
    // The optional lets the history be destroyed by hand, before its directory and while timing is
    // paused. It wraps the result of open, hence the double dereference below.
    std::optional history(History::open(tmp->path()));
    state.ResumeTiming();
    auto recorded = (*history)->record(key, text_line(kRestored), false);
    // Both layers of the result are tested before pruned is read. With a cap of 500, one record
    // must prune 10000 + 1 - 500 = 9501 lines.
    if (!recorded || !*recorded || (*recorded)->pruned.size() != kRestored + 1 - History::kKeep)
      state.SkipWithError("record failed");
    state.PauseTiming();
    history.reset();
    tmp.reset();
    // Timing has to be running again before the next round, which begins by pausing it.
    state.ResumeTiming();
  }
}

// The same setup and the same new line as ours_next_line, but the conversation is left at 10,001
// lines, so the gap between the two is the pruning.
void upsert_next_line(benchmark::State& state) {
  const std::string key = thread_key(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempDb>();
    fill(tmp->path(), 1, kRestored);
    std::optional store(ChatStore::open(tmp->path()));
    state.ResumeTiming();
    if (!(*store)->upsert(key, text_line(kRestored))) state.SkipWithError("upsert failed");
    state.PauseTiming();
    store.reset();
    tmp.reset();
    state.ResumeTiming();
  }
}

}  // namespace

// Wall time includes waiting on the disk for commits, which CPU time would leave out.
BENCHMARK(ours_record)->Name("ours/record1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(store_upsert)
    ->Name("upsert-autocommit/record1000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(sqlite_record)->Name("sqlite/record1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_page)->Name("ours/page100")->Unit(benchmark::kMicrosecond);
BENCHMARK(sqlite_page)->Name("sqlite/page100")->Unit(benchmark::kMicrosecond);
// Runs with 10, 100, 1,000 and 10,000 conversations.
BENCHMARK(ours_heads)->Name("ours/heads")->Unit(benchmark::kMillisecond)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(sqlite_heads)->Name("sqlite/heads")->Unit(benchmark::kMillisecond)->RangeMultiplier(10)->Range(10, 10000);
// The argument is the length of the conversation and is added to the name, so ours/open/100 stands
// beside page/open/100.
BENCHMARK(ours_open)->Name("ours/open")->Unit(benchmark::kMicrosecond)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(page_open)->Name("page/open")->Unit(benchmark::kMicrosecond)->Arg(100)->Arg(10000)->Arg(100000);
// The count is fixed because each round refills 10,000 rows off the clock; a count chosen from the
// timed part alone could make the whole run very long.
BENCHMARK(ours_next_line)->Name("ours/next_line10000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(upsert_next_line)->Name("upsert-autocommit/next_line10000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

OSTRELID_BENCH_MAIN()
