/*
 * Tests BigInt's byte conversion, comparison, subtraction, division and wiping. Edge cases are
 * written out by hand, while divmod is compared with OpenSSL's BN_div on random operands. The
 * helpers from and bytes_of carry values in and out as big-endian bytes, so both libraries'
 * results can be compared directly.
 */
#include "engine/crypto/bigint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <vector>

namespace qn::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

BigInt from(const Bytes& b) {
  BigInt v;
  EXPECT_TRUE(v.from_bytes(b.data(), b.size()));
  return v;
}

Bytes bytes_of(const BigInt& v) {
  Bytes out(v.byte_length());
  EXPECT_TRUE(v.to_bytes(out.data(), out.size()));
  return out;
}

TEST(BigInt, FromBytesLimitsAndZero) {
  // The limit applies to the value, not the input length: 521 bytes with a leading zero still fit
  // in 130 words of 32 bits, but a leading 0x01 needs a bit more than 4160.
  Bytes b(521, 0xAB);
  b[0] = 0x00;
  BigInt v;
  EXPECT_TRUE(v.from_bytes(b.data(), b.size()));
  EXPECT_EQ(v.bit_length(), 520 * 8);
  EXPECT_EQ(v.used, 130);
  b[0] = 0x01;
  EXPECT_FALSE(v.from_bytes(b.data(), b.size()));

  Bytes zeros(40, 0);
  // A nonzero value beforehand proves that zero input really resets v.
  v.set_u32(7);
  EXPECT_TRUE(v.from_bytes(zeros.data(), zeros.size()));
  EXPECT_EQ(v.used, 0);
  v.set_u32(7);
  EXPECT_TRUE(v.from_bytes(nullptr, 0));
  EXPECT_EQ(v.used, 0);
  EXPECT_FALSE(v.from_bytes(nullptr, 1));

  // Byte order: the last byte is the low byte of word 0.
  v = from({0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(v.used, 2);
  EXPECT_EQ(v.limbs[0], 0x02030405u);
  EXPECT_EQ(v.limbs[1], 0x01u);
  EXPECT_EQ(v.bit_length(), 33);
}

TEST(BigInt, ToBytes) {
  BigInt zero;
  EXPECT_TRUE(zero.to_bytes(nullptr, 0));
  Bytes big(256, 0x5A);
  big[0] = 0xC1;
  BigInt v = from(big);
  Bytes out(300, 0xEE);
  EXPECT_FALSE(v.to_bytes(out.data(), 255));
  EXPECT_EQ(out[0], 0xEE);  // nothing written on refusal
  // A larger buffer is padded on the left: 300 - 256 = 44 zero bytes come first.
  ASSERT_TRUE(v.to_bytes(out.data(), 300));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 44), Bytes(44, 0));
  EXPECT_EQ(Bytes(out.begin() + 44, out.end()), big);
}

TEST(BigInt, CompareSubAndSmallCases) {
  BigInt a = from({0x01, 0x00, 0x00, 0x00, 0x00});
  BigInt b = from({0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(BigInt::compare(a, b), 1);
  EXPECT_EQ(BigInt::compare(b, a), -1);
  EXPECT_EQ(BigInt::compare(a, a), 0);
  BigInt r;
  EXPECT_FALSE(BigInt::sub(b, a, r));
  ASSERT_TRUE(BigInt::sub(a, b, r));
  EXPECT_EQ(bytes_of(r), Bytes{0x01});  // borrow across a word
  ASSERT_TRUE(BigInt::sub(a, a, r));
  EXPECT_EQ(r.used, 0);

  BigInt zero;
  EXPECT_FALSE(BigInt::mod(a, zero, r));
  ASSERT_TRUE(BigInt::mod(b, a, r));
  EXPECT_EQ(BigInt::compare(r, b), 0);  // below the divisor: its own remainder
  // Output aliasing an input.
  BigInt x = from({0x01, 0x00, 0x00, 0x00, 0x05});
  BigInt three;
  three.set_u32(3);
  // The quotient overwrites its own dividend, and a null remainder is allowed: 0x100000005 / 3 =
  // 0x55555557.
  ASSERT_TRUE(BigInt::divmod(x, three, &x, nullptr));
  EXPECT_EQ(bytes_of(x), (Bytes{0x55, 0x55, 0x55, 0x57}));
}

// Frees its BIGNUM on scope exit; a copy would free the same pointer twice.
struct Bn {
  BIGNUM* p = BN_new();
  ~Bn() { BN_free(p); }
};

// Zero gives an empty vector, the form bytes_of must match when a remainder is zero.
Bytes bn_bytes(const BIGNUM* b) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// Random operands with long runs of 0x00 and 0xFF words, the shapes that
// reach the rare correction and add-back steps of long division.
Bytes operand(std::mt19937& rng, std::size_t len) {
  Bytes b(len);
  int style = static_cast<int>(rng() % 3);
  for (auto& c : b) {
    // The byte comes from r >> 8 because r % 8 == 0 fixes the low three bits of r.
    std::uint32_t r = rng();
    c = style == 0   ? static_cast<std::uint8_t>(r)
        : style == 1 ? (r % 8 == 0 ? static_cast<std::uint8_t>(r >> 8) : 0xFF)
                     : (r % 8 == 0 ? static_cast<std::uint8_t>(r >> 8) : 0x00);
  }
  // A nonzero first byte keeps the chosen length and guarantees that the divisor is never zero.
  if (len > 0 && b[0] == 0) b[0] = 0x80;
  return b;
}

TEST(BigInt, DivmodMatchesOpenSsl) {
  // The fixed seed repeats the same operands on each run, so a reported case number can be
  // reproduced.
  std::mt19937 rng(1234);
  BN_CTX* ctx = BN_CTX_new();
  for (int i = 0; i < 3000; ++i) {
    std::size_t alen = 1 + rng() % 520;
    std::size_t blen = 1 + rng() % alen;
    Bytes ab = operand(rng, alen), bb = operand(rng, blen);
    BigInt a = from(ab), b = from(bb), q, r;
    ASSERT_TRUE(BigInt::divmod(a, b, &q, &r));
    Bn ba, bbn, bq, br;
    BN_bin2bn(ab.data(), static_cast<int>(ab.size()), ba.p);
    BN_bin2bn(bb.data(), static_cast<int>(bb.size()), bbn.p);
    ASSERT_EQ(BN_div(bq.p, br.p, ba.p, bbn.p, ctx), 1);
    ASSERT_EQ(bytes_of(q), bn_bytes(bq.p)) << "case " << i;
    ASSERT_EQ(bytes_of(r), bn_bytes(br.p)) << "case " << i;
    // Normal form: trimmed.
    ASSERT_TRUE(q.used == 0 || q.limbs[q.used - 1] != 0);
    ASSERT_TRUE(r.used == 0 || r.limbs[r.used - 1] != 0);
  }
  BN_CTX_free(ctx);
}

TEST(BigInt, WipeClearsEveryWord) {
  Bytes b(520, 0x77);
  BigInt v = from(b);
  v.wipe();
  EXPECT_EQ(v.used, 0);
  // used alone could read 0 while old words remained, so the storage itself is checked.
  for (std::uint32_t w : v.limbs) ASSERT_EQ(w, 0u);
}

}  // namespace
}  // namespace qn::crypto
