// The pure parts of the rendezvous client: signed texts, deployment files,
// reading replies leniently, query encoding, proxy URLs and key cards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/chat/auth_cards.h"
#include "core/rendezvous/deployment.h"
#include "core/rendezvous/http_client.h"
#include "core/rendezvous/replies.h"
#include "core/rendezvous/signed_texts.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::rendezvous {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(SignedTexts, HoursSince1970AreWholeAndNeverNegative) {
  // Times before 1970 clamp to 0; turned straight into an unsigned number, a negative hour would
  // become a huge one.
  EXPECT_EQ(hours_since_epoch(system_clock::time_point(seconds(-1))), 0u);
  EXPECT_EQ(hours_since_epoch(system_clock::time_point(seconds(-7200))), 0u);
  // One second short of an hour still counts as hour 0, and the next second begins hour 1.
  EXPECT_EQ(hours_since_epoch(system_clock::time_point(seconds(3599))), 0u);
  EXPECT_EQ(hours_since_epoch(system_clock::time_point(seconds(3600))), 1u);
  // 490555 hours are 1,765,998,000 s; the remaining 2000 s are less than an hour and are dropped.
  EXPECT_EQ(hours_since_epoch(system_clock::time_point(seconds(1'766'000'000))), 490555u);
}

TEST(SignedTexts, RegisterAndMailboxTextsDifferInLabelAndColons) {
  const SignedLabels& labels = builtin_deployment().labels;
  EXPECT_EQ(labels.register_label, "ostrelid-register-self:");
  EXPECT_EQ(labels.mailbox_label, "ostrelid-mailbox-read:");
  // The sizes matter because a deployment file may only replace a label with one of the same
  // length, 23 characters for register and 22 for mailbox.
  EXPECT_EQ(labels.register_label.size(), kRegisterLabelSize);
  EXPECT_EQ(labels.mailbox_label.size(), kMailboxLabelSize);
  const std::string uri = "qn://0123456789ABCDEFGHJKMNPQRSTVWXYZ0123456789ABCDEFGH";
  // The uri is signed in lower case although it was given in upper case. Two colons stand before
  // the hour here, but only one in the mailbox text, so client and server must build each text
  // exactly so.
  EXPECT_EQ(
      register_text(labels, uri, 490555),
      "ostrelid-register-self:qn://0123456789abcdefghjkmnpqrstvwxyz0123456789abcdefgh::490555");
  EXPECT_EQ(mailbox_text(labels, uri, 0),
            "ostrelid-mailbox-read:qn://0123456789abcdefghjkmnpqrstvwxyz0123456789abcdefgh:0");
}

TEST(Deployment, AFileReplacesWhatItNamesAndRefusesWhatDoesNotFit) {
  const Deployment& base = builtin_deployment();
  EXPECT_EQ(base.fleet_key.size(), 392u);
  ASSERT_EQ(base.servers.size(), 3u);
  EXPECT_FALSE(base.servers[0].pin);
  EXPECT_TRUE(base.servers[1].pin && base.servers[2].pin);

  // The new mailbox label is exactly 22 characters long, as it must be. The members left out of
  // this file keep their built-in values, as the checks below show.
  auto d = overlay(base, R"({"mailboxLabel": "selfhosted-mailbox-v1:",
      "servers": [{"url": "https://127.0.0.1:9443", "certSha256": ")" +
                             std::string(64, 'a') + R"("}]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->labels.register_label, base.labels.register_label);
  EXPECT_EQ(d->labels.mailbox_label, "selfhosted-mailbox-v1:");
  EXPECT_EQ(d->fleet_key, base.fleet_key);
  // A list is replaced as a whole and not merged: the three built-in servers give way to this one.
  ASSERT_EQ(d->servers.size(), 1u);
  EXPECT_EQ(d->servers[0].pin, std::string(64, 'a'));
  EXPECT_EQ(d->stun_servers, base.stun_servers);
  ASSERT_EQ(base.stun_servers.size(), 2u);

  auto stun = overlay(base, R"({"stunServers": ["stun:198.18.0.1:3478", "stuns:s.test:5349"]})");
  ASSERT_TRUE(stun) << stun.error();
  EXPECT_EQ(stun->stun_servers,
            (std::vector<std::string>{"stun:198.18.0.1:3478", "stuns:s.test:5349"}));

  // One misfit refuses the whole file: a wrong top-level type, a label of the wrong length, an
  // empty list, a URL without TLS, a pin of three characters or a value of the wrong type. In the
  // last entry a good STUN server does not save the bad one after it.
  for (const char* bad :
       {"[]", "not json", R"({"registerLabel": "short"})", R"({"servers": []})",
        R"({"servers": [{"url": "http://x"}]})",
        R"({"servers": [{"url": "https://x", "certSha256": "ABC"}]})", R"({"fleetKey": 5})",
        R"({"stunServers": []})", R"({"stunServers": ["turn:x:3478"]})",
        R"({"stunServers": ["stun:x:3478", 7]})"}) {
    EXPECT_FALSE(overlay(base, bad)) << bad;
  }
}

TEST(DeploymentDeathTest, TheEnvironmentNamesAFileThatReplacesTheBuiltIns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the variable
  qn::net::testing::TempDir dir;
  const std::string good =
      dir.write("good.json", R"({"registerLabel": "selfhosted-register-v1:"})");
  const std::string bad = dir.write("bad.json", R"({"registerLabel": "too short"})");
  // The block runs in a child process, so the variable never reaches the other tests. The child
  // can only report through its exit code, 0 when the label came from the file.
  EXPECT_EXIT(
      {
        ::setenv("OSTRELID_DEPLOYMENT", good.c_str(), 1);
        std::exit(deployment().labels.register_label == "selfhosted-register-v1:" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A bad file does not end the program: the labels stay the built-in ones and the reason is
  // printed. The last argument is matched against the child's stderr.
  EXPECT_EXIT(
      {
        ::setenv("OSTRELID_DEPLOYMENT", bad.c_str(), 1);
        std::exit(deployment().labels == builtin_deployment().labels ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "registerLabel must be 23 ASCII characters");
}

TEST(Replies, BodiesThatAreEmptyOrBlankReadAsAnEmptyObject) {
  // Servers may answer a success with no body, so nothing and mere whitespace must both parse.
  for (const char* body : {"", "  \r\n\t "}) {
    auto v = parse_reply(body);
    ASSERT_TRUE(v) << body;
    EXPECT_EQ(*v, json::object());
  }
  auto bad = parse_reply("<html>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), "BadReply");
  EXPECT_TRUE(parse_reply("[1, 2]"));  // any JSON value
}

TEST(Replies, DirectoryNeedsAnIdentityKeyAndTakesOnlyWholeCards) {
  // A missing key, an empty one, one of the wrong type and a reply that is no object all give the
  // same error.
  for (const char* body : {R"({})", R"({"identity_key": ""})", R"({"identity_key": 5})", "[]"}) {
    auto d = read_directory(json::parse(body));
    ASSERT_FALSE(d) << body;
    EXPECT_EQ(d.error(), RendezvousError{RendezvousError::BadReply{"no identity_key"}});
  }
  // Only the identity key is required. A platform that is not text reads as empty, and the text
  // "true" is not the boolean true. The dh card has an empty signature and is dropped whole, while
  // the complete pq card stays.
  auto d = read_directory(json::parse(R"({"identity_key": "K", "platform": 3,
      "reachable": "true", "dh_key": "D", "dh_signature": "",
      "pq_key": "P", "pq_signature": "S"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->identity_key, "K");
  EXPECT_EQ(d->platform, "");
  EXPECT_FALSE(d->reachable);
  EXPECT_FALSE(d->dh);
  ASSERT_TRUE(d->pq);
  EXPECT_EQ(*d->pq, (chat::auth::Card{"P", "S"}));
  d = read_directory(json::parse(R"({"identity_key": "K", "platform": "android",
      "reachable": true, "dh_key": "D", "dh_signature": "T"})"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->reachable);
  EXPECT_EQ(d->platform, "android");
  EXPECT_EQ(*d->dh, (chat::auth::Card{"D", "T"}));
}

TEST(Replies, OffersKeepTheirOrderAndSkipItemsWithoutAPayload) {
  const json reply = json::parse(R"({"offers": [
      {"payload": "a", "from": "f", "id": "1", "age_seconds": 7},
      {"from": "no payload"},
      {"payload": "", "id": "empty payload"},
      {"payload": "b", "age_seconds": -3},
      {"payload": "c", "age_seconds": 2.5, "id": 9},
      "not an object",
      {"payload": "d"}]})");
  const std::vector<Envelope> items = read_envelopes(reply, "https://s");
  // Seven elements go in and four come out; those without a payload, with an empty payload or of
  // another type than object are skipped without an error.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (Envelope{"a", "f", "1", 7000, "https://s"}));
  // A negative age reads as 0, and the missing from and id read as empty text.
  EXPECT_EQ(items[1], (Envelope{"b", "", "", 0, "https://s"}));
  // An age that is not a whole number also reads as 0, and the numeric id as empty. A bad field
  // costs only itself, not the offer.
  EXPECT_EQ(items[2], (Envelope{"c", "", "", 0, "https://s"}));
  EXPECT_EQ(items[3], (Envelope{"d", "", "", 0, "https://s"}));
  // Offers that are missing or not an array mean an empty mailbox, not a bad reply.
  for (const char* body : {R"({})", R"({"offers": {}})", R"({"offers": "x"})", "[]"}) {
    EXPECT_TRUE(read_envelopes(json::parse(body), "s").empty()) << body;
  }
}

TEST(Replies, IceEntriesKeepOnlyNonEmptyUrlTexts) {
  // Only the second entry survives, without its empty url. The first has no usable url, the third
  // gives urls as text instead of an array, and the fourth has none.
  const IceServers ice = read_ice_servers(json::parse(R"({
      "ice_servers": [{"urls": ["", 5]}, {"urls": ["", "turn:a"], "username": "u"},
                      {"urls": "stun:x"}, {"username": "no urls"}],
      "servers": ["s1", 2, "", "s2"], "username": "n", "credential": 4, "realm": "r"})"));
  ASSERT_EQ(ice.entries.size(), 1u);
  EXPECT_EQ(ice.entries[0], (IceEntry{{"turn:a"}, "u", ""}));
  // Unlike urls, this list keeps empty texts; only the number is dropped.
  EXPECT_EQ(ice.servers, (std::vector<std::string>{"s1", "", "s2"}));
  EXPECT_EQ(ice.username, "n");
  EXPECT_EQ(ice.credential, "");
  EXPECT_EQ(ice.realm, "r");
  const IceServers none = read_ice_servers(json::object());
  EXPECT_TRUE(none.entries.empty() && none.servers.empty() && none.realm.empty());
}

TEST(Http, QueriesAreFormEncoded) {
  EXPECT_EQ(form_encode("qn://AB12"), "qn%3A%2F%2FAB12");
  // A bare plus would be read back as a space and spoil a base64 signature, so it has to go out as
  // %2B.
  EXPECT_EQ(form_encode("a+b/c=="), "a%2Bb%2Fc%3D%3D");
  // Form encoding differs from plain percent encoding: a space becomes a plus, the star stays and
  // the tilde is encoded.
  EXPECT_EQ(form_encode("x y*-._~"), "x+y*-._%7E");
}

TEST(Http, ErrorTextsLoseTheRequestUrl) {
  const std::string url = "https://h:1/rtc/wait?fingerprint=qn%3A&signature=abc";
  // The query holds the signature, so the whole URL is cut out of the text.
  EXPECT_EQ(without_url("Operation timed out for " + url, url), "Operation timed out for ");
  // The URL is also removed when the text quotes it without its query; the spaces on both sides of
  // it stay.
  EXPECT_EQ(without_url("bad https://h:1/rtc/wait here", url), "bad  here");
  EXPECT_EQ(without_url("Could not resolve host: h", url), "Could not resolve host: h");
}

TEST(Http, AProxyHostMustBeAHostNameOrAddress) {
  struct Case {
    std::string host;
    bool socks5;
    std::string url;  // "" when refused
  };
  // A bare IPv6 address gets brackets, and one that has them is not given a second pair, but
  // brackets around an IPv4 address are refused. With socks5h the proxy resolves the names, not
  // the client.
  const Case cases[] = {
      {"proxy.example", false, "http://proxy.example:3128"},
      {"127.0.0.1", true, "socks5h://127.0.0.1:3128"},
      {"::1", false, "http://[::1]:3128"},
      {"[::1]", true, "socks5h://[::1]:3128"},
      {"[127.0.0.1]", false, ""},
      {"evil.example/path", false, ""},
      {"user:pw@evil.example", false, ""},
      {"evil.example:80", false, ""},
      {"evil.example#", false, ""},
      {"two words", false, ""},
      {"line\r\nbreak", false, ""},
  };
  for (const Case& c : cases) {
    auto url = proxy_url(ProxySettings{c.host, 3128, "", "", c.socks5});
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.host;
      EXPECT_EQ(url.error(), "the proxy host is not a host name or address");
    } else {
      ASSERT_TRUE(url) << c.host;
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(Cards, AreSignedByTheIdentityOverTheirStatements) {
  auto identity = qn::identity::Identity::generate();
  ASSERT_TRUE(identity);
  const std::string uri = identity->fingerprint().uri();
  const chat::auth::Card dh = chat::auth::card_of(*identity);
  const chat::auth::Card pq = chat::auth::pq_card_of(*identity);
  EXPECT_EQ(dh.key.size(), 44u);
  EXPECT_EQ(chat::auth::dh_card_statement(uri, dh.key),
            "ostrelid-dh-card-v1:" + uri + ":" + dh.key);
  EXPECT_TRUE(qn::identity::verify(identity->public_key(),
                                   chat::auth::dh_card_statement(uri, dh.key), dh.signature));
  EXPECT_EQ(pq.key, identity->pq_public());
  EXPECT_TRUE(qn::identity::verify(identity->public_key(),
                                   chat::auth::pq_card_statement(uri, pq.key), pq.signature));
  // The same key and signature must fail under the dh statement. Each statement names its kind of
  // card, so a card of one kind cannot be passed off as the other.
  EXPECT_FALSE(qn::identity::verify(identity->public_key(),
                                    chat::auth::dh_card_statement(uri, pq.key), pq.signature));
}

}  // namespace
}  // namespace ostrelid::rendezvous
