// Direct data paths on virtual time: the candidate rules, the opening and
// answering sides against scripted agents and calls, the offer replies and
// their bounds.
#include "core/chat/messenger/data_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/testing/scripted_agent.h"
#include "core/local/testing/fake_call.h"
#include "core/local/testing/recording_roads.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chat::data_path {
namespace {

namespace env = envelope;
using lan::testing::CallScript;
using lan::testing::FakeCall;
using qn::identity::Identity;
using testing::AgentScript;
using testing::ScriptedAgents;

// The number n goes in as both the foundation and the last octet, so lines with different n differ
// and can be told apart when a test checks their order.
std::string cand(const std::string& kind, int n = 1) {
  return "candidate:" + std::to_string(n) + " 1 udp 2130706431 198.18.0." + std::to_string(n) +
         " 5000 typ " + kind;
}

// The scheme is the text before the first ':', compared whole and without regard to case. "stunx"
// is therefore dropped although it begins with "stun", and ":x" and the empty string have an empty
// scheme. Kept entries come back in their order and with their spelling unchanged.
TEST(DataPathRules, StunServersKeepOnlyStunSchemes) {
  struct Row {
    std::vector<std::string> in, out;
  };
  const std::vector<Row> rows = {
      {{"STUN:a.test:3478", "stuns:b.test:5349", "stunx:c.test:1", "turns:d.test:5349"},
       {"STUN:a.test:3478", "stuns:b.test:5349"}},
      {{"turn:a.test:3478", "turns:b.test:5349"}, {}},
      {{"stun", ":x", "", "StUnS"}, {"stun", "StUnS"}},  // no ':' is all scheme
  };
  for (const auto& r : rows) EXPECT_EQ(stun_servers(r.in), r.out);
}

// A list holding only TURN servers leaves nothing after filtering, so the agent falls back to the
// built-in STUN pair. One STUN entry of its own is enough to keep the built-in pair out.
TEST(DataPathRules, AgentGetsTheStunListOrTheBuiltInPairAndItsSide) {
  auto clock = std::make_shared<qn::net::VirtualClock>();
  auto agents = std::make_shared<ScriptedAgents>(clock);
  const Environment e = agents->environment();
  ASSERT_TRUE(agent(e, {"turn:relay.test:3478", "turns:relay.test:5349"}, true));
  ASSERT_TRUE(agent(e, {"turn:relay.test:3478", "stun:own.test:3478", "stuns:own.test:5349"}, false));
  // The refused agent leaves no log, which is why two logs are expected below after three
  // attempts.
  agents->refuse_next();
  EXPECT_FALSE(agent(e, {}, true));
  const auto logs = agents->logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]->copy(), (std::vector<std::string>{
                                 "servers:stun:builtin1.test:3478\nstun:builtin2.test:3478",
                                 "controlling:1"}));
  EXPECT_EQ(logs[1]->copy(), (std::vector<std::string>{
                                 "servers:stun:own.test:3478\nstuns:own.test:5349",
                                 "controlling:0"}));
}

// The kind is the word that follows a separate word "typ", with a tab parting words as well as a
// space. "typhost" is a single word, so that line has no kind even though it ends in "host".
TEST(DataPathRules, CandidatesKeptAndOfferedInOrder) {
  const std::vector<std::pair<std::string, bool>> kept = {
      {cand("host"), true},
      {cand("srflx"), true},
      {cand("prflx"), true},
      {cand("relay"), false},
      {cand("mystery"), false},
      {"candidate:1 1 udp 2130706431 198.18.0.1 5000", false},  // no typ
      {"candidate:1 1 udp 1 198.18.0.1 5000 typ", false},       // typ, no kind
      {"typ\thost", true},
      {"candidate:1 1 udp 1 typhost 5000 host", false},
  };
  for (const auto& [line, keep] : kept) EXPECT_EQ(keeps_candidate(line), keep) << line;

  // Hosts come first, then srflx, then prflx, and lines of one kind keep their given order. Relay
  // 1 is dropped, so numbers 1 to 5 come out as 3, 5, 2, 4.
  EXPECT_EQ(offerable({cand("relay", 1), cand("srflx", 2), cand("host", 3), cand("prflx", 4),
                       cand("host", 5)}),
            (std::vector<std::string>{cand("host", 3), cand("host", 5), cand("srflx", 2),
                                      cand("prflx", 4)}));
  // At most twelve lines are offered. Of fifteen hosts the first twelve stay, so the cut falls on
  // the end of the ordered list.
  std::vector<std::string> fifteen;
  for (int i = 1; i <= 15; ++i) fifteen.push_back(cand("host", i));
  EXPECT_EQ(offerable(fifteen),
            std::vector<std::string>(fifteen.begin(), fifteen.begin() + 12));
}

TEST(DataPathRules, GatherTrimsTheOfferToOneTextButNeverBelowOne) {
  auto clock = std::make_shared<qn::net::VirtualClock>();
  auto agents = std::make_shared<ScriptedAgents>(clock);
  const Environment e = agents->environment();
  const std::string pad(160, 'x');
  std::vector<std::string> long_lines;  // 200-character lines
  for (int i = 1; i <= 15; ++i) {
    std::string line = cand("host", i) + " " + pad;
    // For a one-digit i the line is 53 characters of candidate, a space and 160 of padding, 214 in
    // all, so this cuts it to 200. The "typ host" part stands before the padding and survives,
    // which keeps the line offerable.
    line.resize(200, 'y');
    long_lines.push_back(line);
  }
  struct Row {
    std::vector<std::string> candidates;
    std::size_t offered;
  };
  const std::vector<Row> rows = {
      {long_lines, 3},                                          // 928 bytes hold three
      {{std::string(600, 'z') + " typ host", long_lines[0]}, 1},  // one always stays
      {{cand("relay"), cand("other")}, 0},                     // nothing offerable
  };
  for (const auto& r : rows) {
    AgentScript s;
    s.candidates = r.candidates;
    agents->queue(s);
    auto a = agent(e, {}, true);
    ASSERT_TRUE(a);
    auto g = gather(*a);
    // With no line to offer, gather gives nothing at all rather than an empty list, so the caller
    // has no offer to send.
    if (r.offered == 0) {
      EXPECT_FALSE(g);
      continue;
    }
    ASSERT_TRUE(g);
    EXPECT_EQ(g->candidates.size(), r.offered);
    // Trimming takes lines from the end, so the most preferred candidate is the one that remains.
    EXPECT_EQ(g->candidates[0], offerable(r.candidates)[0]);
    // The bound is on the whole encoded envelope, with a sixteen-character id, the credentials and
    // the lines, so the text is built here in full to measure it.
    const std::string text =
        env::ChatEnvelope(env::Dpo{std::string(16, '0'), g->ufrag, g->password, g->candidates})
            .encode();
    // A lone line is kept whatever its length, so the size is checked only where more than one
    // line was left.
    if (r.offered > 1) EXPECT_LE(text.size(), kMaxSignalText);
  }
  AgentScript failing;
  failing.gathers = false;
  agents->queue(failing);
  auto a = agent(e, {}, true);
  ASSERT_TRUE(a);
  EXPECT_FALSE(gather(*a));
}

// A fixture of one side's DataPaths on a virtual clock with scripted agents.
class DataPathsTest : public ::testing::Test {
 protected:
  // The member initializers have run by now, so agents_ already exists when its environment is
  // handed to the paths.
  DataPathsTest() {
    paths_ = std::make_shared<DataPaths>(agents_->environment());
    peer_ = Identity::generate().value().fingerprint();
    other_ = Identity::generate().value().fingerprint();
  }
  // The time is made signed so that offsets can be added and two times subtracted without mixing
  // signed and unsigned values.
  std::int64_t now() { return static_cast<std::int64_t>(clock_->now_ms()); }
  // in_call_at: a call that reaches InCall at that clock time.
  FakeCall call_at(std::int64_t in_call_at, std::optional<std::int64_t> ends_at = {},
                   std::vector<std::pair<std::int64_t, std::string>> texts = {}) {
    // All times here are absolute clock times, so callers add now() to their offsets. Without
    // ends_at the script sets no end for the call.
    CallScript s;
    s.in_call_at = in_call_at;
    s.ends_at = ends_at;
    s.texts = std::move(texts);
    s.peer = peer_;
    return FakeCall(clock_, s);
  }
  // The relay line is put first on purpose: tests look for it in the agent's log to see that the
  // other side's lines are filtered too, not just one's own.
  static Remote remote(std::string ufrag = "ufragB") {
    return {std::move(ufrag), "passwordB", {cand("relay", 9), cand("host", 2), cand("srflx", 3)}};
  }

  // The clock must be declared before agents_, whose initializer reads it, as members are
  // initialized in the order of their declaration.
  std::shared_ptr<qn::net::VirtualClock> clock_ = std::make_shared<qn::net::VirtualClock>();
  std::shared_ptr<ScriptedAgents> agents_ = std::make_shared<ScriptedAgents>(clock_);
  session::SharedIdentity identity_{Identity::generate().value()};
  std::shared_ptr<DataPaths> paths_;
  Fingerprint peer_, other_;
};

// One open against a scripted peer: what the peer does when the offer is
// sent, and how long (virtual time) the open took after it.
struct OpenRow {
  const char* name;
  bool in_call;
  // This runs inside the open's own send callback, on the same thread. Null means that the peer
  // never reacts.
  std::function<void(DataPaths&, const std::string& id, const Fingerprint& peer,
                     const Fingerprint& other)>
      peer_does;
  // Without a value no pair is ever found. A zero is a value like any other and means a pair at
  // the moment of the offer.
  std::optional<std::int64_t> pair_at;  // relative to the offer
  std::optional<std::int64_t> in_call_after;
  bool gives_call;
  // The lower bound shows that the open did not give up early, the upper one that it did not
  // linger. Both are virtual time, so a 45-second wait need not take that long in reality.
  std::int64_t took_ms;  // from the offer to the end, at least
  std::int64_t took_at_most_ms;
};

TEST_F(DataPathsTest, OpenEndsOnAnswersDeclinesAndTimeOuts) {
  // The answer arrives while open is still inside its send. The id must therefore be registered
  // before the offer goes, and open must not hold a lock that on_answer needs, or the answer would
  // be lost or the thread would block.
  const auto answer = [](DataPaths& p, const std::string& id, const Fingerprint& peer,
                         const Fingerprint&) { p.on_answer(id, peer.hex(), remote()); };
  const auto decline = [](DataPaths& p, const std::string& id, const Fingerprint& peer,
                          const Fingerprint&) { p.on_decline(id, peer.hex()); };
  // The id is right but the fingerprint is not. Neither message may touch the open, which goes on
  // waiting its full 45 seconds as if nothing had come.
  const auto stranger = [](DataPaths& p, const std::string& id, const Fingerprint&,
                           const Fingerprint& other) {
    p.on_answer(id, other.hex(), remote("stranger"));
    p.on_decline(id, other.hex());
  };
  // The first answer settles the open: a second set of credentials is ignored, and so is a decline
  // that comes after it, and the call still comes up.
  const auto twice = [](DataPaths& p, const std::string& id, const Fingerprint& peer,
                        const Fingerprint&) {
    p.on_answer(id, peer.hex(), remote("first"));
    p.on_answer(id, peer.hex(), remote("second"));
    p.on_decline(id, peer.hex());
  };
  // Being in a call shortens both waits to 8 seconds, from 45 for the answer and from 20 for a
  // pair. In the "no pair" rows the answer comes at once, so the time is all spent on checks. In
  // "never in call" the pair is there at once and the 10 seconds are the wait for the call.
  const std::vector<OpenRow> rows = {
      {"answered", false, answer, 1000, 2000, true, 2000, 2300},
      {"declined at once", false, decline, 0, 0, false, 0, 50},
      {"no answer", false, nullptr, 0, 0, false, 45000, 45100},
      {"no answer in a call", true, nullptr, 0, 0, false, 8000, 8100},
      {"a stranger's answer and decline", false, stranger, 0, 0, false, 45000, 45100},
      {"a second answer and a late decline", false, twice, 0, 0, true, 0, 300},
      {"no pair", false, answer, std::nullopt, 0, false, 20000, 20300},
      {"no pair in a call", true, answer, std::nullopt, 0, false, 8000, 8300},
      {"never in call", false, answer, 0, std::nullopt, false, 10000, 10500},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "a" + std::to_string(++n);  // ids are hex
    std::int64_t sent_at = 0;
    std::optional<FakeCall> call;
    AgentScript s;
    s.ufrag = "ufragA";
    std::string offer;
    s.pair_at = std::nullopt;
    // The script's times are fixed when the offer goes; the agent reads
    // them through this holder.
    auto script_call = [&](std::int64_t base) {
      if (r.pair_at) s.pair_at = base + *r.pair_at;
      CallScript cs;
      cs.peer = peer_;
      if (r.in_call_after) cs.in_call_at = base + *r.in_call_after;
      call = FakeCall(clock_, cs);
      s.call = call;
    };
    // The base is the offer's expected moment, worked out before open starts. For "answered",
    // begun at t, the offer goes at t+100, the pair comes at t+1100 and the call is up at t+2100,
    // so 2000 ms pass from the offer. This has to come before the script is queued.
    script_call(now() + 100);  // gathering takes 100 ms
    agents_->queue(s);
    auto got = paths_->open(identity_, peer_, id, r.in_call, {}, [&](const std::string& text) {
      offer = text;
      sent_at = now();
      if (r.peer_does) r.peer_does(*paths_, id, peer_, other_);
      return true;
    });
    // Counted from the send and not from the start of open, so gathering is left out.
    const std::int64_t took = now() - sent_at;
    EXPECT_EQ(static_cast<bool>(got), r.gives_call);
    EXPECT_GE(took, r.took_ms);
    EXPECT_LE(took, r.took_at_most_ms);
    // Every way out of open must take its id off the pending map, or later offers with that id
    // would be answered with a conflict.
    EXPECT_EQ(paths_->pending_count(), 0u);
    auto dpo = env::ChatEnvelope::decode(offer);
    ASSERT_TRUE(dpo);
    ASSERT_TRUE(std::holds_alternative<env::Dpo>(dpo->value()));
    EXPECT_EQ(std::get<env::Dpo>(dpo->value()).id, id);
    const auto events = agents_->logs().back()->copy();
    // The answer's relay line never reaches the agent; the first answer counts.
    for (const auto& e : events) EXPECT_EQ(e.find("typ relay"), std::string::npos) << e;
    EXPECT_EQ(std::count(events.begin(), events.end(), "creds:second"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "creds:stranger"), 0);
    if (r.gives_call) {
      // The call is handed over only once it is up, so the caller can send on it straight away.
      EXPECT_EQ(got->state(), qn::call::CallState::InCall);
      EXPECT_NE(std::find(events.begin(), events.end(), "call:" + peer_.hex()), events.end());
    }
    // Only the "never in call" row meets this condition. The call kept here shares its state with
    // the one the agent gave out, so it shows what open did to it.
    if (r.in_call_after == std::nullopt && r.pair_at) {
      ASSERT_TRUE(call);
      EXPECT_TRUE(call->started());
      EXPECT_TRUE(call->hung_up_at());  // hung up at the 10-s mark and freed
    }
  }
}

TEST_F(DataPathsTest, OpenSendsNothingWhenItsAgentFails) {
  AgentScript failing;
  failing.gathers = false;
  // The two rounds fail at different steps: in the first no agent is made, in the second the
  // queued script fails to gather. In both the failure comes before there is anything to send.
  agents_->refuse_next();
  agents_->queue(failing);
  for (int i = 0; i < 2; ++i) {
    bool sent = false;
    EXPECT_FALSE(paths_->open(identity_, peer_, "x", false, {}, [&](const std::string&) {
      sent = true;
      return true;
    }));
    EXPECT_FALSE(sent);
  }
  // Here the agent gathers well and the send itself reports failure. The open must end without a
  // call and leave no pending id behind.
  EXPECT_FALSE(paths_->open(identity_, peer_, "y", false, {}, [](const std::string&) {
    return false;  // the offer did not go
  }));
  EXPECT_EQ(paths_->pending_count(), 0u);
}

// The answering side against a scripted offerer.
struct AnswerRun {
  std::vector<std::string> sent;
  std::vector<std::string> log;  // link and texts in the order they happened
  std::shared_ptr<lan::testing::RecordingRoads> roads;
};

class AnswerTest : public DataPathsTest {
 protected:
  // The answer runs to its end on the calling thread, through the life of the call. The callbacks
  // can therefore hold locals by reference, and the result is complete on return.
  AnswerRun run(const Offer& offer, bool in_call) {
    AnswerRun out;
    out.roads = std::make_shared<lan::testing::RecordingRoads>(clock_);
    std::mutex m;
    paths_->answer(
        identity_, peer_, offer, in_call, {},
        [&](const std::string& text) {
          out.sent.push_back(text);
          return true;
        },
        *out.roads, [&](const Fingerprint& from, std::vector<std::string> texts) {
          EXPECT_EQ(from, peer_);
          // The link is looked up at the moment the texts are handed over, so each log entry
          // records whether the link still stood then.
          const bool linked = static_cast<bool>(out.roads->link(peer_.hex()));
          for (auto& t : texts) out.log.push_back((linked ? "linked:" : "unlinked:") + t);
        });
    EXPECT_EQ(paths_->answering_count(), 0u);
    return out;
  }
  // The id is made of hex digits because kind_of has to decode the envelope that is sent back with
  // it.
  static Offer offer(std::string id = "0ffe1") { return {std::move(id), remote("ufragB")}; }
  static std::string kind_of(const std::string& text) {
    auto e = env::ChatEnvelope::decode(text);
    if (!e) return "?";
    if (std::holds_alternative<env::Dpa>(e->value())) return "dpa";
    if (std::holds_alternative<env::Dpx>(e->value())) return "dpx";
    return "other";
  }
};

TEST_F(AnswerTest, TheOffersLinesGoInAfterGatheringSoTheChecksFindAPair) {
  AgentScript s;
  s.pair_at = now() + 1000;
  s.call = call_at(now() + 1500, now() + 3000);
  agents_->queue(s);
  const auto out = run(offer(), false);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(kind_of(out.sent[0]), "dpa");
  const auto events = agents_->logs().back()->copy();
  // An event that is not in the log gives the log's size as its position. The check on the relay
  // line below uses this to show that it was never added.
  const auto at = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  // The credentials go in before gathering and the offer's lines after it. Lines added earlier
  // would be forgotten by gathering, and the checks would then have nothing to aim at.
  EXPECT_LT(at("creds:ufragB"), at("gather"));
  EXPECT_LT(at("gather"), at("add:" + cand("host", 2)));
  EXPECT_EQ(at("add:" + cand("relay", 9)), static_cast<long>(events.size()));
  EXPECT_EQ(at("controlling:0"), 1);
  // The path became the link and was cleared when the call ended.
  ASSERT_EQ(out.roads->changes().size(), 2u);
  // Exactly two changes are expected, the link set when the call is up and cleared when it ends,
  // so nothing sets it twice or leaves it standing.
  EXPECT_TRUE(out.roads->changes()[0].set);
  EXPECT_FALSE(out.roads->changes()[1].set);
}

TEST_F(AnswerTest, FailuresDeclineOrGiveUpSilentlyAndNeverLink) {
  struct Row {
    const char* name;
    // Each script changes one thing in an otherwise working run, so the outcome can be laid to
    // that change.
    std::function<void(AgentScript&)> script;  // null: the agent cannot be made
    bool in_call;
    std::vector<std::string> sent;
    std::int64_t took_at_least, took_at_most;
  };
  const std::int64_t t0 = now();
  // A failure before the answer has gone is told to the opener with a dpx. Once a dpa is out,
  // later failures send nothing more, and the opener finds out through its own time limits. The
  // limits for a pair match the opening side: 20 seconds, or 8 in a call.
  const std::vector<Row> rows = {
      {"no agent", nullptr, false, {"dpx"}, 0, 10},
      {"gathering fails", [](AgentScript& s) { s.gathers = false; }, false, {"dpx"}, 4000, 4100},
      {"no pair", [](AgentScript& s) { s.pair_at = std::nullopt; }, false, {"dpa"}, 20000, 20400},
      {"no pair in a call", [](AgentScript& s) { s.pair_at = std::nullopt; }, true, {"dpa"},
       8000, 8400},
      {"no call over the pair", [](AgentScript& s) { s.call = std::nullopt; }, false, {"dpa"}, 0,
       400},
      // The handshake fails the identity check: the call fails, never in call.
      {"wrong peer",
       [this](AgentScript& s) {
         // This runs when the row is reached, not when the table is built. The earlier rows have
         // moved the clock by at least 32 seconds by then, so a time taken at the start would
         // already be past.
         CallScript cs;
         cs.ends_at = now() + 2000;
         s.call = FakeCall(clock_, cs);
       },
       false, {"dpa"}, 2000, 2400},
  };
  (void)t0;
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.script) {
      agents_->refuse_next();
    } else {
      AgentScript s;
      // The working base has a pair at once and a call that is up after 500 ms and ends after
      // 1000. The row's script then spoils one part of it.
      s.pair_at = now();
      s.call = call_at(now() + 500, now() + 1000);
      r.script(s);
      agents_->queue(s);
    }
    const std::int64_t start = now();
    const auto out = run(offer("b" + std::to_string(++n)), r.in_call);
    std::vector<std::string> kinds;
    for (const auto& t : out.sent) kinds.push_back(kind_of(t));
    EXPECT_EQ(kinds, r.sent);
    EXPECT_GE(now() - start, r.took_at_least);
    EXPECT_LE(now() - start, r.took_at_most);
    // No link is set even for a moment, since only a call that is up may become a road to the
    // peer.
    EXPECT_TRUE(out.roads->changes().empty());
  }
}

TEST_F(AnswerTest, TextsJustBeforeTheEndAreHandedOnBeforeTheLinkGoes) {
  const std::int64_t t = now();
  AgentScript s;
  s.pair_at = t;
  std::vector<std::pair<std::int64_t, std::string>> texts;
  // Twenty texts fall due at the same moment and one more only 10 ms before the call ends at
  // t+2000. The end must not overtake what is still queued: the texts have to be drained first and
  // the link cleared after.
  for (int i = 0; i < 20; ++i) texts.push_back({t + 1000, "early" + std::to_string(i)});
  texts.push_back({t + 1990, "last"});
  s.call = call_at(t + 500, t + 2000, texts);
  agents_->queue(s);
  const auto out = run(offer(), false);
  ASSERT_EQ(out.log.size(), 21u);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // entry begins with "linked:".
  for (const auto& l : out.log) EXPECT_EQ(l.rfind("linked:", 0), 0u) << l;
  EXPECT_EQ(out.log.back(), "linked:last");
  EXPECT_FALSE(out.roads->link(peer_.hex()));
}

TEST_F(DataPathsTest, OfferRepliesAndTheirBounds) {
  // An open of our own holds "mine" while its offer is being sent.
  std::mutex m;
  std::condition_variable cv;
  bool offered = false, release = false;
  std::thread opener([&] {
    // The script is queued before open so that this open takes it. The gate is set as the default
    // only after the offer is out, so the opener itself is not held at it.
    agents_->queue(AgentScript{});
    paths_->open(identity_, peer_, "mine", false, {}, [&](const std::string&) {
      // The wait gives up the mutex while it sleeps, so the test thread can see that the offer is
      // out and later set the release.
      std::unique_lock lock(m);
      offered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return true;
    });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return offered; });
  }

  // Answers wait at the gathering gate, so they stay registered.
  AgentScript held;
  held.hold_gathering = true;
  agents_->set_default(held);
  std::vector<Fingerprint> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(Identity::generate().value().fingerprint());
  auto roads = std::make_shared<lan::testing::RecordingRoads>(clock_);
  std::vector<std::thread> answers;
  const auto start_answer = [&](const Fingerprint& who, const std::string& id,
                                const std::string& ufrag) {
    // The peer, id and ufrag are copied into the thread because it may still be running after the
    // caller's loop variables are gone.
    answers.emplace_back([&, who, id, ufrag] {
      paths_->answer(identity_, who, Offer{id, remote(ufrag)}, false, {},
                     [](const std::string&) { return true; }, *roads, nullptr);
    });
  };
  // Four of peer 0, then three each of peers 1..4: sixteen in all.
  for (int i = 0; i < 4; ++i) start_answer(peers[0], "p0-" + std::to_string(i), "u");
  for (int p = 1; p <= 4; ++p) {
    for (int i = 0; i < 3; ++i) start_answer(peers[p], "p" + std::to_string(p) + "-" + std::to_string(i), "u");
  }
  // An answer is registered before it gathers, so sixteen at the gate means sixteen entries in the
  // map. Asking any earlier would race with the threads.
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return agents_->gathering() == 16; }, 10000));
  EXPECT_EQ(paths_->answering_count(), 16u);

  const std::string p0 = peers[0].hex(), p1 = peers[1].hex();
  struct Row {
    std::string id, peer, ufrag;
    OfferReply reply;
  };
  // The map is full at sixteen, with four for peer 0. A new ufrag for "p0-0" is still New because
  // it takes the place of an entry and adds none. Peer 1 has only three of its four, so "p1-9"
  // fails on the total, and "fresh" fails on it too although its peer has no answer at all.
  const std::vector<Row> rows = {
      {"p0-0", p0, "u", OfferReply::Repeat},
      {"p0-0", p0, "u2", OfferReply::New},        // a new ufrag replaces the entry
      {"p0-0", p1, "u", OfferReply::Conflict},    // another peer's id
      {"mine", p0, "u", OfferReply::Conflict},    // our own open's id
      {"mine", peer_.hex(), "u", OfferReply::Conflict},
      {"p0-9", p0, "u", OfferReply::Conflict},    // a fifth of peer 0
      {"p1-9", p1, "u", OfferReply::Conflict},    // a seventeenth
      {"fresh", other_.hex(), "u", OfferReply::Conflict},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(paths_->offer_reply(r.id, r.peer, r.ufrag), r.reply) << r.id << " " << r.peer;
  }
  // An answer past the bound registers nothing.
  paths_->answer(identity_, peers[0], Offer{"p0-9", remote("u")}, false, {},
                 [](const std::string&) { return true; }, *roads, nullptr);
  // That this call came back at all shows it was turned away before gathering: the default script
  // would have held this thread at the gate.
  EXPECT_EQ(paths_->answering_count(peers[0].hex()), 4u);

  // The gate has to open before the joins, as the answering threads cannot end while they are held
  // at it.
  agents_->open_gate();
  for (auto& t : answers) t.join();
  EXPECT_EQ(paths_->answering_count(), 0u);
  // The same question got a conflict while the map was full. With the answers gone their places
  // are free again.
  EXPECT_EQ(paths_->offer_reply("p0-9", p0, "u"), OfferReply::New);
  // The decline reaches the open while its send has not yet returned. It has to be remembered, so
  // that the open ends on it once the send is released.
  paths_->on_decline("mine", peer_.hex());
  {
    // The flag is set under the mutex so that the opener cannot miss the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  opener.join();
  // With the open over, its id is free even for another peer, so an offer using it is no longer a
  // conflict.
  EXPECT_EQ(paths_->offer_reply("mine", p0, "u"), OfferReply::New);
}

}  // namespace
}  // namespace ostrelid::chat::data_path
