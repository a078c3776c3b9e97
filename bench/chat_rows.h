// Chat lines for the benchmarks of the chat database, and plain SQLite on
// the store's schema to set beside it: a temporary database file, thread
// keys, line ids, text lines and one prepared insert.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/chat/chat_line.h"

namespace ostrelid::bench::rows {

// A name's place in this list fixes two numbers elsewhere: RawInsert binds the k-th column as ?k,
// and read_row in chat_store_bench.cc reads it at index k - 1. So at_us, the sixth, is bound at 6
// and read at 5, and a new order here has to be followed in both.
inline constexpr const char* kColumns =
    "id, thread, mine, text, at_ms, at_us, kind, image, status, duration, progress, ack, ttl, "
    "expire_at, fwd";

class TempDb {
 public:
  TempDb() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/ostrelid-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~TempDb() {
    // With an error code passed in, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "ostrelid.db").string(); }

 private:
  std::filesystem::path dir_;
};

inline std::string thread_key(int n) {
  // Pads to 64 characters: 12 becomes 62 letters a and then "12".
  std::string k = std::to_string(n);
  return std::string(64 - k.size(), 'a') + k;
}

inline std::string line_id(std::int64_t n) {
  char buf[17];
  // Sixteen zero-padded hex digits and the NUL: 255 gives 00000000000000ff. With the fixed width,
  // ids of lines sort as text in the order of n.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

inline chat::ChatLine text_line(std::int64_t n) {
  return chat::ChatLine::make(line_id(n), n % 2 == 0, "a line of a conversation, some words long",
                        1700000000000 + n);
}

// Plain SQLite: one statement prepared once, bound and stepped per row.
class RawInsert {
 public:
  explicit RawInsert(sqlite3* db) {
    const std::string sql = std::string("INSERT OR REPLACE INTO messages(") + kColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                            "?14, ?15)";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr);
  }
  ~RawInsert() { sqlite3_finalize(st_); }
  // SQLITE_STATIC makes SQLite keep the caller's pointers, so thread and l must live until the
  // step is done.
  void put(const std::string& thread, const chat::ChatLine& l, std::int64_t at_us) {
    sqlite3_bind_text(st_, 1, l.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(st_, 2, thread.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st_, 3, l.mine);
    sqlite3_bind_text(st_, 4, l.text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st_, 5, l.at_ms);
    sqlite3_bind_int64(st_, 6, at_us);
    sqlite3_bind_text(st_, 7, "TEXT", -1, SQLITE_STATIC);
    sqlite3_bind_null(st_, 8);
    sqlite3_bind_text(st_, 9, "SENT", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st_, 10, 0);
    sqlite3_bind_double(st_, 11, 1.0);
    sqlite3_bind_int64(st_, 12, 1);
    sqlite3_bind_int64(st_, 13, 0);
    sqlite3_bind_int64(st_, 14, 0);
    sqlite3_bind_int64(st_, 15, 0);
    sqlite3_step(st_);
    // Without the reset, binding the next row would be refused.
    sqlite3_reset(st_);
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

inline sqlite3* raw_open(const std::string& path) {
  sqlite3* db = nullptr;
  // There is no create flag, so the file and its schema must exist already.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  return db;
}

}  // namespace ostrelid::bench::rows
