// The three mailbox tasks against loopback rendezvous servers. Schedules
// (registration back-off, the six-hour cycle, the first sweep, retries) run
// on virtual time, with servers that fail quickly so every task ends each
// turn asleep. Traffic that succeeds runs on real time with short pauses,
// since a successful long poll starts the next one at once; the server
// list's own clock stays virtual there, so the minute a failure counts is
// still moved by hand.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/files/read.h"
#include "core/fleet/testing/list_signer.h"
#include "core/inbox/inbox.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::inbox {
namespace {

using namespace std::chrono_literals;
using qn::identity::Identity;
using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;

constexpr std::uint64_t kWall = 1766000000000;

Fault status(int code) {
  Fault f;
  f.kind = Fault::Kind::kStatus;
  f.status = code;
  return f;
}

std::size_t count(const RendezvousServer& server, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.seen()) n += r.path == "/rtc/" + path;
  return n;
}

class MailboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = new tls::testing::TestAuthority();
    credentials_ = new tls::testing::Credentials(authority_->issue({}));
    bob_ = new Identity(std::move(Identity::generate()).value());
    alice_ = new Identity(std::move(Identity::generate()).value());
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    delete credentials_;
    delete authority_;
  }

  void start_servers(std::size_t n, std::chrono::milliseconds hold = 200ms,
                     std::chrono::milliseconds lifetime = 60s, std::string fleet_text = "{}") {
    for (std::size_t i = 0; i < n; ++i) {
      RendezvousServer::Config config;
      config.credentials = *credentials_;
      config.wait_hold = hold;
      config.offer_lifetime = lifetime;
      config.fleet_text = fleet_text;
      servers_.push_back(std::make_unique<RendezvousServer>(config));
    }
  }
  fleet::Endpoint entry(std::size_t i) const {
    return fleet::Endpoint{servers_[i]->base_url(), "", servers_[i]->pin(),
                           static_cast<std::int64_t>(i + 1), 0};
  }
  std::vector<fleet::Endpoint> floor() const {
    std::vector<fleet::Endpoint> out;
    for (std::size_t i = 0; i < servers_.size(); ++i) out.push_back(entry(i));
    return out;
  }
  void fail(const std::string& path, int code = 503) {
    for (auto& s : servers_) s->set_fault(path, status(code));
  }
  static std::shared_ptr<const session::SharedIdentity> bob() {
    return std::make_shared<const session::SharedIdentity>(
        std::move(Identity::from_bytes(bob_->export_bytes().bytes())).value());
  }

  // launch starts bob's mailbox tasks on rt over the servers as the floor.
  void launch(runtime::Runtime& rt, std::shared_ptr<fleet::Clock> clock,
              std::shared_ptr<roads::Clients> clients, InboxTiming timing,
              std::string key = "") {
    endpoints_ = fleet::Endpoints::open_with_floor(dir_.path(), std::move(clock), floor(),
                                                   {std::move(key)})
                     .value();
    clients_ = std::move(clients);
    auto [inbox, rx] = Inbox::start(rt, bob(), endpoints_, clients_, [](const std::string&) {
      return false;
    }, timing);
    inbox_.emplace(std::move(inbox));
    rx_.emplace(std::move(rx));
  }
  // The tasks end while the derived fixture's runtime is still there.
  void TearDown() override {
    inbox_.reset();
    rx_.reset();
    clients_.reset();
    endpoints_.reset();
  }

  static tls::testing::TestAuthority* authority_;
  static tls::testing::Credentials* credentials_;
  static Identity* bob_;
  static Identity* alice_;
  qn::net::testing::TempDir dir_;
  std::vector<std::unique_ptr<RendezvousServer>> servers_;
  std::shared_ptr<fleet::Endpoints> endpoints_;
  std::shared_ptr<roads::Clients> clients_;
  std::optional<Inbox> inbox_;
  std::optional<IncomingReceiver> rx_;
};

tls::testing::TestAuthority* MailboxTest::authority_ = nullptr;
tls::testing::Credentials* MailboxTest::credentials_ = nullptr;
Identity* MailboxTest::bob_ = nullptr;
Identity* MailboxTest::alice_ = nullptr;

// Everything on the runtime's virtual clock, the server list's clock too.
class VirtualMailboxTest : public MailboxTest {
 protected:
  void start(InboxTiming timing = {}, roads::Clients::Build build = nullptr) {
    launch(rt_, std::make_shared<fleet::VirtualFleetClock>(clock_, kWall),
           build ? roads::Clients::make_with(std::nullopt, std::move(build))
                 : roads::Clients::make(rt_, std::nullopt),
           timing);
    t0_ = clock_.now_ms();
    rt_.run_until_idle();
  }
  std::uint64_t now() { return clock_.now_ms() - t0_; }
  // next_cycle_at: no registration before `at`, a new cycle at `at`.
  void next_cycle_at(std::uint64_t at) {
    const std::size_t n = count(*servers_[0], "register");
    rt_.advance(std::chrono::milliseconds(at - 1 - now()));
    EXPECT_EQ(count(*servers_[0], "register"), n);
    rt_.advance(1ms);
    EXPECT_EQ(count(*servers_[0], "register"), n + 1);
  }
  // arrivals steps time by `step` until `until` and notes when a request
  // on `path` reached the server, and how many.
  std::map<std::uint64_t, std::size_t> arrivals(const RendezvousServer& server,
                                                const std::string& path,
                                                std::chrono::milliseconds step,
                                                std::uint64_t until) {
    std::map<std::uint64_t, std::size_t> out;
    std::size_t seen = count(server, path);
    while (now() < until) {
      rt_.advance(step);
      const std::size_t n = count(server, path);
      if (n != seen) out[now()] = n - seen;
      seen = n;
    }
    return out;
  }

  qn::net::VirtualClock clock_;
  runtime::Runtime rt_{clock_};
  std::uint64_t t0_ = 0;
};

TEST_F(VirtualMailboxTest, RegistrationBacksOffThenWaitsForTheNextCycle) {
  start_servers(2);
  fail("");
  // Long pauses for the other two tasks keep their requests out of the way.
  start({1h, 1h, 6h});
  EXPECT_EQ(count(*servers_[0], "register"), 1u);
  EXPECT_EQ(count(*servers_[1], "register"), 1u);
  const auto passes = arrivals(*servers_[1], "register", 1s, 250000);
  const std::map<std::uint64_t, std::size_t> expected = {
      {2000, 1}, {6000, 1}, {14000, 1}, {30000, 1}, {62000, 1}, {126000, 1}, {246000, 1}};
  EXPECT_EQ(passes, expected);
  EXPECT_EQ(count(*servers_[0], "register"), 8u);
  // Given up until six hours after the cycle ended.
  next_cycle_at(246000 + 21600000);
  EXPECT_EQ(count(*servers_[1], "register"), 9u);
}

TEST_F(VirtualMailboxTest, OneSuccessEndsTheCycleAndRegisterNowCallsCoalesce) {
  start_servers(2);
  fail("");
  start({1h, 1h, 6h});
  rt_.advance(10s);
  inbox_->register_now();
  inbox_->register_now();
  rt_.advance(120s);  // t = 130 s: passes at 0, 2, 6, 14, 30, 62, 126 failed
  EXPECT_EQ(count(*servers_[0], "register"), 7u);
  // The second server takes registrations from now on.
  servers_[1]->set_fault("register", Fault{});
  const auto later = arrivals(*servers_[0], "register", 1s, 300000);
  // Pass 8 of the first cycle, then at once a single cycle for both calls,
  // ended after its first pass by the success; then six hours of quiet.
  EXPECT_EQ(later, (std::map<std::uint64_t, std::size_t>{{246000, 2}}));
  EXPECT_EQ(count(*servers_[1], "register"), 9u);
  next_cycle_at(246000 + 21600000);
  // A call while nothing runs starts a cycle at once.
  inbox_->register_now();
  rt_.run_until_idle();
  EXPECT_EQ(count(*servers_[0], "register"), 11u);
}

TEST_F(VirtualMailboxTest, RegistrationAndLongPollStartAtOnceTheSweepAfterFifteenSeconds) {
  start_servers(2);
  fail("register");
  fail("wait");
  start();
  EXPECT_EQ(count(*servers_[0], "register"), 1u);
  EXPECT_EQ(count(*servers_[0], "wait"), 1u);
  rt_.advance(14999ms);
  EXPECT_EQ(count(*servers_[0], "collect") + count(*servers_[1], "collect"), 0u);
  rt_.advance(1ms);
  // One server is the long poll's; the sweep reads the other one only.
  EXPECT_EQ(count(*servers_[0], "collect") + count(*servers_[1], "collect"), 1u);
  rt_.advance(15s);
  EXPECT_EQ(count(*servers_[0], "collect") + count(*servers_[1], "collect"), 2u);
}

TEST_F(VirtualMailboxTest, WithOneServerTheSweepReadsNothing) {
  start_servers(1);
  fail("wait");
  start();
  rt_.advance(60s);
  EXPECT_EQ(count(*servers_[0], "collect"), 0u);
  // The long poll retries every three seconds after a failure.
  EXPECT_EQ(count(*servers_[0], "wait"), 21u);
}

TEST_F(VirtualMailboxTest, ALongPollWithoutAClientRecordsAFailureAndMovesOn) {
  start_servers(2);
  fail("wait");
  const std::string no_client = servers_[0]->base_url();
  auto build = [this, no_client](const std::string& url, std::optional<std::string> pin,
                                 std::optional<rendezvous::ProxySettings> proxy)
      -> roads::Clients::Made {
    if (url == no_client) return qn::fail(std::string("cannot"));
    return rendezvous::Rendezvous::create(rt_, url, std::move(pin), std::move(proxy));
  };
  start({1h, 3s, 6h}, build);
  // At 0 s the first server has no client: a failure, 3 s, then the second
  // one, which fails too. From then on the first sorts ahead (both failed,
  // by priority) and keeps failing without a request, so the second is
  // asked again only once its record is a minute old.
  const auto waits = arrivals(*servers_[1], "wait", 1s, 130000);
  EXPECT_EQ(waits, (std::map<std::uint64_t, std::size_t>{{3000, 1}, {63000, 1}, {123000, 1}}));
  EXPECT_EQ(count(*servers_[0], "wait"), 0u);
}

TEST_F(VirtualMailboxTest, DroppingTheInboxEndsTheTasksAndTheQueue) {
  start_servers(2);
  fail("");
  start();
  rt_.advance(20s);
  std::size_t requests = servers_[0]->requests() + servers_[1]->requests();
  inbox_.reset();
  rt_.advance(1h);
  EXPECT_EQ(servers_[0]->requests() + servers_[1]->requests(), requests);
  auto next = [this]() -> runtime::Task<bool> { co_return (co_await rx_->recv()).has_value(); };
  EXPECT_FALSE(rt_.block_on(next()));
}

// Real time for the traffic, virtual time for the server list.
class LiveMailboxTest : public MailboxTest {
 protected:
  void start(InboxTiming timing = {200ms, 50ms, 6h}) {
    launch(rt_, std::make_shared<fleet::VirtualFleetClock>(list_time_, kWall),
           roads::Clients::make(rt_, std::nullopt), timing, signer().key());
  }
  static const fleet::testing::ListSigner& signer() {
    static const fleet::testing::ListSigner s;
    return s;
  }
  // offer: alice leaves a ringing message for bob on server i.
  std::string offer(std::size_t i, const std::string& call) {
    auto client = clients_->get(entry(i));
    signal::SignalMessage m;
    m.kind = signal::SignalType::Ringing;
    m.from = alice_->fingerprint().uri();
    m.call = call;
    const std::string sealed = std::move(qn::identity::seal(bob_->public_key(), m.encode())).value();
    EXPECT_TRUE(rt_.block_on(client->register_identity(*alice_)));
    EXPECT_TRUE(rt_.block_on(
        client->send(bob_->fingerprint().uri(), m.from, sealed, false, "call", std::nullopt)));
    return m.encode();
  }
  bool registered_everywhere() {
    for (auto& s : servers_) {
      if (count(*s, "register") == 0) return false;
    }
    return true;
  }

  qn::net::VirtualClock list_time_;
  runtime::Runtime rt_{2};
};

TEST_F(LiveMailboxTest, AnOfferReachesIncomingOnceHoweverOftenItIsDelivered) {
  start_servers(2, 200ms, 3s);
  start();
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return registered_everywhere(); }, 10000));
  // One on the long poll's server, one on the swept one.
  const std::string first = offer(0, "00000000000000a1");
  const std::string second = offer(1, "00000000000000a2");
  std::vector<Incoming> got;
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        while (auto i = rx_->try_recv()) got.push_back(std::move(*i));
        return got.size() >= 2;
      },
      10000));
  // Both servers keep handing both items out until they expire.
  const std::size_t waits = count(*servers_[0], "wait");
  const std::size_t collects = count(*servers_[1], "collect");
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        return count(*servers_[0], "wait") >= waits + 3 &&
               count(*servers_[1], "collect") >= collects + 3;
      },
      10000));
  while (auto i = rx_->try_recv()) got.push_back(std::move(*i));
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, Incoming> by_server;
  for (Incoming& i : got) by_server[i.server] = std::move(i);
  ASSERT_EQ(by_server.size(), 2u);
  EXPECT_EQ(by_server[servers_[0]->base_url()].message.encode(), first);
  EXPECT_EQ(by_server[servers_[1]->base_url()].message.encode(), second);
  const std::string& id0 = by_server[servers_[0]->base_url()].id;
  EXPECT_FALSE(id0.empty());
  EXPECT_NE(id0, by_server[servers_[1]->base_url()].id);
}

TEST_F(LiveMailboxTest, AFailedServerGoesBackForAMinuteAndTheNextOneIsUsed) {
  start_servers(2);
  servers_[0]->set_fault("wait", status(503));
  servers_[0]->set_fault("register", status(503));  // no success clears its record
  start({1h, 50ms, 6h});
  // About 3 s alone; the whole suite beside it once made that over 10.
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return count(*servers_[1], "wait") >= 3; }, 30000));
  // The first server's failure (of its long poll or, had that not started
  // yet, of its registration) sent the long poll to the second one.
  const std::size_t first = count(*servers_[0], "wait");
  EXPECT_LE(first, 1u);
  EXPECT_EQ(endpoints_->current().url, servers_[1]->base_url());

  list_time_.advance(59999);
  std::size_t waits = count(*servers_[1], "wait");
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return count(*servers_[1], "wait") >= waits + 2; }, 10000));
  EXPECT_EQ(count(*servers_[0], "wait"), first);

  // The minute is over: the first server is tried again, fails again, and
  // the second takes over once more.
  list_time_.advance(1);
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return count(*servers_[0], "wait") == first + 1; }, 10000));
  waits = count(*servers_[1], "wait");
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return count(*servers_[1], "wait") >= waits + 2; }, 10000));
  EXPECT_EQ(count(*servers_[0], "wait"), first + 1);
}

TEST_F(LiveMailboxTest, AListArrivingAfterALongPollIsAdoptedAndTheFetchNoted) {
  const std::string list = signer().envelope(
      fleet::testing::ListSigner::manifest(7, {"https://127.0.0.1:1"}));
  start_servers(1, 200ms, 60s, list);
  start();
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return endpoints_->version() == 7; }, 10000));
  // The signed entry came first in the list; its server is unreachable, so
  // the long poll soon moves back to the test server; the list is not
  // asked for again within the day.
  const std::size_t waits = count(*servers_[0], "wait");
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return count(*servers_[0], "wait") >= waits + 3; }, 10000));
  EXPECT_EQ(count(*servers_[0], "fleet"), 1u);
  const auto file = nlohmann::json::parse(
      files::read_whole(dir_.path() + "/fleet.json").bytes.value_or("null"), nullptr, false);
  EXPECT_EQ(file, nlohmann::json({{"envelope", list}, {"fetchedAt", kWall}}));
}

TEST_F(LiveMailboxTest, ARefusedListIsStillNotedAsFetched) {
  start_servers(1, 200ms, 60s, "{\"not\":\"signed\"}");
  start();
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return count(*servers_[0], "fleet") == 1; }, 10000));
  const std::size_t waits = count(*servers_[0], "wait");
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return count(*servers_[0], "wait") >= waits + 3; }, 10000));
  EXPECT_EQ(count(*servers_[0], "fleet"), 1u);  // the next try is 15 minutes away
  EXPECT_EQ(endpoints_->version(), 0);
  EXPECT_EQ(files::read_whole(dir_.path() + "/fleet.json").bytes,
            "{\"envelope\":null,\"fetchedAt\":" + std::to_string(kWall) + "}");
}

}  // namespace
}  // namespace ostrelid::inbox
