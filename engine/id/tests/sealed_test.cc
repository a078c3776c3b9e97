/*
 * Checks sealing a message to a public key and opening it with the private one, in version 1 (RSA)
 * and version 2 (RSA together with ML-KEM). Messages made by seal_v1 and seal_v2 go back through
 * open_sealed whole, damaged, cut short or with the wrong recipient. Stored vectors and the base64
 * forms are checked at the end. The identities come from keys(), which builds them on first use.
 */
#include "engine/id/sealed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/crypto/base64.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"
#include "engine/id/identity.h"

namespace qn::id {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty string and no error here. The failure shows later,
// as a refused identity or a vector count of 0.
std::string read_fixture(const std::string& name) {
  std::ifstream f(std::string(OSTRELID_FIXTURES) + "/sealed/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Two identities shared by every test: the committed one from the
// independent Python implementation, and a second one made here.
struct Keys {
  crypto::RsaPrivateKey fixture, other;
  Bytes fixture_pq;
};

const Keys& keys() {
  // Built on the first call and never deleted, so RSA key generation is paid for once per process
  // and the references handed out stay valid. The checks are EXPECT because the ASSERT macros
  // return without a value, which this lambda cannot do.
  static const Keys* k = [] {
    auto* k = new Keys;
    std::string error;
    const Bytes bytes = test::unhex(read_fixture("identity.hex"));
    EXPECT_TRUE(identity_from_bytes(bytes.data(), bytes.size(), k->fixture, error)) << error;
    EXPECT_TRUE(crypto::rsa_generate(2048, k->other));
    EXPECT_TRUE(pq_public_of(k->fixture, k->fixture_pq));
    return k;
  }();
  return *k;
}

Bytes seal_v1(const Bytes& plain, const crypto::RsaPrivateKey& to) {
  Bytes out;
  EXPECT_TRUE(seal_to(to.public_key(), plain.data(), plain.size(), out));
  return out;
}

Bytes seal_v2(const Bytes& plain, const crypto::RsaPrivateKey& to) {
  Bytes pq, out;
  EXPECT_TRUE(pq_public_of(to, pq));
  EXPECT_TRUE(
      seal_to_hybrid(to.public_key(), pq.data(), pq.size(), plain.data(), plain.size(), out));
  return out;
}

TEST(Sealed, BothVersionsRoundTripWithExactSizes) {
  const auto& k = keys();
  const auto prepared = crypto::RsaSigner::make(k.fixture);
  ASSERT_TRUE(prepared);
  for (std::size_t n : {0u, 1u, 17u, 1000u, 32768u}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    // out starts with three stale bytes, so opening has to replace the content and not append to
    // it.
    Bytes v1 = seal_v1(plain, k.fixture), v2 = seal_v2(plain, k.fixture), out{1, 2, 3};
    // The overhead is fixed: 17 bytes of text become 17 + 256 + 52 = 325 in version 1 and 17 + 256
    // + 1140 = 1413 in version 2. The difference of 1088 is the size of an ML-KEM-768 ciphertext.
    EXPECT_EQ(v1.size(), n + 256 + 52);
    EXPECT_EQ(v2.size(), n + 256 + 1140);
    ASSERT_TRUE(open_sealed(k.fixture, v1.data(), v1.size(), out)) << n;
    EXPECT_EQ(out, plain);
    ASSERT_TRUE(open_sealed(k.fixture, v2.data(), v2.size(), out)) << n;
    EXPECT_EQ(out, plain);
    // With the key built once, as an identity opens.
    for (const Bytes* m : {&v1, &v2}) {
      out = {1, 2, 3};
      ASSERT_TRUE(open_sealed(k.fixture, m->data(), m->size(), out, prepared.get())) << n;
      EXPECT_EQ(out, plain);
    }
  }
}

TEST(Sealed, RefusesOversizeAndMissingInput) {
  const auto& k = keys();
  // One byte more than 32768, the largest size the round trip test seals.
  Bytes big(32769), out;
  EXPECT_FALSE(seal_to(k.fixture.public_key(), big.data(), big.size(), out));
  EXPECT_FALSE(seal_to_hybrid(k.fixture.public_key(), k.fixture_pq.data(), k.fixture_pq.size(),
                              big.data(), big.size(), out));
  EXPECT_FALSE(seal_to(k.fixture.public_key(), nullptr, 3, out));
  EXPECT_FALSE(seal_to(crypto::RsaPublicKey{}, big.data(), 1, out));
  // An ML-KEM-768 public key has 1184 bytes, so these are an empty key and the lengths just below
  // and just above.
  for (std::size_t pq_len : {0u, 1183u, 1185u}) {
    Bytes pq(pq_len, 1);
    EXPECT_FALSE(seal_to_hybrid(k.fixture.public_key(), pq.data(), pq.size(), big.data(), 1, out));
  }
  // Checked once after all the calls: none of the refusals may leave bytes in out.
  EXPECT_TRUE(out.empty());
}

TEST(Sealed, FreshSecretsEveryTime) {
  const Bytes plain = {'s', 'a', 'm', 'e'};
  // Same text, same recipient: equal output would let anyone see that two messages match.
  EXPECT_NE(seal_v1(plain, keys().fixture), seal_v1(plain, keys().fixture));
  EXPECT_NE(seal_v2(plain, keys().fixture), seal_v2(plain, keys().fixture));
}

TEST(Sealed, AnyFlippedBitFails) {
  const auto& k = keys();
  const Bytes plain = {'t', 'e', 'x', 't'};
  const auto prepared = crypto::RsaSigner::make(k.fixture);
  ASSERT_TRUE(prepared);
  for (const Bytes& sealed : {seal_v1(plain, k.fixture), seal_v2(plain, k.fixture)}) {
    // One bit in every region: header, RSA part, ML-KEM ciphertext, IV, body, tag.
    for (std::size_t at = 0; at < sealed.size(); at += (at < 8 ? 1 : 37)) {
      Bytes m = sealed, out;
      // Offsets run 0 to 8 one by one, then 45, 82 and so on. As 37 leaves 5 when divided by 8,
      // the flipped bit also moves, from bit 0 at offset 8 to bit 5 at 45 and bit 2 at 82.
      m[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
      EXPECT_FALSE(open_sealed(k.fixture, m.data(), m.size(), out)) << at;
      EXPECT_FALSE(open_sealed(k.fixture, m.data(), m.size(), out, prepared.get())) << at;
    }
    Bytes m = sealed, out;
    // The stride misses the end: a version 1 message of 4 + 308 = 312 bytes is last probed at
    // offset 304. The final byte therefore gets its own flip.
    m.back() ^= 0x80;
    EXPECT_FALSE(open_sealed(k.fixture, m.data(), m.size(), out));
  }
}

TEST(Sealed, MalformedMessagesFail) {
  const auto& k = keys();
  const Bytes v1 = seal_v1({'x'}, k.fixture), v2 = seal_v2({'x'}, k.fixture);
  // Takes the message by value, so v1 and v2 stay whole for the other rows. Nested calls set two
  // bytes, as for L at offsets 2 and 3: 0xFF 0xFF claims 65535 bytes in a message of 1 + 308 =
  // 309.
  auto with = [](Bytes m, std::size_t at, std::uint8_t v) {
    m[at] = v;
    return m;
  };
  const struct {
    const char* what;
    Bytes m;
  } cases[] = {
      {"v1 of 51 bytes", Bytes(v1.begin(), v1.begin() + 51)},
      {"v2 of 1139 bytes", Bytes(v2.begin(), v2.begin() + 1139)},
      {"v1 truncated by one", Bytes(v1.begin(), v1.end() - 1)},
      {"v1 with a trailing byte",
       [&] {
         Bytes m = v1;
         m.push_back(0);
         return m;
       }()},
      {"L = 0", with(with(v1, 2, 0), 3, 0)},
      {"L beyond the message", with(with(v1, 2, 0xFF), 3, 0xFF)},
      {"version 3", with(v1, 0, 3)},
      {"version 0", with(v1, 0, 0)},
      {"reserved byte 1", with(v1, 1, 1)},
      {"v2 read as v1", with(v2, 0, 1)},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_FALSE(open_sealed(k.fixture, c.m.data(), c.m.size(), out)) << c.what;
  }
  Bytes out;
  EXPECT_FALSE(open_sealed(k.fixture, nullptr, 0, out));
}

TEST(Sealed, OnlyTheRecipientOpens) {
  const auto& k = keys();
  Bytes out;
  for (const Bytes& m : {seal_v1({'a'}, k.other), seal_v2({'a'}, k.other)}) {
    EXPECT_FALSE(open_sealed(k.fixture, m.data(), m.size(), out));
    // The same message opens for its real recipient, so the refusal above is due to the key and
    // not to a bad message.
    EXPECT_TRUE(open_sealed(k.other, m.data(), m.size(), out));
  }
  // A v2 message to the fixture's RSA key but another identity's ML-KEM key.
  Bytes other_pq, m;
  ASSERT_TRUE(pq_public_of(k.other, other_pq));
  // The RSA half is addressed correctly here and only the ML-KEM half is not. The refusal shows
  // that version 2 needs both secrets.
  ASSERT_TRUE(seal_to_hybrid(k.fixture.public_key(), other_pq.data(), other_pq.size(),
                             Bytes{'a'}.data(), 1, m));
  EXPECT_FALSE(open_sealed(k.fixture, m.data(), m.size(), out));
}

// Messages from the independent Python sealer, and messages our engine
// sealed that the Python opener checked when the fixtures were made.
TEST(Sealed, AgreesWithIndependentImplementation) {
  const auto& k = keys();
  std::istringstream lines(read_fixture("vectors.txt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // A line is a label, the text in hex and the sealed message in base64, split by tabs. Without
    // a first tab, t1 is npos, t1 + 1 wraps to 0 and the second search fails too, so the one check
    // on t2 covers both.
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string who = line.substr(0, t1);
    const Bytes plain = test::unhex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string opened;
    ASSERT_TRUE(open_sealed_base64(k.fixture, line.substr(t2 + 1), opened)) << who;
    EXPECT_EQ(opened, std::string(plain.begin(), plain.end())) << who;
    ++count;
  }
  // Without the count, an empty or shortened file would pass, as the loop would have little or
  // nothing to check.
  EXPECT_EQ(count, 18);
  EXPECT_EQ(crypto::base64_encode(k.fixture_pq.data(), k.fixture_pq.size()) + "\n",
            read_fixture("pq_public.txt"));
}

TEST(Sealed, Base64Forms) {
  const auto& k = keys();
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end after three characters.
  const std::string text("nul\0inside", 10);
  const std::string s1 = seal_to_base64(k.fixture.public_key(), text);
  const std::string s2 = seal_to_hybrid_base64(k.fixture.public_key(), k.fixture_pq, text);
  std::string out;
  ASSERT_TRUE(open_sealed_base64(k.fixture, s1, out));
  EXPECT_EQ(out, text);
  ASSERT_TRUE(open_sealed_base64(k.fixture, s2, out));
  EXPECT_EQ(out, text);
  // The decoder takes no trailing newline, so callers reading lines must strip it first, as
  // getline does for the vectors above.
  EXPECT_FALSE(open_sealed_base64(k.fixture, s1 + "\n", out));
  EXPECT_FALSE(open_sealed_base64(k.fixture, "not base64!", out));
  // The base64 sealers return a string, so a refusal is an empty one.
  EXPECT_TRUE(seal_to_base64(k.fixture.public_key(), std::string(32769, 'a')).empty());
}

}  // namespace
}  // namespace qn::id
