/*
 * Carries an SQLite statement from its text to typed column values, with failures returned as
 * StoreError values. Statement::prepare and StatementCache::prepare both compile and then go
 * through bound, which checks and binds the parameters; the caller then steps and reads columns.
 * When a Statement dies, Release either finalizes it or resets it for the cache. The in_use flag
 * of a cache entry is shared with the Statement that borrows it, so borrowed statements must be
 * gone before the cache is cleared or destroyed.
 */
#include "core/chat/sql.h"

#include <string>

namespace ostrelid::chat::store {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

int bind(sqlite3_stmt* stmt, int index, const Param& p) {
  if (std::holds_alternative<std::int64_t>(p))
    return sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(p));
  if (std::holds_alternative<double>(p))
    return sqlite3_bind_double(stmt, index, std::get<double>(p));
  if (std::holds_alternative<std::string_view>(p)) {
    const std::string_view s = std::get<std::string_view>(p);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call. A view
    // whose data pointer is null binds NULL, not an empty text.
    return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return sqlite3_bind_null(stmt, index);
}

}  // namespace

StoreError sqlite_error(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The connection's message is overwritten by later calls, so it is copied here, and this must
  // run before the connection is used again.
  return StoreError{StoreError::Kind::kSqlite, code, msg != nullptr ? msg : sqlite3_errstr(code)};
}

void Statement::Release::operator()(sqlite3_stmt* s) const {
  if (in_use == nullptr) {
    sqlite3_finalize(s);
    return;
  }
  // The result is ignored because reset repeats the error of the last step, which step has already
  // returned. Resetting also ends the statement's hold on its read lock.
  sqlite3_reset(s);
  // Bindings survive a reset; clearing them frees the copied texts before the next use.
  sqlite3_clear_bindings(s);
  *in_use = false;
}

namespace {

StoreResult<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* raw = nullptr;
  // The tail pointer is null, so only the first statement of the text is compiled.
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return qn::fail(sqlite_error(db, rc));
  }
  return raw;
}

}  // namespace

StoreResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                          std::initializer_list<Param> params) {
  auto raw = compile(db, sql, 0);
  if (!raw) return qn::fail(raw.error());
  // The Statement owns the compiled handle before anything is bound, so a failed bind releases it
  // too.
  return bound(Statement(db, *raw), params);
}

StoreResult<Statement> Statement::bound(Statement st, std::initializer_list<Param> params) {
  sqlite3_stmt* raw = st.stmt_.get();
  sqlite3* db = st.db_;
  // SQLite reports the highest parameter index, so a ?1 used twice still counts as one.
  const int wanted = sqlite3_bind_parameter_count(raw);
  if (wanted != static_cast<int>(params.size())) {
    return qn::fail(StoreError{StoreError::Kind::kParameterCount, SQLITE_RANGE,
                               "wrong number of parameters: " + std::to_string(params.size()) +
                                   " given, " + std::to_string(wanted) + " expected"});
  }
  // Parameters count from 1, while the column readers count from 0.
  int index = 1;
  for (const Param& p : params) {
    const int brc = bind(raw, index++, p);
    if (brc != SQLITE_OK) return qn::fail(sqlite_error(db, brc));
  }
  return st;
}

StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Everything but a row or the end is an error, a database still busy after its timeout included.
  return qn::fail(sqlite_error(db_, rc));
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return qn::fail(more.error());
    if (!*more) return {};
  }
}

StoreError Statement::conversion(int col, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_.get(), col);
  return StoreError{StoreError::Kind::kConversion, SQLITE_MISMATCH,
                    "column " + std::to_string(col) + " (" + (name ? name : "?") +
                        "): " + std::string(wanted) + " expected, " +
                        std::string(type_name(sqlite3_column_type(stmt_.get(), col))) + " found"};
}

StoreResult<std::int64_t> Statement::integer(int col) const {
  // The type is checked first because SQLite would otherwise convert silently: the text "abc"
  // would read as 0.
  if (sqlite3_column_type(stmt_.get(), col) != SQLITE_INTEGER)
    return qn::fail(conversion(col, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), col));
}

StoreResult<double> Statement::real(int col) const {
  const int type = sqlite3_column_type(stmt_.get(), col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return qn::fail(conversion(col, "REAL"));
  return sqlite3_column_double(stmt_.get(), col);
}

StoreResult<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_.get(), col) != SQLITE_TEXT)
    return qn::fail(conversion(col, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  // The byte count is asked for after the text, as SQLite advises, and keeps NUL characters inside
  // the text.
  const int n = sqlite3_column_bytes(stmt_.get(), col);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

StoreResult<std::optional<std::string>> Statement::optional_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return qn::fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

StatementCache& StatementCache::operator=(StatementCache&& other) noexcept {
  if (this != &other) {
    // The handles held so far are finalized first; overwriting the map alone would leak them.
    clear();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

StatementCache::~StatementCache() { clear(); }

void StatementCache::clear() {
  // This does not look at in_use: a Statement still borrowed would be left with a dead handle.
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
}

StoreResult<Statement> StatementCache::prepare(sqlite3* db, std::string_view sql,
                                               std::initializer_list<Param> params) {
  auto it = entries_.find(sql);
  if (it == entries_.end()) {
    // Once the cache is full, a new text gets a statement of its own, finalized after use; nothing
    // is evicted.
    if (entries_.size() >= kMaxEntries) return Statement::prepare(db, sql, params);
    auto raw = compile(db, sql, SQLITE_PREPARE_PERSISTENT);
    if (!raw) return qn::fail(raw.error());
    // Map elements keep their address when the table grows, so the pointer to in_use handed out
    // below stays valid.
    it = entries_.emplace(std::string(sql), Entry{*raw, false}).first;
  }
  if (it->second.in_use) return Statement::prepare(db, sql, params);
  // Set before binding: if bound fails, the dying Statement's Release sets it back to false.
  it->second.in_use = true;
  return Statement::bound(Statement(db, it->second.stmt, &it->second.in_use), params);
}

StoreResult<void> execute(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  auto st = Statement::prepare(db, sql, params);
  if (!st) return qn::fail(st.error());
  return st->run();
}

}  // namespace ostrelid::chat::store
