// The conversation and sending commands over two real cores on a loopback
// rendezvous server, each core's incoming loop running its facade: what one
// side's commands answer and what reaches the other side.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "core/chat/envelope.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/testing/recording_outgoing.h"
#include "desktop/commands/chat.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::commands::chat_bodies {
namespace {

using chat::Kind;
using chat::Status;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::ChatStackOptions;
using conversations::Change;
using conversations::ChatLine;
using qn::net::testing::wait_for;
using runtime::Task;

constexpr int kWaitMs = 20000;

// Side: one core, its facade, and every Change its incoming loop settled.
struct Side {
  std::unique_ptr<ChatStack> stack;
  Facade c;
  // Guards changes: the incoming loop appends while the test thread reads.
  std::mutex m;
  std::vector<Change> changes;

  // Hands out a copy, so a caller can scan it while further changes arrive.
  std::vector<Change> seen() {
    std::lock_guard lock(m);
    return changes;
  }
  std::string key() const { return stack->hex(); }
};

// The awaited value has two layers: a failed result, and a good result with no change in it. Both
// record nothing and answer false. The lock is taken after the await, so it is never held across a
// suspension. side is a raw pointer and must outlive the task.
Task<bool> keep(Side* side, Task<conversations::Result<std::optional<Change>>> arrival) {
  auto change = co_await std::move(arrival);
  if (!change || !*change) co_return false;
  std::lock_guard lock(side->m);
  side->changes.push_back(std::move(**change));
  co_return true;
}

// Sixty-four copies of one hex digit have the form of a key, so such a key passes the form check
// and fails later, as NotAContact, unless it is befriended first.
std::string stranger(char digit) { return std::string(64, digit); }

// Each test gets a fresh server, a fresh directory and two registered cores, A and B, that hold
// each other as contacts. Commands run on the test thread through ok or fails, and effects on the
// other side are awaited, since they arrive through that side's incoming loop.
class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chat::messenger::testing::test_server();
    open(a_, "a");
    open(b_, "b");
    // Sending before the peer is registered would give FAILED lines with the problem
    // NotRegistered, so no test starts until the server knows both.
    ASSERT_TRUE(wait_for(
        [&] {
          return rt_.block_on(a_.stack->registered()) && rt_.block_on(b_.stack->registered());
        },
        kWaitMs));
    befriend(a_, b_.key(), "Bob");
    befriend(b_, a_.key(), "Ann");
  }
  // The arrival callbacks hold raw Side pointers. Members are destroyed in reverse order, which
  // would take changes and m away before stack, so the stacks are released here while both still
  // exist.
  void TearDown() override {
    a_.stack.reset();
    b_.stack.reset();
  }
  void open(Side& side, const std::string& name) {
    ChatStackOptions options;
    options.servers = {chat::messenger::testing::entry(*server_)};
    // The side's name becomes its directory under the shared temporary one; the conversation
    // deletion test relies on "/a" being A's.
    side.stack = ChatStack::open(rt_, dir_.path() + "/" + name, options);
    ASSERT_TRUE(side.stack);
    side.c = conversations::Conversations::make(side.stack->shared_session(),
                                                side.stack->shared_messenger());
    side.c->set_outgoing(std::make_shared<conversations::testing::RecordingOutgoing>(
        side.stack->shared_messenger()));
    auto c = side.c;
    Side* s = &side;
    // Messages come in by two ways, as signal messages and as texts on a session. Both go through
    // keep, so a test finds the change whichever way was used.
    side.stack->set_arrivals(
        [c, s](signal::SignalMessage m) { return keep(s, c->arrived(std::move(m))); },
        [c, s](qn::identity::Fingerprint peer, std::string text) {
          return keep(s, c->arrived_on_session(peer, std::move(text)));
        });
  }
  // Touches this side's session alone, with no exchange with the peer. It therefore works for keys
  // that no core owns, and a mutual contact takes two calls.
  static void befriend(Side& side, const std::string& key, const std::string& name) {
    ASSERT_TRUE(side.stack->session().restore_contact(key, name, false));
  }
  // ok: the answer of a command that must succeed.
  Json ok(Outcome out) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and need a void
    // function. After a failure the test goes on with a null Json.
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    return out ? *out : Json();
  }
  Json ok(Task<Outcome> task) { return ok(rt_.block_on(std::move(task))); }
  // fails: the FailureRecord of a command that must fail.
  Json fails(Outcome out) {
    EXPECT_FALSE(out) << (out ? out->dump() : "");
    return out ? Json() : conversations::to_json(out.error());
  }
  Json fails(Task<Outcome> task) { return fails(rt_.block_on(std::move(task))); }
  static Json kind(const std::string& name) { return Json{{"kind", name}}; }
  std::vector<ChatLine> lines(Side& side, const Side& peer) {
    return side.stack->lines(peer.stack->fingerprint());
  }
  // For conversations whose peer has no Side, looked up by the bare key. A failed load answers
  // empty as well.
  std::vector<ChatLine> lines_with(Side& side, const std::string& key) {
    auto all = side.stack->messenger().history()->store().load_latest(key, 1000);
    return all ? *all : std::vector<ChatLine>{};
  }
  // status_at_a: the status of A's line in its conversation with B.
  std::optional<Status> status_at_a(const std::string& id) {
    for (const auto& l : lines(a_, b_)) {
      if (l.id == id) return l.status;
    }
    return std::nullopt;
  }
  // put stores a line straight into a side's history.
  ChatLine put(Side& side, const std::string& thread, ChatLine line) {
    auto stored = side.stack->messenger().history()->store().upsert(thread, line);
    EXPECT_TRUE(stored);
    return line;
  }
  // Looks through all changes since the start, not just new ones, so pred must name something that
  // no earlier step could have caused.
  bool b_has(const std::function<bool(const Change&)>& pred) {
    return wait_for(
        [&] {
          for (const auto& c : b_.seen()) {
            if (pred(c)) return true;
          }
          return false;
        },
        kWaitMs);
  }

  // Declared first and so destroyed last, after the server and both sides that run on it.
  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  Side a_, b_;
};

// Follows one text through its statuses as A sees them: SENT in the answer, DELIVERED once B
// acknowledges it, READ once B opens the conversation with receipts on.
TEST_F(ChatCommands, ATextReachesThePeerAndOpeningItReadsIt) {
  auto sent = ok(chat_send(a_.c, b_.key(), "hi"));
  ASSERT_EQ(sent["lines"].size(), 1u);
  EXPECT_EQ(sent["lines"][0]["status"], "SENT");
  EXPECT_EQ(sent["lines"][0]["text"], "hi");
  EXPECT_TRUE(sent["problem"].is_null());
  const std::string id = sent["lines"][0]["id"];

  ASSERT_TRUE(b_has([&](const Change& c) { return c.key == a_.key() && c.news && c.unread == 1; }));
  auto heads = ok(chat_heads(b_.c));
  ASSERT_GE(heads.size(), 1u);
  EXPECT_EQ(heads[0]["key"], a_.key());
  EXPECT_EQ(heads[0]["unread"], 1);
  EXPECT_EQ(heads[0]["standing"], "Contact");
  EXPECT_EQ(heads[0]["name"], "Ann");

  // Upper case goes on as the history keys it.
  std::string upper = a_.key();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto page = ok(chat_open(b_.c, upper));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], id);
  EXPECT_EQ(ok(chat_heads(b_.c))[0]["unread"], 0);
  EXPECT_TRUE(wait_for(
      [&] {
        auto at_a = lines(a_, b_);
        return at_a.size() == 1 && at_a[0].status == Status::kRead;
      },
      kWaitMs));

  // Without read receipts, opening leaves the line DELIVERED.
  b_.c->set_read_receipts(false);
  // The conversation is still on B's screen from the first open. Closing it lets the next text
  // arrive unseen, so that the open below is the step that could send a receipt.
  ok(chat_close(b_.c));
  auto second = ok(chat_send(a_.c, b_.key(), "again"));
  const std::string id2 = second["lines"][0]["id"];
  ASSERT_TRUE(wait_for([&] { return status_at_a(id2) == Status::kDelivered; }, kWaitMs));
  ok(chat_open(b_.c, a_.key()));
  // B's acknowledgement of a later text comes after any receipt the open
  // would have sent.
  auto third = ok(chat_send(a_.c, b_.key(), "third"));
  const std::string id3 = third["lines"][0]["id"];
  ASSERT_TRUE(wait_for([&] { return status_at_a(id3) == Status::kDelivered; }, kWaitMs));
  EXPECT_EQ(status_at_a(id2), Status::kDelivered);
}

// A long text is cut into several lines. Here 2000 bytes make three, while 1000 make two in the
// unregistered peer's test, so the limit of one piece lies between 667 and 999 bytes.
TEST_F(ChatCommands, LongTextsArePiecesAndSpacesStay) {
  const std::string text(2000, 'x');
  auto sent = ok(chat_send(a_.c, b_.key(), text));
  ASSERT_EQ(sent["lines"].size(), 3u);
  std::set<std::string> ids;
  std::string joined;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& l = sent["lines"][i];
    EXPECT_EQ(l["kind"], "TEXT");
    // The pieces share one millisecond time, so the rising microsecond time is what keeps them in
    // order.
    EXPECT_EQ(l["atMs"], sent["lines"][0]["atMs"]);
    if (i > 0) {
      EXPECT_GT(l["atUs"].get<std::int64_t>(), sent["lines"][i - 1]["atUs"].get<std::int64_t>());
    }
    ids.insert(l["id"].get<std::string>());
    joined += l["text"].get<std::string>();
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(joined, text);
  ASSERT_TRUE(wait_for([&] { return lines(b_, a_).size() == 3; }, kWaitMs));
  std::string at_b;
  for (const auto& l : lines(b_, a_)) at_b += l.text;
  EXPECT_EQ(at_b, text);

  auto spaced = ok(chat_send(a_.c, b_.key(), " hi "));
  EXPECT_EQ(spaced["lines"][0]["text"], " hi ");
}

TEST_F(ChatCommands, TextsThatAreNotSent) {
  ASSERT_TRUE(a_.stack->session().restore_contact(stranger('c'), "Blocked one", false));
  // A blocked contact is refused with the same failure as a key that was never a contact.
  ASSERT_TRUE(a_.stack->session().block(stranger('c')));
  struct Case {
    std::string key, text, kind;
  };
  // A key of 63 characters or with a non-hex one fails as NoSuchPerson; a well-formed key outside
  // the contacts fails as NotAContact. The text is judged after that: blanks alone count as Empty,
  // and one byte over the limit is TooLarge.
  const std::vector<Case> cases = {
      {std::string(63, 'a'), "hi", "NoSuchPerson"},
      {std::string(63, 'a') + "g", "hi", "NoSuchPerson"},
      {stranger('d'), "hi", "NotAContact"},
      {stranger('c'), "hi", "NotAContact"},
      {b_.key(), "   ", "Empty"},
      {b_.key(), std::string(kMaxSendBytes + 1, 'y'), "TooLarge"},
      // The key is resolved before the size is looked at.
      {stranger('d'), std::string(kMaxSendBytes + 1, 'y'), "NotAContact"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails(chat_send(a_.c, c.key, c.text)), kind(c.kind)) << c.key << " " << c.text.size();
  }
  // A refused text leaves no line behind, not even a FAILED one.
  EXPECT_TRUE(lines(a_, b_).empty());
  EXPECT_TRUE(lines_with(a_, stranger('c')).empty());

  // The most that goes: 76 pieces, the conversation's earlier line kept.
  ok(chat_send(a_.c, b_.key(), "first"));
  // The limit itself is still accepted. With "first" the conversation now holds 77 lines, and the
  // oldest comes first.
  auto most = ok(chat_send(a_.c, b_.key(), std::string(kMaxSendBytes, 'z')));
  EXPECT_EQ(most["lines"].size(), 76u);
  EXPECT_EQ(lines(a_, b_).front().text, "first");
}

// The person is a contact, so the command itself succeeds and its lines are recorded. The failure
// shows in each line's status and once, for the whole send, in "problem".
TEST_F(ChatCommands, APeerTheServerDoesNotKnowFailsEveryLine) {
  befriend(a_, stranger('e'), "Nobody");
  auto sent = ok(chat_send(a_.c, stranger('e'), std::string(1000, 'q')));
  ASSERT_EQ(sent["lines"].size(), 2u);
  for (const auto& l : sent["lines"]) EXPECT_EQ(l["status"], "FAILED");
  EXPECT_EQ(sent["problem"], "NotRegistered");
}

TEST_F(ChatCommands, Positions) {
  struct Case {
    double lat, lon;
    std::string text;  // empty: refused with Empty
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bounds 90 and -180 are themselves valid, and accepted values are written with five
  // decimals, so 48.8566 becomes 48.85660. NaN has its own row because it compares false with
  // every bound, which a plain out-of-range test would let through.
  const std::vector<Case> cases = {
      {48.8566, 2.3522, "48.85660,2.35220"},
      {90, -180, "90.00000,-180.00000"},
      {90.5, 0, ""},
      {0, 181, ""},
      {nan, 0, ""},
      {0, std::numeric_limits<double>::infinity(), ""},
  };
  for (const auto& c : cases) {
    if (c.text.empty()) {
      EXPECT_EQ(fails(chat_send_location(a_.c, b_.key(), c.lat, c.lon)), kind("Empty"));
      continue;
    }
    auto sent = ok(chat_send_location(a_.c, b_.key(), c.lat, c.lon));
    ASSERT_EQ(sent["lines"].size(), 1u);
    EXPECT_EQ(sent["lines"][0]["kind"], "LOCATION");
    EXPECT_EQ(sent["lines"][0]["text"], c.text);
    EXPECT_EQ(sent["lines"][0]["status"], "SENT");
  }
  // Just the two accepted rows left a line; the four refused ones recorded nothing.
  EXPECT_EQ(lines(a_, b_).size(), 2u);
  EXPECT_EQ(fails(chat_send_location(a_.c, stranger('d'), 1, 1)), kind("NotAContact"));
}

TEST_F(ChatCommands, TimerChangesReachThePeerAndStampLaterTexts) {
  EXPECT_EQ(ok(chat_timer(a_.c, b_.key())), (Json{{"seconds", 0}, {"version", 0}}));
  // Setting the value already in force answers null, records no line and leaves the version alone.
  EXPECT_TRUE(ok(chat_set_timer(a_.c, b_.key(), 0)).is_null());
  EXPECT_TRUE(lines(a_, b_).empty());

  // Refused before anything is read or stored.
  for (const std::int64_t bad : {std::int64_t{-1}, kMaxTimerSeconds + 1}) {
    EXPECT_EQ(fails(chat_set_timer(a_.c, b_.key(), bad)), kind("Empty"));
  }
  EXPECT_EQ(fails(chat_set_timer(a_.c, stranger('d'), 60)), kind("NotAContact"));
  EXPECT_EQ(fails(chat_set_timer(a_.c, "0123456789", 60)), kind("NoSuchPerson"));
  EXPECT_EQ(ok(chat_timer(a_.c, b_.key()))["version"], 0);
  // Reading a timer needs no contact: a stranger's key answers version 0, where setting one fails.
  EXPECT_EQ(ok(chat_timer(a_.c, stranger('d')))["version"], 0);

  // Puts the conversation on screen, which the change reports as onScreen; after the close below
  // the same field is false.
  ok(chat_open(a_.c, b_.key()));
  auto change = ok(chat_set_timer(a_.c, b_.key(), 3600));
  EXPECT_EQ(change["key"], b_.key());
  // The version counts real changes: 3600 gives 1, the repeated 3600 gives none, 60 gives 2 and
  // the return to 3600 gives 3.
  EXPECT_EQ(change["timer"], (Json{{"seconds", 3600}, {"version", 1}}));
  ASSERT_EQ(change["changed"].size(), 1u);
  const auto& line = change["changed"][0];
  EXPECT_EQ(line["kind"], "TIMER");
  EXPECT_EQ(line["durationSec"], 3600);
  EXPECT_EQ(line["text"], "");
  EXPECT_EQ(line["status"], "SENT");
  EXPECT_EQ(change["removed"], Json::array());
  EXPECT_EQ(change["news"], false);
  EXPECT_EQ(change["onScreen"], true);
  EXPECT_EQ(lines(a_, b_).size(), 1u);
  EXPECT_TRUE(ok(chat_set_timer(a_.c, b_.key(), 3600)).is_null());

  ok(chat_close(a_.c));
  EXPECT_EQ(ok(chat_set_timer(a_.c, b_.key(), 60))["onScreen"], false);
  EXPECT_EQ(ok(chat_set_timer(a_.c, b_.key(), 3600))["timer"]["version"], 3);

  // Waits for the version too, because version 1 also carried 3600 seconds and the seconds alone
  // could match before the last change arrived.
  ASSERT_TRUE(wait_for(
      [&] {
        return ok(chat_timer(b_.c, a_.key())) == Json{{"seconds", 3600}, {"version", 3}};
      },
      kWaitMs));
  auto sent = ok(chat_send(a_.c, b_.key(), "soon gone"));
  const auto& text = sent["lines"][0];
  EXPECT_EQ(text["ttlSec"], 3600);
  // The expiry is counted from the line's own time: 3600 seconds are 3,600,000 milliseconds.
  EXPECT_EQ(text["expireAtMs"].get<std::int64_t>(), text["atMs"].get<std::int64_t>() + 3'600'000);
}

TEST_F(ChatCommands, DeletingLinesHereAndForEveryone) {
  auto mine = ok(chat_send(a_.c, b_.key(), "mine"));
  const std::string my_id = mine["lines"][0]["id"];
  // B must hold the line before A deletes it, or there would be nothing for the deletion to remove
  // on B's side.
  ASSERT_TRUE(wait_for([&] { return lines(b_, a_).size() == 1; }, kWaitMs));
  auto theirs = ok(chat_send(b_.c, a_.key(), "theirs"));
  const std::string their_id = theirs["lines"][0]["id"];
  ASSERT_TRUE(wait_for([&] { return lines(a_, b_).size() == 2; }, kWaitMs));

  // The last argument asks for deletion for everyone, which works on one's own line: it goes from
  // B too, and B's change names the removed id.
  EXPECT_EQ(ok(chat_delete(a_.c, b_.key(), my_id, true)), true);
  EXPECT_TRUE(
      b_has([&](const Change& c) { return c.removed.size() == 1 && c.removed[0] == my_id; }));
  EXPECT_TRUE(lines(b_, a_).size() == 1 && lines(b_, a_)[0].id == their_id);

  // Only a deletion for everyone would go to B now: A's acknowledgement of
  // B's text has reached B, and B's own for the deletion goes to A.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto at_b = lines(b_, a_);
        return at_b.size() == 1 && at_b[0].status == Status::kDelivered;
      },
      kWaitMs));
  const std::string to_b = b_.stack->fingerprint().uri();
  const auto posts_before = chat::messenger::testing::posts(*server_, to_b).size();
  // Someone else's line cannot be deleted for everyone: the answer is false, the server sees no
  // new post and A keeps the line. Deleting it just here, below, succeeds and leaves B's copy
  // alone.
  EXPECT_EQ(ok(chat_delete(a_.c, b_.key(), their_id, true)), false);
  EXPECT_EQ(chat::messenger::testing::posts(*server_, to_b).size(), posts_before);
  EXPECT_EQ(lines(a_, b_).size(), 1u);
  EXPECT_EQ(ok(chat_delete(a_.c, b_.key(), their_id, false)), true);
  EXPECT_TRUE(lines(a_, b_).empty());
  EXPECT_EQ(lines(b_, a_).size(), 1u);

  EXPECT_EQ(ok(chat_delete(a_.c, b_.key(), "no-such-id", false)), false);
  EXPECT_EQ(fails(chat_delete(a_.c, "0123456789", my_id, false)), kind("NoSuchPerson"));
}

TEST_F(ChatCommands, DeletingAConversationAndTheCallLog) {
  const std::string peer = stranger('f');
  const std::string folder = dir_.path() + "/a/chat-images";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/photo.jpg";
  std::ofstream(file) << "jpeg";
  ChatLine photo = ChatLine::make("p1", false, "📷 Photo", 1000);
  photo.kind = Kind::kImage;
  photo.image_path = file;
  put(a_, peer, photo);
  put(a_, peer, ChatLine::make("t1", false, "hello", 2000));
  auto& store = a_.stack->messenger().history()->store();
  ASSERT_TRUE(store.set_unread(peer, 2));
  using chat::store::CallRecord;
  using chat::store::Direction;
  // Call times are stored in microseconds and answered in milliseconds, so 3,000,000,000 comes
  // back as 3,000,000. The records go in out of time order to show that the log sorts them.
  ASSERT_TRUE(store.insert_call(CallRecord{"c1", peer, Direction::kMissed, 1'000'000'000, 0}));
  ASSERT_TRUE(store.insert_call(CallRecord{"c2", b_.key(), Direction::kDialed, 3'000'000'000, 42}));
  ASSERT_TRUE(
      store.insert_call(CallRecord{"c3", "not-a-key", Direction::kReceived, 4'000'000'000, 1}));
  ASSERT_TRUE(
      store.insert_call(CallRecord{"c4", b_.key(), Direction::kReceived, 2'000'000'000, 7}));

  auto log = ok(call_log(a_.c));
  // Newest first: c2, c4, c1. c3 has the latest time of all, but its peer is not a key, so it is
  // left out.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["id"], "c2");
  EXPECT_EQ(log[0]["atMs"], 3'000'000);
  EXPECT_EQ(log[0]["direction"], "DIALED");
  EXPECT_EQ(log[0]["name"], "Bob");
  EXPECT_EQ(log[1]["id"], "c4");
  EXPECT_EQ(log[2]["id"], "c1");
  EXPECT_EQ(log[2]["standing"], "Request");
  EXPECT_TRUE(ok(call_log_delete(a_.c, "c4")).is_null());
  // Deleting an id that is not in the log is no failure; c1 and c2 remain.
  EXPECT_TRUE(ok(call_log_delete(a_.c, "unknown")).is_null());
  EXPECT_EQ(ok(call_log(a_.c)).size(), 2u);

  // Takes everything held under the peer's key: the lines, the photo's file, the unread count and
  // the call c1. The other person's call c2 stays.
  EXPECT_TRUE(ok(chat_delete_conversation(a_.c, peer)).is_null());
  EXPECT_TRUE(lines_with(a_, peer).empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(store.load_unread()->contains(peer));
  auto left = ok(call_log(a_.c));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "c2");
  EXPECT_TRUE(ok(chat_delete_conversation(a_.c, stranger('9'))).is_null());
}

// The 250 lines are l1000 to l1249. Pages hold up to 100, oldest first within a page: l1150 to
// l1249, then l1050 to l1149, then the 50 from l1000, then an empty array.
TEST_F(ChatCommands, PagesOfAConversation) {
  const std::string peer = stranger('7');
  for (int i = 0; i < 250; ++i) {
    ChatLine l = ChatLine::make("l" + std::to_string(1000 + i), false, "n", 1000 + i);
    // chat_older pages by this microsecond time, so each line gets a distinct one that agrees with
    // its millisecond time.
    l.at_us = (1000 + i) * 1000;
    put(a_, peer, l);
  }
  auto page = ok(chat_open(a_.c, peer));
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page[0]["id"], "l1150");
  EXPECT_EQ(page[99]["id"], "l1249");
  // The time passed is that of the oldest line already shown. It is an exclusive bound, so l1150
  // does not come back and the next page ends at l1149.
  auto older = ok(chat_older(a_.c, peer, page[0]["atUs"]));
  ASSERT_EQ(older.size(), 100u);
  EXPECT_EQ(older[0]["id"], "l1050");
  EXPECT_EQ(older[99]["id"], "l1149");
  auto oldest = ok(chat_older(a_.c, peer, older[0]["atUs"]));
  ASSERT_EQ(oldest.size(), 50u);
  EXPECT_EQ(oldest[0]["id"], "l1000");
  EXPECT_EQ(ok(chat_older(a_.c, peer, oldest[0]["atUs"])), Json::array());

  // A bad key changes nothing: the conversation on screen stays.
  EXPECT_EQ(fails(chat_open(a_.c, "abc")), kind("NoSuchPerson"));
  EXPECT_EQ(a_.c->on_screen(), peer);
}

TEST_F(ChatCommands, ForwardingTexts) {
  auto theirs = ok(chat_send(b_.c, a_.key(), "pass it on"));
  const std::string id = theirs["lines"][0]["id"];
  ASSERT_TRUE(wait_for([&] { return lines(a_, b_).size() == 1; }, kWaitMs));
  std::vector<std::string> targets = {b_.key()};
  for (const char d : {'1', '2', '3', '4', '5'}) {
    befriend(a_, stranger(d), std::string("Friend ") + d);
    targets.push_back(stranger(d));
  }
  // Six targets are given and five are served: B and strangers 1 to 4. The fifth stranger gets no
  // line. No core is registered for the strangers, so the count is of recorded lines, not of
  // deliveries.
  EXPECT_EQ(ok(chat_forward(a_.c, targets, b_.key(), id)), 5);
  auto at_a = lines(a_, b_);
  ASSERT_EQ(at_a.size(), 2u);
  // In B's conversation the received original stays unmarked; the copy sent back is A's own line
  // and carries the forwarded mark.
  EXPECT_EQ(at_a[0].id, id);
  EXPECT_FALSE(at_a[0].forwarded);
  EXPECT_TRUE(at_a[1].mine && at_a[1].forwarded);
  EXPECT_EQ(at_a[1].text, "pass it on");
  for (const char d : {'1', '2', '3', '4'}) {
    auto there = lines_with(a_, stranger(d));
    ASSERT_EQ(there.size(), 1u);
    EXPECT_TRUE(there[0].forwarded);
  }
  EXPECT_TRUE(lines_with(a_, stranger('5')).empty());
  ASSERT_TRUE(wait_for([&] { return lines(b_, a_).size() == 2; }, kWaitMs));
  EXPECT_TRUE(lines(b_, a_)[1].forwarded);

  // The third target a stranger: the first two keep their lines.
  const std::vector<std::string> broken = {stranger('1'), stranger('2'), stranger('d'),
                                           stranger('3')};
  EXPECT_EQ(fails(chat_forward(a_.c, broken, b_.key(), id)), kind("NotAContact"));
  // Strangers 1 and 2 had one line from the first forward and now have two. Stranger 3 comes after
  // the refused target and stays at one.
  EXPECT_EQ(lines_with(a_, stranger('1')).size(), 2u);
  EXPECT_EQ(lines_with(a_, stranger('2')).size(), 2u);
  EXPECT_EQ(lines_with(a_, stranger('3')).size(), 1u);

  EXPECT_EQ(ok(chat_forward(a_.c, {}, b_.key(), id)), 0);
  // Another conversation's id.
  EXPECT_EQ(fails(chat_forward(a_.c, {b_.key()}, stranger('1'), id)), kind("NoSuchPerson"));
}

TEST_F(ChatCommands, LinesThatAreNotForwarded) {
  const std::string peer = stranger('1');
  befriend(a_, peer, "One");
  ChatLine call = ChatLine::make("call1", true, "", 1000);
  call.kind = Kind::kCall;
  put(a_, peer, call);
  const std::size_t before = lines(a_, b_).size();
  // A call line has nothing that could be sent on, hence Empty. Unreadable, below, is for kinds
  // that can be forwarded but whose content cannot be used.
  EXPECT_EQ(fails(chat_forward(a_.c, {b_.key()}, peer, "call1")), kind("Empty"));
  // The contact check comes first.
  EXPECT_EQ(fails(chat_forward(a_.c, {stranger('d')}, peer, "call1")), kind("NotAContact"));
  EXPECT_EQ(lines(a_, b_).size(), before);

  ChatLine arriving = ChatLine::make("img1", false, "📷 Photo", 1000);
  arriving.kind = Kind::kImage;
  // An image still at half its transfer, with no file at its path.
  arriving.progress = 0.5f;
  arriving.image_path = dir_.path() + "/a/chat-images/none.jpg";
  put(a_, peer, arriving);
  EXPECT_EQ(fails(chat_forward(a_.c, {b_.key()}, peer, "img1")), kind("Unreadable"));

  // A location line's text must read as two numbers, as in "48.85660,2.35220"; these words do not.
  ChatLine place = ChatLine::make("loc1", false, "north,south", 1000);
  place.kind = Kind::kLocation;
  put(a_, peer, place);
  EXPECT_EQ(fails(chat_forward(a_.c, {b_.key()}, peer, "loc1")), kind("Unreadable"));
}

}  // namespace
}  // namespace ostrelid::commands::chat_bodies
