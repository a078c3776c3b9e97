/*
 * Keeps chat lines, call records, unread counts and conversation timers in one SQLite database.
 * open creates or extends the schema before it hands out a store; later calls pair a fixed SQL
 * text with bound values, and the read helpers at the top turn rows into typed records. A column
 * that does not read stops the walk and its error replaces the partial result. Writes that belong
 * together run inside transaction. The connection is opened without SQLite's own mutex, so two
 * threads must not use one store at the same time.
 */
#include "core/chat/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace ostrelid::chat::store {
namespace {

// The line columns, in the order of the table and of read_line.
#define LINE_COLUMNS                                                                          \
  "id, thread, mine, text, at_ms, at_us, kind, image, status, duration, progress, ack, ttl, " \
  "expire_at, fwd"

// A row with the same id is replaced whole, so the caller must pass the complete line; no column
// keeps its old value. The fifteen numbers follow the order of LINE_COLUMNS.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO messages(" LINE_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr std::string_view kLoadMessage = "SELECT " LINE_COLUMNS " FROM messages WHERE id = ?1";
// Descending order makes LIMIT keep the newest lines; the id decides between equal stamps, so the
// result does not vary from call to call.
constexpr std::string_view kLoadLatest = "SELECT " LINE_COLUMNS
                                         " FROM messages WHERE thread = ?1 ORDER BY at_us DESC, "
                                         "id DESC LIMIT ?2";
// The bound is exclusive: with ?2 at 500, a line stamped 499 is given and one stamped 500 is not.
constexpr std::string_view kLoadBefore = "SELECT " LINE_COLUMNS
                                         " FROM messages WHERE thread = ?1 AND at_us < ?2 ORDER "
                                         "BY at_us DESC, id DESC LIMIT ?3";
constexpr std::string_view kLoadAll =
    "SELECT " LINE_COLUMNS " FROM messages ORDER BY thread, at_us, id";
constexpr std::string_view kOldest = "SELECT " LINE_COLUMNS
                                     " FROM messages WHERE thread = ?1 ORDER BY at_us ASC, id ASC "
                                     "LIMIT ?2";
// An expire_at of 0 means no expiry is set. The condition above 0 also matches that of the partial
// index messages_by_expiry, which lets SQLite use it here.
constexpr std::string_view kExpired = "SELECT " LINE_COLUMNS
                                      " FROM messages WHERE expire_at > 0 AND expire_at <= ?1 "
                                      "ORDER BY expire_at";
// TEXT and LOCATION are the two kinds that resume::envelope_for can rebuild, so other kinds are
// not offered for resending here.
constexpr std::string_view kUnsentMine =
    "SELECT " LINE_COLUMNS
    " FROM messages WHERE mine = 1 AND kind IN ('TEXT', 'LOCATION') AND status IN ('SENDING', "
    "'FAILED') ORDER BY at_us, id";
// A line without a stored path is left out, as it names no file to transfer again.
constexpr std::string_view kUnfinishedTransfersMine =
    "SELECT " LINE_COLUMNS
    " FROM messages WHERE mine = 1 AND kind IN ('IMAGE', 'FILE') AND status IN ('SENDING', "
    "'FAILED') AND image IS NOT NULL ORDER BY at_us, id";
// My lines still SENT although the peer answers: a later line of mine
// receipted (?2), or a quiet time passed (?3) where any line of mine was.
constexpr std::string_view kStaleSentMine =
    "SELECT " LINE_COLUMNS
    " FROM messages m WHERE mine = 1 AND kind IN ('TEXT', 'LOCATION') AND status = 'SENT' AND "
    "at_ms > ?1 AND at_ms <= ?2 AND EXISTS (SELECT 1 FROM messages l WHERE l.thread = m.thread "
    "AND l.mine = 1 AND l.status IN ('DELIVERED', 'READ') AND (l.at_us > m.at_us OR m.at_ms <= "
    "?3)) ORDER BY at_us, id";
#undef LINE_COLUMNS

// A picture or file counts only once its progress has reached 1 and it has a path; other kinds
// count at once. At progress 0.5 an IMAGE is not listed.
constexpr std::string_view kUnreceiptedTheirs =
    "SELECT id FROM messages WHERE thread = ?1 AND mine = 0 AND kind != 'CALL' AND status != "
    "'READ' AND (kind NOT IN ('IMAGE', 'FILE') OR (progress >= 1 AND image IS NOT NULL)) ORDER BY "
    "at_us, id";
// Unlike the query above, this one ignores status and progress: a half-received picture is listed
// as long as its ack is 0.
constexpr std::string_view kUnacknowledgedTheirs =
    "SELECT id FROM messages WHERE thread = ?1 AND mine = 0 AND kind != 'CALL' AND ack = 0 ORDER "
    "BY at_us, id";

// Holds the first columns only. A column added here must also go into kFirstColumns if
// kAddedColumns names it, or a new file would get it twice and fail to open.
constexpr std::string_view kCreateMessages =
    "CREATE TABLE messages(\n"
    "  id TEXT PRIMARY KEY,\n"
    "  thread TEXT NOT NULL,\n"
    "  mine INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  at_us INTEGER NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  image TEXT,\n"
    "  status TEXT NOT NULL,\n"
    "  duration INTEGER NOT NULL DEFAULT 0,\n"
    "  progress REAL NOT NULL DEFAULT 1,\n"
    "  ack INTEGER NOT NULL DEFAULT 1\n"
    ")";
constexpr std::string_view kCreateCalls =
    "CREATE TABLE calls(\n"
    "  id TEXT PRIMARY KEY,\n"
    "  peer TEXT NOT NULL,\n"
    "  direction TEXT NOT NULL,\n"
    "  at_us INTEGER NOT NULL,\n"
    "  duration INTEGER NOT NULL DEFAULT 0\n"
    ")";

// The received lines whose countdown has not started, by conversation in
// stamp order: opening a conversation finds them without reading its other
// lines. An older file gets it on its next open; an older program ignores it.
constexpr std::string_view kCreateAwaitingCountdown =
    "CREATE INDEX IF NOT EXISTS messages_awaiting_countdown ON messages(thread, at_us, id) WHERE "
    "mine = 0 AND ttl > 0 AND expire_at = 0";

// A column that came after the first table layout: ensure looks for the name and runs the
// statement when it is absent.
struct AddedColumn {
  std::string_view name;
  std::string_view statement;
};
// SQLite accepts a NOT NULL column on an existing table only with a default other than NULL. Old
// rows then read as 0: no timer, no expiry, not forwarded.
constexpr AddedColumn kAddedColumns[] = {
    {"ttl", "ALTER TABLE messages ADD COLUMN ttl INTEGER NOT NULL DEFAULT 0"},
    {"expire_at", "ALTER TABLE messages ADD COLUMN expire_at INTEGER NOT NULL DEFAULT 0"},
    {"fwd", "ALTER TABLE messages ADD COLUMN fwd INTEGER NOT NULL DEFAULT 0"},
};

// The creation statement's own columns, which the column step sees on a new
// file.
const std::set<std::string> kFirstColumns = {"id",     "thread",   "mine",     "text",
                                             "at_ms",  "at_us",    "kind",     "image",
                                             "status", "duration", "progress", "ack"};

// take moves a read value into out, or keeps its error in err.
template <typename T, typename U>
bool take(StoreResult<T> r, U& out, StoreError& err) {
  if (!r) {
    err = r.error();
    return false;
  }
  // Reached on success only, so a failed read leaves out as it was.
  out = std::move(*r);
  return true;
}

// Column numbers follow LINE_COLUMNS, so a change there must be made here and in upsert too.
// Column 1, the thread, is skipped because ChatLine does not take it; read_pair reads it.
StoreResult<ChatLine> read_line(const Statement& st) {
  ChatLine l;
  StoreError e;
  std::int64_t mine = 0, ack = 0, fwd = 0;
  std::string kind, status;
  double progress = 0;
  // The chain stops at the first column that fails, so e holds that column's error and the rest
  // are not read.
  const bool ok = take(st.text(0), l.id, e) && take(st.integer(2), mine, e) &&
                  take(st.text(3), l.text, e) && take(st.integer(4), l.at_ms, e) &&
                  take(st.integer(5), l.at_us, e) && take(st.text(6), kind, e) &&
                  take(st.optional_text(7), l.image_path, e) && take(st.text(8), status, e) &&
                  take(st.integer(9), l.duration_sec, e) && take(st.real(10), progress, e) &&
                  take(st.integer(11), ack, e) && take(st.integer(12), l.ttl_sec, e) &&
                  take(st.integer(13), l.expire_at_ms, e) && take(st.integer(14), fwd, e);
  if (!ok) return qn::fail(e);
  l.mine = mine != 0;
  l.acknowledged = ack != 0;
  l.forwarded = fwd != 0;
  l.progress = static_cast<float>(progress);
  // An unknown kind or status word does not fail the row: it reads as a text or as sent. Writing
  // such a line back through upsert stores the substitute word.
  l.kind = parse_kind(kind).value_or(Kind::kText);
  l.status = parse_status(status).value_or(Status::kSent);
  return l;
}

// SQLite integers have 64 bits. A value such as 2147483648 is refused with a conversion error
// instead of being cut to a wrong 32-bit number.
StoreResult<std::int32_t> narrow_i32(const Statement& st, int col) {
  auto v = st.integer(col);
  if (!v) return qn::fail(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max())
    return qn::fail(StoreError{StoreError::Kind::kConversion, SQLITE_RANGE,
                               "column " + std::to_string(col) + ": value out of range"});
  return static_cast<std::int32_t>(*v);
}

// The version must stand in the column right after the seconds; first_col lets the same reader
// serve rows with or without a leading thread column.
StoreResult<Timer> read_timer(const Statement& st, int first_col) {
  auto seconds = st.integer(first_col);
  if (!seconds) return qn::fail(seconds.error());
  auto version = narrow_i32(st, first_col + 1);
  if (!version) return qn::fail(version.error());
  return Timer{*seconds, *version};
}

// read_pair reads the thread from column 1, then the line.
StoreResult<ThreadLine> read_pair(const Statement& st) {
  auto thread = st.text(1);
  if (!thread) return qn::fail(thread.error());
  auto line = read_line(st);
  if (!line) return qn::fail(line.error());
  return ThreadLine{std::move(*thread), std::move(*line)};
}

// read_call gives nothing for a row whose direction word is unknown.
StoreResult<std::optional<CallRecord>> read_call(const Statement& st) {
  CallRecord record;
  std::string direction;
  StoreError err;
  const bool ok = take(st.text(0), record.id, err) && take(st.text(1), record.peer, err) &&
                  take(st.text(2), direction, err) && take(st.integer(3), record.at_us, err) &&
                  take(st.integer(4), record.duration, err);
  if (!ok) return qn::fail(err);
  const auto dir = parse_direction(direction);
  // Success with nothing inside: load_calls can pass over the row, while a column that fails to
  // read still ends its walk.
  if (!dir) return std::optional<CallRecord>();
  record.direction = *dir;
  return std::optional<CallRecord>(std::move(record));
}

// put adds a read value to a container, or passes its error on.
template <typename T, typename C>
StoreResult<void> put(StoreResult<T> r, C& out) {
  if (!r) return qn::fail(r.error());
  // Inserting at the end appends to a vector; for a set the position is only a hint, so the same
  // code fills both.
  out.insert(out.end(), std::move(*r));
  return {};
}

// collected gives value once the walk that filled it succeeded.
template <typename T>
StoreResult<T> collected(StoreResult<void> walk, T value) {
  // What was gathered before the failure is dropped, so callers do not take a partial list for a
  // full one.
  if (!walk) return qn::fail(walk.error());
  return value;
}

// A new file is made private before SQLite opens it; SQLite then gives its
// journal the same mode. URI names and the names of SQLite's own memory and
// temporary databases are left to SQLite.
void create_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // O_EXCL makes this act on new files only: an existing one keeps its mode and content. Mode 0600
  // admits the owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A failure is passed over here, since an existing file also lands in it and SQLite reports a
  // path it cannot open.
  if (fd >= 0) ::close(fd);
}

}  // namespace

StoreResult<ChatStore> ChatStore::open(const std::string& path) {
  // SQLite takes a C string and would stop at the NUL, opening a file under a shorter name than
  // the caller gave.
  if (path.find('\0') != std::string::npos) {
    return qn::fail(StoreError{StoreError::Kind::kSqlite, SQLITE_CANTOPEN,
                               "the database path holds a NUL character"});
  }
  create_private(path);
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually gives a handle even when opening fails, and it must be closed. The store takes
  // it before the check, and the error text is read while the handle still lives.
  ChatStore store(raw);
  if (rc != SQLITE_OK) return qn::fail(sqlite_error(raw, rc));
  // From here on error codes carry SQLite's finer extended values, which StoreError passes on.
  sqlite3_extended_result_codes(raw, 1);
  // A lock held by another connection is waited for up to 5000 ms before a call fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  auto prepared = store.prepare();
  if (!prepared) return qn::fail(prepared.error());
  return store;
}

// Asks for the messages table, not for the file: the empty file left by create_private counts as
// new. The statement is finalized on return, before prepare begins its transaction.
StoreResult<bool> ChatStore::is_new() {
  auto st = Statement::prepare(
      db_.get(), "SELECT COUNT(*) = 0 FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  if (!st) return qn::fail(st.error());
  auto row = st->step();
  if (!row) return qn::fail(row.error());
  auto fresh = st->integer(0);
  if (!fresh) return qn::fail(fresh.error());
  return *fresh != 0;
}

StoreResult<void> ChatStore::prepare() {
  auto fresh = is_new();
  if (!fresh) return qn::fail(fresh.error());
  // A deferred transaction takes no lock at this point; the locks come with the first statement
  // that reads or writes.
  auto begun = schema("BEGIN DEFERRED");
  if (!begun) return begun;
  // Both paths, creating and extending, end in one result, so commit and rollback are decided in a
  // single place.
  StoreResult<void> done = [&]() -> StoreResult<void> {
    if (*fresh) return create();
    auto columns = columns_of("messages");
    if (!columns) return qn::fail(columns.error());
    return ensure(*columns);
  }();
  // The commit itself can fail, and its error then takes the same way to the rollback. Autocommit
  // being 0 tells that a transaction is still open; SQLite may already have ended it after some
  // errors.
  if (done) done = schema("COMMIT");
  // The schema work of one open lands whole or not at all.
  if (!done && sqlite3_get_autocommit(db_.get()) == 0) (void)schema("ROLLBACK");
  // A file just created has no lines to repair.
  if (done && !*fresh) repair_timer_lines();
  return done;
}

// Earlier builds recorded my timer changes SENDING, and no pass sends one
// again: they move on to SENT, as a timer line is recorded now. Outside the
// schema transaction and only when such a line exists, so that an open
// beside a connection that is writing never has to upgrade a read lock
// (which SQLite refuses at once, without waiting). A repair that fails is
// tried again at the next open.
void ChatStore::repair_timer_lines() {
  auto st = Statement::prepare(db_.get(),
                               "SELECT EXISTS(SELECT 1 FROM messages WHERE mine = 1 AND kind = "
                               "'TIMER' AND status = 'SENDING')");
  // Failures return without a report, because the store is usable without the repair.
  if (!st) return;
  auto row = st->step();
  if (!row || !*row) return;
  auto any = st->integer(0);
  if (!any || *any == 0) return;
  (void)schema(
      "UPDATE messages SET status = 'SENT' WHERE mine = 1 AND kind = 'TIMER' AND status = "
      "'SENDING'");
}

// Builds the first layout, then lets ensure add the later columns, so that new and old files reach
// their present form by the same statements. It relies on the transaction prepare has opened: a
// failure halfway leaves no tables behind.
StoreResult<void> ChatStore::create() {
  for (std::string_view sql :
       {kCreateMessages,
        std::string_view("CREATE INDEX messages_by_thread ON messages(thread, at_us)"),
        kCreateCalls, std::string_view("CREATE INDEX calls_by_time ON calls(at_us)"),
        std::string_view("CREATE TABLE unread(thread TEXT PRIMARY KEY, count INTEGER NOT NULL)")}) {
    auto r = schema(sql);
    if (!r) return r;
  }
  auto r = ensure(kFirstColumns);
  if (!r) return r;
  // The version number lies in the database header and is covered by the transaction, so it does
  // not stay behind when the creation is rolled back.
  return schema("PRAGMA user_version = 1");
}

// May run at every open: what exists is skipped. The columns come before the indexes because those
// name ttl and expire_at, and creating them on an old table would otherwise fail.
StoreResult<void> ChatStore::ensure(const std::set<std::string>& columns) {
  for (const AddedColumn& c : kAddedColumns) {
    // SQLite has no IF NOT EXISTS for adding a column, and adding one twice is an error, so the
    // names are compared here.
    if (columns.contains(std::string(c.name))) continue;
    auto r = schema(c.statement);
    if (!r) return r;
  }
  for (std::string_view sql : {
           std::string_view("CREATE INDEX IF NOT EXISTS messages_by_expiry ON messages(expire_at) "
                            "WHERE expire_at > 0"),
           std::string_view("CREATE TABLE IF NOT EXISTS timers(thread TEXT PRIMARY KEY, seconds "
                            "INTEGER NOT NULL, version INTEGER NOT NULL)"),
           kCreateAwaitingCountdown}) {
    auto r = schema(sql);
    if (!r) return r;
  }
  return {};
}

StoreResult<void> ChatStore::schema(std::string_view sql) {
  // Schema statements go past the cache, as they run once per open and need not stay compiled. The
  // qualifier is needed because the member execute hides the free function.
  return store::execute(db_.get(), sql);
}

StoreResult<Statement> ChatStore::statement(std::string_view sql,
                                            std::initializer_list<Param> params) {
  // A text asked for again reuses its compiled statement, so values belong in params; putting them
  // into the text would fill the cache with single-use entries.
  return cache_.prepare(db_.get(), sql, params);
}

StoreResult<std::set<std::string>> ChatStore::columns_of(std::string_view table) {
  // The table name is one of our own constants, never outside input.
  std::set<std::string> names;
  auto walk = query(db_.get(), "PRAGMA table_info(" + std::string(table) + ")", {},
                    [&](const Statement& st) { return put(st.text(1), names); });
  return collected(std::move(walk), std::move(names));
}

StoreResult<void> ChatStore::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto st = statement(sql, params);
  if (!st) return qn::fail(st.error());
  return st->run();
}

StoreResult<std::vector<std::string>> ChatStore::strings(std::string_view sql,
                                                         std::initializer_list<Param> params) {
  std::vector<std::string> out;
  // The explicit this is needed because the local result has the same name as the member function.
  auto walk =
      this->walk(sql, params, [&](const Statement& st) { return put(st.text(0), out); });
  return collected(std::move(walk), std::move(out));
}

// For queries that select LINE_COLUMNS where the caller already knows the thread; thread_lines is
// the variant that returns the thread with each line.
StoreResult<std::vector<ChatLine>> ChatStore::lines(std::string_view sql,
                                                    std::initializer_list<Param> params) {
  std::vector<ChatLine> out;
  auto walk =
      this->walk(sql, params, [&](const Statement& st) { return put(read_line(st), out); });
  return collected(std::move(walk), std::move(out));
}

StoreResult<std::vector<ThreadLine>> ChatStore::thread_lines(std::string_view sql,
                                                             std::initializer_list<Param> params) {
  std::vector<ThreadLine> out;
  auto walk =
      this->walk(sql, params, [&](const Statement& st) { return put(read_pair(st), out); });
  return collected(std::move(walk), std::move(out));
}

StoreResult<void> ChatStore::upsert(std::string_view thread, const ChatLine& line) {
  // The parameter is a view into the line, which outlives the call; a line without a path stores
  // NULL, not an empty text.
  const Param image = line.image_path ? Param(std::string_view(*line.image_path)) : Param(nullptr);
  // The at_us column receives stamp_of(line), the value the in-memory sorts also use, so SQL order
  // and theirs agree.
  return execute(kUpsert, {std::string_view(line.id), thread, std::int64_t{line.mine},
                           std::string_view(line.text), line.at_ms, stamp_of(line), word(line.kind),
                           image, word(line.status), line.duration_sec,
                           static_cast<double>(line.progress), std::int64_t{line.acknowledged},
                           line.ttl_sec, line.expire_at_ms, std::int64_t{line.forwarded}});
}

StoreResult<void> ChatStore::delete_message(std::string_view id) {
  // Deleting an id that is not stored also succeeds.
  return execute("DELETE FROM messages WHERE id = ?1", {id});
}

StoreResult<std::optional<ThreadLine>> ChatStore::load_message(std::string_view id) {
  auto found = thread_lines(kLoadMessage, {id});
  if (!found) return qn::fail(found.error());
  // The id is the primary key, so there is one row or none; none is a success without a value, not
  // an error.
  if (found->empty()) return std::optional<ThreadLine>();
  return std::optional<ThreadLine>(std::move(found->front()));
}

StoreResult<std::vector<ChatLine>> ChatStore::load_latest(std::string_view thread,
                                                          std::int64_t limit) {
  auto out = lines(kLoadLatest, {thread, limit});
  // Rows arrive newest first and are turned for reading order: stamps 9, 7, 5 become 5, 7, 9. An
  // error result holds no list to turn.
  if (out) std::reverse(out->begin(), out->end());
  return out;
}

StoreResult<std::vector<ChatLine>> ChatStore::load_before(std::string_view thread,
                                                          std::int64_t before_us,
                                                          std::int64_t limit) {
  // To page back, pass the stamp of the oldest line already held. As in load_latest, a negative
  // limit means no limit to SQLite.
  auto out = lines(kLoadBefore, {thread, before_us, limit});
  if (out) std::reverse(out->begin(), out->end());
  return out;
}

StoreResult<std::vector<ThreadLine>> ChatStore::load_heads() {
  // The list of threads and the newest line of each are read inside one transaction, so a write by
  // another connection cannot fall between them.
  return transaction([this] { return heads_in_one_read(); }, false);
}

StoreResult<std::vector<ThreadLine>> ChatStore::heads_in_one_read() {
  // The names are gathered completely before the loop, so no walk over messages is open while
  // load_latest runs its own.
  auto threads = strings("SELECT DISTINCT thread FROM messages");
  if (!threads) return qn::fail(threads.error());
  std::vector<ThreadLine> heads;
  for (std::string& thread : *threads) {
    auto latest = load_latest(thread, 1);
    if (!latest) return qn::fail(latest.error());
    if (latest->empty()) continue;
    heads.push_back(ThreadLine{std::move(thread), std::move(latest->back())});
  }
  // Newest conversation first, with the larger id first on equal stamps, the same rule as in
  // kLoadLatest. Heads stamped 5, 9 and 7 come out as 9, 7, 5.
  std::stable_sort(heads.begin(), heads.end(), [](const ThreadLine& a, const ThreadLine& b) {
    const std::int64_t sa = stamp_of(a.line), sb = stamp_of(b.line);
    if (sa != sb) return sa > sb;
    return a.line.id > b.line.id;
  });
  return heads;
}

StoreResult<std::vector<ThreadLine>> ChatStore::load_all() { return thread_lines(kLoadAll, {}); }

StoreResult<std::set<std::string>> ChatStore::all_ids() {
  auto ids = strings("SELECT id FROM messages");
  if (!ids) return qn::fail(ids.error());
  return std::set<std::string>(std::make_move_iterator(ids->begin()),
                               std::make_move_iterator(ids->end()));
}

StoreResult<std::int64_t> ChatStore::count_thread(std::string_view thread) {
  auto st = statement("SELECT COUNT(*) FROM messages WHERE thread = ?1", {thread});
  if (!st) return qn::fail(st.error());
  auto row = st->step();
  if (!row) return qn::fail(row.error());
  // COUNT gives one row even for an unknown thread, with the value 0, so the row flag needs no
  // check.
  return st->integer(0);
}

StoreResult<std::vector<ChatLine>> ChatStore::oldest_beyond(std::string_view thread,
                                                            std::int64_t keep) {
  auto count = count_thread(thread);
  if (!count) return qn::fail(count.error());
  // Besides saving a query, this keeps the limit below positive. With 50 lines and a keep of 100
  // it would be -50, which SQLite reads as no limit, and the whole conversation would be returned.
  if (*count <= keep) return std::vector<ChatLine>();
  // With 120 lines and a keep of 100, the 20 oldest are given; nothing is deleted here.
  return lines(kOldest, {thread, *count - keep});
}

StoreResult<std::vector<ThreadLine>> ChatStore::expired(std::int64_t now_ms) {
  // A line whose expiry equals now_ms is included. The lines stay stored until the caller deletes
  // them.
  return thread_lines(kExpired, {now_ms});
}

StoreResult<std::optional<std::int64_t>> ChatStore::next_expiry() {
  auto st = statement("SELECT MIN(expire_at) FROM messages WHERE expire_at > 0");
  if (!st) return qn::fail(st.error());
  auto row = st->step();
  if (!row) return qn::fail(row.error());
  // MIN over no rows still gives one row, holding NULL, so the absence of expiries shows here and
  // not as a missing row.
  if (st->is_null(0)) return std::optional<std::int64_t>();
  auto v = st->integer(0);
  if (!v) return qn::fail(v.error());
  return std::optional<std::int64_t>(*v);
}

StoreResult<std::vector<ThreadLine>> ChatStore::unsent_mine() {
  return thread_lines(kUnsentMine, {});
}

StoreResult<std::vector<ThreadLine>> ChatStore::stale_sent_mine(std::int64_t since_ms,
                                                                std::int64_t later_ms,
                                                                std::int64_t quiet_ms) {
  // The lower bound is exclusive and the upper inclusive: with 100 and 500, lines from 101 to 500
  // qualify. One at or before quiet_ms needs any delivered or read line of mine in its thread; a
  // newer one needs such a line with a later stamp.
  return thread_lines(kStaleSentMine, {since_ms, later_ms, quiet_ms});
}

StoreResult<std::vector<ThreadLine>> ChatStore::unfinished_transfers_mine() {
  return thread_lines(kUnfinishedTransfersMine, {});
}

StoreResult<std::vector<std::string>> ChatStore::unreceipted_theirs(std::string_view thread) {
  return strings(kUnreceiptedTheirs, {thread});
}

StoreResult<std::vector<std::string>> ChatStore::unacknowledged_theirs(std::string_view thread) {
  return strings(kUnacknowledgedTheirs, {thread});
}

StoreResult<void> ChatStore::delete_thread(std::string_view thread) {
  // The three deletes land together, so no unread count or call outlives its messages after a
  // failure. The timers table is not touched, so the conversation's timer stays.
  return transaction([&]() -> StoreResult<void> {
    for (std::string_view sql :
         {"DELETE FROM messages WHERE thread = ?1", "DELETE FROM unread WHERE thread = ?1",
          "DELETE FROM calls WHERE peer = ?1"}) {
      auto r = execute(sql, {thread});
      if (!r) return r;
    }
    return {};
  });
}

StoreResult<void> ChatStore::insert_call(const CallRecord& record) {
  // Skips the newest kCallsKept calls and deletes the rest. SQLite takes OFFSET only along with
  // LIMIT, and -1 there means no limit. The text is built once and stays the same, so the cache
  // finds it again.
  static const std::string kTrim =
      "DELETE FROM calls WHERE id IN (SELECT id FROM calls ORDER BY at_us DESC LIMIT -1 OFFSET " +
      std::to_string(kCallsKept) + ")";
  // Insert and trim share a transaction: if the trim fails, the new call is not kept either.
  return transaction([&]() -> StoreResult<void> {
    auto r = execute(
        "INSERT OR REPLACE INTO calls(id, peer, direction, at_us, duration) VALUES (?1, ?2, ?3, "
        "?4, ?5)",
        {std::string_view(record.id), std::string_view(record.peer), word(record.direction),
         record.at_us, record.duration});
    if (!r) return r;
    return execute(kTrim);
  });
}

StoreResult<std::vector<CallRecord>> ChatStore::load_calls() {
  std::vector<CallRecord> out;
  auto walk = this->walk("SELECT id, peer, direction, at_us, duration FROM calls ORDER BY at_us DESC, "
                   "id DESC",
                   {}, [&](const Statement& st) -> StoreResult<void> {
                      auto record = read_call(st);
                      if (!record) return qn::fail(record.error());
                      // A row with an unknown direction word is left out of the list but stays in
                      // the table.
                      if (*record) out.push_back(std::move(**record));
                      return {};
                    });
  return collected(std::move(walk), std::move(out));
}

StoreResult<void> ChatStore::set_unread(std::string_view thread, std::int64_t count) {
  // Zero is stored as no row at all, so load_unread lists no thread for it, and unread_of answers
  // 0 when it finds none.
  if (count == 0) return execute("DELETE FROM unread WHERE thread = ?1", {thread});
  return execute("INSERT OR REPLACE INTO unread(thread, count) VALUES (?1, ?2)", {thread, count});
}

StoreResult<std::map<std::string, std::int64_t>> ChatStore::load_unread() {
  std::map<std::string, std::int64_t> out;
  auto walk = this->walk("SELECT thread, count FROM unread", {},
                    [&](const Statement& st) -> StoreResult<void> {
                      auto thread = st.text(0);
                      if (!thread) return qn::fail(thread.error());
                      auto count = st.integer(1);
                      if (!count) return qn::fail(count.error());
                      out[std::move(*thread)] = *count;
                      return {};
                    });
  return collected(std::move(walk), std::move(out));
}

StoreResult<std::int64_t> ChatStore::unread_of(std::string_view thread) {
  auto st = statement("SELECT count FROM unread WHERE thread = ?1", {thread});
  if (!st) return qn::fail(st.error());
  auto row = st->step();
  if (!row) return qn::fail(row.error());
  // Columns may be read only while a row is ready, so the missing row is answered before the read
  // below.
  if (!*row) return std::int64_t{0};
  return st->integer(0);
}

StoreResult<std::optional<Timer>> ChatStore::timer(std::string_view thread) {
  auto st = statement("SELECT seconds, version FROM timers WHERE thread = ?1", {thread});
  if (!st) return qn::fail(st.error());
  auto row = st->step();
  if (!row) return qn::fail(row.error());
  // No row means no timer was ever written for the thread, which callers can tell from a stored
  // timer of 0 seconds.
  if (!*row) return std::optional<Timer>();
  auto t = read_timer(*st, 0);
  if (!t) return qn::fail(t.error());
  return std::optional<Timer>(*t);
}

StoreResult<std::map<std::string, Timer>> ChatStore::load_timers() {
  std::map<std::string, Timer> out;
  auto walk = this->walk("SELECT thread, seconds, version FROM timers", {},
                    [&](const Statement& st) -> StoreResult<void> {
                      auto thread = st.text(0);
                      if (!thread) return qn::fail(thread.error());
                      // The thread takes column 0 here, so the timer's pair starts at 1; in timer
                      // it starts at 0.
                      auto t = read_timer(st, 1);
                      if (!t) return qn::fail(t.error());
                      out[std::move(*thread)] = *t;
                      return {};
                    });
  return collected(std::move(walk), std::move(out));
}

StoreResult<void> ChatStore::write_timer(std::string_view thread, const Timer& timer) {
  // The stored version is not compared: the given timer replaces it even when its version is
  // lower, so the caller must decide beforehand which one wins.
  return execute("INSERT OR REPLACE INTO timers(thread, seconds, version) VALUES (?1, ?2, ?3)",
                 {thread, timer.seconds, std::int64_t{timer.version}});
}

}  // namespace ostrelid::chat::store
