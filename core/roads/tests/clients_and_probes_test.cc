// The client cache against the loopback rendezvous server, and the network
// probes inside namespaces of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fleet/endpoints.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "core/roads/clients.h"
#include "core/roads/network.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::roads {
namespace {

using namespace std::chrono_literals;
using rendezvous::testing::RendezvousServer;

class ClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = new tls::testing::TestAuthority();
    credentials_ = new tls::testing::Credentials(authority_->issue({}));
  }
  static void TearDownTestSuite() {
    delete credentials_;
    delete authority_;
  }
  std::unique_ptr<RendezvousServer> start_server() {
    RendezvousServer::Config config;
    config.credentials = *credentials_;
    return std::make_unique<RendezvousServer>(config);
  }
  // reaches: the client's fleet request gets an answer.
  bool reaches(const std::shared_ptr<rendezvous::Rendezvous>& client) {
    return client && rt_.block_on(client->fleet()).ok();
  }

  static tls::testing::TestAuthority* authority_;
  static tls::testing::Credentials* credentials_;
  runtime::Runtime rt_{2};
};

tls::testing::TestAuthority* ClientsTest::authority_ = nullptr;
tls::testing::Credentials* ClientsTest::credentials_ = nullptr;

TEST_F(ClientsTest, OneClientPerUrlMadeWithTheFirstPin) {
  auto server = start_server();
  const std::string wrong_pin(64, '0');
  auto clients = Clients::make(rt_, std::nullopt);
  const fleet::Endpoint right{server->base_url(), "", server->pin(), 1, 0};
  fleet::Endpoint wrong = right;
  wrong.certSha256 = wrong_pin;

  auto first = clients->get(right);
  ASSERT_TRUE(first);
  EXPECT_EQ(clients->get(wrong), first);
  EXPECT_TRUE(reaches(first));

  // The other way round, the wrong pin sticks: the client refuses the
  // server's certificate although a later entry has the right one.
  auto other = Clients::make(rt_, std::nullopt);
  auto stuck = other->get(wrong);
  EXPECT_EQ(other->get(right), stuck);
  EXPECT_FALSE(reaches(stuck));

  // Another URL of the same server is another client.
  fleet::Endpoint slash = right;
  slash.url += "/";
  auto second = clients->get(slash);
  EXPECT_NE(second, first);
  EXPECT_TRUE(reaches(second));
}

// Only https addresses are ever contacted, whichever way one comes in: the
// deployment file, the signed server list, the built-in floor, or a client
// made for an address (as the cache does for each entry).
TEST_F(ClientsTest, OnlyHttpsAddressesAreAcceptedOrContacted) {
  auto server = start_server();
  qn::net::testing::TempDir dir;
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string base;
    bool https;
  };
  const Case cases[] = {
      {"http://" + host, false},      {"HTTP://" + host, false},
      {"ftp://" + host, false},       {"", false},
      {"https://", false},            {"https:///rtc", false},
      {"https://" + host, true},      {"https://" + host + "/", true},
      {"https://" + host + "/base", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const std::uint64_t before = server->connections();
    const nlohmann::json entry = {{"url", c.base}};
    EXPECT_EQ(rendezvous::overlay(rendezvous::builtin_deployment(),
                                  nlohmann::json{{"servers", {entry}}}.dump())
                  .ok(),
              c.https);
    EXPECT_EQ(fleet::parse(nlohmann::json{{"version", 1}, {"rendezvous", {entry}}}.dump())
                  .has_value(),
              c.https);
    const fleet::Endpoint endpoint{c.base, "", server->pin(), 1, 0};
    auto endpoints =
        fleet::Endpoints::open_with_floor(dir.path(), fleet::SystemClock::make(), {endpoint});
    EXPECT_EQ(endpoints.ok(), c.https);
    auto client = Clients::make(rt_, std::nullopt)->get(endpoint);
    ASSERT_EQ(client != nullptr, c.https);
    auto made = rendezvous::Rendezvous::create(rt_, c.base, server->pin(), std::nullopt);
    ASSERT_EQ(made.ok(), c.https);
    if (!c.https) {
      EXPECT_EQ(made.error(), rendezvous::kNotHttps);
      EXPECT_EQ(server->connections(), before);
      continue;
    }
    rt_.block_on(client->fleet());  // with a path the server may say 404: it was reached
    EXPECT_GT(server->connections(), before);
  }

  // Handed a clear-text URL anyway, the HTTP client refuses it unsent.
  auto http = rendezvous::HttpClient::create({server->pin(), std::nullopt});
  ASSERT_TRUE(http.ok());
  rendezvous::HttpRequest request;
  request.url = "http://" + host + "/rtc/fleet";
  const std::uint64_t before = server->connections();
  const rendezvous::HttpReply reply = (*http)->perform(request, nullptr);
  EXPECT_EQ(reply.error, rendezvous::kNotHttps);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(server->connections(), before);
}

TEST_F(ClientsTest, AClientThatCannotBeMadeIsTriedAgain) {
  auto server = start_server();
  const rendezvous::ProxySettings proxy{"127.0.0.1", 9, "", "", true};
  int attempts = 0;
  std::optional<rendezvous::ProxySettings> seen;
  auto clients = Clients::make_with(
      proxy, [&](const std::string& url, std::optional<std::string> pin,
                 std::optional<rendezvous::ProxySettings> p) -> Clients::Made {
        seen = p;
        if (++attempts == 1) return qn::fail(std::string("not now"));
        return rendezvous::Rendezvous::create(rt_, url, std::move(pin), std::nullopt);
      });
  const fleet::Endpoint entry{server->base_url(), "", server->pin(), 1, 0};
  EXPECT_FALSE(clients->get(entry));
  auto made = clients->get(entry);
  EXPECT_TRUE(made);
  EXPECT_EQ(clients->get(entry), made);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(seen, proxy);

  // A proxy the HTTP client refuses: nothing, every time.
  auto refused = Clients::make(rt_, rendezvous::ProxySettings{"bad host", 8080, "", "", false});
  EXPECT_FALSE(refused->get(entry));
  EXPECT_FALSE(refused->get(entry));
}

TEST(NetworkProbes, SleepIsMoreThanHalfAMinuteLate) {
  using std::chrono::nanoseconds;
  EXPECT_FALSE(network::slept(2s, 32s));
  EXPECT_TRUE(network::slept(2s, 32s + nanoseconds(1)));
  EXPECT_FALSE(network::slept(2s, 0s));
  EXPECT_TRUE(network::slept(0s, 31s));
}

TEST(NetworkProbes, TheDefaultRouteIsTheAddressTowardsTheInternet) {
  qn::net::testing::NetNamespace lonely;
  ASSERT_TRUE(lonely.ok());
  std::optional<std::string> route = "unset";
  ASSERT_TRUE(lonely.run_inside([&] { route = network::default_route(); }));
  EXPECT_EQ(route, std::nullopt);

  // A host whose default route leads through a neighbour: its own address
  // on that link. Connecting the probe socket sends nothing.
  qn::net::testing::NetNamespace host, router;
  ASSERT_TRUE(host.ok() && router.ok());
  ASSERT_TRUE(qn::net::testing::join_veth(host, "198.18.7.2/24", router, "198.18.7.1/24"));
  ASSERT_TRUE(host.ip({"route", "add", "default", "via", "198.18.7.1"}));
  ASSERT_TRUE(host.run_inside([&] { route = network::default_route(); }));
  EXPECT_EQ(route, "198.18.7.2");
}

}  // namespace
}  // namespace ostrelid::roads
