// The direct links against scripted calls on virtual time: when open dials
// and when it holds off, the tie between two links of one peer, idle close,
// texts handed on, and the listener's back-off. Each test lets one thread at
// a time move the clock (the one that sleeps), so the times are exact.
#include "core/local/lan_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/local/testing/fake_call.h"
#include "core/local/testing/recording_roads.h"
#include "core/local/txt.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::lan {
namespace {

using qn::call::CallState;
using qn::discovery::Peer;
using qn::identity::Fingerprint;
using qn::net::testing::wait_for;
using testing::CallScript;
using testing::FakeCall;
using testing::FakeCalls;
using testing::RecordingRoads;

// The virtual clock starts here in each test. Tests read it as t0 and state expected times as
// offsets from it, so only differences count.
constexpr std::int64_t kStart = 1'700'000'000'000;
// Bound in real time, not on the virtual clock. The links' own threads need real time to get a
// turn even where no virtual time passes, and a passing wait returns as soon as its condition
// holds.
constexpr int kRealWaitMs = 20000;

// All 32 bytes are equal, so two such fingerprints sort by that one byte: 0x00 comes before 0x11
// and 0xFF comes last.
Fingerprint filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(byte);
  return Fingerprint(bytes);
}

// What the hooks saw.
struct HookLog {
  // Held by each hook while it writes, since hooks also run on the threads of the links. It is not
  // recursive: a test that holds it must not call the helpers below.
  std::mutex mutex;
  // Peers that may_link refuses, as hex fingerprints. Tests fill it before they open or arm
  // anything, so they do so without the lock.
  std::set<std::string> blocked;
  // Counts questions, refused or not, so a test can tell that a peer was turned away before the
  // hook was asked.
  int may_link_calls = 0;
  // Kept batch by batch as delivered, because the size of a batch is itself under test; texts()
  // joins them when only the order matters.
  std::vector<std::pair<Fingerprint, std::vector<std::string>>> batches;
  std::vector<Fingerprint> links;
  std::vector<bool> listening;

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> all;
    for (const auto& [peer, batch] : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
  std::size_t link_count() {
    std::lock_guard lock(mutex);
    return links.size();
  }
  std::vector<bool> listening_events() {
    std::lock_guard lock(mutex);
    return listening;
  }
};

// Each hook holds its own reference to the log, so a link thread that still calls one never writes
// to a log that is gone.
Hooks hooks_of(const std::shared_ptr<HookLog>& log) {
  Hooks h;
  h.may_link = [log](const Fingerprint& fp) {
    std::lock_guard lock(log->mutex);
    ++log->may_link_calls;
    return !log->blocked.contains(fp.hex());
  };
  h.on_texts = [log](const Fingerprint& fp, std::vector<std::string> batch) {
    std::lock_guard lock(log->mutex);
    log->batches.emplace_back(fp, std::move(batch));
  };
  h.on_link = [log](const Fingerprint& fp) {
    std::lock_guard lock(log->mutex);
    log->links.push_back(fp);
  };
  h.on_listening = [log](bool on) {
    std::lock_guard lock(log->mutex);
    log->listening.push_back(on);
  };
  return h;
}

// Each test gets a new link, clock, scripted calls and road table, while the identity is shared by
// the suite. One virtual clock drives the links, the scripts and the roads, which is why a time
// written in a script can be compared to the millisecond with the time of a hang-up.
class LanLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = qn::identity::Identity::generate();
    ASSERT_TRUE(made.ok());
    identity_ = std::make_shared<SharedIdentity>(std::move(made).value());
  }
  static void TearDownTestSuite() { identity_.reset(); }

  void SetUp() override {
    // 7001 is the port the listener test expects in its answer attempts. The same clock is given
    // twice, so both clocks of the environment move together.
    link = LanLink::on_port(identity_, roads, hooks_of(log), 7001,
                            LinkEnvironment{calls, clock, clock});
    // The own code sorts between the two peers.
    ASSERT_LT(lan::code_of(low), link->own_code());
    ASSERT_GT(lan::code_of(high), link->own_code());
  }
  // Every thread of the links holds the LanLink: once only we do, they ended.
  void TearDown() override {
    link->close_all();
    EXPECT_TRUE(wait_for([&] { return link.use_count() == 1; }, kRealWaitMs));
  }

  // Signed, so that tests can subtract times and add negative offsets, such as a send noted 5 s
  // before the link.
  std::int64_t now() const { return static_cast<std::int64_t>(clock->now_ms()); }
  // A test queues or adopts one copy and keeps another. It relies on both standing for the same
  // call, since it reads started and hung_up_at from the copy it kept.
  FakeCall call(CallScript script) const { return FakeCall(clock, std::move(script)); }
  // in_call: a call in call from now on with traffic at every look, so that
  // it stays open until asked to close.
  FakeCall busy_call(const Fingerprint& peer) const {
    return call({.in_call_at = now(), .busy = true, .peer = peer});
  }
  // running: a started handle on the call, for adopt, which takes calls
  // that are in call already.
  static std::shared_ptr<LinkCall> running(const FakeCall& c) {
    // The handle is a new object over the same scripted call, so tests compare by same() and not
    // by the address of their FakeCall.
    auto handle = std::make_shared<FakeCall>(c);
    handle->start();
    return handle;
  }
  // The two ports differ on purpose: a direct link must dial the data port, 7002 here, and not the
  // 5000 found in the endpoint and in port. A data port of 0 makes a peer that can't be dialled.
  static Peer nearby(const Fingerprint& fp, std::uint16_t data_port = 7002) {
    Peer p;
    p.endpoint = "192.0.2.7:5000";
    p.fingerprint = fp.bytes();
    p.port = 5000;
    p.data_port = data_port;
    return p;
  }
  // Counts attempts, whether or not they got a call. An open that is held off leaves the count as
  // it was, which is how tests tell it from a dial that failed; both return nothing.
  std::size_t dials() const { return calls->dial_attempts().size(); }
  // Needed where a link's own thread does the hanging up. After an open that failed, tests read
  // hung_up_at directly, because open has hung up before it returns.
  static bool hung_up(const FakeCall& c) {
    return wait_for([&] { return c.hung_up_at().has_value(); }, kRealWaitMs);
  }

  static inline std::shared_ptr<SharedIdentity> identity_;
  const Fingerprint low = filled(0x00);
  const Fingerprint high = filled(0xFF);
  // Must stay declared before calls and roads: members are initialised in order of declaration,
  // and both are built from it.
  std::shared_ptr<qn::net::VirtualClock> clock = std::make_shared<qn::net::VirtualClock>(kStart);
  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>(clock);
  std::shared_ptr<RecordingRoads> roads = std::make_shared<RecordingRoads>(clock);
  std::shared_ptr<HookLog> log = std::make_shared<HookLog>();
  std::shared_ptr<LanLink> link;
};

// Each of the four peers fails for a different reason: not in the list, no data port, on a live
// call with us, refused by the hook. The hook's count of one shows that the first three never got
// as far as being asked.
TEST_F(LanLinkTest, OpenRefusesWithoutDialling) {
  const Fingerprint blocked = filled(0x11), portless = filled(0x22);
  log->blocked.insert(blocked.hex());
  link->set_nearby({nearby(portless, 0), nearby(blocked), nearby(high)});
  EXPECT_EQ(link->open(low, false), nullptr);  // not nearby
  EXPECT_EQ(link->open(portless, false), nullptr);
  EXPECT_EQ(link->open(high, true), nullptr);  // on a live call with us: never dialled
  EXPECT_EQ(link->open(blocked, false), nullptr);
  EXPECT_EQ(dials(), 0u);
  // may_link is asked last, only for a peer that could be dialled.
  EXPECT_EQ(log->may_link_calls, 1);
}

TEST_F(LanLinkTest, ASecondOpenWhileDiallingReturnsNothing) {
  link->set_nearby({nearby(high)});
  // Keeps the first open inside its dial, so that the second one surely runs while the first is
  // under way.
  calls->hold_dials();
  calls->queue_dial(std::nullopt);
  std::thread first([&] { EXPECT_EQ(link->open(high, false), nullptr); });
  // Without this wait the second open could come first and become the one that dials.
  ASSERT_TRUE(wait_for([&] { return dials() == 1; }, kRealWaitMs));
  EXPECT_EQ(link->open(high, false), nullptr);
  // Has to come before the join: the first open can't return while its dial is held.
  calls->release_dials();
  first.join();
  EXPECT_EQ(dials(), 1u);
}

TEST_F(LanLinkTest, AFailedDialHoldsThePeerOffForTenSeconds) {
  link->set_nearby({nearby(high)});
  calls->queue_dial(std::nullopt);
  EXPECT_EQ(link->open(high, false), nullptr);
  ASSERT_EQ(dials(), 1u);
  const auto first = calls->dial_attempts()[0];
  EXPECT_EQ(first.host, "192.0.2.7");
  EXPECT_EQ(first.port, 7002);
  EXPECT_EQ(first.expected, high);

  // The hold-off includes its last millisecond: an open at exactly 10000 ms is still refused, and
  // the one at 10001 ms dials.
  clock->advance(10000);
  EXPECT_EQ(link->open(high, false), nullptr);
  EXPECT_EQ(dials(), 1u);
  clock->advance(1);
  EXPECT_EQ(link->open(high, false), nullptr);  // dialled, and refused again
  EXPECT_EQ(dials(), 2u);
  // The second failure starts a hold-off of its own. No time has passed since, so this open
  // doesn't dial.
  EXPECT_EQ(link->open(high, false), nullptr);
  EXPECT_EQ(dials(), 2u);
}

TEST_F(LanLinkTest, ACallThatDoesNotGetThroughIsHungUpAndHeldOff) {
  link->set_nearby({nearby(high)});
  struct Case {
    const char* name;
    std::optional<std::int64_t> fails_after;
    std::int64_t hung_up_after;
  };
  // With no fails_after the script neither gets in call nor ends, so only the deadline can stop
  // open. With 100 the call ends before it was ever in call, and open hangs up at that moment
  // instead of waiting out the 4 s.
  const std::vector<Case> cases = {
      {"never in call: the 4 s deadline", std::nullopt, 4025},
      {"failed in its handshake", 100, 100},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the open before it and the hold-off have moved the clock.
    const std::int64_t t0 = now();
    CallScript script;
    if (c.fails_after) script.ends_at = t0 + *c.fails_after;
    const FakeCall dialled = call(script);
    calls->queue_dial(dialled);
    EXPECT_EQ(link->open(high, false), nullptr) << c.name;
    EXPECT_TRUE(dialled.started()) << c.name;
    ASSERT_TRUE(dialled.hung_up_at()) << c.name;
    EXPECT_EQ(*dialled.hung_up_at() - t0, c.hung_up_after) << c.name;
    // A call is given to the road table only once it is in call, so a failed one leaves no trace
    // there, not even a set followed by a clear.
    EXPECT_EQ(roads->changes().size(), 0u) << c.name;
    const std::size_t before = dials();
    EXPECT_EQ(link->open(high, false), nullptr) << c.name;
    EXPECT_EQ(dials(), before) << c.name;  // held off
    // One millisecond past the hold-off, so that the next case's dial isn't refused because of
    // this one.
    clock->advance(10001);
  }
}

TEST_F(LanLinkTest, OpenLinksRegistersAndReusesTheLink) {
  link->set_nearby({nearby(high)});
  // In call only after 200 ms, so open has to wait for it; the handle it returns is already
  // registered as the road and as the session.
  const FakeCall dialled = call({.in_call_at = now() + 200, .busy = true, .peer = high});
  calls->queue_dial(dialled);
  const std::shared_ptr<LinkCall> opened = link->open(high, false);
  ASSERT_TRUE(dialled.same(opened.get()));
  EXPECT_EQ(roads->link(high.hex()), opened);
  EXPECT_EQ(link->session(high), opened);
  EXPECT_EQ(log->link_count(), 1u);
  // A live link is the answer, even while on a call with the peer.
  EXPECT_EQ(link->open(high, false), opened);
  EXPECT_EQ(link->open(high, true), opened);
  EXPECT_EQ(dials(), 1u);

  link->close_all();
  ASSERT_TRUE(hung_up(dialled));
  // The link's own thread clears the road, which may come a little after the hang-up, hence a wait
  // and not a plain check.
  ASSERT_TRUE(wait_for([&] { return roads->link(high.hex()) == nullptr; }, kRealWaitMs));
  EXPECT_EQ(link->session(high), nullptr);
  // Closed by us: no failure, so the next open dials at once.
  calls->queue_dial(std::nullopt);
  EXPECT_EQ(link->open(high, false), nullptr);
  EXPECT_EQ(dials(), 2u);
}

TEST_F(LanLinkTest, AnOutgoingLinkDroppedAtOnceWithoutTextsIsAFailure) {
  link->set_nearby({nearby(high)});
  struct Case {
    const char* name;
    std::int64_t ends_after;
    bool with_text;
    bool failure;
  };
  // A drop counts as a failure only if it comes early and no text arrived. The second case changes
  // the text and the third the time, so each condition is shown to matter by itself.
  const std::vector<Case> cases = {
      {"dropped after 0.5 s", 500, false, true},
      {"dropped after 0.5 s with a text", 500, true, false},
      {"dropped after 2.5 s", 2500, false, false},
  };
  for (const Case& c : cases) {
    const std::int64_t t0 = now();
    CallScript script{.in_call_at = t0, .ends_at = t0 + c.ends_after, .peer = high};
    // The text comes at 100 ms, well before the drop at 500 ms, so it has been received when the
    // link ends.
    if (c.with_text) script.texts = {{t0 + 100, "hello"}};
    const FakeCall dialled = call(script);
    calls->queue_dial(dialled);
    link->open(high, false);  // the link may already be gone when it returns
    ASSERT_TRUE(hung_up(dialled)) << c.name;
    ASSERT_TRUE(wait_for([&] { return roads->link(high.hex()) == nullptr; }, kRealWaitMs));
    const std::size_t before = dials();
    // Queued only where a dial is expected. Left over from a case that is held off, it would be
    // used up by the next case's dial and refuse it.
    if (!c.failure) calls->queue_dial(std::nullopt);
    EXPECT_EQ(link->open(high, false), nullptr) << c.name;
    EXPECT_EQ(dials(), c.failure ? before : before + 1) << c.name;
    // Needed in every case: either the drop or the refused dial after it has started a hold-off.
    clock->advance(10001);
  }
}

TEST_F(LanLinkTest, TwoLinksOfOnePeerKeepTheCallOfTheSmallerCode) {
  struct Case {
    const char* name;
    bool peer_is_low;
    bool first_outgoing;
    bool second_outgoing;
    bool second_wins;
  };
  // Our own code lies between low and high, so the two peers cover both orders. The rows with
  // links in the same direction show that the codes play no part there.
  const std::vector<Case> cases = {
      // The peer's code is smaller: the call it dialled (our incoming) wins.
      {"low peer, ours first", true, true, false, true},
      {"low peer, theirs first", true, false, true, false},
      // Our code is smaller: the call we dialled wins.
      {"high peer, ours first", false, true, false, false},
      {"high peer, theirs first", false, false, true, true},
      // Same direction: the newer link replaces the older.
      {"two outgoing", true, true, true, true},
      {"two incoming", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fingerprint& peer = c.peer_is_low ? low : high;
    // Both calls are busy, so neither can close for being idle and a hang-up can only come from
    // the tie.
    const FakeCall first = busy_call(peer), second = busy_call(peer);
    const std::size_t links_before = log->link_count();
    // The flag turns true when this link has ended. An incoming link is adopted the same way as
    // one we dialled; only the last argument differs.
    const Flag first_done = link->adopt(peer, running(first), c.first_outgoing);
    const Flag second_done = link->adopt(peer, running(second), c.second_outgoing);
    const FakeCall& winner = c.second_wins ? second : first;
    const FakeCall& loser = c.second_wins ? first : second;
    const Flag& loser_done = c.second_wins ? first_done : second_done;
    ASSERT_TRUE(wait_for([&] { return loser_done->load(); }, kRealWaitMs));
    EXPECT_TRUE(loser.hung_up_at().has_value());
    EXPECT_FALSE(winner.hung_up_at().has_value());
    EXPECT_TRUE(winner.same(link->session(peer).get()));
    EXPECT_TRUE(winner.same(roads->link(peer.hex()).get()));
    // The first link is always announced, the second only if it wins. With a high peer, theirs
    // first and ours second gives 2, and ours first gives 1.
    EXPECT_EQ(log->link_count() - links_before, c.second_wins ? 2u : 1u);

    // The next case may use the same peer, and a link left over from this one would take part in
    // its tie.
    link->close_all();
    const Flag& winner_done = c.second_wins ? second_done : first_done;
    ASSERT_TRUE(wait_for([&] { return winner_done->load(); }, kRealWaitMs));
    // Read without a wait: the road has to be cleared by the time the flag is set.
    EXPECT_EQ(roads->link(peer.hex()), nullptr);
  }
  // No loser counted as a failure: both peers are dialled at once.
  link->set_nearby({nearby(low), nearby(high)});
  calls->queue_dial(std::nullopt);
  calls->queue_dial(std::nullopt);
  link->open(low, false);
  link->open(high, false);
  EXPECT_EQ(dials(), 2u);
}

TEST_F(LanLinkTest, AnIdleLinkClosesEightSecondsAfterItsLastTraffic) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> packets;  // after adoption
    std::vector<std::int64_t> sends;
    std::int64_t closes_after;
  };
  // The 8 s run from the latest of adoption, last packet and last send. In the fourth case the
  // packet at 3 s keeps the link open until 11 s, the send at 9 s falls within that, and 9 + 8
  // gives 17 s. A send from before adoption can't shorten the time, so the last case still closes
  // at 8 s.
  const std::vector<Case> cases = {
      {"no traffic", {}, {}, 8000},
      {"a packet at 3 s", {3000}, {}, 11000},
      {"a send at 5 s", {}, {5000}, 13000},
      {"a packet at 3 s and a send at 9 s", {3000}, {9000}, 17000},
      {"a send noted before the link", {}, {-5000}, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t t0 = now();
    CallScript script{.in_call_at = t0, .peer = high};
    for (const std::int64_t p : c.packets) script.packets_at.push_back(t0 + p);
    // Sends are known to the link only through the road table, while packets come from the call
    // itself.
    for (const std::int64_t s : c.sends) roads->send_at(high.hex(), t0 + s);
    const FakeCall adopted = call(script);
    const Flag done = link->adopt(high, running(adopted), true);
    ASSERT_TRUE(wait_for([&] { return done->load(); }, kRealWaitMs));
    ASSERT_TRUE(adopted.hung_up_at());
    EXPECT_EQ(*adopted.hung_up_at() - t0, c.closes_after);
    EXPECT_EQ(roads->link(high.hex()), nullptr);
    // Puts the next case well past the times noted in this one, so an old send can't keep its link
    // open.
    clock->advance(100000);
  }
  // An idle close is no failure: the peer is dialled at once.
  link->set_nearby({nearby(high)});
  calls->queue_dial(std::nullopt);
  link->open(high, false);
  EXPECT_EQ(dials(), 1u);
}

TEST_F(LanLinkTest, TextsGoOnInBatchesUpToTheClose) {
  const std::int64_t t0 = now();
  CallScript script{.in_call_at = t0, .peer = low};
  // Twenty texts at one moment are more than a batch holds, so they must arrive as 16 and then 4,
  // in order.
  for (int i = 0; i < 20; ++i) script.texts.emplace_back(t0 + 1000, "t" + std::to_string(i));
  // Due 10 ms before the idle close, so it is lost if the link closes without handing on what has
  // come in since its last look.
  script.texts.emplace_back(t0 + 7990, "last");
  const FakeCall adopted = call(script);
  const Flag done = link->adopt(low, running(adopted), false);
  ASSERT_TRUE(wait_for([&] { return done->load(); }, kRealWaitMs));
  // Texts alone don't put off the close here: the script has no packets, so the 8 s still run from
  // adoption.
  EXPECT_EQ(*adopted.hung_up_at() - t0, 8000);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("t" + std::to_string(i));
  want.push_back("last");
  EXPECT_EQ(log->texts(), want);
  // Taken only after texts() has returned, since that call locks the same mutex.
  std::lock_guard lock(log->mutex);
  ASSERT_EQ(log->batches.size(), 3u);
  EXPECT_EQ(log->batches[0].first, low);
  EXPECT_EQ(log->batches[0].second.size(), 16u);
  EXPECT_EQ(log->batches[1].second.size(), 4u);
}

TEST_F(LanLinkTest, ListenerBacksOffAndAnAnsweredCallResetsIt) {
  const std::int64_t t0 = now();
  // Seven answers without a caller, each followed by a longer pause.
  for (int i = 0; i < 7; ++i) calls->queue_answer(std::nullopt);
  // The eighth answer, at t0 + 91 s, gets a caller who leaves after 1 s.
  const std::int64_t answered_at = t0 + 91000;
  const FakeCall answered =
      call({.in_call_at = answered_at + 100, .ends_at = answered_at + 1000, .peer = low});
  calls->queue_answer(answered);
  link->arm();
  // Seven failures, the answered call and three more attempts make eleven, enough to see two
  // pauses after the call.
  ASSERT_TRUE(wait_for([&] { return calls->answer_attempts().size() >= 11; }, kRealWaitMs));
  link->close_all();
  EXPECT_FALSE(link->listening());

  const auto attempts = calls->answer_attempts();
  // The pause doubles from 1 s and stops at 30 s, where 32 s would be next. The sum is 1 + 2 + 4 +
  // 8 + 16 + 30 + 30 = 91 s, the time of the eighth attempt.
  const std::vector<std::int64_t> gaps = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_EQ(attempts[i + 1].at - attempts[i].at, gaps[i]) << i;
  }
  EXPECT_EQ(attempts[7].at, answered_at);
  EXPECT_EQ(attempts[7].port, 7001);
  EXPECT_EQ(attempts[7].timeout_ms, 30000);
  EXPECT_TRUE(answered.hung_up_at());
  // Attempt 8 is the first after the answered call. The pause after it is 1 s again and not 30 s,
  // so that call has reset the back-off.
  EXPECT_EQ(attempts[9].at - attempts[8].at, 1000);
  EXPECT_EQ(attempts[10].at - attempts[9].at, 2000);
  // Seven failed answers and their pauses cause no event: listening is reported once when armed
  // and once when closed.
  EXPECT_EQ(log->listening_events(), (std::vector<bool>{true, false}));
  const auto changes = roads->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].set);
  EXPECT_EQ(changes[0].peer, low.hex());
  EXPECT_TRUE(answered.same(changes[0].call.get()));
  EXPECT_FALSE(changes[1].set);
}

TEST_F(LanLinkTest, ListenerHangsUpOnARefusedPeer) {
  log->blocked.insert(low.hex());
  // Busy and without an end, so the only thing that can hang it up this early is the refusal.
  const FakeCall answered = call({.in_call_at = now(), .busy = true, .peer = low});
  calls->queue_answer(answered);
  link->arm();
  ASSERT_TRUE(hung_up(answered));
  // A refused peer must not stop the listener, which goes on to answer again.
  ASSERT_TRUE(wait_for([&] { return calls->answer_attempts().size() >= 2; }, kRealWaitMs));
  link->close_all();
  EXPECT_TRUE(roads->changes().empty());
  EXPECT_EQ(log->link_count(), 0u);
}

TEST_F(LanLinkTest, ArmAgainWhileListeningDoesNothingAndAfterCloseStartsAfresh) {
  // A caller that never gets through keeps the listener in its handshake.
  const FakeCall waiting = call({.peer = low});
  calls->queue_answer(waiting);
  link->arm();
  // Once the call has started, the first answer attempt is over, so the count of 1 below isn't a
  // matter of timing.
  ASSERT_TRUE(wait_for([&] { return waiting.started(); }, kRealWaitMs));
  EXPECT_TRUE(link->listening());
  link->arm();
  EXPECT_FALSE(waiting.hung_up_at().has_value());
  EXPECT_EQ(calls->answer_attempts().size(), 1u);

  link->close_all();
  // Checked without a wait: close_all must have hung up a call still in its handshake by the time
  // it returns.
  EXPECT_TRUE(waiting.hung_up_at().has_value());
  EXPECT_FALSE(link->listening());
  EXPECT_EQ(log->listening_events(), (std::vector<bool>{true, false}));

  const FakeCall again = call({.peer = low});
  calls->queue_answer(again);
  link->arm();
  ASSERT_TRUE(wait_for([&] { return again.started(); }, kRealWaitMs));
  // One attempt from before the close and one from after it.
  EXPECT_EQ(calls->answer_attempts().size(), 2u);
}

// Seventeen texts are all due at once, one more than a drain takes. The first drain removes "0" to
// "15", the second finds only "16", and the third gets an empty list without waiting.
TEST(LanLinkDrain, TakesAtMostSixteen) {
  auto clock = std::make_shared<qn::net::VirtualClock>(kStart);
  CallScript script{.in_call_at = kStart};
  for (int i = 0; i < 17; ++i) script.texts.emplace_back(kStart, std::to_string(i));
  const FakeCall c(clock, script);
  EXPECT_EQ(LanLink::drain(c).size(), 16u);
  EXPECT_EQ(LanLink::drain(c), (std::vector<std::string>{"16"}));
  EXPECT_TRUE(LanLink::drain(c).empty());
}

}  // namespace
}  // namespace ostrelid::lan
