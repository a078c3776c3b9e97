// The filter every mailbox item passes: the window of seen ids, opening and
// decoding with the own identity, the block check, and the bounded queue.
// Items are sealed here as a peer would seal them; time is virtual.
#include <gtest/gtest.h>

#include <set>

#include "core/inbox/inbox.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::inbox {
namespace {

using namespace std::chrono_literals;
using qn::identity::Identity;

TEST(Seen, AnIdCountsAsSeenForTenMinutes) {
  Seen seen;
  EXPECT_TRUE(seen.first_sighting("a", 1000));
  EXPECT_FALSE(seen.first_sighting("a", 1000 + 600000));
  EXPECT_TRUE(seen.first_sighting("a", 1000 + 600001));
  // A repeat does not refresh the time it was first seen.
  EXPECT_FALSE(seen.first_sighting("a", 1000 + 600001 + 600000));
  EXPECT_TRUE(seen.first_sighting("a", 1000 + 600001 + 600001));
  // An entry from the future (a clock that went back) counts as age 0.
  Seen back;
  EXPECT_TRUE(back.first_sighting("b", 5000));
  EXPECT_FALSE(back.first_sighting("b", 0));
  // Empty ids are never recorded.
  EXPECT_TRUE(seen.first_sighting("", 0));
  EXPECT_TRUE(seen.first_sighting("", 0));
}

TEST(Seen, TheWindowHoldsTheLast512Ids) {
  Seen seen;
  ASSERT_TRUE(seen.first_sighting("first", 0));
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(seen.first_sighting(std::to_string(i), 0));
  EXPECT_FALSE(seen.first_sighting("first", 0));

  Seen full;
  ASSERT_TRUE(full.first_sighting("first", 0));
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(full.first_sighting(std::to_string(i), 0));
  EXPECT_TRUE(full.first_sighting("first", 0));
  // forget makes an id new again; the others stay.
  full.forget("first");
  EXPECT_TRUE(full.first_sighting("first", 0));
  EXPECT_FALSE(full.first_sighting("511", 0));
}

struct Peer {
  Identity id = std::move(Identity::generate()).value();
  std::string uri() const { return id.fingerprint().uri(); }
};

class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    me_ = new Peer();
    alice_ = new Peer();
    mallory_ = new Peer();
  }
  static void TearDownTestSuite() {
    delete me_;
    delete alice_;
    delete mallory_;
  }

  // shared: the filter over this test's identity, with a queue of `bound`.
  std::shared_ptr<Shared> shared(std::size_t bound = kIncomingBound) {
    auto [tx, rx] = incoming_queue(bound);
    rx_.emplace(std::move(rx));
    auto identity = std::make_shared<const session::SharedIdentity>(
        std::move(Identity::from_bytes(me_->id.export_bytes().bytes())).value());
    return std::make_shared<Shared>(
        rt_, identity, nullptr, nullptr,
        [this](const std::string& hex) { return blocked_.count(hex) != 0; }, std::move(tx));
  }

  static signal::SignalMessage ringing(const std::string& from, const std::string& call) {
    signal::SignalMessage m;
    m.kind = signal::SignalType::Ringing;
    m.from = from;
    m.call = call;
    return m;
  }
  // item: text sealed to me, as the server lists it.
  static rendezvous::Envelope item(const std::string& id, const std::string& text,
                                   const std::string& server = "https://s1") {
    return rendezvous::Envelope{std::move(qn::identity::seal(me_->id.public_key(), text)).value(),
                                mallory_->uri(), id, 7000, server};
  }
  static rendezvous::Envelope item(const std::string& id, const signal::SignalMessage& m,
                                   const std::string& server = "https://s1") {
    return item(id, m.encode(), server);
  }

  std::vector<Incoming> drain() {
    std::vector<Incoming> out;
    while (auto i = rx_->try_recv()) out.push_back(std::move(*i));
    return out;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const Incoming& i : drain()) out.push_back(i.message.call.value_or("-"));
    return out;
  }

  static Peer* me_;
  static Peer* alice_;
  static Peer* mallory_;
  qn::net::VirtualClock clock_;
  runtime::Runtime rt_{clock_};
  std::optional<IncomingReceiver> rx_;
  std::set<std::string> blocked_;
};

Peer* DispatchTest::me_ = nullptr;
Peer* DispatchTest::alice_ = nullptr;
Peer* DispatchTest::mallory_ = nullptr;

const std::string kCall1 = "0000000000000001";
const std::string kCall2 = "0000000000000002";
const std::string kCall3 = "0000000000000003";

TEST_F(DispatchTest, AnItemReachesTheQueueOnceWithItsServerIdAndAge) {
  auto s = shared();
  const auto m = ringing(alice_->uri(), kCall1);
  s->dispatch(item("id-1", m, "https://s1"));
  s->dispatch(item("id-1", m, "https://s2"));  // the sweep finds it again
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, m);
  EXPECT_EQ(got[0].server, "https://s1");
  EXPECT_EQ(got[0].id, "id-1");
  EXPECT_EQ(got[0].age_ms, 7000);

  // Without an id nothing is recognised: twice in, twice out.
  s->dispatch(item("", m));
  s->dispatch(item("", m));
  EXPECT_EQ(drain().size(), 2u);

  // Ten minutes later the id counts as new again.
  rt_.advance(600000ms);
  s->dispatch(item("id-1", m));
  EXPECT_EQ(drain().size(), 0u);
  rt_.advance(1ms);
  s->dispatch(item("id-1", m));
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(DispatchTest, OnlyTheSealedSenderCountsForTheBlockCheck) {
  auto s = shared();
  blocked_.insert(mallory_->id.fingerprint().hex());
  // The server names mallory as the sender of every item; only the message
  // inside counts.
  s->dispatch(item("1", ringing(alice_->uri(), kCall1)));
  s->dispatch(item("2", ringing(mallory_->uri(), kCall2)));
  EXPECT_EQ(calls(), std::vector<std::string>{kCall1});
  // A sender field that names nobody cannot be checked: dropped as well.
  for (const std::string& from : {std::string("someone"), std::string("qn://"),
                                  alice_->uri() + "A"}) {
    s->dispatch(item("x" + from, ringing(from, kCall3)));
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(DispatchTest, ItemsThatDoNotOpenOrDecodeAreDroppedForGood) {
  auto s = shared();
  const auto good = ringing(alice_->uri(), kCall1);
  // Sealed to someone else: does not open; its id is spent all the same.
  rendezvous::Envelope foreign{
      std::move(qn::identity::seal(alice_->id.public_key(), good.encode())).value(), "", "a",
      0, "https://s1"};
  s->dispatch(foreign);
  s->dispatch(item("a", good));
  rendezvous::Envelope garbage = item("b", good);
  garbage.payload = "not sealed at all";
  s->dispatch(garbage);
  s->dispatch(item("c", "v=1\ntype=ringing\n"));  // opens, is no message
  s->dispatch(item("c", good));
  EXPECT_TRUE(drain().empty());
  s->dispatch(item("d", good));
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(DispatchTest, AFullQueueLeavesTheItemForItsNextDelivery) {
  auto s = shared(2);
  s->dispatch(item("1", ringing(alice_->uri(), kCall1)));
  s->dispatch(item("2", ringing(alice_->uri(), kCall2)));
  s->dispatch(item("3", ringing(alice_->uri(), kCall3)));  // dropped, id forgotten
  ASSERT_TRUE(rx_->try_recv());
  s->dispatch(item("3", ringing(alice_->uri(), kCall3)));  // delivered again
  s->dispatch(item("2", ringing(alice_->uri(), kCall2)));  // still a duplicate
  EXPECT_EQ(calls(), (std::vector<std::string>{kCall2, kCall3}));
}

TEST_F(DispatchTest, AFullQueueHoldsKeptItemsBackUntilThereIsRoom) {
  // A server that hands each item out once does not bring a dropped one
  // again: what the journal keeps waits for room, in the order it came.
  qn::net::testing::TempDir dir;
  auto s = shared(2);
  s->journal = Journal::open(dir.path() + "/kept");
  ASSERT_TRUE(s->journal);
  const std::string kCall4 = "0000000000000004";
  s->take({item("1", ringing(alice_->uri(), kCall1)), item("2", ringing(alice_->uri(), kCall2)),
           item("3", ringing(alice_->uri(), kCall3))});
  EXPECT_EQ(s->journal->size(), 3u);
  const auto first = rx_->try_recv();
  ASSERT_TRUE(first);
  finish(*first);
  s->take({item("4", ringing(alice_->uri(), kCall4))});
  EXPECT_EQ(calls(), (std::vector<std::string>{kCall2, kCall3}));
  s->take({item("3", ringing(alice_->uri(), kCall3))});  // a repeat: not held twice
  const auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.call, kCall4);
  EXPECT_EQ(got[0].id, "4");
  ASSERT_TRUE(got[0].kept_in);
  s->take({});
  EXPECT_TRUE(drain().empty());
}

TEST(IncomingQueue, CountsWhatTheReceiverTakes) {
  auto [tx, rx] = incoming_queue(1);
  EXPECT_EQ(tx.put(Incoming{}), IncomingSender::Put::kQueued);
  EXPECT_EQ(tx.put(Incoming{}), IncomingSender::Put::kFull);
  qn::net::VirtualClock clock;
  runtime::Runtime rt(clock);
  auto take = [&]() -> runtime::Task<bool> { co_return (co_await rx.recv()).has_value(); };
  EXPECT_TRUE(rt.block_on(take()));
  EXPECT_EQ(tx.put(Incoming{}), IncomingSender::Put::kQueued);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.put(Incoming{}), IncomingSender::Put::kGone);
}

}  // namespace
}  // namespace ostrelid::inbox
