/*
 * Checks the byte form of an RSA identity and the keys derived from it. Expected bytes are built a
 * second time by bytes_with, field by field, so the writer and the reader are not only tested
 * against each other. The failure table starts from one good key, spoils one thing per row, and
 * expects an exact error text and an output key left as it was. The derived keys are compared with
 * answers stored in the shared fixture.
 */
#include "engine/id/identity.h"

#include <gtest/gtest.h>

#include "engine/crypto/tests/rsa_fixture.h"

namespace qn::id {
namespace {

using crypto::BigInt;
using crypto::RsaPrivateKey;
using testing::Bytes;
using testing::interop;

// This is the order of the fields on the wire, and bytes_with depends on it: moving an entry
// changes the expected bytes. qinv must stay last, since the rows that cut or add one final byte
// are about the end of that field.
constexpr BigInt RsaPrivateKey::*kOrder[8] = {
    &RsaPrivateKey::n, &RsaPrivateKey::e,  &RsaPrivateKey::d,  &RsaPrivateKey::p,
    &RsaPrivateKey::q, &RsaPrivateKey::dp, &RsaPrivateKey::dq, &RsaPrivateKey::qinv};

// All eight fields must agree, so a reader that swaps two of them, such as dp and dq, is caught.
bool same_key(const RsaPrivateKey& a, const RsaPrivateKey& b) {
  for (auto f : kOrder) {
    if (BigInt::compare(a.*f, b.*f) != 0) return false;
  }
  return true;
}

// Identity bytes written field by field, with pad leading zero bytes each.
Bytes bytes_with(const RsaPrivateKey& k, std::size_t pad = 0) {
  Bytes out = {'Q', 'N', 'I', 'D', 1};
  for (auto f : kOrder) {
    // A field is a two-byte length, high byte first, and then that many bytes of value. A 256-byte
    // n gives 0x01 0x00; with pad 2 the length is 258, written 0x01 0x02.
    std::size_t len = (k.*f).byte_length() + pad;
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    Bytes v(len);
    (k.*f).to_bytes(v.data(), len);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(Identity, WritesAndReadsBack) {
  RsaPrivateKey key = interop().key();
  Bytes bytes = identity_to_bytes(key);
  EXPECT_EQ(bytes, bytes_with(key));
  // The bound is 5 header bytes, 8 lengths of 2, n and d of 256, five fields of 128 and an e of 3:
  // 5 + 16 + 512 + 640 + 3 = 1176. A value with a zero top byte is written shorter, hence not an
  // exact size.
  EXPECT_LE(bytes.size(), 1176u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 7), (Bytes{'Q', 'N', 'I', 'D', 1, 0x01, 0x00}));
  RsaPrivateKey back;
  // Preset so that the check below can show that a successful read leaves error alone.
  std::string error = "unchanged";
  ASSERT_TRUE(identity_from_bytes(bytes.data(), bytes.size(), back, error)) << error;
  EXPECT_TRUE(same_key(back, key));
  EXPECT_EQ(error, "unchanged");

  // Leading zero bytes are read; writing again gives the minimal bytes.
  Bytes padded = bytes_with(key, 2);
  ASSERT_TRUE(identity_from_bytes(padded.data(), padded.size(), back, error)) << error;
  EXPECT_TRUE(same_key(back, key));
  EXPECT_EQ(identity_to_bytes(back), bytes);
}

TEST(Identity, ReaderFailures) {
  const RsaPrivateKey good = interop().key();
  const Bytes bytes = identity_to_bytes(good);
  // Each row changes its own copy of good, so rows cannot affect one another. Encoding goes
  // through bytes_with, which writes whatever the fields hold, even a key that makes no sense.
  auto with = [&](auto change) {
    RsaPrivateKey k = good;
    change(k);
    return bytes_with(k);
  };
  // 125 bytes with the top bit of 0xC5 set are exactly 1000 bits. The value is odd so that parity
  // cannot be the reason for the refusal.
  Bytes small_n(125, 0xC5);  // 1000 bits, odd
  small_n.back() |= 1;
  Bytes huge(523, 0x00);  // one field of 521 significant bytes
  // 0x0209 is 521, the length of the field. The value then starts with 0x01, because leading zero
  // bytes would not count as significant.
  huge[0] = 0x02;
  huge[1] = 0x09;
  huge[2] = 0x01;
  Bytes huge_field = {'Q', 'N', 'I', 'D', 1};
  huge_field.insert(huge_field.end(), huge.begin(), huge.end());

  const char* kNot = "not an identity";
  const char* kVersion = "unsupported identity version";
  const char* kTruncated = "the identity is truncated or corrupt";
  const char* kTrailing = "the identity has bytes after its key: corrupt";
  const char* kSmall = "the identity key is too small or malformed to use";
  const char* kParts = "the identity key does not sign: its parts do not belong together";
  const char* kSign = "the identity key does not sign";
  const struct {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"empty", {}, kNot},
      {"magic alone", {'Q', 'N', 'I', 'D'}, kNot},
      {"wrong magic", {'Q', 'N', 'I', 'X', 1, 0, 0}, kNot},
      {"version 2", {'Q', 'N', 'I', 'D', 2}, kVersion},
      {"version 0", {'Q', 'N', 'I', 'D', 0, 0, 0}, kVersion},
      {"magic and version only", {'Q', 'N', 'I', 'D', 1}, kTruncated},
      {"one byte more", {'Q', 'N', 'I', 'D', 1, 0}, kTruncated},
      {"cut in qinv", Bytes(bytes.begin(), bytes.end() - 1), kTruncated},
      {"field over 520 bytes", huge_field, kTruncated},
      {"byte after qinv",
       [&] {
         Bytes b = bytes;
         b.push_back(0);
         return b;
       }(),
       kTrailing},
      {"1000-bit modulus",
       with([&](RsaPrivateKey& k) { k.n.from_bytes(small_n.data(), small_n.size()); }), kSmall},
      {"even modulus", with([](RsaPrivateKey& k) { k.n.limbs[0] ^= 1; }), kSmall},
      {"e = 0", with([](RsaPrivateKey& k) { k.e.used = 0; }), kSmall},
      {"even e", with([](RsaPrivateKey& k) { k.e.set_u32(65538); }), kSmall},
      {"dp plus one", with([](RsaPrivateKey& k) { k.dp.limbs[0] += 1; }), kParts},
      {"dq minus one", with([](RsaPrivateKey& k) { k.dq.limbs[0] -= 1; }), kParts},
      {"p = 0", with([](RsaPrivateKey& k) { k.p.used = 0; }), kParts},
      {"q = 1", with([](RsaPrivateKey& k) { k.q.set_u32(1); }), kParts},
      {"qinv changed", with([](RsaPrivateKey& k) { k.qinv.limbs[3] ^= 0x10; }), kSign},
      {"n changed", with([](RsaPrivateKey& k) { k.n.limbs[5] ^= 0x10; }), kSign},
      {"e changed", with([](RsaPrivateKey& k) { k.e.set_u32(3); }), kSign},
  };
  for (const auto& c : cases) {
    RsaPrivateKey out;
    // Marks the output key: e is 99 and n is empty. A reader that stored fields before finishing
    // its checks would disturb one of them and fail the row.
    out.e.set_u32(99);
    std::string error;
    EXPECT_FALSE(identity_from_bytes(c.data.data(), c.data.size(), out, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out.e.limbs[0], 99u) << c.name << ": key touched";
    EXPECT_EQ(out.n.used, 0) << c.name;
  }
  RsaPrivateKey out;
  std::string error;
  // A null pointer with a length of 10 must be refused before a byte is read, with the same error
  // as empty input.
  EXPECT_FALSE(identity_from_bytes(nullptr, 10, out, error));
  EXPECT_EQ(error, kNot);
}

TEST(Identity, DerivedKeysMatchTheReference) {
  RsaPrivateKey key = interop().key();
  std::uint8_t pub[32], again[32], seed[64];
  // Deriving twice shows that the result depends on the key alone, with no fresh randomness in it.
  dh_public_of(key, pub);
  dh_public_of(key, again);
  EXPECT_EQ(Bytes(pub, pub + 32), interop().bytes("dh_public"));
  EXPECT_EQ(Bytes(again, again + 32), Bytes(pub, pub + 32));
  pq_seed_of(key, seed);
  EXPECT_EQ(Bytes(seed, seed + 64), interop().bytes("pq_seed"));
}

TEST(Identity, MlkemPublicKeyMatchesTheReference) {
  RsaPrivateKey key = interop().key();
  // Starts non-empty so that a refusal has to clear it, which the branch below checks before
  // skipping.
  Bytes pq = {1, 2, 3};
  if (!pq_public_of(key, pq)) {
    EXPECT_TRUE(pq.empty());
    GTEST_SKIP() << "ML-KEM-768 is not available yet (mlkem_public_from_seed refuses)";
  }
  EXPECT_EQ(pq, interop().bytes("pq_public"));
  Bytes again;
  ASSERT_TRUE(pq_public_of(key, again));
  EXPECT_EQ(again, pq);
}

}  // namespace
}  // namespace qn::id
