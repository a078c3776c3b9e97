// The rendezvous client against the loopback rendezvous server of the tests,
// over pinned TLS, through real proxies, and with the server's faults.
#include "core/rendezvous/rendezvous.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/rendezvous/signed_texts.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/proxy_servers.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::rendezvous {
namespace {

using namespace std::chrono_literals;
using qn::identity::Identity;
using testing::Fault;
using testing::RendezvousServer;
using tls::testing::CertificateSpec;
using tls::testing::Credentials;
using tls::testing::TestAuthority;

// summary writes an outcome as one comparable line.
std::string summary(const RendezvousError& e) {
  // The status code stays in the line because the tests tell a 404 from a 500; a refused lookup
  // reads "Status 404".
  if (auto* s = std::get_if<RendezvousError::Status>(&e.value)) {
    return "Status " + std::to_string(s->code);
  }
  // The text of a network error varies with its cause, so it is dropped here; tests that care
  // about the cause search text() themselves.
  if (std::holds_alternative<RendezvousError::Network>(e.value)) return "Network";
  if (auto* b = std::get_if<RendezvousError::BadReply>(&e.value)) {
    // This one text is kept apart so that a reply without an identity key can be told from a body
    // that did not parse. Other texts collapse to plain "BadReply".
    return b->text == "no identity_key" ? "BadReply no identity_key" : "BadReply";
  }
  // Whatever is left after the three checks above counts as a signing error; the variant is not
  // looked at again.
  return "Signing";
}

// The authority, the certificate and the two identities are shared by the whole suite, while
// runtime, servers and clients belong to one test. A test that needs another certificate switches
// it on its own server and leaves good_ alone, since later tests pin it.
class RendezvousTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority_ = new TestAuthority();
    good_ = new Credentials(authority_->issue(CertificateSpec{}));
    alice_ = new Identity(std::move(Identity::generate().value()));
    bob_ = new Identity(std::move(Identity::generate().value()));
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete good_;
    delete alice_;
    delete bob_;
  }

  // The short default hold keeps a wait on an empty mailbox from slowing a test down. Tests that
  // need a poll to stay open pass 60 s, so that the hold cannot run out under them.
  std::unique_ptr<RendezvousServer> start_server(std::chrono::milliseconds wait_hold = 300ms) {
    RendezvousServer::Config config;
    config.credentials = *good_;
    config.wait_hold = wait_hold;
    return std::make_unique<RendezvousServer>(config);
  }

  std::shared_ptr<Rendezvous> client(const std::string& base, std::optional<std::string> pin,
                                     std::optional<ProxySettings> proxy = std::nullopt,
                                     Options options = {}) {
    auto made = Rendezvous::create(rt_, base, std::move(pin), std::move(proxy), std::move(options));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. On
    // failure the caller gets a null pointer.
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
  std::shared_ptr<Rendezvous> client(const RendezvousServer& server) {
    return client(server.base_url(), server.pin());
  }

  // Drives a task to its end from the test thread, on the runtime the clients were made with. Test
  // bodies are not coroutines and cannot use co_await, so they go through here.
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  // register_both registers alice and bob with the server behind c.
  void register_both(const Rendezvous& c) {
    // A failing ASSERT leaves only this helper. The calling test goes on, with the failure already
    // recorded.
    ASSERT_TRUE(run(c.register_identity(*alice_)));
    ASSERT_TRUE(run(c.register_identity(*bob_)));
  }

  // Filled by SetUpTestSuite and freed by TearDownTestSuite. RendezvousProxyTest inherits both
  // functions, so these pointers are filled anew for that suite and must not be kept from one
  // suite to the next.
  static TestAuthority* authority_;
  static Credentials* good_;
  static Identity* alice_;
  static Identity* bob_;
  // Not static, so each test starts with a fresh runtime. As a fixture member it outlives the
  // clients and servers that are locals of a test body.
  runtime::Runtime rt_{2};
};

TestAuthority* RendezvousTest::authority_ = nullptr;
Credentials* RendezvousTest::good_ = nullptr;
Identity* RendezvousTest::alice_ = nullptr;
Identity* RendezvousTest::bob_ = nullptr;

// Each identity has its own client, so whatever passes between alice and bob must have gone
// through the server.
TEST_F(RendezvousTest, TwoIdentitiesRegisterLookUpAndExchangeOffers) {
  auto server = start_server();
  auto a = client(*server);
  auto b = client(*server);
  ASSERT_TRUE(run(a->register_identity(*alice_)));
  ASSERT_TRUE(run(b->register_identity(*bob_)));
  const std::string alice = alice_->fingerprint().uri();
  const std::string bob = bob_->fingerprint().uri();

  auto found = run(a->lookup(bob));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->identity_key, bob_->public_key());
  EXPECT_EQ(found->platform, "desktop");
  // Cards are optional in a directory, so their presence is asserted before pq is dereferenced
  // below.
  ASSERT_TRUE(found->dh && found->pq);
  // The signature is checked under the key from the same answer, which was just compared with
  // bob's own. The statement names his uri as well as the card key, so a card made for another uri
  // would not verify.
  EXPECT_TRUE(qn::identity::verify(found->identity_key,
                                   chat::auth::pq_card_statement(bob, found->pq->key),
                                   found->pq->signature));
  // A uri that nobody registered comes back as an error with the server's status, not as an empty
  // directory.
  auto unknown = run(a->lookup("qn://NOBODY"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(summary(unknown.error()), "Status 404");

  ASSERT_TRUE(run(a->send(bob, alice, "sealed-1", false, "chat", std::nullopt)));
  // The second offer differs from the first in quiet, kind and push, none of which may change
  // whether or in what order it is handed out.
  ASSERT_TRUE(run(a->send(bob, alice, "sealed-2", true, "call", "cancel")));
  // Nothing is acknowledged: collect and wait both get both, in order.
  for (int round = 0; round < 2; ++round) {
    // The first round collects and the second waits. The wait need not be held, since the mailbox
    // still has both offers.
    auto items = round == 0 ? run(b->collect(*bob_)) : run(b->wait(*bob_));
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].payload, "sealed-1");
    EXPECT_EQ((*items)[1].payload, "sealed-2");
    EXPECT_EQ((*items)[0].from, alice);
    EXPECT_FALSE((*items)[0].id.empty());
    // Reads repeat offers until they expire, so a reader needs distinct ids to tell a repeat from
    // a new offer.
    EXPECT_NE((*items)[0].id, (*items)[1].id);
    // The envelope carries the base URL of the server it was read from, so a caller that reads
    // several servers can tell them apart.
    EXPECT_EQ((*items)[0].server, server->base_url());
  }
  auto nothing = run(a->wait(*alice_));  // the server's hold runs out
  // A hold that runs out is a success with no items, not an error.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

// The client also runs on the virtual-time runtime: time stands still while
// a request is out, and here the server ages its offers on the same clock.
TEST_F(RendezvousTest, OffersAgeAtTheServerAndGoWhenTheyExpire) {
  // The clock is declared first so that it is destroyed last: the server keeps a pointer to it
  // through its config, and the runtime runs on it too.
  qn::net::VirtualClock clock;
  runtime::Runtime virtual_rt(clock);
  RendezvousServer::Config config;
  config.credentials = *good_;
  config.offer_lifetime = 60s;
  config.clock = &clock;
  RendezvousServer server(config);
  auto made = Rendezvous::create(virtual_rt, server.base_url(), server.pin(), std::nullopt);
  ASSERT_TRUE(made);
  const Rendezvous& c = **made;
  ASSERT_TRUE(virtual_rt.block_on(c.register_identity(*bob_)));
  ASSERT_TRUE(virtual_rt.block_on(c.send(bob_->fingerprint().uri(), alice_->fingerprint().uri(),
                                         "old", false, "chat", std::nullopt)));
  virtual_rt.advance(7500ms);
  auto items = virtual_rt.block_on(c.collect(*bob_));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // The reply gives ages in whole seconds: 7.5 s on the clock are cut to 7, which the client turns
  // into 7000 ms.
  EXPECT_EQ((*items)[0].age_ms, 7000);
  // The offer is now 67.5 s old, past its lifetime of 60 s, so the next read must come back empty.
  virtual_rt.advance(60s);
  items = virtual_rt.block_on(c.collect(*bob_));
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

TEST_F(RendezvousTest, ALongPollEndsWhenAnOfferArrives) {
  // With a hold of 60 s an empty answer cannot end the poll early; what ends it is the offer.
  auto server = start_server(60s);
  auto c = client(*server);
  register_both(*c);
  // spawn returns without waiting for the poll to reach the server. Should the offer get there
  // first, the poll finds it in the mailbox, and the result is the same.
  auto waiting = rt_.spawn(c->wait(*alice_));
  ASSERT_TRUE(run(c->send(alice_->fingerprint().uri(), bob_->fingerprint().uri(), "ring", false,
                          "call", std::nullopt)));
  // The lambda is a named local because its coroutine reads the captures through it. A temporary
  // lambda would be gone while the coroutine still ran.
  auto joined = [&]() -> runtime::Task<Outcome<std::vector<Envelope>>> {
    // join gives an optional, which is empty after an abort. This poll is never aborted, so it is
    // dereferenced without a check.
    co_return std::move(*co_await waiting.join());
  };
  auto items = run(joined());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].payload, "ring");
}

TEST_F(RendezvousTest, AnAbortedLongPollGivesUpItsRequest) {
  auto server = start_server(60s);
  auto c = client(*server);
  register_both(*c);
  // Taken after the registrations, so that the poll alone could raise the count. The server counts
  // a request once it is answered or faulted, but lists it in seen() while it is still held.
  const std::uint64_t answered = server->requests();
  auto waiting = rt_.spawn(c->wait(*bob_));
  // The abort must hit a request that the server has already read. Without this wait it might only
  // cancel a task that had sent nothing yet.
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        for (const auto& r : server->seen()) {
          if (r.path == "/rtc/wait") return true;
        }
        return false;
      },
      10000));
  waiting.abort();
  auto joined = [&]() -> runtime::Task<bool> { co_return (co_await waiting.join()).has_value(); };
  // The join of an aborted task ends without a value, so has_value() is false here.
  EXPECT_FALSE(run(joined()));
  // The server still holds the poll: the client left before any answer.
  EXPECT_EQ(server->requests(), answered);
}

TEST_F(RendezvousTest, RequestsKeepTheWireContract) {
  auto server = start_server();
  // The extra slashes are there on purpose: the client must strip both, or they would end up in
  // front of /rtc in every URL.
  auto c = client(server->base_url() + "//", server->pin());
  EXPECT_EQ(c->base(), server->base_url());
  EXPECT_EQ(c->url("lookup"), server->base_url() + "/rtc/lookup");
  register_both(*c);
  const std::string bob = bob_->fingerprint().uri();
  // "F" and "P" show that sender and payload go out just as given. The empty push text must still
  // appear as a member of the body, which is compared below.
  ASSERT_TRUE(run(c->send(bob, "F", "P", false, "call", "")));
  ASSERT_TRUE(run(c->collect(*alice_)));
  ASSERT_TRUE(run(c->fleet()));

  const auto seen = server->seen();
  // Two registrations, one send, one collect and one fleet make five. Each ended before the next
  // began, so the fixed indices below name known requests.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.at("user-agent"), "Ostrelid-desktop/0.1.0") << r.path;
    // Both arguments are booleans, so this demands the header on every path but fleet and also its
    // absence there. The fleet reply is handed on as text and not read as JSON.
    EXPECT_EQ(r.headers.count("accept") == 1 && r.headers.at("accept") == "application/json",
              r.path != "/rtc/fleet")
        << r.path;
    // Built the same way: a POST must name the content type, and any other request must not.
    EXPECT_EQ(
        r.headers.count("content-type") == 1 && r.headers.at("content-type") == "application/json",
        r.method == "POST")
        << r.path;
  }
  EXPECT_EQ(seen[0].path, "/rtc/register");
  const nlohmann::json reg = nlohmann::json::parse(seen[0].body);
  std::vector<std::string> keys;
  // nlohmann's json keeps its members sorted by key, so this list proves which members were sent
  // but not their order. The order is checked on the raw body below.
  for (auto it = reg.begin(); it != reg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dh_key", "dh_signature", "fingerprint", "identity_key",
                                            "platform", "pq_key", "pq_signature", "push_token",
                                            "signature"}));
  // Members go out in ascending byte order of their keys.
  EXPECT_LT(seen[0].body.find("\"dh_key\""), seen[0].body.find("\"fingerprint\""));
  EXPECT_LT(seen[0].body.find("\"push_token\""), seen[0].body.find("\"signature\""));
  EXPECT_EQ(reg["fingerprint"], alice_->fingerprint().uri());
  // A desktop client has no token to give, yet the member must be present and empty.
  EXPECT_EQ(reg["push_token"], "");
  EXPECT_EQ(reg["platform"], "desktop");

  EXPECT_EQ(seen[2].path, "/rtc/offer");
  // The body is compared as text, which also fixes the order of the members, the absence of spaces
  // and the unescaped slashes in the uri.
  EXPECT_EQ(
      seen[2].body,
      R"({"from":"F","kind":"call","payload":"P","push":"","quiet":false,"to":")" + bob + "\"}");

  EXPECT_EQ(seen[3].path, "/rtc/collect");
  const std::string uri = alice_->fingerprint().uri();
  const std::string prefix = "fingerprint=" + form_encode(uri) + "&signature=";
  // rfind with position 0 matches only at the start of the query. The signature that follows
  // covers the current hour, so its value is not compared.
  ASSERT_EQ(seen[3].query.rfind(prefix, 0), 0u) << seen[3].query;
  EXPECT_EQ(uri.rfind("qn://", 0), 0u);
  // "fingerprint=" is 12 characters long, so the encoded uri starts at index 12.
  EXPECT_EQ(prefix.find("qn%3A%2F%2F"), 12u);
  EXPECT_EQ(seen[4].path, "/rtc/fleet");
}

TEST_F(RendezvousTest, PinsAndTrustedRootsDecideWhichCertificatesPass) {
  CertificateSpec expired_spec;
  // The days count from now: this certificate became valid 30 days ago and ran out yesterday.
  expired_spec.not_before_days = -30;
  expired_spec.not_after_days = -1;
  CertificateSpec other_spec;
  other_spec.dns_names = {"other.example"};
  other_spec.ip_addresses = {};
  const Credentials expired = authority_->issue(expired_spec);
  const Credentials self_expired = TestAuthority::self_signed(expired_spec);
  const Credentials other_name = authority_->issue(other_spec);
  qn::net::testing::TempDir dir;
  // Clients get the path and not the contents, so dir has to live until the last case has run.
  const std::string ca = dir.write("ca.pem", authority_->certificate_pem());

  struct Case {
    const char* what;
    // A reference, so the credentials made above must outlive the table.
    const Credentials& presented;
    std::optional<std::string> pin;
    std::string ca_file;
    std::string refusal;  // "" when accepted, else a piece of the Network text
  };
  // With a pin, the pin alone decides: an expired, self-signed or misnamed certificate passes when
  // it matches, and one that the roots would accept is refused when it does not. Without a pin,
  // issuer, dates and name all count.
  const Case cases[] = {
      {"pinned, its own certificate", *good_, good_->pin, "", ""},
      {"pinned, self-signed and expired", self_expired, self_expired.pin, "", ""},
      {"pinned, for another name", other_name, other_name.pin, "", ""},
      {"pinned to another certificate", *good_, expired.pin, ca, std::string(tls::kPinMismatch)},
      {"roots, valid", *good_, std::nullopt, ca, ""},
      {"roots, expired", expired, std::nullopt, ca, "expired"},
      {"roots, for another name", other_name, std::nullopt, ca, "subject name"},
      {"system roots, our own authority", *good_, std::nullopt, "", "certificate"},
  };
  auto server = start_server();
  for (const Case& c : cases) {
    server->use_credentials(c.presented);
    Options options;
    // An empty name leaves the system's roots in place, which do not know the test authority.
    options.ca_file = c.ca_file;
    // Each case gets a new client, so no connection made under the previous certificate can be
    // reused.
    auto rv = client(server->base_url(), c.pin, std::nullopt, options);
    auto ice = run(rv->ice_servers());
    if (c.refusal.empty()) {
      EXPECT_TRUE(ice) << c.what << ": " << ice.error().text();
    } else {
      ASSERT_FALSE(ice) << c.what;
      EXPECT_EQ(summary(ice.error()), "Network") << c.what;
      EXPECT_NE(ice.error().text().find(c.refusal), std::string::npos)
          << c.what << ": " << ice.error().text();
    }
  }
}

TEST_F(RendezvousTest, EveryNewConnectionMeetsThePinAgain) {
  auto server = start_server();
  auto c = client(*server);
  // This success leaves the client with an open connection and, it may be, a session to resume.
  ASSERT_TRUE(run(c->ice_servers()));
  // The dropped connection forces the next request to open a new one. Otherwise it would travel
  // over the old connection and never meet the new certificate.
  server->set_fault("", Fault{Fault::Kind::kDrop});
  ASSERT_FALSE(run(c->ice_servers()));  // the connection is gone
  server->clear_faults();
  // The new certificate has the same authority and the same spec as the first, so only the pin can
  // tell them apart.
  server->use_credentials(authority_->issue(CertificateSpec{}));
  // A resumed session would skip the certificate; the pin must still refuse.
  auto refused = run(c->ice_servers());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(std::string(tls::kPinMismatch)), std::string::npos)
      << refused.error().text();
}

TEST_F(RendezvousTest, FaultSwitchesGiveTheContractsErrors) {
  auto server = start_server();
  Options options;
  options.timeouts.request = 400ms;  // the stalls outlast these
  // Both limits are cut because the table stalls a plain request as well as a wait.
  options.timeouts.long_poll = 400ms;
  auto c = client(server->base_url(), server->pin(), std::nullopt, options);
  register_both(*c);
  const std::string bob = bob_->fingerprint().uri();

  // run_op runs one operation by name and sums up what came back.
  auto run_op = [&](const std::string& op) -> std::string {
    auto fail = [](const RendezvousError& e) {
      const std::string text = e.text();
      // Network texts never carry the request URL or its signature.
      EXPECT_EQ(text.find("/rtc/"), std::string::npos) << text;
      EXPECT_EQ(text.find("signature="), std::string::npos) << text;
      return summary(e);
    };
    if (op == "lookup") {
      auto r = run(c->lookup(bob));
      if (!r) return fail(r.error());
      // A wrong key is no error to the client, which returns what the server said. Comparing the
      // key with the expected identity is left to the caller.
      return r->identity_key == bob_->public_key() ? "key bob" : "key other";
    }
    if (op == "register") {
      auto r = run(c->register_identity(*bob_));
      return r ? "ok" : fail(r.error());
    }
    if (op == "send") {
      auto r = run(c->send(bob, bob, "x", false, "chat", std::nullopt));
      return r ? "ok" : fail(r.error());
    }
    if (op == "wait" || op == "collect") {
      // Offers in this test are sent to bob and read for alice, so an earlier send cannot change
      // the item count.
      auto r = run(op == "wait" ? c->wait(*alice_) : c->collect(*alice_));
      return r ? "items " + std::to_string(r->size()) : fail(r.error());
    }
    if (op == "ice") {
      auto r = run(c->ice_servers());
      return r ? "ice " + std::to_string(r->entries.size()) : fail(r.error());
    }
    // Names not matched above run fleet, whose body comes back as text.
    auto r = run(c->fleet());
    return r ? "text " + *r : fail(r.error());
  };

  using K = Fault::Kind;
  struct Case {
    std::string path;
    Fault fault;
    std::string op;
    std::string expected;
  };
  // Braces fill Fault in member order: kind, status, body, headers. An empty body reads as an
  // empty JSON object, so lookup misses its key, lists come back empty, and register and send
  // succeed because they need nothing from the reply. Fleet does not parse its body, so even HTML
  // is a success there.
  const Case cases[] = {
      {"", {}, "lookup", "key bob"},
      {"", {}, "ice", "ice 2"},
      {"", {}, "fleet", "text {\"fleet\":\"test\"}"},
      {"", {K::kStatus, 500}, "lookup", "Status 500"},
      {"", {K::kStatus, 500}, "register", "Status 500"},
      {"", {K::kStatus, 503}, "collect", "Status 503"},
      {"", {K::kStatus, 500}, "fleet", "Status 500"},
      {"lookup", {K::kStatus, 404}, "lookup", "Status 404"},
      {"ice", {K::kCanned, 302, "", "Location: /rtc/followed\r\n"}, "ice", "Status 302"},
      {"", {K::kEmptyBody}, "lookup", "BadReply no identity_key"},
      {"", {K::kEmptyBody}, "register", "ok"},
      {"", {K::kEmptyBody}, "send", "ok"},
      {"", {K::kEmptyBody}, "wait", "items 0"},
      {"", {K::kEmptyBody}, "collect", "items 0"},
      {"", {K::kEmptyBody}, "ice", "ice 0"},
      {"", {K::kEmptyBody}, "fleet", "text "},
      {"collect", {K::kCanned, 200, " \r\n\t "}, "collect", "items 0"},
      {"", {K::kNotJson}, "send", "BadReply"},
      {"", {K::kNotJson}, "lookup", "BadReply"},
      {"", {K::kNotJson}, "collect", "BadReply"},
      {"", {K::kNotJson}, "fleet", "text <html>not json</html>"},
      {"lookup", {K::kStall}, "lookup", "Network"},
      {"wait", {K::kStall}, "wait", "Network"},
      {"register", {K::kDrop}, "register", "Network"},
      {"collect", {K::kDrop}, "collect", "Network"},
      {"lookup", {K::kWrongKey}, "lookup", "key other"},
  };
  for (const Case& k : cases) {
    // Faults are kept per path, so one set by an earlier case would otherwise stay active beside
    // the new one.
    server->clear_faults();
    server->set_fault(k.path, k.fault);
    EXPECT_EQ(run_op(k.op), k.expected) << k.op << " with a fault on \"" << k.path << "\"";
    // After a stall the client has timed out, but the server still holds the request until this
    // call.
    server->release_stalls();
  }
  // The 302 in the table carries a Location header; that path must never be asked for, since a
  // redirect is reported and not followed.
  for (const auto& r : server->seen()) EXPECT_NE(r.path, "/rtc/followed");
}

TEST_F(RendezvousTest, ConnectionsAreReusedAcrossRequests) {
  auto server = start_server();
  auto c = client(*server);
  register_both(*c);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(c->lookup(bob_->fingerprint().uri())));
  // Two registrations and 20 lookups make 22.
  EXPECT_EQ(server->requests(), 22u);
  EXPECT_EQ(server->full_handshakes(), 1u);
  // The server counts full handshakes only, so a second connection that resumed a session would
  // escape the check above. The client's own count catches it.
  EXPECT_EQ(c->connections_made(), 1u);
}

TEST_F(RendezvousTest, ConcurrentOperationsShareOneClient) {
  auto server = start_server();
  auto c = client(*server);
  register_both(*c);
  const std::string alice = alice_->fingerprint().uri();
  const std::string bob = bob_->fingerprint().uri();
  constexpr int kEach = 12;
  std::vector<runtime::JoinHandle<Outcome<void>>> sends;
  std::vector<runtime::JoinHandle<Outcome<Directory>>> lookups;
  // All 24 tasks are started before the first one is joined, so they can overlap.
  for (int i = 0; i < kEach; ++i) {
    sends.push_back(
        rt_.spawn(c->send(bob, alice, "item " + std::to_string(i), false, "chat", std::nullopt)));
    lookups.push_back(rt_.spawn(c->lookup(alice)));
  }
  // Counts successes instead of stopping at the first failure, so the sum shows how many
  // operations failed.
  auto join_all = [&]() -> runtime::Task<int> {
    int good = 0;
    for (auto& h : sends) good += (co_await h.join()).value().ok() ? 1 : 0;
    for (auto& h : lookups) good += (co_await h.join()).value().ok() ? 1 : 0;
    co_return good;
  };
  EXPECT_EQ(run(join_all()), 2 * kEach);
  auto items = run(c->collect(*bob_));
  ASSERT_TRUE(items);
  // Only the number is checked, because sends that run at the same time may arrive in any order.
  EXPECT_EQ(items->size(), static_cast<std::size_t>(kEach));
  // At most one connection per request in flight, each checked by the pin.
  EXPECT_LE(c->connections_made(), static_cast<std::uint64_t>(2 * kEach + 1));
  // Equal counts mean that no connection resumed a session, which would have skipped the
  // certificate and with it the pin.
  EXPECT_EQ(c->connections_made(), server->full_handshakes());
}

TEST_F(RendezvousTest, ASecondServerServesWhenTheFirstIsGone) {
  auto first = start_server();
  auto second = start_server();
  auto one = client(*first);
  auto two = client(*second);
  // Each server keeps its own registrations and mailboxes, so the identities must be known to both
  // before the first one goes.
  register_both(*one);
  register_both(*two);
  // stop closes open connections as well as the listener, so the client can neither reuse its
  // connection nor make a new one.
  first->stop();
  auto gone = run(one->collect(*bob_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(summary(gone.error()), "Network");
  // A client is bound to one base URL and does not switch by itself; going on to the second server
  // is up to the caller.
  auto items = run(two->collect(*bob_));
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_TRUE(items->empty());
}

// Proxies from the settings, real ones on loopback.
class RendezvousProxyTest : public RendezvousTest {
 protected:
  static constexpr const char* kUser = "rv-user";
  static constexpr const char* kPassword = "rv.pass-1";

  ProxySettings settings(const qn::net::testing::ProxyServer& proxy, bool socks5,
                         const std::string& user, const std::string& password) {
    return ProxySettings{"127.0.0.1", proxy.port(), user, password, socks5};
  }
};

TEST_F(RendezvousProxyTest, EveryOperationGoesThroughTinyproxyAndMicrosocks) {
  auto server = start_server();
  // Both rounds share one server, so in the second round bob's mailbox still holds the offer from
  // the first.
  for (bool socks5 : {false, true}) {
    qn::net::testing::ProxyServer proxy;
    ASSERT_TRUE(socks5 ? proxy.start_microsocks(kUser, kPassword)
                       : proxy.start_tinyproxy({server->port()}, kUser, kPassword))
        << proxy.log();
    auto c = client(server->base_url(), server->pin(), settings(proxy, socks5, kUser, kPassword));
    register_both(*c);
    ASSERT_TRUE(run(c->send(bob_->fingerprint().uri(), alice_->fingerprint().uri(),
                            socks5 ? "via socks" : "via http", false, "chat", std::nullopt)));
    auto found = run(c->lookup(bob_->fingerprint().uri()));
    ASSERT_TRUE(found) << found.error().text();
    auto items = run(c->wait(*bob_));
    ASSERT_TRUE(items) << items.error().text();
    ASSERT_FALSE(items->empty());
    // The newest offer is last. front() would give "via http" in the SOCKS round too.
    EXPECT_EQ(items->back().payload, socks5 ? "via socks" : "via http");

    // Without the right credentials the proxy stops the request, so it
    // really went through the proxy. An empty user name sends none at all.
    for (auto [user, password] : {std::pair<std::string, std::string>{kUser, "wrong"},
                                  std::pair<std::string, std::string>{"", kPassword}}) {
      auto refused_client =
          client(server->base_url(), server->pin(), settings(proxy, socks5, user, password));
      auto refused = run(refused_client->ice_servers());
      ASSERT_FALSE(refused) << socks5 << " " << user;
      // A refusal by the proxy counts as Network; a Status would read as an answer from the
      // rendezvous server.
      EXPECT_EQ(summary(refused.error()), "Network") << refused.error().text();
    }
  }
}

TEST_F(RendezvousProxyTest, TheEnvironmentsProxyVariablesAreIgnored) {
  auto server = start_server();
  qn::net::testing::ProxyServer proxy;
  ASSERT_TRUE(proxy.start_tinyproxy({server->port()}, kUser, kPassword)) << proxy.log();
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  auto direct = client(*server);
  auto direct_ice = run(direct->ice_servers());
  // The proxy refuses this password, so the request could succeed only by going around the proxy.
  auto wrong = client(server->base_url(), server->pin(), settings(proxy, false, kUser, "wrong"));
  auto wrong_ice = run(wrong->ice_servers());
  // The environment belongs to the whole process, so it is restored before any result is judged.
  // An ASSERT placed earlier could return and leave the variables set for later tests.
  for (const char* n : names) ::unsetenv(n);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_TRUE(direct_ice) << direct_ice.error().text();
  EXPECT_FALSE(wrong_ice);  // NO_PROXY did not let it bypass the proxy
}

TEST_F(RendezvousProxyTest, AProxyHostWithUrlSyntaxEndsCreation) {
  // Each host holds something that would change the meaning of a URL built from it: a path, a user
  // part, a second port or a space.
  for (const char* host : {"127.0.0.1/x", "user@127.0.0.1", "127.0.0.1:80", "a b"}) {
    // No server is started, since the host must be refused before any connection is tried.
    auto made = Rendezvous::create(rt_, "https://127.0.0.1:1", std::nullopt,
                                   ProxySettings{host, 3128, "", "", false});
    ASSERT_FALSE(made) << host;
    EXPECT_EQ(made.error(), "the proxy host is not a host name or address");
  }
}

}  // namespace
}  // namespace ostrelid::rendezvous
