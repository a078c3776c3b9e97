// Two negotiators with two identities, each side with its own core pieces
// on the loopback rendezvous test server. The caller places; the test plays
// the callee's calls service (on the offer: ringing, accept, then accept
// with the negotiator). Both must end connected to each other, their engine
// calls must reach in-call with equal verification words and carry texts
// both ways: over host pairs, relay only through coturn, and across the
// NAT lab. What crossed the server is then read with the recipient's key.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/calls/tests/call_stack.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/nat_lab.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::calls::testing {
namespace {

using namespace std::chrono_literals;
using signal::SignalType;
using V = std::vector<std::string>;

const std::string kCall = "0123456789abcdef";
const std::string kResumed = "fedcba9876543210";

Timings quick() {
  Timings t;
  t.gather = 1500ms;
  return t;
}

// Where each side's negotiation thread runs.
using Place = std::function<std::thread(int side, std::function<void()>)>;

struct Ends {
  std::optional<Outcome> a, b;
  std::vector<Progress> progress;
};

Ends connect(Side& a, Side& b, const Place& where, std::optional<std::string> resume = {}) {
  a.receive_mail();
  b.receive_mail();
  Ends ends;
  std::mutex m;
  std::thread caller = where(0, [&] {
    Outcome out = a.negotiator().place(b.fp(), kCall, resume, std::make_shared<Cancel>(),
                                       [&](Progress p) {
                                         std::lock_guard lock(m);
                                         ends.progress.push_back(p);
                                       });
    std::lock_guard lock(m);
    ends.a.emplace(std::move(out));
  });
  std::optional<RouteOutcome> got = b.next_offer();
  std::thread callee;
  if (got && std::holds_alternative<RouteOutcome::Offered>(got->value)) {
    const PendingOffer pending = std::get<RouteOutcome::Offered>(got->value).pending;
    b.rt().block_on(respond(b.shared(), b.client(), pending.offer, SignalType::Ringing));
    b.rt().block_on(respond(b.shared(), b.client(), pending.offer, SignalType::Accept));
    callee = where(1, [&, pending] {
      Outcome out = b.negotiator().accept(pending.offer, std::make_shared<Cancel>(), nullptr);
      std::lock_guard lock(m);
      ends.b.emplace(std::move(out));
    });
  } else {
    ADD_FAILURE() << "no offer reached the callee";
  }
  caller.join();
  if (callee.joinable()) callee.join();
  return ends;
}

// talk: both calls reach in-call, show the same words and carry a text
// each way.
void talk(const Connected& a, const Connected& b) {
  a.call->start();
  b.call->start();
  auto in_call = [&] {
    return a.call->state() == qn::call::CallState::InCall &&
           b.call->state() == qn::call::CallState::InCall;
  };
  ASSERT_TRUE(qn::net::testing::wait_for(in_call, 15000));
  EXPECT_FALSE(a.call->verification_words().empty());
  EXPECT_EQ(a.call->verification_words(), b.call->verification_words());
  ASSERT_TRUE(a.call->send_text("hello from the caller").ok());
  ASSERT_TRUE(b.call->send_text("and back from the callee").ok());
  std::optional<std::string> at_a, at_b;
  EXPECT_TRUE(qn::net::testing::wait_for(
      [&] {
        if (!at_a) at_a = a.call->next_text();
        if (!at_b) at_b = b.call->next_text();
        return at_a && at_b;
      },
      10000));
  EXPECT_EQ(at_b.value_or(""), "hello from the caller");
  EXPECT_EQ(at_a.value_or(""), "and back from the callee");
}

// both_connected checks the two ends and returns the caller's route.
std::string both_connected(Side& a, Side& b, const Ends& ends) {
  if (!ends.a || !ends.b) return "";
  EXPECT_TRUE(ends.a->ok()) << ends.a->error().name() << " " << ends.a->error().text;
  EXPECT_TRUE(ends.b->ok()) << ends.b->error().name() << " " << ends.b->error().text;
  if (!ends.a->ok() || !ends.b->ok()) return "";
  const Connected& ca = ends.a->value();
  const Connected& cb = ends.b->value();
  EXPECT_EQ(ca.peer, b.fp());
  EXPECT_EQ(cb.peer, a.fp());
  EXPECT_EQ(ca.call_id, kCall);
  EXPECT_EQ(cb.call_id, kCall);
  EXPECT_EQ(ends.progress.front(), Progress::Calling);
  EXPECT_NE(std::find(ends.progress.begin(), ends.progress.end(), Progress::Ringing),
            ends.progress.end());
  talk(ca, cb);
  return ca.route;
}

// The offer's lines in the wire order with one candidate; candidates quiet;
// "resume" pushed only on a resuming offer; the answer without resume.
void check_wire(Server& server, Side& a, Side& b, bool resuming) {
  const std::vector<Posted> to_b = posted(*server, b.id());
  ASSERT_FALSE(to_b.empty());
  const Posted& offer = to_b.front();
  ASSERT_TRUE(offer.message);
  EXPECT_EQ(offer.message->kind, SignalType::Offer);
  V lines = {"v", "type", "from", "key", "ufrag", "pwd", "cand", "call"};
  if (resuming) lines.push_back("resume");
  EXPECT_EQ(line_names(offer.text), lines);
  EXPECT_EQ(offer.message->candidates.size(), 1u);
  EXPECT_EQ(offer.message->resume, resuming ? std::optional(kResumed) : std::nullopt);
  EXPECT_FALSE(offer.quiet);
  EXPECT_EQ(offer.kind, "call");
  EXPECT_EQ(offer.from, a.uri());
  EXPECT_EQ(offer.push, resuming ? std::optional<std::string>("resume") : std::nullopt);
  for (std::size_t i = 1; i < to_b.size(); ++i) {
    ASSERT_TRUE(to_b[i].message);
    EXPECT_EQ(to_b[i].message->kind, SignalType::Candidate);
    EXPECT_TRUE(to_b[i].quiet);
    EXPECT_FALSE(to_b[i].push);
    EXPECT_EQ(to_b[i].message->call, kCall);
  }
  // To the caller: ringing and accept from the test's calls service, then
  // the answer and its candidates.
  std::vector<SignalType> kinds;
  for (const Posted& p : posted(*server, a.id())) {
    ASSERT_TRUE(p.message);
    kinds.push_back(p.message->kind);
    EXPECT_TRUE(p.quiet);
    EXPECT_FALSE(p.push);
    EXPECT_EQ(p.message->call, kCall);
    if (p.message->kind == SignalType::Answer) {
      EXPECT_EQ(line_names(p.text), (V{"v", "type", "from", "key", "ufrag", "pwd", "cand", "call"}));
      EXPECT_FALSE(p.message->resume);
    }
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], SignalType::Ringing);
  EXPECT_EQ(kinds[1], SignalType::Accept);
  EXPECT_EQ(kinds[2], SignalType::Answer);
}

TEST(NegotiationConnect, HostPairsOnLoopback) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  Server server;
  Side a(server, quick()), b(server, quick());
  Ends ends = connect(a, b, [&](int, std::function<void()> fn) { return on_thread(fn, &net); },
                      kResumed);
  const std::string route = both_connected(a, b, ends);
  EXPECT_EQ(route.rfind("host 198.18.77.1:", 0), 0u) << route;
  EXPECT_NE(route.find("->  host 198.18.77.1:"), std::string::npos) << route;
  check_wire(server, a, b, true);
}

TEST(NegotiationConnect, RelayOnlyThroughCoturn) {
  qn::ice::testing::Coturn turn;
  ASSERT_TRUE(turn.start()) << turn.log();
  Server server;
  server.name_ice({"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"},
                  qn::ice::testing::kTurnUser, qn::ice::testing::kTurnPassword);
  Side a(server, quick(), true), b(server, quick(), true);
  Ends ends = connect(a, b, [](int, std::function<void()> fn) { return on_thread(fn); });
  const std::string route = both_connected(a, b, ends);
  EXPECT_EQ(route.rfind("relay 127.0.0.1:", 0), 0u) << route;
  check_wire(server, a, b, false);
}

TEST(NegotiationConnect, AcrossTheNatLab) {
  qn::ice::testing::NatLab lab;
  ASSERT_EQ(lab.start(true), "");
  Server server;
  server.name_ice({lab.uri("stun"), lab.uri("turn")}, qn::ice::testing::kTurnUser,
                  qn::ice::testing::kTurnPassword);
  // Relay only: the lab's masquerade forms no reflexive pair.
  Timings t = quick();
  t.gather = 3000ms;
  Side a(server, t, true), b(server, t, true);
  Ends ends = connect(a, b, [&](int side, std::function<void()> fn) {
    return std::thread([&lab, side, fn] { EXPECT_TRUE(lab.in_home(side, fn)); });
  });
  const std::string route = both_connected(a, b, ends);
  EXPECT_NE(route.find("relay"), std::string::npos) << route;
}

}  // namespace
}  // namespace ostrelid::calls::testing
