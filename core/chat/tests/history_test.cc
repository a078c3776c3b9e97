/*
 * Runs the chat history against a real SQLite file and real attachments in a temporary data
 * folder, on a clock the tests set. Lines go in through record, which stamps them, merges them
 * with a stored line of the same id, prunes the conversation beyond its cap and raises the unread
 * count on request. Other tests move statuses, start countdowns, sweep expired lines and delete.
 * Many checks read the line back afterwards, so they see what was written and not just what was
 * returned. Opening the same file again plays the part of a program restart.
 */
#include "core/chat/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/chat/owned_files.h"
#include "core/chat/tests/store_testing.h"

namespace ostrelid::chat::history {
namespace {

namespace fs = std::filesystem;
using testing::ids;
using testing::line;
using testing::TempDir;

const std::string kPeer(64, 'a');
const std::string kOther(64, 'b');

// A history over a real file in a data folder of its own, on a wall clock
// the test sets.
class HistoryTest : public ::testing::Test {
 protected:
  // The folders have to exist before the tests begin: one of them places symbolic links in
  // chat-files, which fails without the folder.
  void SetUp() override {
    fs::create_directories(dir_.path() / "chat-images" / kPeer);
    fs::create_directories(dir_.path() / "chat-files");
    reopen();
  }

  // Destroys the old history before opening the same file again, so two are not open at once. The
  // clock reads now_ms_ through this, so a later change in a test takes effect without reopening.
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void reopen() {
    history_.reset();
    auto h = History::open(db_path(), [this] { return now_ms_; });
    ASSERT_TRUE(h) << h.error().text();
    history_.emplace(std::move(*h));
  }

  std::string db_path() const { return (dir_.path() / "ostrelid.db").string(); }

  // stored_file writes a file at path (relative to the data folder) and
  // gives its full path.
  std::string stored_file(const fs::path& rel) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "bytes";
    return p.string();
  }

  // The result has two layers: the outer one fails on a database error, and the inner one is empty
  // when the line was refused. This helper expects neither, so tests of a refusal or an error call
  // history_->record directly.
  Recorded record(const std::string& thread, const ChatLine& l, bool bump = false) {
    auto r = history_->record(thread, l, bump);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r && r->has_value()) << "refused: " << l.id;
    return r && *r ? **r : Recorded{};
  }

  // Reads from the store again, which shows what was written and not what a call returned.
  ChatLine stored(const std::string& thread, const std::string& id) {
    auto l = history_->line_in(thread, id);
    EXPECT_TRUE(l && l->has_value()) << id;
    return l && *l ? **l : ChatLine{};
  }

  // Declared before history_, so it is destroyed after it and the database is closed while its
  // folder object still exists.
  TempDir dir_;
  std::int64_t now_ms_ = 1000;
  std::optional<History> history_;
};

// An at_us of 0 asks record to stamp the line; any other value used in these tests is kept as
// given.
ChatLine fresh(std::string id, bool mine) { return line(std::move(id), mine, 0); }

TEST_F(HistoryTest, StampsRiseEvenWhenTheClockStandsOrGoesBack) {
  // The clock is in milliseconds and stamps are in microseconds, so 1000 becomes 1000000. While
  // the clock stands still, each new stamp is the last one plus one.
  EXPECT_EQ(record(kPeer, fresh("s1", true)).line.at_us, 1000000);
  EXPECT_EQ(record(kPeer, fresh("s2", false)).line.at_us, 1000001);
  EXPECT_EQ(record(kPeer, fresh("s3", true)).line.at_us, 1000002);
  // 999 ms would give 999000, below the last stamp of 1000002, so the next line gets 1000003 and
  // the order holds.
  now_ms_ = 999;
  EXPECT_EQ(record(kPeer, fresh("s4", true)).line.at_us, 1000003);
  // A line with its own stamp keeps it and leaves the running stamp alone: the next one is
  // 1000004.
  EXPECT_EQ(record(kPeer, line("given", true, 42)).line.at_us, 42);
  EXPECT_EQ(record(kPeer, fresh("s5", true)).line.at_us, 1000004);
  now_ms_ = 2000;
  // Recording a stored line again with at_us 0 moves it to the end.
  EXPECT_EQ(record(kPeer, fresh("s1", true)).line.at_us, 2000000);
  EXPECT_EQ(ids(*history_->store().load_latest(kPeer, 100)), "given,s2,s3,s4,s5,s1");
  // After a restart stamping starts again from the clock.
  now_ms_ = 1500;
  reopen();
  // This is below the 2000000 that s1 has in the file, so the last stamp is held by the open
  // history and not read back from the database.
  EXPECT_EQ(record(kPeer, fresh("s6", true)).line.at_us, 1500000);
}

TEST_F(HistoryTest, WhichLineMayReplaceWhich) {
  ChatLine own = line("x", true, 10);
  own.text = "mine";
  record(kPeer, own);
  ChatLine theirs = line("x", false, 11);
  theirs.text = "theirs";
  // A line from the peer cannot overwrite one's own line of the same id. The refusal comes back as
  // an empty value, not an error, and the unread count stays at 0 although the call asked to raise
  // it.
  EXPECT_FALSE(history_->record(kPeer, theirs, true)->has_value());
  EXPECT_EQ(stored(kPeer, "x").text, "mine");
  EXPECT_EQ(*history_->unread(kPeer), 0);
  // An id belongs to one conversation: while x is stored under kPeer, the same line is refused
  // under kOther.
  EXPECT_FALSE(history_->record(kOther, own, false)->has_value());
  EXPECT_FALSE(history_->line_in(kOther, "x")->has_value());

  // In the other direction replacing is allowed: one's own line takes the place of the peer's.
  record(kPeer, line("y", false, 12));
  ChatLine replacing = line("y", true, 13);
  replacing.text = "own now";
  record(kPeer, replacing);
  EXPECT_TRUE(stored(kPeer, "y").mine);
  EXPECT_EQ(stored(kPeer, "y").text, "own now");
}

TEST_F(HistoryTest, CountdownsMergeToTheShorterSetOne) {
  struct Case {
    std::int64_t stored, fresh, want;
  };
  // Zero and negative values count as not set, so they lose to any set value; between two set
  // values the smaller wins. A repeated message can therefore shorten a countdown but not lengthen
  // or clear it.
  const Case cases[] = {{3600, 60, 60}, {3600, 0, 3600}, {0, 0, 0}, {0, 60, 60}, {-1, 60, 60}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    ChatLine l = line(id, false, 5);
    l.ttl_sec = c.stored;
    // The same number goes into both fields, so one expected value checks that the duration and
    // the expiry time are merged by the same rule.
    l.expire_at_ms = c.stored;
    record(kPeer, l);
    l.ttl_sec = c.fresh;
    l.expire_at_ms = c.fresh;
    const Recorded r = record(kPeer, l);
    EXPECT_EQ(r.line.ttl_sec, c.want) << c.stored << " then " << c.fresh;
    EXPECT_EQ(stored(kPeer, id).ttl_sec, c.want);
    EXPECT_EQ(stored(kPeer, id).expire_at_ms, c.want);
  }
}

TEST_F(HistoryTest, The501stLinePrunesTheOldestWithItsPhoto) {
  const std::string photo = stored_file(fs::path("chat-images") / kPeer / "old.jpg");
  ChatLine oldest = line("old", false, 0, Kind::kImage);
  oldest.image_path = photo;
  // This is the first line counted as unread; the second comes with the line that triggers the
  // prune.
  record(kPeer, oldest, true);
  // These 499 lines bring the conversation to exactly 500, which is still within the cap.
  for (int i = 1; i < 500; ++i) record(kPeer, fresh("l" + std::to_string(i), true));
  EXPECT_EQ(*history_->store().count_thread(kPeer), 500);
  // A line elsewhere shows that the cap is kept per conversation and that pruning does not reach
  // into others.
  record(kOther, fresh("elsewhere", true));

  const Recorded r = record(kPeer, fresh("new", true), true);
  EXPECT_EQ(r.pruned, std::vector<std::string>{"old"});
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_EQ(*history_->store().count_thread(kPeer), 500);
  EXPECT_EQ(*history_->store().count_thread(kOther), 1);
  // Pruning leaves the unread count alone, so "old" still counts although its line is gone.
  EXPECT_EQ(*history_->unread(kPeer), 2);
}

// A restore writes past the cap; the next line prunes the whole excess in
// one record, oldest first, photos included.
TEST_F(HistoryTest, ALineAfterARestorePastTheCapPrunesTheWholeExcess) {
  const std::string photo = stored_file(fs::path("chat-images") / kPeer / "first.jpg");
  constexpr int kRestored = 2000;
  // Writing through the store goes around the pruning in record, which is how the conversation can
  // pass the cap. A single transaction also spares a commit for each of the 2000 lines.
  ASSERT_TRUE(history_->store().transaction([&]() -> StoreResult<void> {
    for (int i = 0; i < kRestored; ++i) {
      ChatLine l = line("r" + std::to_string(10000 + i), false, 100 + i);
      if (i == 0) l.image_path = photo;
      if (auto w = history_->store().upsert(kPeer, l); !w) return w;
    }
    return {};
  }));
  const Recorded r = record(kPeer, fresh("next", true));
  // 2000 restored lines and the new one make 2001; 500 stay, so 1501 go, from r10000 to r11500.
  ASSERT_EQ(r.pruned.size(), static_cast<std::size_t>(kRestored + 1 - History::kKeep));
  EXPECT_EQ(r.pruned.front(), "r10000");
  EXPECT_EQ(r.pruned.back(), "r" + std::to_string(10000 + kRestored - History::kKeep));
  EXPECT_FALSE(fs::exists(photo));
  EXPECT_EQ(*history_->store().count_thread(kPeer), History::kKeep);
  EXPECT_TRUE(history_->line_in(kPeer, "next")->has_value());
}

// Another connection reading the file keeps the commit from taking its
// lock: a prune or an expiry sweep that cannot commit leaves the line and
// its photo on disk; once the reader is gone both go together.
TEST_F(HistoryTest, AFailedCommitKeepsTheDeletedLinesPhoto) {
  const std::string pruned = stored_file(fs::path("chat-images") / kPeer / "old.jpg");
  const std::string expiring = stored_file(fs::path("chat-images") / kPeer / "gone.jpg");
  // Fills the conversation exactly to the cap. The next line must then prune r1000 with the first
  // photo, while r1001 with the second is left for the sweep at 3000, past its expiry at 2000.
  ASSERT_TRUE(history_->store().transaction([&]() -> StoreResult<void> {
    for (int i = 0; i < History::kKeep; ++i) {
      ChatLine l = line("r" + std::to_string(1000 + i), false, 100 + i);
      if (i == 0) l.image_path = pruned;
      if (i == 1) {
        l.image_path = expiring;
        l.ttl_sec = 5;
        l.expire_at_ms = 2000;
      }
      if (auto w = history_->store().upsert(kPeer, l); !w) return w;
    }
    return {};
  }));
  // Fail the commit after a short wait, not the usual seconds.
  ASSERT_TRUE(history_->store().execute("PRAGMA busy_timeout = 20"));
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock in SQLite; the SELECT does, and it is held until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM messages;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  // All three calls would delete lines with files, and all three have to fail. Removing a photo
  // before the commit succeeds would leave a line that points to nothing.
  EXPECT_FALSE(history_->record(kPeer, fresh("new", true), false));
  EXPECT_FALSE(history_->sweep_expired(3000));
  EXPECT_FALSE(history_->delete_thread(kPeer));
  EXPECT_TRUE(fs::exists(pruned));
  EXPECT_TRUE(fs::exists(expiring));
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  // The failed calls were rolled back whole: both old lines are there and the new one is not.
  EXPECT_TRUE(history_->line_in(kPeer, "r1000")->has_value());
  EXPECT_TRUE(history_->line_in(kPeer, "r1001")->has_value());
  EXPECT_FALSE(history_->line_in(kPeer, "new")->has_value());

  // The same call now succeeds, so the earlier failures left no open transaction or half-done
  // state behind.
  EXPECT_EQ(record(kPeer, fresh("new", true)).pruned, std::vector<std::string>{"r1000"});
  EXPECT_FALSE(fs::exists(pruned));
  ASSERT_TRUE(history_->sweep_expired(3000));
  EXPECT_FALSE(history_->line_in(kPeer, "r1001")->has_value());
  EXPECT_FALSE(fs::exists(expiring));
}

TEST_F(HistoryTest, StatusMovesForwardAndFailsOnlyBeforeDelivery) {
  using S = Status;
  struct Case {
    S from, to;
    bool moves;
  };
  // Failed ranks below the other states, so a retry or a late receipt can lead out of it. It can
  // be entered from sending or sent, but not once the message was delivered or read. Setting the
  // current status again is no move.
  const Case cases[] = {
      {S::kSent, S::kFailed, true},       {S::kSending, S::kFailed, true},
      {S::kDelivered, S::kFailed, false}, {S::kRead, S::kFailed, false},
      {S::kFailed, S::kSending, true},    {S::kFailed, S::kRead, true},
      {S::kRead, S::kDelivered, false},   {S::kSent, S::kSending, false},
      {S::kSending, S::kRead, true},      {S::kSent, S::kSent, false},
      {S::kFailed, S::kFailed, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "st" + std::to_string(n++);
    // n has already been raised for the id, so the stamp is 10 plus the new n; the check at the
    // end of the loop uses the same n.
    record(kPeer, line(id, true, 10 + n, Kind::kText, c.from));
    auto r = history_->set_status(kPeer, id, c.to);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.moves) << word(c.from) << " -> " << word(c.to);
    EXPECT_EQ(stored(kPeer, id).status, c.moves ? c.to : c.from);
    if (c.moves) {
      EXPECT_EQ((*r)->at_us, 10 + n);
    }
  }
  // Status changes of this kind are for one's own lines, so a line from the peer stays as it is.
  record(kPeer, line("theirs", false, 1, Kind::kText, Status::kSent));
  EXPECT_FALSE(history_->set_status(kPeer, "theirs", Status::kRead)->has_value());
  // st0 is failed by now, and failed to sending is an allowed move, so only the wrong conversation
  // can be what stops it.
  EXPECT_FALSE(history_->set_status(kOther, "st0", Status::kSending)->has_value());
}

TEST_F(HistoryTest, Receipts) {
  using S = Status;
  struct Case {
    const char* op;
    bool mine;
    Kind kind;
    S status;
    S want;
    bool want_ack;
  };
  // Photos and files are stricter than other kinds. A delivery receipt does not move them, and a
  // read receipt does so only from delivered, so a sent photo stays sent. Text, calls and
  // locations advance from sending or failed as well. Receipts sent by this side change the peer's
  // lines and not one's own.
  const Case cases[] = {
      {"theirs_read", true, Kind::kImage, S::kSent, S::kSent, false},
      {"theirs_read", true, Kind::kImage, S::kDelivered, S::kRead, false},
      {"theirs_read", true, Kind::kFile, S::kFailed, S::kFailed, false},
      {"theirs_read", true, Kind::kText, S::kSending, S::kRead, false},
      {"theirs_read", true, Kind::kLocation, S::kFailed, S::kRead, false},
      {"theirs_read", false, Kind::kText, S::kSent, S::kSent, false},
      {"theirs_delivered", true, Kind::kImage, S::kSent, S::kSent, false},
      {"theirs_delivered", true, Kind::kFile, S::kSending, S::kSending, false},
      {"theirs_delivered", true, Kind::kText, S::kFailed, S::kDelivered, false},
      {"theirs_delivered", true, Kind::kCall, S::kSending, S::kDelivered, false},
      {"theirs_delivered", true, Kind::kText, S::kRead, S::kRead, false},
      {"theirs_delivered", false, Kind::kText, S::kSent, S::kSent, false},
      {"receipt_sent", false, Kind::kFile, S::kSent, S::kRead, false},
      {"receipt_sent", true, Kind::kText, S::kSent, S::kSent, false},
      {"delivery_acknowledged", false, Kind::kText, S::kSent, S::kSent, true},
      {"delivery_acknowledged", true, Kind::kText, S::kSent, S::kSent, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::string(word(c.kind)) + " " +
                 std::string(word(c.status)) + (c.mine ? " own" : " theirs"));
    const std::string id = "r" + std::to_string(n++);
    record(kPeer, line(id, c.mine, n, c.kind, c.status));
    // The ids around the real one match no line; they must be skipped without stopping the rest of
    // the list or causing an error.
    const std::vector<std::string> list = {"absent", id, kOther};
    const std::string op = c.op;
    auto r = op == "theirs_read"        ? history_->mark_theirs_read(kPeer, list)
             : op == "theirs_delivered" ? history_->mark_theirs_delivered(kPeer, list)
             : op == "receipt_sent"     ? history_->mark_receipt_sent(kPeer, list)
                                        : history_->mark_delivery_acknowledged(kPeer, list);
    ASSERT_TRUE(r);
    // The calls return just the lines they changed, so a row that expects no change expects an
    // empty list.
    const bool changes = c.want != c.status || c.want_ack;
    EXPECT_EQ(ids(*r), changes ? id : "");
    EXPECT_EQ(stored(kPeer, id).status, c.want);
    EXPECT_EQ(stored(kPeer, id).acknowledged, c.want_ack);
  }
  // An id of another conversation is not touched.
  record(kOther, line("elsewhere", true, 1, Kind::kText, S::kSending));
  EXPECT_TRUE(history_->mark_theirs_read(kPeer, std::vector<std::string>{"elsewhere"})->empty());
  EXPECT_EQ(stored(kOther, "elsewhere").status, S::kSending);
}

TEST_F(HistoryTest, ChangeWritesOnlyADifferenceAndKeepsTheStamp) {
  ChatLine file = line("f", false, 77, Kind::kFile);
  file.progress = 0.5f;
  record(kPeer, file);
  // The edit leaves the line equal to the stored one, so nothing is written and the result is
  // empty, though not an error.
  EXPECT_FALSE(history_->change(kPeer, "f", [](ChatLine& l) { l.progress = 0.5f; })->has_value());
  auto r = history_->change(kPeer, "f", [](ChatLine& l) { l.progress = 1.0f; });
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(stored(kPeer, "f").progress, 1.0f);
  EXPECT_EQ(stored(kPeer, "f").at_us, 77);
  EXPECT_FALSE(history_->change(kOther, "f", [](ChatLine& l) { l.text = "x"; })->has_value());
}

// The disappearing lines from the first countdown to the tombstones, on the
// test's clock, across a restart.
TEST_F(HistoryTest, CountdownsSweepsAndTombstones) {
  now_ms_ = 5000;
  ChatLine text = fresh("txt", false);
  text.ttl_sec = 30;
  record(kPeer, text);
  ChatLine file = fresh("file", false);
  file.kind = Kind::kFile;
  file.ttl_sec = 30;
  // Half received, so this file's countdown must wait even though the conversation has been
  // opened.
  file.progress = 0.5f;
  file.image_path = stored_file("chat-files/file-a.txt");
  record(kPeer, file);
  ChatLine own = fresh("own", true);
  own.ttl_sec = 30;
  record(kPeer, own);
  ChatLine late = fresh("late", false);
  // One second longer than the others, so the sweep at 35000 falls between the two expiry times.
  late.ttl_sec = 31;
  record(kPeer, late);

  auto started = history_->start_countdowns(kPeer, 5000);
  ASSERT_TRUE(started);
  EXPECT_EQ(ids(*started), "txt,late");
  // 5000 ms plus 30 seconds. The unfinished file and one's own line keep 0, which means that no
  // countdown is running.
  EXPECT_EQ(stored(kPeer, "txt").expire_at_ms, 35000);
  EXPECT_EQ(stored(kPeer, "file").expire_at_ms, 0);
  EXPECT_EQ(stored(kPeer, "own").expire_at_ms, 0);
  // Countdowns already running are not started again, so opening the conversation once more does
  // not prolong them.
  EXPECT_TRUE(history_->start_countdowns(kPeer, 6000)->empty());

  // Completing the file makes it eligible, and its 30 seconds run from the next start at 6000, not
  // from its arrival.
  ASSERT_TRUE(history_->change(kPeer, "file", [](ChatLine& l) { l.progress = 1.0f; }));
  EXPECT_EQ(ids(*history_->start_countdowns(kPeer, 6000)), "file");
  EXPECT_EQ(stored(kPeer, "file").expire_at_ms, 36000);

  // The time of expiry itself counts as expired: txt goes at exactly 35000, while late has until
  // 36000.
  auto swept = history_->sweep_expired(35000);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, (std::vector<Expired>{{kPeer, "txt"}}));
  EXPECT_TRUE(history_->expired_here("txt"));
  EXPECT_FALSE(history_->expired_here("late"));
  EXPECT_TRUE(history_->line_in(kPeer, "late")->has_value());

  // The rest expire while the program is not running: the next start sweeps
  // them, with their file, and remembers their ids until the one after.
  now_ms_ = 40000;
  reopen();
  EXPECT_FALSE(history_->line_in(kPeer, "file")->has_value());
  EXPECT_FALSE(fs::exists(*file.image_path));
  EXPECT_TRUE(history_->expired_here("file"));
  EXPECT_TRUE(history_->expired_here("late"));
  EXPECT_FALSE(history_->expired_here("txt"));
  // Its countdown was never started, so one's own line survives the sweep although it has a
  // duration.
  EXPECT_EQ(ids(*history_->store().load_latest(kPeer, 10)), "own");
}

TEST_F(HistoryTest, DeletingLinesAndConversations) {
  record(kPeer, fresh("own", true));
  ChatLine photo = fresh("photo", false);
  photo.kind = Kind::kImage;
  photo.image_path = stored_file(fs::path("chat-images") / kPeer / "p.jpg");
  record(kPeer, photo, true);
  // The last argument limits deletion to the peer's lines: with true one's own line is refused and
  // photo is deleted, and with false one's own line goes too.
  EXPECT_FALSE(*history_->delete_line(kPeer, "own", true));
  EXPECT_TRUE(history_->line_in(kPeer, "own")->has_value());
  EXPECT_FALSE(*history_->delete_line(kOther, "photo", true));
  EXPECT_TRUE(*history_->delete_line(kPeer, "photo", true));
  EXPECT_FALSE(fs::exists(*photo.image_path));
  // Only expiry leaves a remembered id; a line deleted on request does not.
  EXPECT_FALSE(history_->expired_here("photo"));
  // Deleting a single line keeps the unread count, whereas deleting the conversation below resets
  // it.
  EXPECT_EQ(*history_->unread(kPeer), 1);
  EXPECT_TRUE(*history_->delete_line(kPeer, "own", false));

  ChatLine file = fresh("doc", true);
  file.kind = Kind::kFile;
  file.image_path = stored_file("chat-files/doc-report.pdf");
  record(kPeer, file, true);
  ASSERT_TRUE(history_->set_timer(kPeer, Timer{60, 4}));
  ASSERT_TRUE(history_->store().insert_call({"call", kPeer, store::Direction::kMissed, 1, 0}));
  ASSERT_TRUE(history_->delete_thread(kPeer));
  EXPECT_FALSE(fs::exists(*file.image_path));
  EXPECT_EQ(*history_->store().count_thread(kPeer), 0);
  EXPECT_EQ(*history_->unread(kPeer), 0);
  EXPECT_TRUE(history_->store().load_calls()->empty());
  // The timer and its version outlive the conversation's lines, calls and unread count.
  EXPECT_EQ(*history_->timer_of(kPeer), (Timer{60, 4}));
}

// A line's path may name any file (a restored backup, a damaged or crafted
// database): only files inside the program's own folders go with the line.
TEST_F(HistoryTest, DeletesOnlyFilesInsideItsOwnFolders) {
  TempDir outside;
  const fs::path victim = outside.path() / "precious.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(outside.path(), dir_.path() / "chat-files" / "link-dir");
  fs::create_symlink(victim, dir_.path() / "chat-files" / "link-file");
  // The ways out, in order: a direct path, one that climbs with "..", one through a linked folder,
  // a link that is itself inside, one of the program's folders as a whole, and the database.
  const std::string escapes[] = {
      victim.string(),
      (dir_.path() / "chat-files" / ".." / ".." / victim.lexically_relative("/")).string(),
      (dir_.path() / "chat-files" / "link-dir" / "precious.txt").string(),
      (dir_.path() / "chat-files" / "link-file").string(),
      (dir_.path() / "chat-images").string(),
      db_path(),
  };
  int n = 0;
  for (const std::string& path : escapes) {
    SCOPED_TRACE(path);
    ChatLine l = fresh("e" + std::to_string(n++), false);
    l.kind = Kind::kFile;
    l.image_path = path;
    record(kPeer, l);
    // The line is deleted in every case; just the file behind it is left alone.
    EXPECT_TRUE(*history_->delete_line(kPeer, l.id, true));
    EXPECT_FALSE(history_->line_in(kPeer, l.id)->has_value());
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "chat-files" / "link-file"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "chat-images"));
  EXPECT_TRUE(fs::exists(db_path()));

  // The same file reached through its own folder by a winding path goes.
  const std::string own = stored_file("images/restored.jpg");
  ChatLine restored = fresh("restored", false);
  // The path is judged by where it ends up, so ".." alone does not rule a file out.
  restored.image_path = (dir_.path() / "chat-files" / ".." / "images" / "restored.jpg").string();
  record(kPeer, restored);
  EXPECT_TRUE(*history_->delete_line(kPeer, "restored", true));
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(HistoryTest, UnreadCountsAndTimers) {
  ASSERT_TRUE(history_->count_unread(kPeer));
  ASSERT_TRUE(history_->count_unread(kPeer));
  EXPECT_EQ(*history_->unread(kPeer), 2);
  EXPECT_EQ(*history_->unread(kOther), 0);
  // Counts conversations with something unread, not messages: two unread lines in one conversation
  // make 1.
  EXPECT_EQ(*history_->waiting(), 1);
  ASSERT_TRUE(history_->count_unread(kOther));
  EXPECT_EQ(*history_->waiting(), 2);
  // A conversation set back to zero no longer counts as waiting.
  ASSERT_TRUE(history_->store().set_unread(kOther, 0));
  EXPECT_EQ(*history_->waiting(), 1);

  // A conversation without a stored timer reads as off at version 0, not as an error.
  EXPECT_EQ(*history_->timer_of(kPeer), (Timer{0, 0}));
  ASSERT_TRUE(history_->set_timer(kPeer, Timer{3600, 1}));
  ASSERT_TRUE(history_->set_timer(kPeer, Timer{86400, 2}));
  EXPECT_EQ(*history_->timer_of(kPeer), (Timer{86400, 2}));
}

TEST_F(HistoryTest, DatabaseErrorsReachTheCaller) {
  // Removes the table under the open history, so that record writes its line and then fails at the
  // unread step. That step runs only because the call below asks for a bump.
  ASSERT_TRUE(history_->store().execute("DROP TABLE unread"));
  auto r = history_->record(kPeer, fresh("written", true), true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no such table: unread"), std::string::npos);
  // What was written before the failing step stays.
  EXPECT_TRUE(history_->line_in(kPeer, "written")->has_value());
  EXPECT_FALSE(history_->waiting());
}

}  // namespace
}  // namespace ostrelid::chat::history
