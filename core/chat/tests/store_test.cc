/*
 * Runs the chat database over real files and checks it from outside with the sqlite3 tool as well
 * as through ChatStore itself. The schema tests cover a new file, an old one that is upgraded, an
 * upgrade that fails halfway and paths that cannot be opened. The query table then seeds a fresh
 * store per case and compares one string, so that rows, order and errors are matched in the same
 * way. The last tests work on the statement cache directly and on the call list with its limit of
 * 500.
 */
#include "core/chat/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/chat/tests/store_testing.h"

namespace ostrelid::chat::store {
namespace {

using testing::ids;
using testing::line;
using testing::sqlite3;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// What the sqlite3 tool shows for a current file: the two creation
// statements with the three added columns, the indexes and the four tables.
// The last index only speeds up opening a conversation.
constexpr std::string_view kSchema =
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
    ", ttl INTEGER NOT NULL DEFAULT 0, expire_at INTEGER NOT NULL DEFAULT 0, fwd INTEGER NOT NULL "
    "DEFAULT 0);\n"
    "CREATE INDEX messages_by_thread ON messages(thread, at_us);\n"
    "CREATE TABLE calls(\n"
    "  id TEXT PRIMARY KEY,\n"
    "  peer TEXT NOT NULL,\n"
    "  direction TEXT NOT NULL,\n"
    "  at_us INTEGER NOT NULL,\n"
    "  duration INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE INDEX calls_by_time ON calls(at_us);\n"
    "CREATE TABLE unread(thread TEXT PRIMARY KEY, count INTEGER NOT NULL);\n"
    "CREATE INDEX messages_by_expiry ON messages(expire_at) WHERE expire_at > 0;\n"
    "CREATE TABLE timers(thread TEXT PRIMARY KEY, seconds INTEGER NOT NULL, version INTEGER NOT "
    "NULL);\n"
    "CREATE INDEX messages_awaiting_countdown ON messages(thread, at_us, id) WHERE mine = 0 AND "
    "ttl > 0 AND expire_at = 0;\n";

// The column order matters. ttl, expire_at and fwd stand last because SQLite appends added columns
// at the end, so a new file and an upgraded one show the same list.
constexpr std::string_view kLineColumns =
    "id\nthread\nmine\ntext\nat_ms\nat_us\nkind\nimage\nstatus\nduration\nprogress\nack\nttl\n"
    "expire_at\nfwd\n";

// OSTRELID_FIXTURES is a macro that the build has to define as the fixture folder.
std::string fixture(const char* name) { return std::string(OSTRELID_FIXTURES) + "/chat/" + name; }

TEST(ChatStoreSchema, NewFileHasTheWholeSchemaPrivately) {
  TempDir dir;
  const auto db = dir.path() / "ostrelid.db";
  ASSERT_TRUE(ChatStore::open(db.string()));
  // The whole text is compared, so the order in which the tables and indexes are created counts as
  // well as their form.
  EXPECT_EQ(sqlite3(db, {".schema"}), kSchema);
  EXPECT_EQ(sqlite3(db, {"SELECT name FROM pragma_table_info('messages')"}), kLineColumns);
  EXPECT_EQ(sqlite3(db, {"PRAGMA user_version"}), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // Only the owner may read or write the file; the mask leaves out the bits that tell the file
  // type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ChatStoreSchema, OldFormUpgradesOnceAndKeepsItsRows) {
  TempDir dir;
  const auto db = dir.path() / "ostrelid.db";
  sqlite3(db, {}, fixture("old_form.sql"));
  // Makes sure the fixture really is the old form: 12 columns, before the three that the upgrade
  // adds.
  ASSERT_EQ(sqlite3(db, {"SELECT count(*) FROM pragma_table_info('messages')"}), "12\n");

  auto store = ChatStore::open(db.string());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(sqlite3(db, {".schema"}), kSchema);
  EXPECT_EQ(sqlite3(db, {"SELECT name FROM pragma_table_info('messages')"}), kLineColumns);

  auto all = store->load_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  const ChatLine& photo = (*all)[1].line;
  EXPECT_EQ(photo.id, "1b2c3d4e5f607182");
  EXPECT_EQ(photo.kind, Kind::kImage);
  EXPECT_EQ(photo.image_path, "/data/chat-images/aaaa/1b2c3d4e5f607182.jpg");
  EXPECT_FALSE(photo.acknowledged);
  // Rows from before the upgrade take the defaults of the added columns: no timer, no countdown,
  // not forwarded.
  for (const auto& p : *all) {
    EXPECT_EQ(p.line.ttl_sec, 0);
    EXPECT_EQ(p.line.expire_at_ms, 0);
    EXPECT_FALSE(p.line.forwarded);
  }
  EXPECT_EQ(store->load_calls()->size(), 1u);
  EXPECT_EQ(store->load_unread()->at(kB), 1);

  // A second open finds nothing to do: the schema's version stays.
  const std::string version = sqlite3(db, {"PRAGMA schema_version"});
  store = ChatStore::open(db.string());
  ASSERT_TRUE(store);
  // SQLite raises schema_version with each change of the schema, so an equal number shows that the
  // second open altered nothing, not even to the same end result.
  EXPECT_EQ(sqlite3(db, {"PRAGMA schema_version"}), version);
  EXPECT_EQ(sqlite3(db, {".schema"}), kSchema);
}

TEST(ChatStoreSchema, FailedUpgradeLeavesTheOldFormWhole) {
  TempDir dir;
  const auto db = dir.path() / "ostrelid.db";
  sqlite3(db, {}, fixture("old_form.sql"));
  // A table under the expiry index's name makes the step after the columns fail.
  sqlite3(db, {"CREATE TABLE messages_by_expiry(x)"});
  auto store = ChatStore::open(db.string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::kSqlite);
  EXPECT_NE(store.error().text().find("messages_by_expiry"), std::string::npos);
  // The failure comes after the columns were added, so counting 12 again shows that the earlier
  // steps were undone with it. Without one transaction around the upgrade the file would be left
  // half new.
  EXPECT_EQ(sqlite3(db, {"SELECT count(*) FROM pragma_table_info('messages')"}), "12\n");
  EXPECT_EQ(sqlite3(db, {"SELECT count(*) FROM sqlite_master WHERE name = 'timers'"}), "0\n");
}

TEST(ChatStoreSchema, OpenMovesMyTimerLinesLeftSendingToSent) {
  TempDir dir;
  const auto db = dir.path() / "ostrelid.db";
  // Creates the schema only; the store is a temporary and is gone before the tool writes its rows.
  ASSERT_TRUE(ChatStore::open(db.string()));
  // As an earlier build left them; only my own SENDING timer line moves.
  sqlite3(db, {"INSERT INTO messages(id, thread, mine, text, at_ms, at_us, kind, status) VALUES "
               "('t1', '" + kA + "', 1, '', 1, 1000, 'TIMER', 'SENDING'), "
               "('t2', '" + kA + "', 1, '', 2, 2000, 'TIMER', 'FAILED'), "
               "('t3', '" + kA + "', 1, '', 3, 3000, 'TIMER', 'DELIVERED'), "
               "('t4', '" + kA + "', 0, '', 4, 4000, 'TIMER', 'SENDING'), "
               "('x1', '" + kA + "', 1, 'hi', 5, 5000, 'TEXT', 'SENDING')"});
  auto store = ChatStore::open(db.string());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(sqlite3(db, {"SELECT id || ' ' || status FROM messages ORDER BY id"}),
            "t1 SENT\nt2 FAILED\nt3 DELIVERED\nt4 SENDING\nx1 SENDING\n");
  // The timer lines are absent whatever their status: t2 is mine and FAILED, yet only the text x1
  // is given for sending again.
  auto unsent = store->unsent_mine();
  ASSERT_TRUE(unsent);
  ASSERT_EQ(unsent->size(), 1u);
  EXPECT_EQ((*unsent)[0].line.id, "x1");
}

TEST(ChatStoreSchema, UnopenablePathsFail) {
  TempDir dir;
  EXPECT_FALSE(ChatStore::open((dir.path() / "missing" / "ostrelid.db").string()));
  // The length is passed because the string would otherwise end at the zero byte and the test
  // would try the plain name bad.
  EXPECT_FALSE(ChatStore::open(std::string("bad\0name", 8)));
  const auto junk = dir.path() / "junk.db";
  // The stream is a temporary, so the bytes are written out and the file closed before the store
  // opens it.
  std::ofstream(junk) << std::string(4096, 'x');
  auto store = ChatStore::open(junk.string());
  ASSERT_FALSE(store);
  // SQLite keeps the primary code in the low byte of an extended one, so the mask matches either
  // form.
  EXPECT_EQ(store.error().code & 0xff, SQLITE_NOTADB);
}

// InFolder makes a folder the working one for its lifetime, and gives the
// old one back however the test leaves.
class InFolder {
 public:
  // was_ has to be read before the folder changes; the initialiser runs ahead of the body and
  // ensures that.
  explicit InFolder(const fs::path& dir) : was_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(was_); }
  // A copy would put the old folder back a second time, perhaps in the middle of another test, as
  // the working folder belongs to the whole process.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  const fs::path was_;
};

TEST(ChatStoreSchema, MemoryAndTemporaryDatabasesLeaveNoFileBehind) {
  TempDir dir;
  {
    // The block ends before the check, so the working folder is given back while dir still exists.
    InFolder inside(dir.path());
    // Opened as plain paths, :memory: and file::memory: would leave files of those names in the
    // working folder, which the check after the block would find.
    for (const std::string name : {":memory:", "", "file::memory:"}) {
      auto store = ChatStore::open(name);
      ASSERT_TRUE(store) << name;
      EXPECT_TRUE(store->upsert("t", ChatLine::make("ab", true, "x", 1)));
      EXPECT_EQ(store->count_thread("t").value(), 1);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Inserts a raw row, for values that upsert never writes.
void raw_line(ChatStore& s, std::string_view id, std::string_view thread, std::int64_t at_ms,
              std::int64_t at_us, std::string_view kind = "TEXT",
              std::string_view status = "SENT") {
  // Every row counts as the other side's, has no image and leaves the remaining columns at their
  // defaults.
  auto r = s.execute(
      "INSERT INTO messages(id, thread, mine, text, at_ms, at_us, kind, image, status) VALUES "
      "(?1, ?2, 0, 't', ?3, ?4, ?5, NULL, ?6)",
      {id, thread, at_ms, at_us, kind, status});
  ASSERT_TRUE(r) << r.error().text();
}

void put(ChatStore& s, std::string_view thread, const ChatLine& l) {
  auto r = s.upsert(thread, l);
  // ASSERT_TRUE returns only from this helper: the failure is recorded, but the calling seed runs
  // on.
  ASSERT_TRUE(r) << r.error().text();
}

// Turns a result into text, with a failure as its error text, so that a case can expect an error
// like any other string. Callers have to name T, because it cannot be deduced from a lambda passed
// as a std::function.
template <typename T>
std::string shown(const StoreResult<T>& r, const std::function<std::string(const T&)>& f) {
  return r ? f(*r) : "error: " + r.error().text();
}

// One row of the query table: seed fills an empty store, query reads it back as text, and want is
// that text.
struct QueryCase {
  const char* name;
  std::function<void(ChatStore&)> seed;
  std::function<std::string(ChatStore&)> query;
  std::string want;
};

std::string lines_of(const StoreResult<std::vector<ChatLine>>& r) {
  return shown<std::vector<ChatLine>>(r, [](const auto& v) { return ids(v); });
}
// Writes each line as thread:id, for reads that span several threads.
std::string pairs_of(const StoreResult<std::vector<ThreadLine>>& r) {
  return shown<std::vector<ThreadLine>>(r, [](const auto& v) { return ids(v); });
}
std::string strings_of(const StoreResult<std::vector<std::string>>& r) {
  return shown<std::vector<std::string>>(r, [](const auto& v) { return ids(v); });
}

std::vector<QueryCase> query_cases() {
  return {
      {"unknown kind and status words read as TEXT and SENT",
       [](ChatStore& s) { raw_line(s, "k", kA, 1, 1000, "image", ""); },
       [](ChatStore& s) {
         // Words are matched with their case, so the lower-case image is unknown and falls back to
         // TEXT; the empty status falls back to SENT.
         auto l = s.load_message("k");
         return std::string(word((*l)->line.kind)) + " " + std::string(word((*l)->line.status));
       },
       "TEXT SENT"},
      {"at_us 0 is stored as at_ms x 1000",
       [](ChatStore& s) {
         ChatLine l = line("z", true, 0);
         l.at_ms = 1700000000123;
         put(s, kA, l);
       },
       [](ChatStore& s) { return std::to_string((*s.load_message("z"))->line.at_us); },
       "1700000000123000"},
      {"every field round-trips",
       [](ChatStore& s) {
         ChatLine l = line("f", true, 5, Kind::kFile, Status::kFailed);
         l.text = "report.pdf";
         l.image_path = "/x/chat-files/f-report.pdf";
         l.duration_sec = 7;
         // 0.25 has an exact binary form, so the JSON below shows it without rounding digits.
         l.progress = 0.25f;
         l.acknowledged = true;
         l.ttl_sec = 30;
         l.expire_at_ms = 99;
         l.forwarded = true;
         put(s, kA, l);
       },
       [](ChatStore& s) { return to_json((*s.load_message("f"))->line); },
       R"({"id":"f","mine":true,"text":"report.pdf","atMs":0,"atUs":5,"kind":"FILE",)"
       R"("imagePath":"/x/chat-files/f-report.pdf","status":"FAILED","durationSec":7,)"
       R"("progress":0.25,"acknowledged":true,"ttlSec":30,"expireAtMs":99,"forwarded":true})"},
      {"texts with quotes stay data",
       [](ChatStore& s) {
         // The quotes stand in both the text and the thread name; they come back unchanged only if
         // both are bound as parameters and not pasted into the statement.
         ChatLine l = line("q", false, 1);
         l.text = "'); DROP TABLE messages; --";
         put(s, "x' OR '1'='1", l);
       },
       [](ChatStore& s) {
         return pairs_of(s.load_all()) + " " + (*s.load_message("q"))->line.text;
       },
       "x' OR '1'='1:q '); DROP TABLE messages; --"},
      {"an id written in another thread moves there",
       [](ChatStore& s) {
         // The id alone is the primary key, across threads, so the second write replaces the first
         // row instead of adding one.
         put(s, kA, line("m", true, 1));
         put(s, kB, line("m", true, 2));
       },
       [](ChatStore& s) { return pairs_of(s.load_all()); }, kB + ":m"},
      {"latest and before page oldest first, before excludes its stamp",
       [](ChatStore& s) {
         // Three lines share stamp 20 and are written out of order, so the id has to break the
         // tie: a, b, c. The latest three lines are then b, c and e, and a is cut off although its
         // stamp equals theirs.
         for (const char* id : {"b", "a", "c"}) put(s, kA, line(id, true, 20));
         put(s, kA, line("d", true, 10));
         put(s, kA, line("e", true, 30));
         put(s, kB, line("o", true, 25));
       },
       [](ChatStore& s) {
         return lines_of(s.load_latest(kA, 3)) + " | " + lines_of(s.load_before(kA, 30, 2)) +
                " | " + lines_of(s.load_before(kA, 20, 10));
       },
       "b,c,e | b,c | d"},
      {"heads: newest first by stamp_of, equal keys by greater id",
       [](ChatStore& s) {
         raw_line(s, "h1", kA, 2, 0);  // key 2000
         // The three lines at 1500 sit in threads whose order differs from that of their ids, so
         // h3, h2, h0 can only come from the ids. h1 leads because its 2 ms count as 2000.
         put(s, kB, line("h2", true, 1500));
         put(s, std::string(64, 'c'), line("h3", true, 1500));
         put(s, std::string(64, 'd'), line("h0", true, 1500));
       },
       [](ChatStore& s) { return pairs_of(s.load_heads()); },
       kA + ":h1," + std::string(64, 'c') + ":h3," + kB + ":h2," + std::string(64, 'd') + ":h0"},
      {"oldest_beyond: 503 lines keep 500 gives the 3 oldest; 500 gives none",
       [](ChatStore& s) {
         // The stamps rise with i. Sorting by id instead would put l10 before l2 and give a
         // different third line.
         for (int i = 0; i < 503; ++i) put(s, kA, line("l" + std::to_string(i), true, 100 + i));
         for (int i = 0; i < 500; ++i) put(s, kB, line("m" + std::to_string(i), true, 100 + i));
       },
       [](ChatStore& s) {
         return lines_of(s.oldest_beyond(kA, 500)) + " | " + lines_of(s.oldest_beyond(kB, 500));
       },
       "l0,l1,l2 | "},
      {"expired at T includes T, not T+1 nor 0; next_expiry is the earliest",
       [](ChatStore& s) {
         ChatLine l = line("t", true, 1);
         l.expire_at_ms = 5000;
         put(s, kA, l);
         // The same line is written again under a new id. 5001 is one millisecond past the time
         // asked for and must stay out.
         l.id = "t1", l.expire_at_ms = 5001;
         put(s, kA, l);
         l.id = "t0", l.expire_at_ms = 4000;
         put(s, kB, l);
         put(s, kA, line("none", true, 2));
       },
       [](ChatStore& s) {
         // The first star opens the result, the second the optional inside it. t0 comes before t
         // because it expires earlier, at 4000 against 5000.
         return pairs_of(s.expired(5000)) + " " + std::to_string(**s.next_expiry());
       },
       kB + ":t0," + kA + ":t 4000"},
      {"next_expiry without countdowns is none",
       [](ChatStore& s) { put(s, kA, line("n", true, 1)); },
       [](ChatStore& s) { return std::string(s.next_expiry()->has_value() ? "some" : "none"); },
       "none"},
      {"unreceipted_theirs: stored complete transfers and non-call lines not yet read",
       [](ChatStore& s) {
         ChatLine photo = line("p", false, 1, Kind::kImage);
         put(s, kA, photo);
         // p2 has a file but only half its progress, so it stays out of both answers; p has no
         // file yet.
         photo.id = "p2", photo.image_path = "/x.jpg", photo.progress = 0.5f;
         put(s, kA, photo);
         put(s, kA, line("c", false, 3, Kind::kCall));
         put(s, kA, line("r", false, 4, Kind::kText, Status::kRead));
         put(s, kA, line("t", false, 5, Kind::kTimer));
         put(s, kA, line("mine", true, 6));
       },
       [](ChatStore& s) {
         std::string before = strings_of(s.unreceipted_theirs(kA));
         // Only the path changes. Once the photo is stored, p joins the list ahead of t, whose
         // stamp is later.
         ChatLine photo = (*s.load_message("p"))->line;
         photo.image_path = "/x.jpg";
         put(s, kA, photo);
         return before + " | " + strings_of(s.unreceipted_theirs(kA));
       },
       "t | p,t"},
      {"unacknowledged_theirs leaves out calls, own and acknowledged lines",
       [](ChatStore& s) {
         // u is the one line to expect; each of the other three fails a single condition.
         put(s, kA, line("u", false, 1));
         put(s, kA, line("c", false, 2, Kind::kCall));
         put(s, kA, line("m", true, 3));
         ChatLine acked = line("a", false, 4);
         acked.acknowledged = true;
         put(s, kA, acked);
       },
       [](ChatStore& s) { return strings_of(s.unacknowledged_theirs(kA)); }, "u"},
      {"unsent texts and locations; unfinished stored transfers",
       [](ChatStore& s) {
         put(s, kA, line("s1", true, 1, Kind::kText, Status::kSending));
         put(s, kB, line("s2", true, 2, Kind::kLocation, Status::kFailed));
         put(s, kA, line("s3", true, 3, Kind::kText, Status::kSent));
         put(s, kA, line("s4", false, 4, Kind::kText, Status::kSending));
         ChatLine f = line("f1", true, 5, Kind::kFile, Status::kSending);
         // f1 has no stored file to send from, so only f2, written next with a path, counts as
         // unfinished.
         put(s, kA, f);
         f.id = "f2", f.image_path = "/f";
         put(s, kA, f);
       },
       [](ChatStore& s) {
         return pairs_of(s.unsent_mine()) + " | " + pairs_of(s.unfinished_transfers_mine());
       },
       kA + ":s1," + kB + ":s2 | " + kA + ":f2"},
      {"a text in a number column fails the whole read",
       [](ChatStore& s) {
         // This line is sound, yet the read gives an error instead of a shorter list: one bad row
         // fails the whole answer. SQLite keeps the word as TEXT in an INTEGER column since it
         // cannot be turned into a number. Columns count from 0, so at_ms is 4.
         put(s, kA, line("ok", true, 1));
         raw_line(s, "bad", kA, 1, 2);
         (void)s.execute("UPDATE messages SET at_ms = 'soon' WHERE id = 'bad'");
       },
       [](ChatStore& s) { return lines_of(s.load_latest(kA, 10)); },
       "error: column 4 (at_ms): INTEGER expected, TEXT found"},
      {"a statement given the wrong number of parameters fails", [](ChatStore&) {},
       [](ChatStore& s) {
         // SQLite itself would treat the unbound parameter as NULL, match no row and report
         // success; the count check turns that silent miss into an error.
         auto r = s.execute("DELETE FROM messages WHERE id = ?1", {});
         return r ? std::string("ran") : r.error().text();
       },
       "wrong number of parameters: 0 given, 1 expected"},
      {"unread: 3 inserts, 0 removes the row",
       [](ChatStore& s) {
         (void)s.set_unread(kA, 3);
         (void)s.set_unread(kB, 3);
         (void)s.set_unread(kB, 0);
       },
       [](ChatStore& s) {
         // Only the first letter of each thread is printed. A row kept at 0 would add b=0, so its
         // absence shows that it was removed, while unread_of still answers 0 for it.
         std::string out;
         auto counts = s.load_unread();
         for (const auto& [t, n] : *counts) out += t.substr(0, 1) + "=" + std::to_string(n);
         return out + " " + std::to_string(*s.unread_of(kA)) + " " +
                std::to_string(*s.unread_of(kB));
       },
       "a=3 3 0"},
      {"timers: none, stored, version beyond i32 is a conversion error",
       [](ChatStore& s) {
         (void)s.write_timer(kA, Timer{3600, 2});
         (void)s.execute("INSERT INTO timers VALUES (?1, 1, 4294967296)", {std::string_view(kB)});
       },
       [](ChatStore& s) {
         // 4294967296 is 2 to the power of 32 and would become version 0 if it were cut to 32
         // bits, so the read for kB has to be refused.
         auto a = s.timer(kA);
         return std::string(s.timer("c")->has_value() ? "some" : "none") + " " +
                std::to_string((*a)->seconds) + "/" + std::to_string((*a)->version) + " " +
                (s.timer(kB) ? "read" : "refused");
       },
       "none 3600/2 refused"},
      {"delete_thread removes lines, unread and calls but keeps the timer",
       [](ChatStore& s) {
         put(s, kA, line("x", true, 1));
         put(s, kB, line("y", true, 1));
         (void)s.set_unread(kA, 2);
         (void)s.write_timer(kA, Timer{60, 1});
         (void)s.insert_call(CallRecord{"c1", kA, Direction::kDialed, 5, 3});
         (void)s.insert_call(CallRecord{"c2", kB, Direction::kMissed, 6, 0});
         (void)s.delete_thread(kA);
       },
       [](ChatStore& s) {
         // What is left is line y and call c2, both of kB, no unread rows, and the 60-second timer
         // of kA.
         return pairs_of(s.load_all()) + " " + std::to_string(s.load_unread()->size()) + " " +
                std::to_string(s.load_calls()->size()) + " " +
                std::to_string(s.load_timers()->at(kA).seconds);
       },
       kB + ":y 0 1 60"},
  };
}

TEST(ChatStoreQueries, Table) {
  for (const QueryCase& c : query_cases()) {
    SCOPED_TRACE(c.name);
    // Each case has a file of its own, so ids may repeat between cases.
    TempDir dir;
    auto store = ChatStore::open((dir.path() / "ostrelid.db").string());
    ASSERT_TRUE(store);
    c.seed(*store);
    EXPECT_EQ(c.query(*store), c.want);
  }
}

// A statement compiled once serves every later call with its own values; a
// second use while the first still walks gets a statement of its own.
TEST(StatementCache, ReusesWithFreshValuesAndNeverSharesALiveStatement) {
  // The word struct is needed because the using-declaration above brings in a function named
  // sqlite3, which hides the type of that name.
  struct sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  {
    // The cache has to end before the connection is closed: sqlite3_close reports SQLITE_BUSY
    // while compiled statements are still open, and the check at the end would fail.
    StatementCache cache;
    ASSERT_TRUE(execute(db, "CREATE TABLE t(k TEXT, v INTEGER)"));
    for (auto [k, v] : {std::pair{"a", 1}, {"a", 2}, {"b", 3}}) {
      ASSERT_TRUE(cache.prepare(db, "INSERT INTO t VALUES (?1, ?2)",
                                {std::string_view(k), std::int64_t{v}}).value().run());
    }
    const std::string_view select = "SELECT v FROM t WHERE k = ?1 ORDER BY v";
    auto outer = cache.prepare(db, select, {std::string_view("a")});
    ASSERT_TRUE(outer);
    std::vector<std::int64_t> seen;
    auto walked = outer->each_row([&](const Statement& row) -> StoreResult<void> {
      seen.push_back(*row.integer(0));
      // The same SQL is asked for while outer still stands on a row. Handing out that statement
      // again would rebind it to b and break the walk; with one of its own, each row of a is
      // followed by the 3 of b.
      auto inner = cache.prepare(db, select, {std::string_view("b")});
      if (!inner) return qn::fail(inner.error());
      if (!*inner->step()) return qn::fail(StoreError{});
      seen.push_back(*inner->integer(0));
      return {};
    });
    ASSERT_TRUE(walked);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 2, 3}));

    // The inner walks stopped after one row, so a reused statement must start again from the
    // beginning: 3 first, then the end.
    auto again = cache.prepare(db, select, {std::string_view("b")});
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(*again->integer(0), 3);
    EXPECT_FALSE(*again->step());

    // A statement taken from the cache has its parameters counted too, not just one compiled anew.
    auto wrong = cache.prepare(db, select, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, StoreError::Kind::kParameterCount);
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST(ChatStoreCalls, KeepsTheNewest500NewestFirstAndSkipsUnknownDirections) {
  TempDir dir;
  auto store = ChatStore::open((dir.path() / "ostrelid.db").string());
  ASSERT_TRUE(store);
  for (int i = 0; i < 500; ++i) {
    // Two records share each stamp from 1000 on, to show the id order.
    const std::int64_t at = i < 2 ? i : 1000 + i / 2;
    // Numbering from 1000 gives every id four digits, so the order of the ids as text is also
    // their order as numbers.
    ASSERT_TRUE(store->insert_call(
        CallRecord{"c" + std::to_string(1000 + i), kA, Direction::kReceived, at, i}));
  }
  // This is record 501, one over the limit, so the insert has to drop the oldest.
  ASSERT_TRUE(store->insert_call(CallRecord{"new", kB, Direction::kDialed, 5000, 9}));
  auto calls = store->load_calls();
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 500u);
  EXPECT_EQ(calls->front(), (CallRecord{"new", kB, Direction::kDialed, 5000, 9}));
  EXPECT_EQ((*calls)[1].id, "c1499");  // at_us 1249 twice: the greater id first
  EXPECT_EQ((*calls)[2].id, "c1498");
  EXPECT_EQ(calls->back().id, "c1001");  // c1000, the smallest at_us, is gone

  // The lower-case word is not a known direction. Such a row is skipped and the other 499 are
  // still read, unlike a wrong type in a message row, which fails the read.
  ASSERT_TRUE(store->execute("UPDATE calls SET direction = 'dialed' WHERE id = 'new'"));
  calls = store->load_calls();
  ASSERT_EQ(calls->size(), 499u);
  EXPECT_EQ(calls->front().id, "c1499");
}

}  // namespace
}  // namespace ostrelid::chat::store
