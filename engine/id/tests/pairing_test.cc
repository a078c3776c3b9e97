/*
 * Checks the key and the MAC that two identities share. Each side's 32-byte public value comes
 * from dh_public_of and goes into the other side's pair_key and pair_mac. The results are compared
 * with stored answers and between the two sides, and peer values that must be refused are tried
 * last.
 */
#include "engine/id/pairing.h"

#include <gtest/gtest.h>

#include "engine/crypto/tests/rsa_fixture.h"
#include "engine/id/identity.h"
#include "engine/id/labels.h"

namespace qn::id {
namespace {

using crypto::RsaPrivateKey;
using testing::Bytes;
using testing::interop;

TEST(Labels, HaveTheirLengths) {
  // Wire contract: pinned by length here and by the known answers below.
  EXPECT_EQ(std::string(kIdentitySalt.text).size(), 23u);
  EXPECT_EQ(std::string(kIdentityInfo.text).size(), 13u);
  EXPECT_EQ(std::string(kMlkemSalt.text).size(), 26u);
  EXPECT_EQ(std::string(kMlkemInfo.text).size(), 13u);
  EXPECT_EQ(std::string(kPairSalt.text).size(), 21u);
  EXPECT_EQ(std::string(kProbe.text).size(), 27u);
}

TEST(Pairing, PairKeyAndMacMatchTheReference) {
  RsaPrivateKey key = interop().key();
  Bytes peer = interop().bytes("peer_public");
  std::uint8_t k[32];
  ASSERT_TRUE(pair_key(key, peer.data(), k));
  EXPECT_EQ(Bytes(k, k + 32), interop().bytes("pair_key"));
  Bytes msg = interop().bytes("pair_message");
  std::string mac = pair_mac(key, peer.data(), msg.data(), msg.size());
  // 32 bytes take 44 characters in padded base64: eleven groups of four.
  EXPECT_EQ(mac.size(), 44u);
  EXPECT_EQ(mac, interop().v.at("pair_mac"));
}

TEST(Pairing, BothSidesAgree) {
  RsaPrivateKey a = interop().key(), b;
  ASSERT_TRUE(crypto::rsa_generate(2048, b));
  std::uint8_t pa[32], pb[32], kab[32], kba[32];
  dh_public_of(a, pa);
  dh_public_of(b, pb);
  // Each side joins its own private key with the other's public value. Both must reach the same 32
  // bytes, or neither could check the other's MAC.
  ASSERT_TRUE(pair_key(a, pb, kab));
  ASSERT_TRUE(pair_key(b, pa, kba));
  EXPECT_EQ(Bytes(kab, kab + 32), Bytes(kba, kba + 32));
  const std::uint8_t msg[] = {'h', 'i'};
  EXPECT_EQ(pair_mac(a, pb, msg, 2), pair_mac(b, pa, msg, 2));
  EXPECT_NE(pair_mac(a, pb, msg, 2), pair_mac(a, pb, msg, 1));
  b.wipe();
}

TEST(Pairing, LowOrderPeerKeysAreRefused) {
  RsaPrivateKey key = interop().key();
  // A low-order peer value confines the shared result to a few values whatever the private key is,
  // so a pair key built on it would keep nothing secret.
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  for (const Bytes& peer : {zero, one}) {
    std::uint8_t k[32];
    EXPECT_FALSE(pair_key(key, peer.data(), k));
    // pair_mac returns a string, so its refusal is the empty string.
    EXPECT_EQ(pair_mac(key, peer.data(), nullptr, 0), "");
  }
}

}  // namespace
}  // namespace qn::id
