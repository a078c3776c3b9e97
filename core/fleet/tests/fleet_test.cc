// The signed server list: envelopes signed with a test key are taken or
// refused by the rules, entries read leniently, the floor laid under a
// signed list, and the order of trying.
#include "core/fleet/fleet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fleet/testing/list_signer.h"
#include "core/rendezvous/deployment.h"
#include "engine/crypto/base64.h"

namespace ostrelid::fleet {
namespace {

using nlohmann::json;
using testing::ListSigner;

std::string base64(std::string_view text) {
  return qn::crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const ListSigner& signer() {
  // Made at the first call and then shared, so that envelopes and key come from the same pair.
  static const ListSigner s;
  return s;
}

// version is pasted in as raw JSON, so a case can pass 2.0, "2" or null, which an integer
// parameter could not express.
std::string one_server(const std::string& version) {
  return "{\"version\":" + version + ",\"rendezvous\":[{\"url\":\"https://a.example\"}]}";
}

std::vector<std::string> urls(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const Endpoint& e : list) out.push_back(e.url);
  return out;
}

TEST(FleetVerify, TakesOnlyWhatTheKeySignedInStrictBase64) {
  const std::string manifest = one_server("3");
  const std::string good = signer().envelope(manifest);
  auto m = verify(good, signer().key());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, 3);
  ASSERT_EQ(m->rendezvous.size(), 1u);
  // Only the URL was given, so this also fixes the defaults: empty region, no certificate hash,
  // priority 100, bandwidth 0.
  EXPECT_EQ(m->rendezvous[0],
            (Endpoint{"https://a.example", "", std::nullopt, 100, 0}));

  const json doc = json::parse(good);
  const std::string sig = doc["signature"];
  // Copies the good envelope and sets one member, so a refusal can come only from that member.
  auto with = [&](const std::string& key, json value) {
    json d = doc;
    d[key] = std::move(value);
    return d.dump();
  };
  // The manifest's base64 with its "=" padding taken off.
  std::string unpadded_manifest = one_server("3");
  while (unpadded_manifest.size() % 3 == 0) unpadded_manifest += ' ';
  // The loop above makes the length no multiple of 3, so the base64 must end in "="; otherwise
  // there would be nothing to strip. The added space is valid JSON and is signed with the rest,
  // which leaves the missing padding as the only reason to refuse.
  json unpadded = json::parse(signer().envelope(unpadded_manifest));
  std::string b64 = unpadded["manifest"];
  while (b64.back() == '=') b64.pop_back();
  unpadded["manifest"] = b64;

  const ListSigner other;
  struct Case {
    const char* what;
    std::string envelope;
    std::string key;
  };
  const std::string& key = signer().key();
  // The signature of a 2048-bit key is 256 bytes, 344 base64 characters, so position 64 falls
  // inside it. The last two manifests are signed as they stand: their signatures match, and the
  // refusal must come from the content.
  const std::vector<Case> refused = {
      {"another key", good, other.key()},
      {"an empty key", good, ""},
      {"a blank key", good, " \t\n"},
      {"a key that is no key", good, "bm90IGEga2V5"},
      {"a line break in the signature",
       with("signature", sig.substr(0, 64) + "\n" + sig.substr(64)), key},
      {"a manifest without its padding", unpadded.dump(), key},
      {"a signature that is no string", with("signature", 5), key},
      {"no manifest", json{{"signature", sig}}.dump(), key},
      {"not JSON", "{", key},
      {"a signature over other bytes", with("manifest", base64(one_server("4"))), key},
      {"a NUL in a signed manifest", signer().envelope(manifest + std::string(1, '\0')), key},
      {"a signed manifest that is not UTF-8", signer().envelope(manifest + "\xFF"), key},
  };
  for (const Case& c : refused) EXPECT_FALSE(verify(c.envelope, c.key)) << c.what;
  // Other members of the envelope are ignored.
  EXPECT_TRUE(verify(with("comment", "hello"), signer().key()));
}

TEST(FleetParse, VersionsAndListsAreReadByTheRules) {
  // The version must be written as an integer from 1 to 9223372036854775807, the largest int64:
  // 2.0 and 2e0 are refused though their value is whole, and one above the maximum is refused, not
  // wrapped.
  const std::vector<std::pair<std::string, bool>> versions = {
      {"0", false},     {"-1", false}, {"2.0", false},  {"\"2\"", false},
      {"2e0", false},   {"1", true},   {"9223372036854775807", true},
      {"9223372036854775808", false},  {"null", false},
  };
  for (const auto& [v, ok] : versions) {
    EXPECT_EQ(parse(one_server(v)).has_value(), ok) << v;
  }
  EXPECT_FALSE(parse("{\"rendezvous\":[{\"url\":\"https://a.example\"}]}"));
  EXPECT_FALSE(parse("{\"version\":1,\"rendezvous\":{}}"));
  EXPECT_FALSE(parse("{\"version\":1,\"rendezvous\":[]}"));
  EXPECT_FALSE(parse("[1]"));
  // Neither entry is https, so none is left, and the manifest is refused like one with an empty
  // list.
  EXPECT_FALSE(parse("{\"version\":1,\"rendezvous\":[{\"url\":\"http://a\"},{\"url\":\"http://b\"}]}"));
}

TEST(FleetParse, EntriesAreReadLeniently) {
  const std::string pin(64, 'a');
  const std::string upper_pin = "ABCDEF0123456789" + std::string(48, 'F');
  // Entries without a usable https URL are dropped, the upper-case scheme among them. A bad
  // optional member costs only itself: a hash of 63 characters, or of 64 with a "g", becomes none,
  // and priority 1.5 becomes 100. 18446744073709551615 does not fit int64 and also becomes 100,
  // not -1.
  const json list = json::array({
      {{"url", "https://one.example///"}, {"certSha256", upper_pin}, {"region", "eu"},
       {"priority", -3}, {"bandwidthMbps", 1000}},
      {{"url", "HTTPS://two.example"}},
      {{"url", "https:///"}},
      {{"url", "https://"}},
      {{"url", 7}},
      "https://not-an-object.example",
      {{"url", "https://three.example"}, {"certSha256", pin.substr(1)}, {"region", 5},
       {"priority", 1.5}, {"bandwidthMbps", "9"}},
      {{"url", "https://four.example"}, {"certSha256", pin.substr(1) + "g"},
       {"priority", 9223372036854775807LL}},
      {{"url", "https://four.example"}, {"certSha256", ""}, {"priority", 18446744073709551615ULL}},
  });
  auto m = parse(json{{"version", 1}, {"rendezvous", list}}.dump());
  ASSERT_TRUE(m);
  const std::string lower_pin = "abcdef0123456789" + std::string(48, 'f');
  // Nine entries go in and four come out, in document order. Trailing slashes are cut and the hash
  // is in lower case; the repeated URL stays, as parse() does not merge duplicates.
  const std::vector<Endpoint> expected = {
      {"https://one.example", "eu", lower_pin, -3, 1000},
      {"https://three.example", "", std::nullopt, 100, 0},
      {"https://four.example", "", std::nullopt, 9223372036854775807LL, 0},
      {"https://four.example", "", std::nullopt, 100, 0},
  };
  EXPECT_EQ(m->rendezvous, expected);
}

std::vector<Endpoint> test_floor() {
  return {{"https://rv.example", "eu", std::nullopt, 1, 0},
          {"https://192.0.2.10:8443", "eu", std::string(64, 'b'), 2, 0},
          {"https://198.51.100.10:8443", "us", std::string(64, 'c'), 3, 0}};
}

TEST(FleetFloor, HasThreeEntriesOfTheAgreedShape) {
  const auto f = floor();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].url.rfind("https://", 0), 0u);
  EXPECT_FALSE(f[0].certSha256);
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].priority, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(f[i].bandwidthMbps, 0);
    EXPECT_FALSE(f[i].region.empty());
    if (i > 0) {
      EXPECT_EQ(f[i].certSha256->size(), 64u);
      EXPECT_NE(f[i].url.find(":8443"), std::string::npos);
    }
  }
  EXPECT_EQ(order(f, {}), f);
}

TEST(FleetOrder, SignedEntriesReplaceFloorEntriesAndFailuresGoLast) {
  Manifest m;
  m.version = 1;
  m.rendezvous = {{"https://signed.example", "", std::nullopt, 100, 0},
                  {"https://192.0.2.10:8443", "ap", std::string(64, 'd'), 50, 0}};
  // endpoints_over() does not sort: the signed entries come first in their own order, 100 before
  // 50, then the floor entries whose URL is not signed. So rv.example comes third despite its
  // priority 1.
  const auto merged = endpoints_over(&m, test_floor());
  EXPECT_EQ(urls(merged), (std::vector<std::string>{"https://signed.example",
                                                    "https://192.0.2.10:8443", "https://rv.example",
                                                    "https://198.51.100.10:8443"}));
  EXPECT_EQ(merged[1].region, "ap");
  EXPECT_EQ(merged[1].certSha256, std::string(64, 'd'));
  EXPECT_EQ(endpoints_over(nullptr, test_floor()), test_floor());

  EXPECT_EQ(urls(order(test_floor(), {"https://rv.example"})),
            (std::vector<std::string>{"https://192.0.2.10:8443", "https://198.51.100.10:8443",
                                      "https://rv.example"}));
  // Equal priorities go by URL bytes, a prefix first; equal keys keep their
  // order; a negative priority comes before the default.
  std::vector<Endpoint> list = {{"https://b.example:8443", "1", std::nullopt, 100, 0},
                                {"https://b.example", "2", std::nullopt, 100, 0},
                                {"https://a.example", "3", std::nullopt, 100, 0},
                                {"https://a.example", "4", std::nullopt, 100, 0},
                                {"https://z.example", "5", std::nullopt, -3, 0}};
  std::vector<std::string> regions;
  // The regions serve as labels, since two entries share a URL. The failed URL has a port that no
  // entry has, so nothing moves to the end: -3 puts 5 first, then come 3 and 4 in their given
  // order, then 2 before 1.
  for (const Endpoint& e : order(list, {"https://z.example:1"})) regions.push_back(e.region);
  EXPECT_EQ(regions, (std::vector<std::string>{"5", "3", "4", "2", "1"}));
}

}  // namespace
}  // namespace ostrelid::fleet
