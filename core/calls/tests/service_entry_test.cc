// The service's own guards at its entry points, with scripted negotiations
// where exact timing matters: dial refusals, bad and stale offers, silenced
// strangers, cancels that do not fit, commands with nothing to act on, a
// connect for a stale generation; and direct calls on the local network.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "core/calls/tests/call_pair.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::calls::testing {
namespace {

using namespace std::chrono_literals;
using chat::messenger::testing::posts;

// Scripted: each negotiation waits until the test hands it its outcome.
class Scripted : public Negotiations {
 public:
  Outcome place(Negotiator::Config, const qn::identity::Fingerprint&, const std::string&,
                const std::optional<std::string>&, std::shared_ptr<Cancel>, ProgressFn) override {
    return wait(places_, placed_);
  }
  Outcome accept(Negotiator::Config, const signal::SignalMessage&, std::shared_ptr<Cancel>,
                 ProgressFn) override {
    return wait(accepts_, accepted_);
  }
  void give_place(Outcome o) { give(places_, std::move(o)); }
  void give_accept(Outcome o) { give(accepts_, std::move(o)); }
  bool wait_placed(int n) { return until([&] { return placed_ >= n; }); }
  bool wait_accepted(int n) { return until([&] { return accepted_ >= n; }); }
  // close ends every waiting and later negotiation as cancelled.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  Outcome wait(std::deque<Outcome>& q, int& count) {
    std::unique_lock lock(m_);
    ++count;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !q.empty(); });
    if (q.empty()) return qn::fail(CallFailure{CallFailure::Kind::Canceled, {}});
    Outcome o = std::move(q.front());
    q.pop_front();
    return o;
  }
  void give(std::deque<Outcome>& q, Outcome o) {
    std::lock_guard lock(m_);
    q.push_back(std::move(o));
    cv_.notify_all();
  }
  bool until(const std::function<bool()>& pred) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, pred);
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Outcome> places_, accepts_;
  int placed_ = 0, accepted_ = 0;
  bool closed_ = false;
};

struct Fixture {
  Fixture() : scripted(std::make_shared<Scripted>()) {
    CallsOptions o = quick_options();
    o.negotiations = scripted;
    a = std::make_unique<Core>(*rt, server, o);
    b = std::make_unique<Core>(*rt, server, o);
    third = std::make_unique<Core>(*rt, server, o);
  }
  ~Fixture() {
    scripted->close();
    rt.reset();
  }
  PendingOffer offer_from(Core& from, std::optional<std::string> call = "0123456789abcdef",
                          std::int64_t age_ms = 0) {
    signal::SignalMessage m;
    m.kind = signal::SignalType::Offer;
    m.from = from.fp().uri();
    m.key = from.public_key();
    m.call = std::move(call);
    return PendingOffer{m, server.entry().url, system_wall_ms() - age_ms};
  }
  std::size_t posts_to(Core& c) { return posts(*server, c.fp().uri()).size(); }

  Server server;
  std::shared_ptr<Scripted> scripted;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(4);
  std::unique_ptr<Core> a, b, third;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CallsEntry, DialRefusalsInOrder) {
  Fixture f;
  Core &a = *f.a, &b = *f.b, &third = *f.third;
  a.befriend(b);
  ASSERT_TRUE(a.stack().session().block(third.hex()));  // blocked, never named
  const std::pair<std::string, DialRefused> rows[] = {
      {"not a key", DialRefused::NoSuchPerson},
      {std::string(63, 'a'), DialRefused::NoSuchPerson},
      {third.hex(), DialRefused::Blocked},
      {upper(third.hex()), DialRefused::Blocked},
  };
  for (const auto& [key, refused] : rows) {
    auto r = a.calls().dial(key);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), refused) << key;
    auto n = a.calls().dial_nearby(key, "127.0.0.1");
    ASSERT_FALSE(n.ok()) << key;
    EXPECT_EQ(n.error(), refused) << key;
  }
  ASSERT_TRUE(a.stack().session().unblock(third.hex()));
  EXPECT_EQ(a.calls().dial(third.hex()).error(), DialRefused::NotAContact);
  EXPECT_TRUE(a.views().empty());

  // A key in capitals calls the same conversation as the lower-case one.
  ASSERT_TRUE(a.calls().dial(upper(b.hex())).ok());
  EXPECT_EQ(a.calls().view(), (CallView{CallView::Calling{b.hex(), "calling"}}));
  EXPECT_EQ(a.calls().dial(b.hex()).error(), DialRefused::InACall);
  EXPECT_EQ(a.calls().wait_for_call().error(), DialRefused::InACall);
  ASSERT_TRUE(f.scripted->wait_placed(1));
  f.scripted->give_place(qn::fail(CallFailure{CallFailure::Kind::Busy, {}}));
  ASSERT_TRUE(a.wait_phase("ended"));
  ASSERT_TRUE(a.wait_lines(1));
  EXPECT_EQ(a.lines()[0].peer, b.hex());
  EXPECT_EQ(a.lines()[0].line.text, "They were busy");
  // Right after an ended call a dial is taken.
  EXPECT_TRUE(a.calls().dial(b.hex()).ok());
}

TEST(CallsEntry, OffersThatRingNowhere) {
  Fixture f;
  Core &a = *f.a, &b = *f.b, &third = *f.third;
  a.befriend(b);
  // A from that names nobody, and a blocked sender: nothing at all.
  PendingOffer bad = f.offer_from(b);
  bad.offer.from = "qn:nobody";
  a.calls().offered(bad);
  a.calls().glare(bad);
  ASSERT_TRUE(a.stack().session().block(third.hex()));
  a.calls().offered(f.offer_from(third));
  // Older than 60 s by the server's age: "Missed call", nothing sent.
  a.calls().offered(f.offer_from(b, "0123456789abcdef", 61000));
  ASSERT_TRUE(a.wait_lines(1));
  EXPECT_TRUE(a.views().empty());
  EXPECT_EQ(a.lines()[0].peer, b.hex());
  EXPECT_EQ(a.lines()[0].line.text, "Missed call");
  EXPECT_TRUE(a.lines()[0].unread);
  // A stranger while unknown callers are silenced; a contact still rings.
  ASSERT_TRUE(a.stack().session().unblock(third.hex()));
  a.calls().set_preferences(true, false);
  a.calls().offered(f.offer_from(third));
  ASSERT_TRUE(a.wait_lines(2));
  EXPECT_EQ(a.lines()[1].line.text, "Missed call (silenced)");
  EXPECT_EQ(a.lines()[1].peer, third.hex());
  EXPECT_TRUE(a.views().empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.posts_to(b), 0u);
  EXPECT_EQ(f.posts_to(third), 0u);
  a.calls().offered(f.offer_from(b));
  EXPECT_EQ(a.calls().view(), (CallView{CallView::Ringing{b.hex()}}));
}

// An offer in a contact's name whose key is another's, or that carries no
// key: nothing rings, nothing goes back, no line; nor is it a glare that
// stops our dial to that contact.
TEST(CallsEntry, OffersWithAnotherKeyAreDropped) {
  Fixture f;
  Core* low = f.a.get();
  Core* high = f.b.get();
  if (high->fp().uri() < low->fp().uri()) std::swap(low, high);
  Core& third = *f.third;
  low->befriend(*high);
  PendingOffer forged = f.offer_from(*high);
  forged.offer.key = third.public_key();
  PendingOffer keyless = f.offer_from(*high);
  keyless.offer.key.reset();
  PendingOffer stale = f.offer_from(*high, "0123456789abcdef", 61000);
  stale.offer.key = third.public_key();
  for (const PendingOffer& o : {forged, keyless, stale}) {
    low->calls().offered(o);
    low->calls().glare(o);
  }
  ASSERT_TRUE(low->calls().dial(high->hex()).ok());
  ASSERT_TRUE(f.scripted->wait_placed(1));
  low->calls().offered(forged);
  low->calls().glare(forged);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(low->phases(), (std::vector<std::string>{"calling"}));
  EXPECT_TRUE(low->lines().empty());
  EXPECT_EQ(f.posts_to(*high), 0u);
  EXPECT_EQ(f.posts_to(third), 0u);
}

TEST(CallsEntry, OnlyAFittingCancelWithdraws) {
  Fixture f;
  Core &a = *f.a, &b = *f.b;
  a.befriend(b);
  const std::string from = b.fp().uri();
  a.calls().offered(f.offer_from(b, "0123456789abcdef"));
  ASSERT_TRUE(a.calls().view().is<CallView::Ringing>());
  // Nothing pending to answer, decline or hang up: none of these change it.
  a.calls().hangup();
  // A bare cancel (forgeable), another id, another sender: still ringing.
  a.calls().withdrawn(from, std::nullopt);
  a.calls().withdrawn(from, "");
  a.calls().withdrawn(from, "fedcba9876543210");
  a.calls().withdrawn(f.a->fp().uri(), "0123456789abcdef");
  EXPECT_TRUE(a.calls().view().is<CallView::Ringing>());
  EXPECT_EQ(a.views().size(), 1u);
  a.calls().withdrawn(from, "0123456789abcdef");
  EXPECT_TRUE(a.calls().view().is<CallView::Idle>());
  ASSERT_TRUE(a.wait_lines(1));
  EXPECT_EQ(a.lines()[0].line.text, "Missed call");
  EXPECT_TRUE(a.lines()[0].unread);
  // An offer without an id is withdrawn by any cancel of its sender.
  a.calls().offered(f.offer_from(b, std::nullopt));
  ASSERT_TRUE(a.calls().view().is<CallView::Ringing>());
  a.calls().withdrawn(from, "fedcba9876543210");
  EXPECT_TRUE(a.calls().view().is<CallView::Idle>());
  // Answer, decline and hang-up with nothing pending do nothing.
  const auto seen = a.views().size();
  a.calls().answer();
  a.calls().decline();
  a.calls().hangup();
  EXPECT_EQ(a.views().size(), seen);
  EXPECT_TRUE(a.wait_lines(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.lines().size(), 2u);
}

// Our dial's negotiation connects after a crossing offer made us yield: the
// late call is hung up and leaves no trace.
TEST(CallsEntry, LateConnectOfAStaleGenerationIsHungUp) {
  Fixture f;
  // The yielding side is the one whose URI sorts first.
  Core* low = f.a.get();
  Core* high = f.b.get();
  if (high->fp().uri() < low->fp().uri()) std::swap(low, high);
  low->befriend(*high);
  ASSERT_TRUE(low->calls().dial(high->hex()).ok());
  ASSERT_TRUE(f.scripted->wait_placed(1));
  low->calls().offered(f.offer_from(*high));  // from the peer we call: a glare
  ASSERT_TRUE(low->wait_phase("connecting"));
  ASSERT_TRUE(f.scripted->wait_accepted(1));

  // A real engine call between the two, handed to the stale dial.
  const std::uint16_t port = qn::net::testing::free_udp_port();
  auto listen = high->stack().shared_session()->identity()->with(
      [&](const qn::identity::Identity& id) { return qn::call::Call::answer(id, port); });
  ASSERT_TRUE(listen.ok());
  auto callee = std::make_shared<qn::call::Call>(std::move(listen.value()));
  auto dialled = low->stack().shared_session()->identity()->with(
      [&](const qn::identity::Identity& id) {
        return qn::call::Call::dial(id, "127.0.0.1", port, high->fp());
      });
  ASSERT_TRUE(dialled.ok());
  auto late = std::make_shared<qn::call::Call>(std::move(dialled.value()));
  callee->start();
  late->start();
  f.scripted->give_place(Connected{"0123456789abcdef", "stale route", late, high->fp()});
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        const auto s = late->state();
        return s == qn::call::CallState::Ended || s == qn::call::CallState::Failed;
      },
      10000));
  EXPECT_TRUE(low->calls().view().is<CallView::Connecting>());
  for (const auto& v : low->views()) EXPECT_FALSE(v.is<CallView::Active>()) << to_json(v);
  EXPECT_TRUE(low->lines().empty());
  EXPECT_EQ(low->audio().starts(), 0);
  EXPECT_TRUE(low->stack().messenger().roads()->sessions().empty());
  callee->hangup();
}

TEST(CallsNearby, HostTexts) {
  EXPECT_EQ(nearby_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(nearby_host("[::1]"), "::1");
  EXPECT_EQ(nearby_host("::1"), "::1");
  EXPECT_EQ(nearby_host("localhost"), std::nullopt);
  EXPECT_EQ(nearby_host("example.com"), std::nullopt);
  EXPECT_EQ(nearby_host("192.0.2.55"), std::nullopt);  // no interface of ours there
  EXPECT_EQ(nearby_host("127.0.0.1:7000"), std::nullopt);
  EXPECT_EQ(nearby_host(""), std::nullopt);
}

struct Nearby {
  Nearby() {
    CallsOptions o = quick_options();
    o.listen_port = port;
    o.dial_port = port;
    o.negotiations = scripted;
    waiter = std::make_unique<Core>(*rt, server, o);
    dialler = std::make_unique<Core>(*rt, server, o);
    dialler->befriend(*waiter);  // the waiter does not know the dialler
  }
  ~Nearby() {
    scripted->close();
    rt.reset();
  }
  Server server;
  std::uint16_t port = qn::net::testing::free_udp_port();
  std::shared_ptr<Scripted> scripted = std::make_shared<Scripted>();
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(4);
  std::unique_ptr<Core> waiter, dialler;
};

TEST(CallsNearby, AStrangerIsAcceptedAndHangsUp) {
  Nearby n;
  ASSERT_TRUE(n.waiter->calls().wait_for_call().ok());
  EXPECT_TRUE(n.waiter->calls().view().is<CallView::Waiting>());
  ASSERT_TRUE(n.dialler->calls().dial_nearby(n.waiter->hex(), "127.0.0.1").ok());
  ASSERT_TRUE(n.waiter->wait_phase("active"));
  ASSERT_TRUE(n.dialler->wait_phase("active"));
  for (Core* c : {n.waiter.get(), n.dialler.get()}) {
    const CallView v = c->calls().view();
    EXPECT_EQ(v.as<CallView::Active>()->route, "host -> host");
  }
  EXPECT_EQ(n.waiter->calls().view().key(), n.dialler->hex());
  n.dialler->calls().hangup();
  ASSERT_TRUE(n.waiter->wait_phase("ended"));
  ASSERT_TRUE(n.dialler->wait_phase("ended"));
  EXPECT_EQ(n.waiter->phases(), (std::vector<std::string>{"waiting", "active", "ended"}));
  EXPECT_EQ(n.dialler->phases(), (std::vector<std::string>{"calling", "active", "ended"}));
  ASSERT_TRUE(n.dialler->wait_lines(1));
  EXPECT_TRUE(n.dialler->lines()[0].line.mine);
  ASSERT_TRUE(n.waiter->wait_lines(1));
  EXPECT_FALSE(n.waiter->lines()[0].line.mine);
}

TEST(CallsNearby, ABlockedPeerIsHungUp) {
  Nearby n;
  ASSERT_TRUE(n.waiter->stack().session().block(n.dialler->hex()));
  ASSERT_TRUE(n.waiter->calls().wait_for_call().ok());
  ASSERT_TRUE(n.dialler->calls().dial_nearby(n.waiter->hex(), "127.0.0.1").ok());
  ASSERT_TRUE(n.waiter->wait_phase("idle"));
  EXPECT_EQ(n.waiter->phases(), (std::vector<std::string>{"waiting", "idle"}));
  ASSERT_TRUE(n.dialler->wait_view([](const CallView& v) { return !v.is<CallView::Calling>(); }));
  for (const auto& v : n.waiter->views()) EXPECT_FALSE(v.is<CallView::Active>());
}

TEST(CallsNearby, NamesAndFarAddressesAreNotDialled) {
  Nearby n;
  for (const std::string host : {"localhost", "192.0.2.55", "[2001:db8::1]"}) {
    SCOPED_TRACE(host);
    ASSERT_TRUE(n.dialler->calls().dial_nearby(n.waiter->hex(), host).ok());
    ASSERT_TRUE(n.dialler->wait_phase("ended", 2000));
    EXPECT_EQ(n.dialler->calls().view().as<CallView::Ended>()->why, "Couldn't connect");
  }
}

}  // namespace
}  // namespace ostrelid::calls::testing
