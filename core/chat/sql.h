// A thin layer over one SQLite statement for the chat database: every value
// goes in as a bound parameter, the count of parameters is checked against
// the statement's, and columns come out typed or as a conversion error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "engine/base/result.h"

namespace ostrelid::chat::store {

// The failure of a chat database call: SQLite's own error (code and message),
// a column value that does not fit its type, or a statement given the wrong
// number of parameters.
struct StoreError {
  enum class Kind { kSqlite, kConversion, kParameterCount };
  Kind kind = Kind::kSqlite;
  int code = SQLITE_ERROR;  // SQLite's extended result code
  std::string message;

  const std::string& text() const { return message; }
};

template <typename T>
using StoreResult = qn::Result<T, StoreError>;

// One parameter value: NULL, an integer, a double or a text.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// sqlite_error carries the connection's current message with the code.
StoreError sqlite_error(sqlite3* db, int code);

class Statement {
 public:
  // prepare compiles sql and binds params to ?1, ?2, ... in order. Fails when
  // the number of params differs from the statement's parameter count.
  static StoreResult<Statement> prepare(sqlite3* db, std::string_view sql,
                                        std::initializer_list<Param> params = {});

  // step gives true while a row is ready and false once the statement is done.
  StoreResult<bool> step();
  // run steps the statement to its end, ignoring rows.
  StoreResult<void> run();
  // each_row calls row(*this) for every row; the first failure, of a step or
  // of row, ends the walk with that error.
  template <typename F>
  StoreResult<void> each_row(F&& row) {
    for (;;) {
      auto more = step();
      if (!more) return qn::fail(more.error());
      if (!*more) return {};
      StoreResult<void> r = row(static_cast<const Statement&>(*this));
      if (!r) return r;
    }
  }

  // Column readers; each fails with a conversion error when the value's type
  // does not fit (NULL where a value belongs included).
  StoreResult<std::int64_t> integer(int col) const;
  // real accepts an INTEGER value too.
  StoreResult<double> real(int col) const;
  StoreResult<std::string> text(int col) const;
  // optional_text gives nothing for NULL.
  StoreResult<std::optional<std::string>> optional_text(int col) const;
  // is_null tells whether the column holds NULL.
  bool is_null(int col) const;

 private:
  friend class StatementCache;
  // A statement of the cache is reset and handed back to it; any other is
  // finalized.
  struct Release {
    bool* in_use = nullptr;
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr)
      : db_(db), stmt_(stmt, Release{in_use}) {}
  static StoreResult<Statement> bound(Statement st, std::initializer_list<Param> params);
  StoreError conversion(int col, std::string_view wanted) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Release> stmt_;
};

// The statements of one connection, each compiled once on its first use and
// reset after each. A statement still in use when its text is asked for
// again is compiled afresh for that use, so nested walks stay correct.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(StatementCache&&) noexcept = default;
  StatementCache& operator=(StatementCache&& other) noexcept;
  ~StatementCache();

  // prepare is Statement::prepare through the cache; the statements must
  // belong to db, and the cache must go before the connection.
  StoreResult<Statement> prepare(sqlite3* db, std::string_view sql,
                                 std::initializer_list<Param> params = {});

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Texts come from the program's own constants; past this many distinct
  // ones further statements are compiled per use.
  static constexpr std::size_t kMaxEntries = 128;
  // Looked up by the text itself, without a copy of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void clear();

  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// query prepares sql with params and walks its rows with each_row.
template <typename F>
StoreResult<void> query(sqlite3* db, std::string_view sql, std::initializer_list<Param> params,
                        F&& row) {
  auto st = Statement::prepare(db, sql, params);
  if (!st) return qn::fail(st.error());
  return st->each_row(std::forward<F>(row));
}

// execute prepares, binds and runs one statement that gives no rows.
StoreResult<void> execute(sqlite3* db, std::string_view sql,
                          std::initializer_list<Param> params = {});

}  // namespace ostrelid::chat::store
