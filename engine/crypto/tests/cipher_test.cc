/*
 * Checks the AES block cipher, its counter mode, X25519, the constant-time helpers and the random
 * source. Counter mode is tested against fixed ciphertexts and also against a key stream that
 * manual_stream assembles from single encrypt_block calls, which separates counter handling from
 * the block cipher itself. Operation counters are read before and after a call and compared as
 * differences, because other tests in the same process raise them too.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <cstring>

#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/random.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"

namespace qn::crypto {
namespace {

using test::hex;
using test::unhex;

TEST(Aes, Fips197Blocks) {
  const struct {
    const char* key;
    int bits;
    const char* ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", 192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256,
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const auto pt = unhex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    Aes aes;
    // The unhex result is a temporary that dies at the end of this statement, so set_key must be
    // finished with the key bytes when it returns.
    ASSERT_TRUE(aes.set_key(unhex(c.key).data(), c.bits));
    std::uint8_t out[16];
    aes.encrypt_block(pt.data(), out);
    EXPECT_EQ(hex(out, 16), c.ct) << c.bits;
  }
}

TEST(Aes, RefusedKeySizesStillCountOneKey) {
  // The buffer has 64 bytes so that even the 512-bit request has real memory behind it. The sizes
  // tried include both neighbours of 256 and a negative number.
  const std::uint8_t key[64] = {};
  for (int bits : {0, 64, 255, 257, 512, -128}) {
    const auto before = vetted_operations(Primitive::kAesKeys);
    Aes aes;
    EXPECT_FALSE(aes.set_key(key, bits)) << bits;
    EXPECT_EQ(vetted_operations(Primitive::kAesKeys), before + 1) << bits;
  }
}

TEST(AesCtr, Sp80038aCounterMode) {
  const auto iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const struct {
    const char* key;
    int bits;
    const char* ct;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 128,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 256,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    AesCtr ctr;
    ASSERT_TRUE(ctr.init(unhex(c.key).data(), c.bits));
    std::vector<std::uint8_t> out(pt.size());
    ctr.process(iv.data(), pt.data(), out.data(), pt.size());
    // Passing the same iv again restarts the same key stream, so the second XOR undoes the first.
    EXPECT_EQ(hex(out), c.ct);
    // In place, and decryption is the same call.
    ctr.process(iv.data(), out.data(), out.data(), out.size());
    EXPECT_EQ(hex(out), hex(pt));
  }
}

// Key stream block k for a given iv, built by hand from single blocks.
std::vector<std::uint8_t> manual_stream(const Aes& aes, std::vector<std::uint8_t> iv,
                                        std::size_t blocks) {
  // Bytes 12 to 15 are the counter, most significant byte first. Holding it in 32 unsigned bits
  // makes ++c step from 0xFFFFFFFF to 0 with no carry into bytes 0 to 11. The iv is a by-value
  // copy, so the caller's start value survives the rewriting below.
  std::uint32_t c = (iv[12] << 24) | (iv[13] << 16) | (iv[14] << 8) | iv[15];
  std::vector<std::uint8_t> out(blocks * 16);
  for (std::size_t k = 0; k < blocks; ++k, ++c) {
    for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
    aes.encrypt_block(iv.data(), out.data() + 16 * k);
  }
  return out;
}

TEST(AesCtr, CounterWrapsInLastFourBytesOnly) {
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  AesCtr ctr;
  Aes aes;
  ASSERT_TRUE(ctr.init(key, 256));
  ASSERT_TRUE(aes.set_key(key, 256));
  // Wrap at the first block, and a wrap deep inside a long message.
  for (std::uint32_t start : {0xFFFFFFFFu, 0xFFFFFFF0u}) {
    auto iv = unhex("a0a1a2a3a4a5a6a7a8a9aaab00000000");
    for (int i = 0; i < 4; ++i) iv[12 + i] = static_cast<std::uint8_t>(start >> (24 - 8 * i));
    const std::size_t len = 40 * 16 + 5;
    // Encrypting zeros exposes the bare key stream. The length is 645 bytes, 40 blocks and 5
    // bytes, so 41 blocks are built by hand and cut to fit. From 0xFFFFFFF0, blocks 0 to 15 run up
    // to 0xFFFFFFFF and block 16, at byte 256, uses counter 0.
    std::vector<std::uint8_t> zeros(len, 0), out(len);
    ctr.process(iv.data(), zeros.data(), out.data(), len);
    auto want = manual_stream(aes, iv, 41);
    want.resize(len);
    EXPECT_EQ(hex(out), hex(want)) << start;
  }
  // The second block after ff ff ff ff is counter 0 with bytes 0..11 kept.
  auto iv = unhex("000102030405060708090a0bffffffff");
  std::uint8_t zero[32] = {}, out[32], b2[16];
  ctr.process(iv.data(), zero, out, 32);
  auto iv2 = unhex("000102030405060708090a0b00000000");
  aes.encrypt_block(iv2.data(), b2);
  EXPECT_EQ(hex(out + 16, 16), hex(b2, 16));
}

TEST(AesCtr, LengthsAndPartialBlocks) {
  std::uint8_t key[32] = {1};
  AesCtr ctr;
  ASSERT_TRUE(ctr.init(key, 256));
  const auto iv = unhex("00000000000000000000000000000001");
  // With length 0 the output must stay untouched, even though the pointers are valid.
  std::uint8_t sentinel = 0xAB;
  ctr.process(iv.data(), &sentinel, &sentinel, 0);
  EXPECT_EQ(sentinel, 0xAB);

  std::vector<std::uint8_t> zeros(1200, 0), full(1200), part(1200, 0);
  ctr.process(iv.data(), zeros.data(), full.data(), 1200);
  // The lengths sit on and around block edges: 33 is two blocks and one byte, 255 and 257 straddle
  // sixteen blocks, and 1199 ends one byte short of the full buffer.
  for (std::size_t len : {1u, 15u, 16u, 17u, 33u, 172u, 255u, 257u, 1199u}) {
    ctr.process(iv.data(), zeros.data(), part.data(), len);
    EXPECT_EQ(hex(part.data(), len), hex(full.data(), len)) << len;  // a prefix of one stream
  }
}

TEST(X25519, Rfc7748Vectors) {
  const auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::uint8_t pa[32], pb[32], s1[32], s2[32];
  x25519_public_from_secret(a.data(), pa);
  x25519_public_from_secret(b.data(), pb);
  EXPECT_EQ(hex(pa, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(pb, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared value.
  ASSERT_TRUE(x25519_shared(a.data(), pb, s1));
  ASSERT_TRUE(x25519_shared(b.data(), pa, s2));
  EXPECT_EQ(hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(s2, 32), hex(s1, 32));

  // This scalar is not stored clamped: its first byte a5 has low bits set and its last byte c4 has
  // the top bit set. The expected result comes out only if x25519_shared clamps on use, to a0 and
  // 44.
  const auto k = unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  ASSERT_TRUE(x25519_shared(k.data(), u.data(), s1));
  EXPECT_EQ(hex(s1, 32), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  const auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::uint8_t out[32];
  const std::uint8_t zero[32] = {};
  // The points 0 and 1 have low order, so a clamped scalar yields an all-zero secret whoever holds
  // it. The call has to report failure instead of handing that out.
  EXPECT_FALSE(x25519_shared(a.data(), zero, out));
  auto one = std::vector<std::uint8_t>(32, 0);
  one[0] = 1;
  EXPECT_FALSE(x25519_shared(a.data(), one.data(), out));
  EXPECT_EQ(ERR_peek_error(), 0u);  // no failure left behind for later library calls
}

TEST(X25519, GeneratedSecretsAreClampedAndCounted) {
  std::uint8_t s[32], p[32];
  const auto before = vetted_operations(Primitive::kX25519);
  // An unclamped random secret would pass both masks once in 32 tries (1/8 times 1/4), so sixteen
  // rounds make a lucky pass negligible.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(x25519_generate_secret(s));
    EXPECT_EQ(s[0] & 7, 0);
    EXPECT_EQ(s[31] & 0xC0, 0x40);
  }
  EXPECT_EQ(vetted_operations(Primitive::kX25519), before);  // generating is not counted
  x25519_public_from_secret(s, p);
  EXPECT_EQ(vetted_operations(Primitive::kX25519), before + 1);
}

TEST(ConstantTime, EqualsAndZero) {
  std::uint8_t a[40], b[40];
  for (int i = 0; i < 40; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i);
  EXPECT_TRUE(secure_equals(a, b, 0));
  EXPECT_TRUE(secure_equals(a, b, 40));
  // The difference is in the last byte, so length 40 must see it and length 39 must not.
  b[39] ^= 1;
  EXPECT_FALSE(secure_equals(a, b, 40));
  EXPECT_TRUE(secure_equals(a, b, 39));
  // Only the top bit differs here, which a comparison that lost high bits would miss.
  b[0] ^= 0x80;
  EXPECT_FALSE(secure_equals(a, b, 1));
  secure_zero(a, 40);
  for (auto v : a) EXPECT_EQ(v, 0);
}

TEST(Random, FillsAndDiffers) {
  EXPECT_TRUE(random_bytes(nullptr, 0));  // asks nothing of the system
  std::vector<std::uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Not all zero, and every byte value shows up in 4 KiB of output.
  std::array<int, 256> seen{};
  for (auto v : a) seen[v]++;
  int distinct = 0;
  for (int n : seen) distinct += n > 0;
  // With 4096 uniform draws even one missing value is rare, so the limit of 240 leaves wide room
  // against chance failures.
  EXPECT_GT(distinct, 240);
}

}  // namespace
}  // namespace qn::crypto
