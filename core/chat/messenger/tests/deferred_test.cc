// Timer changes, deletion for everyone and deferred delivery between two
// (or three) real cores on a loopback rendezvous server. The passes read a
// wall clock of the test's own, so backoff steps of minutes take no time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/receive.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/transfer_out_ops_fake.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/crypto/base64.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chat::messenger {
namespace {

using namespace std::chrono_literals;
using qn::identity::Fingerprint;
using qn::identity::Identity;
using qn::net::testing::wait_for;
using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;
using resume::ResendCause;
using testing::ChatStack;
using testing::ChatStackOptions;

constexpr int kWaitMs = 20000;
// The test clock's start, in milliseconds. Tests write kT + offset into now_, so an offset of
// 30000 means 30 seconds later without any waiting.
constexpr std::int64_t kT = 1'800'000'000'000;

// Keeps order and repeats, so comparing its result with a list of ids also checks the sequence and
// that no line is doubled.
std::vector<std::string> ids_of(const std::vector<ChatLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.id);
  return out;
}

// Polled from wait_for, so that a task that hangs ends in a failed assertion instead of blocking
// the test.
bool all_finished(const std::vector<runtime::JoinHandle<void>>& tasks) {
  for (const auto& t : tasks) {
    if (!t.finished()) return false;
  }
  return true;
}

// Most tests here follow one pattern: unsent() leaves FAILED lines at A, now_ is set, pass() runs
// one resend for a cause, and the outcome is read from three places: the requests the server saw,
// A's resume records and the lines B holds. Only A gets the test clock, because the passes run on
// A.
class Deferred : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    a_ = open("a");
    b_ = open("b");
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(wait_for(
        [&] { return rt_.block_on(a_->registered()) && rt_.block_on(b_->registered()); }, kWaitMs));
    // The clock is read on the runtime's threads while the test thread moves it, which is why now_
    // is atomic.
    a_->messenger().set_wall_clock([this] { return now_.load(); });
  }
  // A's clock callback reads now_, which is declared after the stacks and would be destroyed
  // before them. Resetting the stacks here ends their use of it in time.
  void TearDown() override {
    a_.reset();
    b_.reset();
    c_.reset();
  }
  // The name is also the core's folder under dir_; the test that cuts off a timer change opens A's
  // database by that path.
  std::unique_ptr<ChatStack> open(const std::string& name) {
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    return ChatStack::open(rt_, dir_.path() + "/" + name, options);
  }
  void open_c() {
    c_ = open("c");
    ASSERT_TRUE(c_);
    ASSERT_TRUE(wait_for([&] { return rt_.block_on(c_->registered()); }, kWaitMs));
  }
  void fail_lookups() { server_->set_fault("lookup", Fault{Fault::Kind::kStatus, 500, "", "", 0}); }
  // Counts the lookups of every core for every peer since the server started, so tests compare a
  // value from before a pass with one from after it.
  std::size_t lookups() {
    std::size_t n = 0;
    for (const auto& r : server_->seen()) n += r.path == "/rtc/lookup";
    return n;
  }
  std::vector<std::string> posts_to(const ChatStack& peer) {
    return testing::posts(*server_, peer.fingerprint().uri());
  }
  // The "quiet" mark of every post to peer, oldest first.
  std::vector<bool> quiet_to(const ChatStack& peer) {
    std::vector<bool> quiet;
    for (const auto& r : server_->seen()) {
      if (r.path != "/rtc/offer") continue;
      // With exceptions turned off, a body that does not parse gives a discarded value, which
      // is_object() then rejects.
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (doc.is_object() && doc.value("to", "") == peer.fingerprint().uri()) {
        // A post without the field counts as not quiet, that is, as one that wakes the peer.
        quiet.push_back(doc.value("quiet", false));
      }
    }
    return quiet;
  }
  // unsent: n texts from A to peer that end FAILED while lookups fail.
  std::vector<std::string> unsent(ChatStack& peer, int n, const std::string& tag = "t") {
    // The fault is still set on return. A test that wants the next pass to succeed must call
    // clear_faults() first.
    fail_lookups();
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto sent = rt_.block_on(
          a_->messenger().send_text_as(peer.fingerprint(), tag + std::to_string(i), false));
      EXPECT_TRUE(sent);
      if (!sent) continue;
      for (const auto& line : sent->lines) {
        EXPECT_EQ(line.status, Status::kFailed);
        ids.push_back(line.id);
      }
    }
    return ids;
  }
  // Without a peer the pass covers all conversations, but a cause that names a peer then sends
  // nothing.
  Result<Resent> pass(ResendCause cause, std::optional<Fingerprint> peer = std::nullopt) {
    return rt_.block_on(a_->messenger().resend_unsent(peer, cause));
  }
  // Empty when the line has no attempt on record, which is the case before its first resend and
  // again once it has been delivered.
  std::optional<resume::ResumeClock::Attempt> record(const std::string& id) {
    return a_->messenger().resume_clock()->record(id);
  }
  // The chat envelope inside a sealed item posted to B.
  std::optional<envelope::ChatEnvelope> opened_at_b(const std::string& sealed) {
    // Undoes the layers in order: open the seal with B's identity, decode the signal message,
    // verify it, then decode its body as a chat envelope. A failure at any layer gives nullopt.
    auto text = b_->session().identity()->with(
        [&](const Identity& id) { return id.open_sealed(sealed); });
    if (!text) return std::nullopt;
    auto message = signal::SignalMessage::decode(*text);
    if (!message) return std::nullopt;
    auto verified = b_->session().identity()->with(
        [&](const Identity& id) { return receive::verified(id, *message); });
    if (!verified) return std::nullopt;
    return envelope::ChatEnvelope::decode(verified->body);
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_, b_, c_;
  std::atomic<std::int64_t> now_{kT};
};

TEST_F(Deferred, FailedTextsBackOffThenGoAsOneBatchInStampOrder) {
  const auto ids = unsent(*b_, 3);
  ASSERT_EQ(ids.size(), 3u);

  // Periodic passes: at once (no record), then after 30 s, 1 min and 2 min.
  struct Step {
    std::int64_t at;
    bool tried;
    std::uint32_t attempts;
  };
  // The gaps count from the last attempt, not from the first: 0 + 30 s = 30000, 30000 + 60 s =
  // 90000, 90000 + 120 s = 210000. Each gap is tried one millisecond early, where nothing may
  // happen, and then exactly when it ends.
  for (const Step& s : {Step{0, true, 1}, Step{29999, false, 1}, Step{30000, true, 2},
                        Step{30000 + 59999, false, 2}, Step{90000, true, 3},
                        Step{90000 + 119999, false, 3}, Step{210000, true, 4}}) {
    SCOPED_TRACE(s.at);
    now_ = kT + s.at;
    const std::size_t before = lookups();
    auto result = pass(ResendCause::kPeriodic);
    ASSERT_TRUE(result);
    if (s.tried) {
      ASSERT_EQ(result->size(), 1u);
      EXPECT_EQ((*result)[0].first.hex(), b_->hex());
      EXPECT_EQ(ids_of((*result)[0].second.lines), ids);
      // The lookups still fail, so the entry carries a reason although its lines were tried.
      EXPECT_TRUE((*result)[0].second.reason);
      // Just "more than before", since the number of lookups a failing delivery makes is not what
      // this test is about.
      EXPECT_GT(lookups(), before);
    } else {
      EXPECT_TRUE(result->empty());
      // A pass that is too early must not even ask the server.
      EXPECT_EQ(lookups(), before);
    }
    // The three lines are tried together, so their counts rise together; an early pass leaves them
    // as they were.
    for (const auto& id : ids) EXPECT_EQ(record(id)->attempts, s.attempts);
  }

  // The server answers again: a network change sends them as one batch.
  server_->clear_faults();
  // 15 seconds after the fourth attempt. The last timed gap was already two minutes, so a periodic
  // pass would not be due yet, but a network change takes the lines sooner.
  now_ = kT + 210000 + 15000;
  const std::size_t before = lookups();
  auto result = pass(ResendCause::kNetworkChanged);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_FALSE((*result)[0].second.reason);
  EXPECT_EQ(ids_of((*result)[0].second.lines), ids);
  for (const auto& line : (*result)[0].second.lines) EXPECT_EQ(line.status, Status::kSent);
  EXPECT_EQ(lookups(), before + 1);  // one delivery
  // Delivery drops the records, so a sent line no longer takes part in the backoff.
  for (const auto& id : ids) EXPECT_FALSE(record(id));
  ASSERT_TRUE(wait_for([&] { return ids_of(b_->lines(a_->fingerprint())) == ids; }, kWaitMs));
}

// Lines of mine still SENT although the peer answers: one behind a line
// the peer receipted goes on every step of the timed backoff; one that only
// a quiet minute makes stale goes four times; one in a conversation whose
// peer never answered anything never goes.
TEST_F(Deferred, SentLinesThePeerAnsweredAroundGoAgainOnTheTimedClock) {
  open_c();
  auto put = [&](const ChatStack& peer, const std::string& id, std::int64_t at, Status status) {
    ChatLine line = ChatLine::make(id, true, "text " + id, at);
    // The stamp in microseconds is set to the same moment as the millisecond time, so the lines
    // sort by the times given below.
    line.at_us = at * 1000;
    line.status = status;
    ASSERT_TRUE(a_->messenger().history()->store().upsert(peer.hex(), line));
  };
  // a1 is 20 s old and d1, written 5 s after it, was receipted: B has answered past a1, so a1
  // counts as left behind.
  put(*b_, "00000000000000a1", kT - 20000, Status::kSent);
  put(*b_, "00000000000000d1", kT - 15000, Status::kDelivered);
  // In C's conversation the receipted line d2 is the older one. Nothing after b2 was answered, so
  // b2 is stale by its age of two minutes alone.
  put(*c_, "00000000000000d2", kT - 300000, Status::kDelivered);
  put(*c_, "00000000000000b2", kT - 120000, Status::kSent);
  // Too fresh: its receipt may still be on its way.
  put(*c_, "00000000000000f2", kT - 5000, Status::kSent);
  // A well-formed peer key with no core behind it. Its line is ten minutes old, so age alone would
  // make it stale; what keeps it back is that this conversation has no receipt at all.
  const std::string never = std::string(64, 'e');
  {
    ChatLine line = ChatLine::make("00000000000000c3", true, "text", kT - 600000);
    line.status = Status::kSent;
    ASSERT_TRUE(a_->messenger().history()->store().upsert(never, line));
  }
  // Reads a missing record as zero attempts.
  auto attempts = [&](const std::string& id) -> std::uint32_t {
    auto record = a_->messenger().resume_clock()->record(id);
    return record ? record->attempts : 0;
  };
  // A pass of another cause leaves them alone.
  now_ = kT;
  // Mail from B is a cause that resends failed lines at once, but SENT lines go on the timed clock
  // alone.
  ASSERT_TRUE(rt_.block_on(a_->messenger().resend_unsent(b_->fingerprint(),
                                                         ResendCause::kMailArrived)));
  EXPECT_EQ(attempts("00000000000000a1"), 0u);
  ASSERT_TRUE(rt_.block_on(a_->messenger().resend_unsent(std::nullopt, ResendCause::kPeriodic)));
  EXPECT_EQ(attempts("00000000000000a1"), 1u);
  EXPECT_EQ(attempts("00000000000000b2"), 1u);
  EXPECT_EQ(attempts("00000000000000f2"), 0u);
  // Together with the pass at kT this makes eight timed passes, an hour or more apart, so no
  // backoff gap can hold a line back. What stops a line now is its own limit: a1 goes all eight
  // times, b2 in the first four.
  for (int pass = 2; pass <= 8; ++pass) {
    now_ = kT + std::int64_t{pass} * 3'600'000;  // past every step of the backoff
    auto resent = rt_.block_on(a_->messenger().resend_unsent(std::nullopt, ResendCause::kPeriodic));
    ASSERT_TRUE(resent);
  }
  EXPECT_EQ(attempts("00000000000000a1"), 8u);
  EXPECT_EQ(attempts("00000000000000b2"), 4u);
  EXPECT_EQ(attempts("00000000000000c3"), 0u);
  // They went as they are: no line of them changed, and the peers hold
  // one copy each.
  for (const auto& l : a_->lines(b_->fingerprint())) {
    if (l.id == "00000000000000a1") EXPECT_EQ(l.status, Status::kSent);
  }
  auto held = [&] {
    std::size_t n = 0;
    for (const auto& l : b_->lines(a_->fingerprint())) n += l.id == "00000000000000a1";
    return n;
  };
  // Waits for the first copy to arrive, then checks that there is no second.
  ASSERT_TRUE(wait_for([&] { return held() > 0; }, kWaitMs));
  EXPECT_EQ(held(), 1u);
  // One post for each of a1's eight attempts: the repeats do reach the server, and B merges them
  // by id.
  EXPECT_EQ(posts_to(*b_).size(), 8u);
}

TEST_F(Deferred, TwentyLinesGoAsBatchesOfEightEightAndFour) {
  const auto ids = unsent(*b_, 20);
  ASSERT_EQ(ids.size(), 20u);
  server_->clear_faults();
  const std::size_t before = lookups();
  // The startup cause names no peer, so the pass looks through all conversations and finds the
  // twenty lines in B's.
  auto result = pass(ResendCause::kStartup);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(ids_of((*result)[0].second.lines), ids);
  // Twenty lines split as 8 + 8 + 4, and a batch looks B up once.
  EXPECT_EQ(lookups(), before + 3);  // one delivery per batch
  // A batch shares the lookup, not the post: every line is still posted as an item of its own.
  EXPECT_EQ(posts_to(*b_).size(), 20u);
  ASSERT_TRUE(wait_for([&] { return ids_of(b_->lines(a_->fingerprint())) == ids; }, kWaitMs));
}

TEST_F(Deferred, APeersCauseSendsOnlyThatPeersLines) {
  open_c();
  const auto to_b = unsent(*b_, 2, "b");
  const auto to_c = unsent(*c_, 2, "c");
  server_->clear_faults();
  auto result = pass(ResendCause::kMailArrived, b_->fingerprint());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].first.hex(), b_->hex());
  EXPECT_EQ(ids_of((*result)[0].second.lines), to_b);
  // The server answers again by now, so C's lines stayed behind because of the peer named, not
  // because of a failure.
  EXPECT_TRUE(posts_to(*c_).empty());
  for (const auto& line : a_->lines(c_->fingerprint())) EXPECT_EQ(line.status, Status::kFailed);
  // A cause that names a peer without one sends nothing.
  auto none = pass(ResendCause::kUserRetry);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // C's lines were due all along: a timed pass takes them.
  auto periodic = pass(ResendCause::kPeriodic);
  ASSERT_TRUE(periodic);
  // The pass covers all peers, yet C's is the single entry: B's lines were sent by the first pass.
  ASSERT_EQ(periodic->size(), 1u);
  EXPECT_EQ(ids_of((*periodic)[0].second.lines), to_c);
}

TEST_F(Deferred, PassesOfEveryCauseConcurrentlyWithSendsPostEachLineOnce) {
  const auto ids = unsent(*b_, 6);
  server_->clear_faults();
  // Two lines that the test delivers itself, attempted just now as far as
  // the passes know.
  std::vector<ChatLine> direct;
  // The lines are stored as SENDING and marked as attempted at kT, where now_ still stands. The
  // racing passes must leave them to the direct deliveries started below.
  for (const char* id : {"00000000000000d1", "00000000000000d2"}) {
    ChatLine line = ChatLine::make(id, true, id, kT);
    line.status = Status::kSending;
    auto recorded = a_->messenger().history()->record(b_->hex(), line, false);
    ASSERT_TRUE(recorded && *recorded);
    // Keeps the line as the history returned it, so that the delivery works on the stored form.
    direct.push_back((*recorded)->line);
    a_->messenger().resume_clock()->attempted(id, kT, true);
  }
  const std::size_t posted = posts_to(*b_).size();
  std::vector<runtime::JoinHandle<void>> tasks;
  std::atomic<int> fresh{0};
  for (const auto& line : direct) {
    // The lambda captures nothing and takes what it needs as parameters: a coroutine copies its
    // parameters into its frame, while captures would die with the temporary lambda. The messenger
    // goes by reference, so the test must outwait the tasks.
    tasks.push_back(rt_.spawn([](Messenger& m, Fingerprint peer, ChatLine line) -> runtime::Task<void> {
      std::vector<std::string> texts;
      texts.push_back(resume::envelope_for(line)->encode());
      std::vector<ChatLine> lines;
      lines.push_back(std::move(line));
      co_await m.deliver_lines(std::move(lines), std::move(texts), peer);
    }(a_->messenger(), b_->fingerprint(), line)));
  }
  for (int round = 0; round < 2; ++round) {
    // The cause values 0 to 7 are run with B named for each, twice over, so passes overlap with
    // one another as well as with the sends.
    for (std::uint8_t c = 0; c <= 7; ++c) {
      tasks.push_back(rt_.spawn([](Messenger& m, Fingerprint peer, ResendCause cause) -> runtime::Task<void> {
        co_await m.resend_unsent(peer, cause);
      }(a_->messenger(), b_->fingerprint(), static_cast<ResendCause>(c))));
    }
    // Three texts in each of two rounds, with one line per text, make the six counted in fresh.
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(rt_.spawn([](Messenger& m, Fingerprint peer, std::atomic<int>& n) -> runtime::Task<void> {
        auto sent = co_await m.send_text_as(peer, "fresh", false);
        if (sent) n += static_cast<int>(sent->lines.size());
      }(a_->messenger(), b_->fingerprint(), fresh)));
    }
  }
  ASSERT_TRUE(wait_for([&] { return all_finished(tasks); }, 60000));
  ASSERT_EQ(fresh.load(), 6);
  // 6 failed lines + 6 fresh texts + 2 direct lines = 14.
  const std::size_t expected = ids.size() + 6 + direct.size();
  // The test's core claim: a line taken by two passes, or by a pass and a send, would push the
  // count above 14, and a line that was dropped would leave it below.
  EXPECT_EQ(posts_to(*b_).size() - posted, expected);
  // B merges repeats by id, so its count shows that nothing was lost; the post count above is what
  // shows that nothing went twice.
  ASSERT_TRUE(wait_for([&] { return b_->lines(a_->fingerprint()).size() == expected; }, kWaitMs));
  for (const auto& line : a_->lines(b_->fingerprint())) EXPECT_EQ(line.status, Status::kSent);
}

TEST_F(Deferred, ATimerChangeReachesThePeerAndStampsLaterTexts) {
  auto set = rt_.block_on(a_->messenger().set_timer(b_->fingerprint(), 3600));
  ASSERT_TRUE(set);
  ASSERT_TRUE(*set);
  // A Timer is the seconds and a version; the first change in a conversation takes version 1.
  EXPECT_EQ((*set)->timer, (history::Timer{3600, 1}));
  EXPECT_EQ((*set)->line.kind, Kind::kTimer);
  EXPECT_EQ((*set)->line.status, Status::kSent);
  EXPECT_EQ((*set)->line.duration_sec, 3600);
  // A timer change wakes nobody; a text does.
  ASSERT_FALSE(quiet_to(*b_).empty());
  EXPECT_TRUE(quiet_to(*b_).back());
  ASSERT_TRUE(wait_for(
      [&] { return *b_->messenger().history()->timer_of(a_->hex()) == history::Timer{3600, 1}; },
      kWaitMs));

  auto off = rt_.block_on(a_->messenger().set_timer(b_->fingerprint(), 0));
  ASSERT_TRUE(off && *off);
  // Turning the timer off is a change like any other: zero seconds with the next version. The
  // version does not start again, so the peer can tell the newer setting from the older one.
  EXPECT_EQ((*off)->timer, (history::Timer{0, 2}));
  ASSERT_TRUE(wait_for(
      [&] { return *b_->messenger().history()->timer_of(a_->hex()) == history::Timer{0, 2}; },
      kWaitMs));
  auto text = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), "after", false));
  ASSERT_TRUE(text);
  const auto posted = posts_to(*b_);
  // Posts are listed oldest first and the send has returned, so the last one is the text.
  ASSERT_FALSE(posted.empty());
  const auto envelope = opened_at_b(posted.back());
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(envelope->get<envelope::Txt>());
  // Texts carry the current timer and its version, even when the timer is off.
  EXPECT_EQ(envelope->get<envelope::Txt>()->timer, (envelope::TimerStamp{0, 2}));
  EXPECT_FALSE(quiet_to(*b_).back());
}

// What the database holds while a timer change's envelope is on its way is
// what a process killed then leaves: the line is never SENDING, which no
// pass would move, and a later start finds nothing to do for it.
TEST_F(Deferred, ATimerChangeCutOffBeforeItsSendLeavesNoLineSending) {
  // Stalls the posting of the envelope, which holds set_timer between storing its line and
  // finishing its send.
  server_->set_fault("offer", Fault{Fault::Kind::kStall, 0, "", "", 0});
  // Spawned rather than blocked on: the call cannot return until the stall is released further
  // down.
  auto task = rt_.spawn([](Messenger& m, Fingerprint peer) -> runtime::Task<void> {
    co_await m.set_timer(peer, 3600);
  }(a_->messenger(), b_->fingerprint()));
  // A second connection to A's database file sees what has been written there, not what A holds in
  // memory.
  auto on_disk = store::ChatStore::open(dir_.path() + "/a/ostrelid.db");
  ASSERT_TRUE(on_disk);
  std::vector<ChatLine> stored;
  // Both conditions must hold in the same poll: a line is stored and the post is under way. Either
  // one alone could catch a moment before the send began.
  ASSERT_TRUE(wait_for([&] {
    auto loaded = on_disk->load_latest(b_->hex(), 10);
    if (loaded) stored = *loaded;
    return !stored.empty() && server_->peak_in_flight("offer") > 0;
  }, kWaitMs));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, Kind::kTimer);
  // Timer lines are stored as SENT from the start, not moved there once the post succeeds.
  EXPECT_EQ(stored[0].status, Status::kSent);
  // Shows that the status above was read while the send was still held.
  EXPECT_FALSE(task.finished());
  // The fault is lifted before the stalled request is let go, so that a further post is not
  // stalled in turn.
  server_->set_fault("offer", Fault{});
  server_->release_stalls();
  // The task uses A's messenger by reference and must be done before TearDown destroys it.
  ASSERT_TRUE(wait_for([&] { return task.finished(); }, kWaitMs));
}

TEST_F(Deferred, BadTimerSecondsChangeNothing) {
  ASSERT_TRUE(rt_.block_on(a_->messenger().set_timer(b_->fingerprint(), 60)));
  const auto lines = a_->lines(b_->fingerprint());
  const std::size_t posted = posts_to(*b_).size();
  // Below zero, one past the limit of 31536000 (365 days in seconds), both ends of the type, and
  // 60, which is in range but already set and so no change.
  for (std::int64_t seconds : {std::int64_t{-1}, std::int64_t{31536001},
                               std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min(), std::int64_t{60}}) {
    SCOPED_TRACE(seconds);
    auto set = rt_.block_on(a_->messenger().set_timer(b_->fingerprint(), seconds));
    // A refused value is no error: the call succeeds with an empty result.
    ASSERT_TRUE(set);
    EXPECT_FALSE(*set);
  }
  // Version 1 shows that the refused values did not use up versions either.
  EXPECT_EQ(*a_->messenger().history()->timer_of(b_->hex()), (history::Timer{60, 1}));
  EXPECT_EQ(a_->lines(b_->fingerprint()), lines);
  EXPECT_EQ(posts_to(*b_).size(), posted);

  // The largest version stays where it is; the bound itself is taken.
  ASSERT_TRUE(a_->messenger().history()->set_timer(
      b_->hex(), history::Timer{60, std::numeric_limits<std::int32_t>::max()}));
  // The seconds still change while the version stays at the 32-bit maximum, where adding one would
  // overflow.
  auto top = rt_.block_on(a_->messenger().set_timer(b_->fingerprint(), 31536000));
  ASSERT_TRUE(top && *top);
  EXPECT_EQ((*top)->timer,
            (history::Timer{31536000, std::numeric_limits<std::int32_t>::max()}));
}

TEST_F(Deferred, TimerChangesConcurrentlyTakeDistinctVersions) {
  std::mutex m;
  std::vector<history::Timer> timers;
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int i = 1; i <= 8; ++i) {
    // Eight tasks with 100 to 800 seconds. The mutex and the list are passed by reference, so they
    // must outlive the tasks; the wait below sees to that.
    tasks.push_back(rt_.spawn([](Messenger& messenger, Fingerprint peer, std::int64_t seconds,
                                 std::mutex& m, std::vector<history::Timer>& out) -> runtime::Task<void> {
      auto set = co_await messenger.set_timer(peer, seconds);
      // Locked after the co_await, so the mutex is not held across a suspension.
      std::lock_guard lock(m);
      if (set && *set) out.push_back((*set)->timer);
    }(a_->messenger(), b_->fingerprint(), i * 100, m, timers)));
  }
  ASSERT_TRUE(wait_for([&] { return all_finished(tasks); }, 60000));
  ASSERT_EQ(timers.size(), 8u);
  std::set<std::int32_t> versions;
  history::Timer highest;
  for (const auto& timer : timers) {
    versions.insert(timer.version);
    if (timer.version > highest.version) highest = timer;
  }
  // No version is skipped or given twice, whichever order the tasks ran in.
  EXPECT_EQ(versions, (std::set<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Which task got version 8 is left to chance, so the expected timer is taken from the results.
  EXPECT_EQ(*a_->messenger().history()->timer_of(b_->hex()), highest);
  // The changes may reach B in any order; the highest version has to win there too.
  ASSERT_TRUE(wait_for(
      [&] { return *b_->messenger().history()->timer_of(a_->hex()) == highest; }, kWaitMs));
}

TEST_F(Deferred, DeletingForEveryone) {
  auto sent = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), "gone soon", false));
  ASSERT_TRUE(sent && sent->lines.size() == 1);
  const std::string id = sent->lines[0].id;
  // B must hold the text before it is deleted, or its empty list later on would prove nothing.
  ASSERT_TRUE(wait_for([&] { return b_->lines(a_->fingerprint()).size() == 1; }, kWaitMs));
  auto deleted = rt_.block_on(a_->messenger().delete_for_everyone(b_->fingerprint(), id));
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(a_->lines(b_->fingerprint()).empty());
  // Like a timer change, a deletion does not wake the peer.
  EXPECT_TRUE(quiet_to(*b_).back());
  ASSERT_TRUE(wait_for([&] { return b_->lines(a_->fingerprint()).empty(); }, kWaitMs));

  // B unreachable: gone here, B's copy stays.
  auto kept = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), "kept there", false));
  ASSERT_TRUE(kept && kept->lines.size() == 1);
  ASSERT_TRUE(wait_for([&] { return b_->lines(a_->fingerprint()).size() == 1; }, kWaitMs));
  fail_lookups();
  auto lost = rt_.block_on(
      a_->messenger().delete_for_everyone(b_->fingerprint(), kept->lines[0].id));
  ASSERT_TRUE(lost);
  // The result tells whether the line was deleted here, not whether the peer learned of it.
  EXPECT_TRUE(*lost);
  EXPECT_TRUE(a_->lines(b_->fingerprint()).empty());
  server_->clear_faults();

  // B's own line, and a line of another conversation: nothing sent or deleted.
  auto theirs = rt_.block_on(b_->messenger().send_text_as(a_->fingerprint(), "mine, B's", false));
  ASSERT_TRUE(theirs && theirs->lines.size() == 1);
  ASSERT_TRUE(wait_for([&] { return a_->lines(b_->fingerprint()).size() == 1; }, kWaitMs));
  open_c();
  auto other = rt_.block_on(a_->messenger().send_text_as(c_->fingerprint(), "to C", false));
  ASSERT_TRUE(other && other->lines.size() == 1);
  const std::size_t posted = posts_to(*b_).size();
  // Three ids that must be refused: a line B wrote, a line of mine in C's conversation, and one
  // that does not exist. The call succeeds with false for each.
  for (const std::string& wrong : {theirs->lines[0].id, other->lines[0].id, std::string("nope")}) {
    auto result = rt_.block_on(a_->messenger().delete_for_everyone(b_->fingerprint(), wrong));
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
  EXPECT_EQ(posts_to(*b_).size(), posted);
  EXPECT_EQ(a_->lines(b_->fingerprint()).size(), 1u);
  EXPECT_EQ(a_->lines(c_->fingerprint()).size(), 1u);
  // Two lines at B: "kept there", whose deletion never reached it, and B's own text.
  EXPECT_EQ(b_->lines(a_->fingerprint()).size(), 2u);
}

// A stored photo of mine, unfinished, with its file in the test's folder.
ChatLine unfinished_photo(const std::string& id, const std::string& path) {
  // FAILED, half done and with a path to its file: the state from which a photo can be staged
  // again and carried on.
  ChatLine line = ChatLine::make(id, true, std::string(kPhotoText), kT);
  line.kind = Kind::kImage;
  line.status = Status::kFailed;
  line.progress = 0.5f;
  line.image_path = path;
  return line;
}

// What the recording carrier hands back when asked to restage this id. Its envelope is an Imeta,
// which appears in the recorded calls as "probe imeta" and the id.
transfer_out::Staged staged_photo(const std::string& id) {
  return transfer_out::Staged{id, {},
                              envelope::ChatEnvelope(envelope::Imeta{id, 1000, envelope::Key32{},
                                                                     std::nullopt, true, false,
                                                                     false, std::nullopt}),
                              1000, false};
}

TEST_F(Deferred, TransfersAreProbedOncePerRestartGap) {
  // Stands in for the real carrier and writes down each call as a string, so a step can be checked
  // by comparing lists.
  auto carrier = std::make_shared<transfer_out::RecordingTransferOut>();
  a_->messenger().set_transfers_out(carrier);
  const std::string file = dir_.path() + "/photo.jpg";
  { std::ofstream(file) << "jpeg"; }
  // p1 restages; p2 is being carried, p3 was stopped by the peer, p4's file
  // cannot be restaged, p5 sits in a thread that is no peer.
  for (const char* id : {"00000000000000p1", "00000000000000p2", "00000000000000p3",
                         "00000000000000p4"}) {
    ASSERT_TRUE(a_->messenger().history()->record(b_->hex(), unfinished_photo(id, file), false));
  }
  ASSERT_TRUE(a_->messenger().history()->record("not-a-peer", unfinished_photo("00000000000000p5", file), false));
  // p2, p3 and p5 could be restaged too, so their absence from the calls must come from the rule
  // that skips them. p4 is left out on purpose, which makes its restaging give nothing.
  for (const char* id : {"00000000000000p1", "00000000000000p2", "00000000000000p3",
                         "00000000000000p5"}) {
    carrier->stage_as(staged_photo(id));
  }
  a_->messenger().carrying()->insert("00000000000000p2");
  a_->messenger().stopped()->insert("00000000000000p3");
  // The carrier writes the peer as the first eight characters of its hex.
  const std::string restaged = "restage " + b_->hex().substr(0, 8) + " 00000000000000p1";
  // p4 is tried on the same schedule, gives nothing, and still waits for
  // its gap.
  const std::vector<std::string> probed = {restaged, "probe imeta 00000000000000p1",
                                           "restage " + b_->hex().substr(0, 8) +
                                               " 00000000000000p4"};

  struct Step {
    std::int64_t at;
    ResendCause cause;
    bool probes;
  };
  // The gap depends on the cause: 15 s for arrived mail (0, then 15000), 60 s for a periodic pass
  // (15000, then 75000), and none for the user's retry, which goes at the same millisecond and
  // again one later.
  for (const Step& s : {Step{0, ResendCause::kMailArrived, true},
                        Step{10000, ResendCause::kMailArrived, false},
                        Step{15000, ResendCause::kMailArrived, true},
                        Step{15000 + 59999, ResendCause::kPeriodic, false},
                        Step{75000, ResendCause::kPeriodic, true},
                        Step{75000, ResendCause::kUserRetry, true},
                        Step{75001, ResendCause::kUserRetry, true}}) {
    SCOPED_TRACE(s.at);
    now_ = kT + s.at;
    carrier->clear_calls();
    const std::size_t posted = posts_to(*b_).size();
    // The peer is passed just for causes that name one; the periodic steps go over all
    // conversations.
    const bool named = resume::names_peer(s.cause);
    rt_.block_on(a_->messenger().resume_transfers(
        named ? std::optional<Fingerprint>(b_->fingerprint()) : std::nullopt, s.cause));
    EXPECT_EQ(carrier->calls(), s.probes ? probed : std::vector<std::string>{});
    // The restart time is written even though p4 could not be restaged. Without that, a photo
    // whose file is gone would be tried again on every pass.
    if (s.probes) EXPECT_EQ(a_->messenger().restart_times()->at("00000000000000p4"), now_.load());
    const auto quiet = quiet_to(*b_);
    // One post in a probing step, the probe for p1; p4 has nothing to send.
    ASSERT_EQ(quiet.size(), posted + (s.probes ? 1 : 0));
    // Only the user's retry wakes the peer.
    if (s.probes) EXPECT_EQ(quiet.back(), s.cause != ResendCause::kUserRetry);
  }
}

TEST_F(Deferred, LinesOfAThreadThatIsNoPeerAreSkipped) {
  ChatLine line = ChatLine::make("00000000000000x1", true, "lost", kT);
  line.status = Status::kFailed;
  // B's own key in upper case. A thread named like this is not taken as B's conversation, though
  // the letters spell the same value.
  std::string upper = b_->hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& thread : {std::string("not-a-peer"), upper}) {
    ASSERT_TRUE(a_->messenger().history()->record(thread, line, false));
    // The second thread gets an id of its own, so the two stored lines cannot be taken for one.
    line.id = "00000000000000x2";
  }
  const std::size_t before = lookups();
  auto result = pass(ResendCause::kStartup);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // The threads are dropped before anything is asked of the server.
  EXPECT_EQ(lookups(), before);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
