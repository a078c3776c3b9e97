// How attempts fail, as one table with shortened timings, each row on a
// fresh server and two fresh identities; then bad input from a third
// identity, the late-claim race, and the retries of a cancel.
#include <gtest/gtest.h>

#include <thread>

#include "core/calls/tests/call_stack.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::calls::testing {
namespace {

using namespace std::chrono_literals;
using K = CallFailure::Kind;
using signal::SignalMessage;
using signal::SignalType;

const std::string kCall = "0123456789abcdef";
// A well-formed id that is not the placed call's. The forgeries carry it to look like another
// call, and the late-claim test uses it as the id of the peer's own offer.
const std::string kOther = "aaaaaaaaaaaaaaaa";

// The status counts only for kStatus; the stall and wrong-key rows leave it at 0.
Fault fault(Fault::Kind kind, int status = 0) {
  Fault f;
  f.kind = kind;
  f.status = status;
  return f;
}

// The ringing deadline has to stay well above the answer deadline: the row with a ringing peer
// tells the two apart by elapsed time alone, 4500 ms against 2500 ms.
Timings short_timings() {
  Timings t;
  t.gather = 800ms;
  t.answer_deadline = 2500ms;
  t.ringing_deadline = 4500ms;
  t.accept_extension = 1500ms;
  return t;
}

// run_place places a call from a to b on a thread inside net (or here).
Outcome run_place(Side& a, Side& b, std::shared_ptr<Cancel> cancel, const HostNet* net,
                  std::shared_ptr<rendezvous::Rendezvous> client = nullptr) {
  // The optional lets the worker thread build the Outcome in place. The lambda refers to locals of
  // this function, so the join has to come before the result is read and returned.
  std::optional<Outcome> out;
  on_thread([&] { out.emplace(a.negotiator(client).place(b.fp(), kCall, {}, cancel, nullptr)); },
            net)
      .join();
  return std::move(*out);
}

// post: a signal sealed to `to`, posted by `by` claiming to come from `as`.
void post(Side& by, const Side& to, const std::string& as, SignalType kind,
          std::optional<std::string> call, std::vector<std::string> cands = {}) {
  // The claimed sender goes both into the sealed message and into the send call, so the two agree
  // even in a forgery.
  SignalMessage m;
  m.kind = kind;
  m.from = as;
  m.call = std::move(call);
  m.candidates = std::move(cands);
  if (kind == SignalType::Answer || kind == SignalType::Offer) {
    // The key is the real poster's, not that of the claimed sender: an answer posted by c in b's
    // name carries c's key.
    m.key = by.id().public_key();
    m.ufrag = "abcd";
    m.pwd = "0123456789abcdef01234567";
  }
  // Sealed to the recipient's key, so the recipient can open it whoever posted it. A failed ASSERT
  // below returns from this helper only; the calling test is marked failed but runs on.
  auto sealed = qn::identity::seal(to.id().public_key(), m.encode());
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(by.rt().block_on(by.client()->send(to.uri(), as, sealed.value(), true, "call",
                                                 std::nullopt)).ok());
}

std::vector<Posted> cancels(Server& server, const Side& to) {
  std::vector<Posted> out;
  for (Posted& p : posted(*server, to.id())) {
    // Entries that hold no message are skipped, so callers may dereference p.message without a
    // check.
    if (p.message && p.message->kind == SignalType::Cancel) out.push_back(std::move(p));
  }
  return out;
}

// first_offer: the offer the callee's receive loop gave back.
SignalMessage first_offer(Side& b) {
  // ASSERT cannot be used in a function that returns a value. A missing offer is recorded by
  // EXPECT and a default message goes back, so the calling thread still runs to its end and can be
  // joined.
  std::optional<RouteOutcome> got = b.next_offer();
  EXPECT_TRUE(got && std::holds_alternative<RouteOutcome::Offered>(got->value));
  if (!got || !std::holds_alternative<RouteOutcome::Offered>(got->value)) return {};
  return std::get<RouteOutcome::Offered>(got->value).pending.offer;
}

struct Row {
  const char* name;
  CallFailure expected;
  // A row gets the sides before any call is placed, so it can still change the server, the timings
  // or relay_only. It returns the caller's outcome, which the table compares with expected in both
  // kind and text.
  std::function<Outcome(Server&, Side& a, Side& b, const HostNet&)> run;
};

const Row kRows[] = {
    {"a cancel set before place sends nothing, not even a lookup",
     {K::Canceled, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       auto cancel = std::make_shared<Cancel>();
       cancel->cancelled = true;
       // Read after both sides were built, so requests made while setting them up are not counted
       // against the attempt.
       const auto before = s->requests();
       Outcome out = run_place(a, b, cancel, &net);
       EXPECT_EQ(s->requests(), before);
       return out;
     }},
    {"a lookup answering 404",
     {K::NotRegistered, ""},
     [](Server&, Side& a, Side&, const HostNet&) {
       // This identity is generated but never given to a Side, so the server has no registration
       // for its fingerprint. The attempt ends at the lookup, which is why the thread needs no
       // host network.
       qn::identity::Identity nobody = std::move(qn::identity::Identity::generate()).value();
       std::optional<Outcome> out;
       on_thread([&] {
         out.emplace(a.negotiator().place(nobody.fingerprint(), kCall, {},
                                          std::make_shared<Cancel>(), nullptr));
       }).join();
       return std::move(*out);
     }},
    {"a lookup answering 500",
     {K::Unreachable, std::string(kServerUnreachable)},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       s->set_fault("lookup", fault(Fault::Kind::kStatus, 500));
       return run_place(a, b, std::make_shared<Cancel>(), &net);
     }},
    {"a lookup stalling past its time-out",
     {K::NoNetwork, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       s->set_fault("lookup", fault(Fault::Kind::kStall));
       // The shortened request time-out belongs to a client made for this row. It is handed to
       // run_place, so that the attempt uses it for the stalled lookup and gives up after 700 ms.
       rendezvous::Options options;
       options.timeouts.request = 700ms;
       auto client = rendezvous::Rendezvous::create(a.rt(), s->base_url(), s->pin(),
                                                    std::nullopt, options);
       Outcome out = run_place(a, b, std::make_shared<Cancel>(), &net, client.value());
       // Lets the held request go before the row returns and its server is destroyed.
       s->release_stalls();
       return out;
     }},
    {"a lookup naming another key; nothing is posted to the peer",
     {K::NotTheirKey, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       s->set_fault("lookup", fault(Fault::Kind::kWrongKey));
       Outcome out = run_place(a, b, std::make_shared<Cancel>(), &net);
       EXPECT_TRUE(posted(*s, b.id()).empty());
       return out;
     }},
    {"relay only with the relay server stopped",
     {K::RelayGatherFailed, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       std::uint16_t port = 0;
       {
         // The inner block ends the relay's lifetime but keeps its port number. The address named
         // to the caller is thus one where a relay did run a moment ago and nothing answers now.
         qn::ice::testing::Coturn turn;
         EXPECT_TRUE(turn.start()) << turn.log();
         port = turn.port();
       }
       s.name_ice({"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"},
                  qn::ice::testing::kTurnUser, qn::ice::testing::kTurnPassword);
       // Set before run_place, which asks the side for its negotiator. The same null network
       // without this flag gives GatherFailed in the next row, so the flag decides which failure
       // is reported.
       a.relay_only = true;
       return run_place(a, b, std::make_shared<Cancel>(), nullptr);
     }},
    {"no candidate at all",
     {K::GatherFailed, ""},
     [](Server&, Side& a, Side& b, const HostNet&) {
       return run_place(a, b, std::make_shared<Cancel>(), nullptr);  // no host address here
     }},
    {"a cancel during gathering: one cancel follows the offer",
     {K::Canceled, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       // Longer than the 800 ms of the other rows, to leave time between the offer's arrival on
       // the server and the end of gathering for the cancel to fall into.
       a.timings.gather = 3000ms;
       auto cancel = std::make_shared<Cancel>();
       // The first post for b shows that the offer is out. Cancelling earlier could end the
       // attempt before it had sent anything, and then there would be no offer to withdraw.
       std::thread stopper([&] {
         EXPECT_TRUE(qn::net::testing::wait_for([&] { return !posted(*s, b.id()).empty(); },
                                                10000));
         cancel->cancelled = true;
       });
       Outcome out = run_place(a, b, cancel, &net);
       stopper.join();
       const auto sent = cancels(s, b);
       EXPECT_EQ(sent.size(), 1u);
       return out;
     }},
    {"a silent peer: one cancel, not quiet, pushed",
     {K::Unreachable, std::string(kUnreachableOutgoing)},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       // Neither side has started to receive mail, so no ringing, accept or answer can come back,
       // and the attempt runs into its deadline.
       Outcome out = run_place(a, b, std::make_shared<Cancel>(), &net);
       const auto sent = cancels(s, b);
       EXPECT_EQ(sent.size(), 1u);
       for (const Posted& p : sent) {
         EXPECT_FALSE(p.quiet);
         EXPECT_EQ(p.push, std::optional<std::string>("cancel"));
         EXPECT_EQ(p.message->call, kCall);
         // Decoding and encoding again must give the same text, which shows that the cancel was
         // written in the encoder's own form, with no extra or reordered lines.
         EXPECT_EQ(signal::SignalMessage::decode(p.text)->encode(), p.text);
       }
       return out;
     }},
    {"a peer that rings and never answers",
     {K::NoAnswer, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       // Both loops are needed: b's to hand over the offer, a's to bring the ringing back to the
       // attempt.
       a.receive_mail();
       b.receive_mail();
       // The callee needs its own thread because run_place blocks until the attempt has ended.
       std::thread callee([&] {
         SignalMessage offer = first_offer(b);
         b.rt().block_on(respond(b.shared(), b.client(), offer, SignalType::Ringing));
       });
       // Taken before the lookup and gathering, which can only lengthen the measured time. The
       // lower bound of 4400 ms leaves 100 ms of slack under the ringing deadline and is still
       // 1900 ms above the answer deadline.
       const auto t0 = std::chrono::steady_clock::now();
       Outcome out = run_place(a, b, std::make_shared<Cancel>(), &net);
       callee.join();
       // Past the answer deadline: ringing moved it.
       EXPECT_GE(std::chrono::steady_clock::now() - t0, 4400ms);
       return out;
     }},
    {"a peer that accepts and whose candidates lead nowhere",
     {K::NotConnected, ""},
     [](Server& s, Side& a, Side& b, const HostNet& net) {
       a.receive_mail();
       b.receive_mail();
       std::thread callee([&] {
         SignalMessage offer = first_offer(b);
         b.rt().block_on(respond(b.shared(), b.client(), offer, SignalType::Accept));
         // Posted by b in its own name, with its own key and the right call id, so the answer
         // itself is good and only its address is useless. That makes the failure NotConnected and
         // not NoAnswer.
         post(b, a, b.uri(), SignalType::Answer, kCall,
              {"1 1 UDP 2130706431 198.18.99.9 9 typ host"});
       });
       Outcome out = run_place(a, b, std::make_shared<Cancel>(), &net);
       callee.join();
       return out;
     }},
};

TEST(NegotiationFailure, Table) {
  HostNet net;
  // One host network serves the whole table, while the server and the sides are made anew in the
  // loop, so that faults, posts and changed timings do not pass from row to row.
  ASSERT_TRUE(net.ok());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Server server;
    Side a(server, short_timings()), b(server, short_timings());
    Outcome out = row.run(server, a, b, net);
    // ASSERT, because error() below needs a failed outcome. A row that connects therefore ends the
    // whole table.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), row.expected) << out.error().name() << " " << out.error().text;
  }
}

TEST(NegotiationFailure, BadOffers) {
  Server server;
  Side a(server, short_timings()), b(server, short_timings()), c(server, short_timings());
  // A well-formed base in which the sender and the key both belong to b. Each row spoils one field
  // of a copy, so the failure text can be traced to that field.
  SignalMessage good;
  good.kind = SignalType::Offer;
  good.from = b.uri();
  good.key = b.id().public_key();
  good.ufrag = "u";
  good.pwd = "p";
  struct Bad {
    std::function<void(SignalMessage&)> spoil;
    std::string_view text;
  } bad[] = {
      {[](SignalMessage& m) { m.kind = SignalType::Ringing; }, kNotAnOffer},
      {[](SignalMessage& m) { m.key.reset(); }, kOfferWithoutKey},
      {[](SignalMessage& m) { m.from = "qn://nobody"; }, kOfferNamesNobody},
      {[&](SignalMessage& m) { m.key = c.id().public_key(); }, kOfferKeyMismatch},
  };
  const auto before = server->requests();
  for (const Bad& row : bad) {
    SignalMessage offer = good;
    row.spoil(offer);
    // Runs on the test's own thread without a host network, since each of these offers is turned
    // down before candidates matter.
    Outcome out = a.negotiator().accept(offer, std::make_shared<Cancel>(), nullptr);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), (CallFailure{K::BadOffer, std::string(row.text)}));
  }
  // Compared once after all four rows, so a request made by any of them would show.
  EXPECT_EQ(server->requests(), before);
}

// A third identity posts to the caller, sealed to it, every control kind
// and an answer "from" the callee, without a call id and with another:
// the attempt takes none of them and connects.
TEST(NegotiationFailure, ForgedSignalsFromAThirdIdentityAreIgnored) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  Server server;
  Timings t;
  // Only gathering is shortened. The deadlines keep their defaults because the attempt has to
  // outlast the one-second pause below.
  t.gather = 1000ms;
  Side a(server, t), b(server, t), c(server, t);
  a.receive_mail();
  b.receive_mail();
  std::optional<Outcome> placed, accepted;
  std::thread caller = on_thread(
      [&] { placed.emplace(a.negotiator().place(b.fp(), kCall, {}, std::make_shared<Cancel>(),
                                                nullptr)); },
      &net);
  // Waiting for the offer puts the forgeries into the running attempt and not ahead of it.
  SignalMessage offer = first_offer(b);
  // Two ids with four control kinds and one answer each make ten forgeries. None carries kCall,
  // and a claim made with an id ignores messages that have another id or none.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional(kOther)}) {
    for (SignalType k : {SignalType::Decline, SignalType::Busy, SignalType::Cancel,
                         SignalType::Ringing}) {
      post(c, a, b.uri(), k, id);
    }
    // Had the attempt taken this answer, it would hold c's key and an address that leads nowhere,
    // so the successful connection at the end also speaks for the answer being ignored.
    post(c, a, b.uri(), SignalType::Answer, id, {"1 1 UDP 2130706431 198.18.99.9 9 typ host"});
  }
  // Let the forgeries reach the caller's router before the real replies.
  std::this_thread::sleep_for(1000ms);
  b.rt().block_on(respond(b.shared(), b.client(), offer, SignalType::Ringing));
  b.rt().block_on(respond(b.shared(), b.client(), offer, SignalType::Accept));
  // The caller is still running on its own thread, so both negotiations overlap, as they must to
  // connect to each other.
  on_thread([&] { accepted.emplace(b.negotiator().accept(offer, std::make_shared<Cancel>(),
                                                          nullptr)); },
            &net)
      .join();
  caller.join();
  ASSERT_TRUE(placed && accepted);
  EXPECT_TRUE(placed->ok()) << placed->error().name();
  EXPECT_TRUE(accepted->ok()) << accepted->error().name();
}

// The calls service stops our own attempt in favour of the peer's offer
// while ours is still before its claim; the stopped attempt must not take
// the claim of the answering one, which then still hears the peer's cancel.
TEST(NegotiationFailure, AStoppedAttemptNeverTakesTheClaim) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  Server server;
  Timings t;
  t.gather = 1000ms;
  t.answer_deadline = 8000ms;
  Side a(server, t), b(server, t);
  // Only a receives mail. The test speaks for b through post, so b never replies by itself.
  a.receive_mail();
  // Hold a's server-list request: the last one before its claim.
  server->set_fault("ice", fault(Fault::Kind::kStall));
  auto first = std::make_shared<Cancel>();
  std::optional<Outcome> stopped, accepted;
  std::thread ours = on_thread(
      [&] { stopped.emplace(a.negotiator().place(b.fp(), kCall, {}, first, nullptr)); }, &net);
  // The count shows that the held request is the one from our own attempt; the answering attempt
  // starts only later.
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return count(*server, "ice") == 1; }, 10000));
  server.name_ice({});
  // b's offer, with a candidate that leads nowhere: the answer cannot
  // connect, so it is still running when ours ends.
  post(b, a, b.uri(), SignalType::Offer, kOther, {"1 1 UDP 2130706431 198.18.99.9 9 typ host"});
  SignalMessage offer = first_offer(a);
  // Set before cancelled, so that the attempt cannot see the cancel while quiet is still false. A
  // cancel without quiet posts a cancel message to the peer, as the table's row on gathering
  // shows.
  first->quiet = true;
  first->cancelled = true;
  std::thread answering = on_thread(
      [&] { accepted.emplace(a.negotiator().accept(offer, std::make_shared<Cancel>(), nullptr)); },
      &net);
  // The answering claim has to be in place before the stall is released. Otherwise the stopped
  // attempt would find no claim to take and the test would prove nothing.
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return a.router()->claimed(b.uri()); }, 10000));
  server->release_stalls();
  ours.join();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(stopped->ok());
  EXPECT_EQ(stopped->error(), (CallFailure{K::Canceled, ""}));
  EXPECT_FALSE(accepted);
  // Our own attempt has ended by now, so a claim still standing for b is the answering one's.
  EXPECT_TRUE(a.router()->claimed(b.uri()));
  // b withdraws: the answering attempt hears it.
  post(b, a, b.uri(), SignalType::Cancel, kOther);
  // The withdrawal carried kOther, the id of the offer being answered. With kCall it would not
  // match this attempt's claim.
  answering.join();
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(accepted->ok());
  // The peer's withdrawal gives the same failure as a local cancel, with an empty text.
  EXPECT_EQ(accepted->error(), (CallFailure{K::Canceled, ""}));
  // Nothing of the stopped attempt reached b: no offer from a.
  for (const Posted& p : posted(*server, b.id())) {
    ASSERT_TRUE(p.message);
    EXPECT_NE(p.message->kind, SignalType::Offer);
  }
}

// A cancel against a server refusing posts: three tries, 1 s and 2 s
// apart on the runtime's clock; other kinds once.
TEST(NegotiationFailure, CancelRetriesThreeTimes) {
  Server server;
  Side a(server), b(server);
  server->set_fault("offer", fault(Fault::Kind::kStatus, 503));
  // Waits between tries run on this clock, so the three seconds cost no real time and can be
  // compared exactly: 1000 + 2000 = 3000 ms.
  qn::net::VirtualClock clock;
  runtime::Runtime rt(clock);
  auto client = rendezvous::Rendezvous::create(rt, server->base_url(), server->pin(), std::nullopt)
                    .value();
  for (auto [kind, tries, waited] : {std::tuple{SignalType::Cancel, 3u, 3000u},
                                     std::tuple{SignalType::Ringing, 1u, 0u}}) {
    // The server's count keeps growing over both rows, so only the difference belongs to this one.
    const std::size_t before = count(*server, "offer");
    const std::uint64_t t0 = clock.now_ms();
    EXPECT_FALSE(rt.block_on(send_control(rt, client, kind, kCall, a.uri(), b.uri(),
                                          b.id().public_key())));
    EXPECT_EQ(count(*server, "offer") - before, tries);
    EXPECT_EQ(clock.now_ms() - t0, waited);
  }
  // With the fault gone the same client gets through, so the result of send_control tells whether
  // the post was accepted in the end.
  server->clear_faults();
  EXPECT_TRUE(rt.block_on(send_control(rt, client, SignalType::Cancel, kCall, a.uri(), b.uri(),
                                       b.id().public_key())));
}

}  // namespace
}  // namespace ostrelid::calls::testing
