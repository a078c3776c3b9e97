// Settle and the receipt runs on one stack whose peer is a second,
// registered stack: what goes to the peer is read back from the server's
// mailbox with the peer's identity.
#include <sqlite3.h>

#include <set>

#include "core/chat/envelope.h"
#include "core/chat/messenger/receive.h"
#include "core/conversations/tests/fixture.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::conversations {
namespace {

using chat::envelope::ChatEnvelope;
using chat::incoming::Applied;
using qn::identity::Identity;
using qn::net::testing::wait_for;
using rendezvous::testing::Fault;

constexpr int kWaitMs = 20000;

// posted_to: the envelopes posted to `to` so far, opened and proved with
// its identity.
std::vector<ChatEnvelope> posted_to(const rendezvous::testing::RendezvousServer& server,
                                    chat::messenger::testing::ChatStack& to) {
  std::vector<ChatEnvelope> out;
  for (const auto& sealed : chat::messenger::testing::posts(server, to.fingerprint().uri())) {
    auto body = to.session().identity()->with(
        [&](const Identity& id) -> std::optional<std::string> {
          auto text = id.open_sealed(sealed);
          if (!text) return std::nullopt;
          auto message = signal::SignalMessage::decode(*text);
          if (!message) return std::nullopt;
          auto verified = chat::receive::verified(id, *message);
          if (!verified) return std::nullopt;
          return verified->body;
        });
    EXPECT_TRUE(body);
    if (!body) continue;
    auto envelope = ChatEnvelope::decode(*body);
    EXPECT_TRUE(envelope) << *body;
    if (envelope) out.push_back(*envelope);
  }
  return out;
}

// put_theirs: n received lines from the peer `thread`, in store order.
std::vector<std::string> put_theirs(testing::OneStack& me, const std::string& thread, int n,
                                    int from) {
  std::vector<std::string> ids;
  for (int i = from; i < from + n; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    me.put(thread, id, 1000 + i);
    ids.push_back(id);
  }
  return ids;
}

// Stacks: me and a peer, both registered, on real time (four workers) or
// on a virtual clock.
class Stacks : public ::testing::Test {
 protected:
  explicit Stacks(bool virtual_time)
      : owned_rt_(virtual_time ? std::make_unique<runtime::Runtime>(clock_)
                               : std::make_unique<runtime::Runtime>(4)),
        rt_(*owned_rt_) {}
  void SetUp() override {
    server_ = chat::messenger::testing::test_server();
    me_ = std::make_unique<testing::OneStack>(rt_, dir_.path() + "/me", *server_);
    peer_ = std::make_unique<testing::OneStack>(rt_, dir_.path() + "/peer", *server_);
    ASSERT_TRUE(me_->stack && peer_->stack);
    ASSERT_TRUE(rt_.block_on(me_->stack->register_everywhere()));
    ASSERT_TRUE(rt_.block_on(peer_->stack->register_everywhere()));
  }
  qn::identity::Fingerprint peer() { return peer_->stack->fingerprint(); }
  std::string hex() { return peer_->stack->hex(); }

  qn::net::VirtualClock clock_;
  std::unique_ptr<runtime::Runtime> owned_rt_;
  runtime::Runtime& rt_;
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<testing::OneStack> me_, peer_;
};

class Settle : public Stacks {
 protected:
  Settle() : Stacks(false) {}
  Conversations& c() { return *me_->conversations; }
  std::vector<ChatEnvelope> sent() { return posted_to(*server_, *peer_->stack); }
  std::vector<std::string> theirs(int n, int from = 0) { return put_theirs(*me_, hex(), n, from); }
  Result<std::optional<Change>> settle(Applied applied, std::optional<std::string> screen = {}) {
    return rt_.block_on(c().settle(peer(), std::move(applied), std::move(screen)));
  }
};

std::vector<std::string> ids_of(const ChatEnvelope& e) {
  if (auto* d = e.get<chat::envelope::Dlv>()) return d->ids;
  if (auto* r = e.get<chat::envelope::Read>()) return r->ids;
  return {};
}

TEST_F(Settle, ByStanding) {
  const std::string reply = ChatEnvelope(chat::envelope::Fstop{"00000000000000f1"}).encode();
  auto applied = [&] {
    Applied a;
    a.replies = {reply};
    a.wants = {chat::incoming::Stop{"00000000000000f2"}};
    a.signals = {ChatEnvelope(chat::envelope::Dpx{"00000000000000f3"})};
    a.ack_again = "00000000000000f4";
    a.news = true;
    return a;
  };
  struct Case {
    const char* name;
    std::function<void()> standing;
    bool change;
    std::vector<std::string> words;  // kinds sent, in order
  } cases[] = {
      {"request", [] {}, true, {"fstop"}},
      {"contact", [&] { me_->befriend(hex()); }, true, {"fstop", "dlv", "dlv"}},
      {"blocked", [&] { me_->stack->session().block(hex()); }, false, {}},
  };
  std::size_t before = 0, wants = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.standing();
    theirs(1, static_cast<int>(before) + 100);
    auto change = settle(applied());
    ASSERT_TRUE(change);
    EXPECT_EQ(change->has_value(), k.change);
    auto all = sent();
    std::vector<std::string> words;
    for (std::size_t i = before; i < all.size(); ++i) words.emplace_back(all[i].word());
    EXPECT_EQ(words, k.words);
    before = all.size();
    if (k.change) {
      ASSERT_EQ(me_->outgoing->wants().size(), ++wants);
      EXPECT_TRUE((*change)->news);
    } else {
      EXPECT_EQ(me_->outgoing->wants().size(), wants);
    }
  }
  // The contact's re-acknowledgement names the one id; its run names the
  // line that was not yet acknowledged (and the request's before it).
  auto all = sent();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(ids_of(all[2]), std::vector<std::string>{"00000000000000f4"});
  EXPECT_EQ(ids_of(all[3]).size(), 2u);
}

TEST_F(Settle, NinetyFiveLinesAreAcknowledgedAsFortyFortyFifteen) {
  me_->befriend(hex());
  const auto ids = theirs(95);
  Applied a;
  a.news = true;
  ASSERT_TRUE(settle(a));
  auto all = sent();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> got;
  std::vector<std::size_t> sizes;
  for (const auto& e : all) {
    EXPECT_EQ(e.word(), "dlv");
    sizes.push_back(ids_of(e).size());
    for (const auto& id : ids_of(e)) got.push_back(id);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 15}));
  EXPECT_EQ(got, ids);
  for (const auto& l : me_->stack->lines(peer())) EXPECT_TRUE(l.acknowledged);
  // Nothing left: the next news sends nothing.
  ASSERT_TRUE(settle(a));
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(Settle, OnScreenCountdownsMergeAndReadReceiptsFollowTheFlag) {
  me_->befriend(hex());
  auto& h = me_->stack->messenger();
  ChatLine changed = ChatLine::make("00000000000000c1", false, "changed", 1);
  changed.ttl_sec = 10;
  ChatLine waiting = ChatLine::make("00000000000000c2", false, "waiting", 1);
  waiting.ttl_sec = 20;
  ASSERT_TRUE(h.history()->record(hex(), changed, true));
  ASSERT_TRUE(h.history()->record(hex(), waiting, true));
  ChatLine other = ChatLine::make("00000000000000c0", false, "no ttl", 1);
  Applied a;
  a.changed = {other, changed};
  a.news = true;
  c().set_read_receipts(false);
  auto change = settle(a, hex());
  ASSERT_TRUE(change && *change);
  const Change& got = **change;
  EXPECT_TRUE(got.on_screen);
  ASSERT_EQ(got.changed.size(), 3u);
  EXPECT_EQ(got.changed[0].id, "00000000000000c0");
  EXPECT_EQ(got.changed[1].id, "00000000000000c1");
  EXPECT_GT(got.changed[1].expire_at_ms, 0);
  EXPECT_EQ(got.changed[2].id, "00000000000000c2");
  EXPECT_GT(got.changed[2].expire_at_ms, 0);
  EXPECT_EQ(got.unread, 2u);
  for (const auto& e : sent()) EXPECT_NE(e.word(), "read");

  c().set_read_receipts(true);
  ASSERT_TRUE(settle(a, hex()));
  auto all = sent();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().word(), "read");
  EXPECT_EQ(ids_of(all.back()).size(), 2u);
  // An upper-case on-screen key is still this conversation.
  std::string upper = hex();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(c().open(upper));
  auto shown = rt_.block_on(c().settle(peer(), Applied{}, c().on_screen()));
  ASSERT_TRUE(shown && *shown);
  EXPECT_TRUE((*shown)->on_screen);
}

TEST_F(Settle, ASecondRunIsRefusedAndTheFirstCollectsAgain) {
  me_->befriend(hex());
  const auto first = theirs(3);
  server_->set_fault("offer", Fault{Fault::Kind::kStall});
  auto run = rt_.spawn(me_->stack->messenger().send_delivery_acks(peer()));
  auto offers = [&] { return chat::messenger::testing::posts(*server_, peer().uri()).size(); };
  ASSERT_TRUE(wait_for([&] { return offers() == 1; }, kWaitMs));

  const auto later = theirs(2, 3);
  ASSERT_TRUE(rt_.block_on(me_->stack->messenger().send_delivery_acks(peer())));
  EXPECT_EQ(offers(), 1u);  // refused at once, nothing sent
  // A read run is not blocked by it.
  auto read = rt_.spawn(me_->stack->messenger().receipts(
      peer(), chat::messenger::Messenger::ReceiptKind::kRead));
  ASSERT_TRUE(wait_for([&] { return offers() == 2; }, kWaitMs));

  server_->clear_faults();
  server_->release_stalls();
  ASSERT_TRUE(wait_for([&] { return run.finished() && read.finished(); }, kWaitMs));
  // The stalled post may or may not have counted; either way the run's
  // last envelope covers the lines that arrived while it waited.
  std::vector<std::string> last;
  for (const auto& e : sent()) {
    if (e.word() == "dlv") last = ids_of(e);
  }
  ASSERT_GE(last.size(), later.size());
  EXPECT_TRUE(std::equal(later.rbegin(), later.rend(), last.rbegin()));
  (void)first;
  for (const auto& l : me_->stack->lines(peer())) EXPECT_TRUE(l.acknowledged) << l.id;
  EXPECT_TRUE(me_->stack->messenger().lock_receipts()->empty());
}

// The same runs on virtual time: the server refuses the first dlv post, so
// the run waits out its retry pause (300 ms of the runtime's clock) while
// the test acts, and nothing hangs on real time.
class VirtualReceipts : public Stacks {
 protected:
  VirtualReceipts() : Stacks(true) {}
  // runs: the id lists of the envelopes of one word posted so far.
  std::vector<std::vector<std::string>> runs(const std::string& word) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : posted_to(*server_, *peer_->stack)) {
      if (e.word() == word) out.push_back(ids_of(e));
    }
    return out;
  }
};

TEST_F(VirtualReceipts, ARefusedRunLeavesItsLinesToTheRunThatWaitsOnItsSend) {
  using namespace std::chrono_literals;
  using Kind = chat::messenger::Messenger::ReceiptKind;
  using Ids = std::vector<std::vector<std::string>>;
  auto& m = me_->stack->messenger();
  me_->befriend(hex());
  const auto first = put_theirs(*me_, hex(), 3, 0);
  server_->set_fault("offer", Fault{Fault::Kind::kStatus, 503, "", "", 0});
  auto run = rt_.spawn(m.send_delivery_acks(peer()));
  rt_.run_until_idle();
  const std::uint64_t t0 = clock_.now_ms();
  ASSERT_FALSE(run.finished());
  ASSERT_EQ(runs("dlv"), Ids{first});  // refused: the run sleeps before its retry
  server_->clear_faults();

  const auto later = put_theirs(*me_, hex(), 2, 3);
  ASSERT_TRUE(rt_.block_on(m.send_delivery_acks(peer())));
  EXPECT_EQ(runs("dlv"), Ids{first});  // refused at once, nothing sent
  // A read run goes while the dlv run waits.
  ASSERT_TRUE(rt_.block_on(m.receipts(peer(), Kind::kRead)));
  auto all = first;
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_EQ(runs("read"), Ids{all});
  EXPECT_EQ(clock_.now_ms(), t0);
  EXPECT_FALSE(run.finished());

  rt_.advance(300ms);
  ASSERT_TRUE(run.finished());
  // The retry of the first chunk, then the lines that came meanwhile.
  EXPECT_EQ(runs("dlv"), (Ids{first, first, later}));
  for (const auto& l : me_->stack->lines(peer())) EXPECT_TRUE(l.acknowledged) << l.id;
  EXPECT_TRUE(m.lock_receipts()->empty());
}


}  // namespace
}  // namespace ostrelid::conversations

namespace ostrelid::conversations {
namespace {

// A mailbox item of the peer to me, as my inbox would hand it over.
class Arrivals : public Settle {
 protected:
  signal::SignalMessage item_from_peer(const std::string& text) {
    auto sent = rt_.block_on(peer_->stack->messenger().send_text_as(
        me_->stack->fingerprint(), text, false));
    EXPECT_TRUE(sent);
    auto sealed = chat::messenger::testing::posts(*server_, me_->stack->fingerprint().uri());
    EXPECT_FALSE(sealed.empty());
    auto message = me_->stack->session().identity()->with(
        [&](const Identity& id) -> std::optional<signal::SignalMessage> {
          auto opened = id.open_sealed(sealed.back());
          if (!opened) return std::nullopt;
          return signal::SignalMessage::decode(*opened);
        });
    EXPECT_TRUE(message);
    return message.value_or(signal::SignalMessage{});
  }
};

TEST_F(Arrivals, BlockedRequestAndUnparsableSenders) {
  auto from_request = item_from_peer("who is this");
  auto change = rt_.block_on(c().arrived(from_request));
  ASSERT_TRUE(change && *change);
  EXPECT_TRUE((*change)->news);
  EXPECT_EQ((*change)->unread, 1u);
  EXPECT_TRUE(sent().empty());  // a request gets no acknowledgement

  // Blocked while the item waited: refused before anything is applied.
  auto waiting = item_from_peer("let me in");
  ASSERT_TRUE(me_->stack->session().block(hex()));
  change = rt_.block_on(c().arrived(waiting));
  ASSERT_TRUE(change);
  EXPECT_FALSE(*change);
  change = rt_.block_on(c().arrived_on_session(peer(), "garbage that is no envelope"));
  ASSERT_TRUE(change);
  EXPECT_FALSE(*change);
  EXPECT_EQ(me_->stack->lines(peer()).size(), 1u);
  EXPECT_EQ(*me_->stack->messenger().history()->unread(hex()), 1);

  // Items that prove nothing are dropped without a failure.
  signal::SignalMessage forged = waiting;
  forged.body = "not the sealed body";
  ASSERT_TRUE(me_->stack->session().unblock(hex()));
  change = rt_.block_on(c().arrived(forged));
  ASSERT_TRUE(change);
  EXPECT_FALSE(*change);
  change = rt_.block_on(c().arrived(signal::SignalMessage{}));
  ASSERT_TRUE(change);
  EXPECT_FALSE(*change);
  EXPECT_EQ(me_->stack->lines(peer()).size(), 1u);
}

// A friend's texts in a row, as a mailbox read hands them over: each is
// acknowledged once, and each is marked acknowledged by the time the
// follow-ups are done, whichever transaction carried its mark.
TEST_F(Arrivals, TextsInARowAreEachAcknowledgedOnceAndMarked) {
  me_->befriend(hex());
  std::vector<signal::SignalMessage> items;
  for (int i = 0; i < 24; ++i) items.push_back(item_from_peer("text " + std::to_string(i)));
  for (auto& m : items) {
    auto change = rt_.block_on(c().arrived(std::move(m)));
    ASSERT_TRUE(change && *change);
  }
  ASSERT_TRUE(wait_for([&] { return c().follow_ups_pending() == 0; }, kWaitMs));
  std::multiset<std::string> acknowledged;
  for (const auto& e : sent()) {
    if (e.word() != "dlv") continue;
    for (const auto& id : ids_of(e)) acknowledged.insert(id);
  }
  const auto lines = me_->stack->lines(peer());
  ASSERT_EQ(lines.size(), items.size());
  for (const auto& l : lines) {
    EXPECT_TRUE(l.acknowledged) << l.id;
    EXPECT_EQ(acknowledged.count(l.id), 1u) << l.id;
  }
}

// A friend's text while the view is open and the server answers no post:
// the change that draws it comes once it is stored, whatever its
// acknowledgement and read receipt meet on the way out.
TEST_F(Arrivals, AStoredTextIsShownWhileItsFollowUpsFailOrHang) {
  me_->befriend(hex());
  ASSERT_TRUE(c().open(hex()));
  for (const Fault::Kind kind : {Fault::Kind::kStatus, Fault::Kind::kStall}) {
    SCOPED_TRACE(kind == Fault::Kind::kStall ? "stalled" : "refused");
    const std::string text = kind == Fault::Kind::kStall ? "still there?" : "hello";
    auto item = item_from_peer(text);
    server_->set_fault("offer", Fault{kind, 503, "", "", 0});
    using Answer = Result<std::optional<Change>>;
    auto answer = std::make_shared<std::optional<Answer>>();
    auto run = rt_.spawn([](Conversations& on, signal::SignalMessage m,
                            std::shared_ptr<std::optional<Answer>> out) -> runtime::Task<void> {
      Answer got = co_await on.arrived(std::move(m));
      out->emplace(std::move(got));
    }(c(), item, answer));
    const bool answered = wait_for([&] { return run.finished(); }, 5000);
    server_->clear_faults();
    server_->release_stalls();
    ASSERT_TRUE(wait_for([&] { return run.finished(); }, kWaitMs));
    EXPECT_TRUE(answered) << "the change waited on the network";
    ASSERT_TRUE(answer->has_value());
    const Answer& change = **answer;
    ASSERT_TRUE(change && *change);
    EXPECT_TRUE((*change)->on_screen);
    EXPECT_TRUE(std::any_of((*change)->changed.begin(), (*change)->changed.end(),
                            [&](const ChatLine& l) { return l.text == text; }));
  }
}


// Another connection to the same file (a second process) holding its lock
// across an arrival: the fault lands on the store, which leaves nothing
// behind and answers a failure (so the item stays kept), and the same item
// handed over once the lock is gone is stored and drawn. Only a lock taken
// in the instant between the store and the change's reads, and held past
// the busy timeout, fails the change; the program opens the file once.
// Manual: each case waits out the 5 s busy timeout.
TEST_F(Arrivals, DISABLED_AnotherConnectionsLockFailsTheStoreNotTheChangeAfterIt) {
  me_->befriend(hex());
  ASSERT_TRUE(c().open(hex()));
  const std::string path = dir_.path() + "/me/ostrelid.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  auto exec = [&](const char* sql) { return sqlite3_exec(other, sql, nullptr, nullptr, nullptr); };
  auto has = [&](const std::string& text) {
    const auto lines = me_->stack->lines(peer());
    return std::any_of(lines.begin(), lines.end(), [&](const ChatLine& l) { return l.text == text; });
  };
  for (const char* take : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE", "BEGIN; SELECT COUNT(*) FROM messages;"}) {
    SCOPED_TRACE(take);
    const std::string text = std::string("under ") + take;
    auto item = item_from_peer(text);
    ASSERT_EQ(exec(take), SQLITE_OK);
    auto change = rt_.block_on(c().arrived(item));
    ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().kind, ChatFailure::Kind::kStore);
    EXPECT_FALSE(has(text));
    auto again = rt_.block_on(c().arrived(item));
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(std::any_of((*again)->changed.begin(), (*again)->changed.end(),
                            [&](const ChatLine& l) { return l.text == text; }));
    EXPECT_TRUE(has(text));
  }
  // The reads a change is made of, under a lock taken after the store.
  ASSERT_EQ(exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  EXPECT_FALSE(me_->stack->messenger().history()->unread(hex()));
  EXPECT_FALSE(me_->stack->messenger().history()->start_countdowns(hex(), 1));
  ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
  sqlite3_close(other);
}

}  // namespace
}  // namespace ostrelid::conversations
