// Two real cores call each other through the loopback rendezvous test
// server: one table of scenarios, each checked on both sides by the views,
// the sound cues and the call lines and records. The host rows run in a
// namespace of the test's own where the agents find a host address; the
// relay rows gather relay candidates only, through coturn.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/calls/tests/call_pair.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::calls::testing {
namespace {

using namespace std::chrono_literals;
using chat::store::Direction;
using S = SoundCue;

struct LineX {
  std::string text;
  bool mine = false;
  Direction direction = Direction::kMissed;
  bool unread = false;
  std::int64_t min_s = 0;  // the line's seconds lie in [min_s, max_s]
  std::int64_t max_s = 0;
};

struct Expect {
  std::vector<std::string> phases;
  std::string last;  // the last view's JSON "why", or "" for a last idle view
  std::vector<S> cues_include;
  std::optional<LineX> line;
};

struct Pair {
  runtime::Runtime& rt;
  Core& a;
  Core& b;
  Server& server;
};

struct Row {
  std::string name;
  std::function<void(CallsOptions&, CallsOptions&)> tune;
  std::function<void(Pair&)> act;
  Expect a, b;
};

bool ringing_progress(const CallView& v) {
  const auto* c = v.as<CallView::Calling>();
  return c && c->progress == "ringing";
}

void both_active(Pair& p) {
  ASSERT_TRUE(p.a.wait_phase("active"));
  ASSERT_TRUE(p.b.wait_phase("active"));
  // The monitor publishes the words once the handshake shows them.
  auto words = [](Core& c) {
    const CallView v = c.calls().view();
    const auto* act = v.as<CallView::Active>();
    return act ? act->words : std::string();
  };
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return !words(p.a).empty() && words(p.a) == words(p.b); }, 15000))
      << words(p.a) << " / " << words(p.b);
}

void ring(Pair& p) {
  ASSERT_TRUE(p.a.calls().dial(p.b.hex()).ok());
  ASSERT_TRUE(p.b.wait_phase("ringing"));
  ASSERT_TRUE(p.a.wait_view(ringing_progress));
}

void answer_talk(Pair& p) {
  ring(p);
  p.b.calls().answer();
  both_active(p);
  std::this_thread::sleep_for(2500ms);
}

// heard: the side's recording of its first call held speech from the other.
void heard_speech(Core& said_by, Core& heard_by) {
  auto said = said_by.audio().recordings();
  auto heard = heard_by.audio().recordings();
  ASSERT_FALSE(said.empty());
  ASSERT_FALSE(heard.empty());
  EXPECT_GT(heard.front().real_frames, 40u);
  const auto& ref = said.front().said;
  const auto& out = heard.front().heard;
  double best = -100;
  for (std::size_t from = 8000; from + 8000 <= std::min(ref.size(), out.size()); from += 8000) {
    auto a = qn::call::testing::align(ref, out, from, 8000, 8000);
    best = std::max(best, qn::call::testing::snr_db(ref, out, a.lag, from, from + 8000));
  }
  EXPECT_GT(best, 3.0) << "no half second of speech came through";
}

void check(Core& c, Core& peer, const Expect& e, const std::string& side) {
  SCOPED_TRACE(side);
  EXPECT_EQ(c.phases(), e.phases);
  const CallView last = c.calls().view();
  if (e.last.empty()) {
    EXPECT_TRUE(last.is<CallView::Idle>()) << to_json(last);
  } else {
    const auto* ended = last.as<CallView::Ended>();
    ASSERT_TRUE(ended) << to_json(last);
    EXPECT_EQ(ended->why, e.last);
    EXPECT_EQ(ended->key, peer.hex());
  }
  const auto cues = c.cues();
  for (S s : e.cues_include) {
    EXPECT_NE(std::find(cues.begin(), cues.end(), s), cues.end()) << static_cast<int>(s);
  }
  if (!e.line) {
    EXPECT_TRUE(c.lines().empty());
    return;
  }
  ASSERT_TRUE(c.wait_lines(1, 10000));
  const auto lines = c.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines.front();
  EXPECT_EQ(l.peer, peer.hex());
  EXPECT_EQ(l.line.text, e.line->text);
  EXPECT_EQ(l.line.mine, e.line->mine);
  EXPECT_EQ(l.line.kind, chat::Kind::kCall);
  EXPECT_GE(l.line.duration_sec, e.line->min_s);
  EXPECT_LE(l.line.duration_sec, e.line->max_s);
  EXPECT_EQ(l.unread, e.line->unread);
  const auto stored = c.stack().lines(peer.fp());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front(), l.line);
  const auto records = c.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().id, l.line.id);
  EXPECT_EQ(records.front().peer, peer.hex());
  EXPECT_EQ(records.front().direction, e.line->direction);
  EXPECT_EQ(records.front().duration, l.line.duration_sec);
  auto unread = c.stack().messenger().history()->unread(peer.hex());
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread.value(), e.line->unread ? 1 : 0);
}

// redial: the network of `mover` moves under the live call; the call is
// resumed and answered without ringing, then hung up by a.
void redial(Pair& p, Core& mover) {
  answer_talk(p);
  const std::int64_t since = p.a.calls().view().as<CallView::Active>()->since_ms;
  mover.move_network("10.2.0.1");
  ASSERT_TRUE(mover.wait_phase("reconnecting"));
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        return p.a.calls().view().is<CallView::Active>() &&
               p.b.calls().view().is<CallView::Active>() && p.a.audio().starts() >= 2 &&
               p.b.audio().starts() >= 2;
      },
      30000));
  both_active(p);
  EXPECT_EQ(p.a.calls().view().as<CallView::Active>()->since_ms, since);
  std::this_thread::sleep_for(1000ms);
  p.a.calls().hangup();
  ASSERT_TRUE(p.a.wait_phase("ended"));
  ASSERT_TRUE(p.b.wait_phase("ended"));
}

// talking_after_round: answered, and c's monitor has just published the
// call's words; its next look comes one monitor period later.
void talking_after_round(Pair& p, Core& c) {
  ring(p);
  p.b.calls().answer();
  ASSERT_TRUE(c.wait_view([](const CallView& v) {
    const auto* act = v.as<CallView::Active>();
    return act && !act->words.empty();
  }));
}

// hang_up_after_its_move: mover's network moves while talking and it hangs
// up before its monitor sees the call gone; both sides end.
void hang_up_after_its_move(Pair& p, Core& mover, Core& other) {
  talking_after_round(p, mover);
  mover.move_network("10.2.0.1");
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return !mover.stack().messenger().roads()->in_call(); }, 3000));
  mover.calls().hangup();
  ASSERT_TRUE(mover.wait_phase("ended"));
  ASSERT_TRUE(other.wait_phase("ended", 40000));
  std::this_thread::sleep_for(1500ms);
}

LineX line(std::string text, bool mine, Direction d, bool unread = false, std::int64_t min_s = 0,
           std::int64_t max_s = 0) {
  return {std::move(text), mine, d, unread, min_s, max_s};
}

const std::vector<std::string> kCallerCall = {"calling", "active", "ended"};
const std::vector<std::string> kCalleeCall = {"ringing", "connecting", "active", "ended"};

std::vector<Row> rows() {
  auto none = [](CallsOptions&, CallsOptions&) {};
  return {
      {"answer then hang-up",
       none,
       [](Pair& p) {
         answer_talk(p);
         p.a.calls().hangup();
         ASSERT_TRUE(p.a.wait_phase("ended"));
         ASSERT_TRUE(p.b.wait_phase("ended"));
         heard_speech(p.a, p.b);
         heard_speech(p.b, p.a);
       },
       {kCallerCall, "Call", {S::Ringback, S::EndTone}, line("Call", true, Direction::kDialed, false, 2, 30)},
       {kCalleeCall, "Call", {S::Ring, S::EndTone}, line("Call", false, Direction::kReceived, false, 2, 30)}},
      {"decline",
       none,
       [](Pair& p) {
         ring(p);
         p.b.calls().decline();
         ASSERT_TRUE(p.a.wait_phase("ended"));
       },
       {{"calling", "ended"}, "Call declined", {S::Ringback, S::FailTone}, line("Call declined", true, Direction::kDialed)},
       {{"ringing", "idle"}, "", {S::Ring, S::Stop}, line("Declined call", false, Direction::kMissed)}},
      {"cancel while ringing",
       none,
       [](Pair& p) {
         ring(p);
         p.a.calls().hangup();
         ASSERT_TRUE(p.a.wait_phase("ended"));
         ASSERT_TRUE(p.b.wait_phase("idle"));
       },
       {{"calling", "ended"}, "Call canceled", {S::EndTone}, line("Call canceled", true, Direction::kDialed)},
       {{"ringing", "idle"}, "", {S::Ring}, line("Missed call", false, Direction::kMissed, true)}},
      {"no answer",
       [](CallsOptions& a, CallsOptions& b) {
         a.timings.answer_deadline = 4s;
         a.timings.ringing_deadline = 5s;
         b.ring = 3s;
       },
       [](Pair& p) {
         ring(p);
         ASSERT_TRUE(p.b.wait_phase("idle"));
         ASSERT_TRUE(p.a.wait_phase("ended"));
       },
       {{"calling", "ended"}, "No answer", {S::FailTone}, line("No answer", true, Direction::kDialed)},
       {{"ringing", "idle"}, "", {S::Ring}, line("Missed call", false, Direction::kMissed, true)}},
      {"redial after the caller's network moved",
       none,
       [](Pair& p) { redial(p, p.a); },
       {{"calling", "active", "reconnecting", "active", "ended"}, "Call", {S::EndTone},
        line("Call", true, Direction::kDialed, false, 3, 60)},
       {{"ringing", "connecting", "active", "connecting", "active", "ended"}, "Call", {S::EndTone},
        line("Call", false, Direction::kReceived, false, 3, 60)}},
      {"redial after the callee's network moved",
       none,
       [](Pair& p) { redial(p, p.b); },
       {{"calling", "active", "connecting", "active", "ended"}, "Call", {S::EndTone},
        line("Call", true, Direction::kDialed, false, 3, 60)},
       {{"ringing", "connecting", "active", "reconnecting", "active", "ended"}, "Call", {S::EndTone},
        line("Call", false, Direction::kReceived, false, 3, 60)}},
      {"hang-up while reconnecting",
       [](CallsOptions& a, CallsOptions& b) {
         a.redial_waits = {3s, 3s, 3s};
         b.await_redial = 3s;
       },
       [](Pair& p) {
         answer_talk(p);
         p.a.move_network("10.2.0.1");
         ASSERT_TRUE(p.a.wait_phase("reconnecting"));
         p.a.calls().hangup();
         ASSERT_TRUE(p.a.wait_phase("ended"));
         ASSERT_TRUE(p.b.wait_phase("ended", 40000));
       },
       {{"calling", "active", "reconnecting", "ended"}, "Call dropped", {S::EndTone},
        line("Call dropped", true, Direction::kDialed, false, 2, 30)},
       {{"ringing", "connecting", "active", "reconnecting", "ended"}, "Call dropped", {S::EndTone},
        line("Call dropped", false, Direction::kReceived, false, 2, 60)}},
      // The network moves and the user hangs up before the monitor sees
      // the abandoned call: it ends there, and the peer, never told,
      // waits for a redial that does not come.
      {"hang-up just after the network moved",
       [](CallsOptions& a, CallsOptions& b) {
         a.monitor = 4s;
         b.await_redial = 3s;
       },
       [](Pair& p) { hang_up_after_its_move(p, p.a, p.b); },
       {kCallerCall, "Call", {S::EndTone}, line("Call", true, Direction::kDialed, false, 0, 30)},
       {{"ringing", "connecting", "active", "reconnecting", "ended"}, "Call dropped", {S::EndTone},
        line("Call dropped", false, Direction::kReceived, false, 0, 60)}},
      // The same on the callee's side: the caller, never told, redials the
      // call, and the callee declines it rather than ringing again.
      {"callee hang-up just after its network moved",
       [](CallsOptions&, CallsOptions& b) { b.monitor = 4s; },
       [](Pair& p) { hang_up_after_its_move(p, p.b, p.a); },
       {{"calling", "active", "reconnecting", "ended"}, "Call dropped", {S::EndTone},
        line("Call dropped", true, Direction::kDialed, false, 0, 60)},
       {kCalleeCall, "Call", {S::EndTone}, line("Call", false, Direction::kReceived, false, 0, 30)}},
      // The user hangs up and the network moves before the monitor sees
      // the call end: the goodbye goes out and both sides end at once.
      {"network moved just after the hang-up",
       [](CallsOptions&, CallsOptions& b) { b.monitor = 4s; },
       [](Pair& p) {
         talking_after_round(p, p.b);
         p.b.calls().hangup();
         p.b.move_network("10.2.0.1");
         ASSERT_TRUE(p.b.wait_phase("ended"));
         ASSERT_TRUE(p.a.wait_phase("ended"));
         std::this_thread::sleep_for(1500ms);
       },
       {kCallerCall, "Call", {S::EndTone}, line("Call", true, Direction::kDialed, false, 0, 30)},
       {kCalleeCall, "Call", {S::EndTone}, line("Call", false, Direction::kReceived, false, 0, 30)}},
  };
}

void run(const Row& row, bool relay, Server& server) {
  SCOPED_TRACE(row.name);
  CallsOptions oa = quick_options(), ob = quick_options();
  row.tune(oa, ob);
  // The runtime goes first: its tasks end before the stacks they use.
  std::unique_ptr<Core> core_a, core_b;
  runtime::Runtime rt(4);
  core_a = std::make_unique<Core>(rt, server, oa);
  core_b = std::make_unique<Core>(rt, server, ob);
  Core& a = *core_a;
  Core& b = *core_b;
  a.befriend(b);
  b.befriend(a);
  a.calls().set_preferences(false, relay);
  b.calls().set_preferences(false, relay);
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        return rt.block_on(a.stack().registered()) && rt.block_on(b.stack().registered());
      },
      20000));
  Pair p{rt, a, b, server};
  // Only this row's own failures end it: one row failing earlier must not
  // leave the later rows unchecked.
  ASSERT_NO_FATAL_FAILURE(row.act(p));
  check(a, b, row.a, "caller");
  check(b, a, row.b, "callee");
  if (relay) {
    for (const CallView& v : a.views()) {
      if (const auto* act = v.as<CallView::Active>()) {
        EXPECT_NE(act->route.find("relay"), std::string::npos) << act->route;
      }
    }
  }
}

TEST(CallsPair, ScenariosOverHostPairs) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.run([&] {
    Server server;
    for (const Row& row : rows()) run(row, false, server);
  }));
}

TEST(CallsPair, MainScenariosRelayedThroughCoturn) {
  qn::ice::testing::Coturn turn;
  ASSERT_TRUE(turn.start()) << turn.log();
  Server server;
  server.name_ice({"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"},
                  qn::ice::testing::kTurnUser, qn::ice::testing::kTurnPassword);
  for (const Row& row : rows()) {
    if (row.name == "no answer" || row.name == "hang-up while reconnecting" ||
        row.name == "redial after the callee's network moved" ||
        row.name == "callee hang-up just after its network moved") {
      continue;
    }
    run(row, true, server);
  }
}

}  // namespace
}  // namespace ostrelid::calls::testing

namespace ostrelid::calls::testing {
namespace {

// Cores on one server and runtime; the runtime ends first.
struct Cores {
  explicit Cores(Server& server, int n, const CallsOptions& options = quick_options()) {
    for (int i = 0; i < n; ++i) cores.push_back(std::make_unique<Core>(*rt, server, options));
    for (auto& x : cores) {
      for (auto& y : cores) {
        if (x != y) x->befriend(*y);
      }
    }
    EXPECT_TRUE(qn::net::testing::wait_for(
        [&] {
          for (auto& c : cores) {
            if (!rt->block_on(c->stack().registered())) return false;
          }
          return true;
        },
        20000));
  }
  ~Cores() { rt.reset(); }
  Core& operator[](int i) { return *cores[i]; }
  std::vector<std::unique_ptr<Core>> cores;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(4);
};

TEST(CallsPair, BusyWhileTalkingToAnother) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.run([&] {
    Server server;
    Cores c(server, 3);
    Core &a = c[0], &b = c[1], &third = c[2];
    ASSERT_TRUE(b.calls().dial(third.hex()).ok());
    ASSERT_TRUE(third.wait_phase("ringing"));
    third.calls().answer();
    ASSERT_TRUE(b.wait_phase("active"));
    ASSERT_TRUE(a.calls().dial(b.hex()).ok());
    ASSERT_TRUE(a.wait_phase("ended"));
    EXPECT_EQ(a.calls().view().as<CallView::Ended>()->why, "They were busy");
    EXPECT_TRUE(b.calls().view().is<CallView::Active>());
    ASSERT_TRUE(b.wait_lines(1));
    const auto lines = b.lines();
    EXPECT_EQ(lines[0].peer, a.hex());
    EXPECT_EQ(lines[0].line.text, "Missed call while busy");
    EXPECT_TRUE(lines[0].unread);
    EXPECT_EQ(a.phases(), (std::vector<std::string>{"calling", "ended"}));
    EXPECT_EQ(a.cues().back(), SoundCue::FailTone);
    b.calls().hangup();
    // The callee ends at the hang-up's goodbye or, should that not reach it,
    // after the call's lost time-out and its wait for a redial (8 s here):
    // once, on a loaded machine, 20 s were not enough.
    ASSERT_TRUE(third.wait_phase("ended", 40000)) << third.calls().view().name();
  }));
}

// Dials crossing at random offsets, before either side claimed included:
// always exactly one call, one line "Call" on each side.
TEST(CallsPair, CrossingDialsMakeOneCall) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.run([&] {
    Server server;
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      Cores c(server, 2);
      Core &a = c[0], &b = c[1];
      const int offset = round == 0 ? 0 : static_cast<int>(random() % 60);
      std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset));
        // The offer may already ring here: then there is nothing to cross.
        if (!b.calls().dial(a.hex()).ok()) {
          ASSERT_TRUE(b.wait_phase("ringing"));
          b.calls().answer();
        }
      });
      EXPECT_TRUE(a.calls().dial(b.hex()).ok());
      later.join();
      Pair p{*c.rt, a, b, server};
      both_active(p);
      a.calls().hangup();
      auto trail = [](Core& x) {
        std::string t;
        for (const auto& v : x.views()) t += to_json(v) + "\n";
        return t;
      };
      ASSERT_TRUE(a.wait_phase("ended")) << trail(a) << "--\n" << trail(b);
      ASSERT_TRUE(b.wait_phase("ended")) << trail(a) << "--\n" << trail(b);
      for (Core* side : {&a, &b}) {
        ASSERT_TRUE(side->wait_lines(1));
        std::this_thread::sleep_for(300ms);  // a second line would follow at once
        const auto lines = side->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].line.text, "Call");
        int actives = 0;
        for (const auto& p : side->phases()) actives += p == "active";
        EXPECT_EQ(actives, 1);
      }
    }
  }));
}

}  // namespace
}  // namespace ostrelid::calls::testing

namespace ostrelid::calls::testing {
namespace {

// A hang-up the moment the call shows active, while its handshake may still
// run (the engine then reads it as a failure), ends the call: no redial.
TEST(CallsPair, HangupDuringHandshakeIsNoDrop) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.run([&] {
    Server server;
    Cores c(server, 2);
    Core &a = c[0], &b = c[1];
    ASSERT_TRUE(a.calls().dial(b.hex()).ok());
    ASSERT_TRUE(b.wait_phase("ringing"));
    b.calls().answer();
    ASSERT_TRUE(qn::net::testing::wait_for(
        [&] { return a.calls().view().is<CallView::Active>(); }, 20000));
    a.calls().hangup();
    ASSERT_TRUE(a.wait_phase("ended"));
    EXPECT_EQ(a.calls().view().as<CallView::Ended>()->why, "Call");
    EXPECT_EQ(a.phases(), (std::vector<std::string>{"calling", "active", "ended"}));
    ASSERT_TRUE(a.wait_lines(1));
    EXPECT_EQ(a.lines()[0].line.text, "Call");
  }));
}

}  // namespace
}  // namespace ostrelid::calls::testing

namespace ostrelid::calls::testing {
namespace {

// While the side that yields dials its peer, a third party seals an offer
// in the peer's name (its from, its published key) to that side: the answer
// to it never proves the peer, and our own dial is made again and connects
// with the real peer, who rang for the first dial and then for the new one.
TEST(CallsPair, ForgedCrossingOfferLeavesOurDialToTheRealPeer) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(net.run([&] {
    Server server;
    CallsOptions options = quick_options();
    options.timings.answer_deadline = 8s;  // the answer to the forgery gives up
    Cores c(server, 3, options);
    Core* low = &c[0];
    Core* high = &c[1];
    if (high->fp().uri() < low->fp().uri()) std::swap(low, high);
    Core& third = c[2];
    ASSERT_TRUE(low->calls().dial(high->hex()).ok());
    ASSERT_TRUE(high->wait_phase("ringing"));

    signal::SignalMessage forged;
    forged.kind = signal::SignalType::Offer;
    forged.from = high->fp().uri();
    forged.key = high->public_key();
    forged.ufrag = "fake";
    forged.pwd = "fakefakefakefakefakefake";
    forged.call = "00112233445566ff";
    auto sealed = qn::identity::seal(low->public_key(), forged.encode());
    ASSERT_TRUE(sealed.ok());
    auto client = third.stack().messenger().clients()->get(server.entry());
    ASSERT_TRUE(client);
    ASSERT_TRUE(c.rt->block_on(client->send(low->fp().uri(), third.fp().uri(), sealed.value(),
                                            false, "call", std::nullopt))
                    .ok());
    ASSERT_TRUE(low->wait_phase("connecting"));

    // The peer's ringing for the stopped dial is withdrawn, then it rings
    // for the new one.
    ASSERT_TRUE(low->wait_phase("calling", 30000));
    ASSERT_TRUE(qn::net::testing::wait_for(
        [&] {
          const auto p = high->phases();
          return p.size() >= 3 && p.back() == "ringing";
        },
        30000));
    high->calls().answer();
    Pair p{*c.rt, *low, *high, server};
    both_active(p);
    EXPECT_EQ(low->calls().view().as<CallView::Active>()->key, high->hex());
    EXPECT_EQ(low->phases(), (std::vector<std::string>{"calling", "connecting", "calling", "active"}));
    EXPECT_EQ(high->phases(), (std::vector<std::string>{"ringing", "idle", "ringing", "connecting", "active"}));
    low->calls().hangup();
    ASSERT_TRUE(low->wait_phase("ended"));
  }));
}

}  // namespace
}  // namespace ostrelid::calls::testing
