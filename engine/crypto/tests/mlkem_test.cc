/*
 * Checks ML-KEM key generation, encapsulation and decapsulation against stored reference rows, and
 * the sampling and compression steps beneath them against plain reference arithmetic. The
 * parameterised tests rebuild keys, ciphertexts and secrets from the rows and compare them in hex
 * or as SHA-256 digests, once for each Keccak setting. The other tests cover random round trips,
 * refused inputs and the polynomial helpers. The Keccak setting outlives a single test, so code
 * that switches it must turn acceleration back on when it is done.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "engine/crypto/keccak.h"
#include "engine/crypto/mlkem_internal.h"
#include "engine/crypto/mlkem_poly.h"
#include "engine/crypto/tests/kat_rows.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"

namespace qn::crypto {
namespace {

using qn::test::hex;
using qn::test::kat_rows;
using qn::test::unhex;
using Bytes = std::vector<std::uint8_t>;

std::string sha256_hex(const std::uint8_t* p, std::size_t n) {
  std::uint8_t d[32];
  SHA256(p, n, d);
  return hex(d, sizeof d);
}

Bytes public_from_seed(const Bytes& seed) {
  Bytes pk(kMlkemPublicSize);
  EXPECT_TRUE(vetted::mlkem_public_from_seed(seed.data(), pk.data()));
  return pk;
}

// Success is expected for altered ciphertexts too: a rejected one shows only in the secret that
// comes back, not in the return value.
Bytes decap(const Bytes& seed, const Bytes& ct) {
  Bytes ss(kMlkemSecretSize);
  EXPECT_TRUE(vetted::mlkem_decap(seed.data(), ct.data(), ss.data()));
  return ss;
}

// The reference vectors run with Keccak on the processor's extensions (where
// present) and in its portable forms.
class MlkemVectors : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { keccak_accelerate(GetParam()); }
  // Goes back to true whatever the parameter was; otherwise tests that run after a portable case
  // would stay on the portable form.
  void TearDown() override { keccak_accelerate(true); }
};

INSTANTIATE_TEST_SUITE_P(Keccak, MlkemVectors, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "accelerated" : "portable"; });

TEST_P(MlkemVectors, PublicKeysMatchPython) {
  const auto rows = kat_rows("mlkem/keygen.txt");
  // The exact count keeps a shortened or empty fixture from passing with little or nothing
  // compared.
  ASSERT_EQ(rows.size(), 34u);
  for (const auto& r : rows) {
    const Bytes pk = public_from_seed(unhex(r[0]));
    EXPECT_EQ(sha256_hex(pk.data(), pk.size()), r[1]) << "seed " << r[0];
    // A third column holds the whole key in hex, which shows where bytes differ when the digest
    // can only say that they do.
    if (r.size() > 2) {
      EXPECT_EQ(hex(pk.data(), pk.size()), r[2]);
    }
  }
}

// Python's ciphertexts give Python's secrets; with one bit flipped, the same
// implicit-rejection secret as Python's.
TEST_P(MlkemVectors, DecapsulatesPythonCiphertexts) {
  const auto rows = kat_rows("mlkem/decap.txt");
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& r : rows) {
    const Bytes seed = unhex(r[0]);
    Bytes ct = unhex(r[1]);
    ASSERT_EQ(ct.size(), kMlkemCiphertextSize);
    EXPECT_EQ(hex(decap(seed, ct).data(), 32), r[2]) << "seed " << r[0];
    const unsigned long bit = std::stoul(r[3]);
    // The row gives a bit index over the whole ciphertext: bit 13 is byte 1, mask 0x20.
    ct[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(hex(decap(seed, ct).data(), 32), r[4]) << "bit " << bit;
  }
}

// The fixture holds digests of our ciphertexts that Python decapsulated to
// our secrets; the encapsulation is made again from the same message.
TEST_P(MlkemVectors, PythonDecapsulatesOurCiphertexts) {
  const auto rows = kat_rows("mlkem/encap.txt");
  ASSERT_EQ(rows.size(), 18u);
  for (const auto& r : rows) {
    const Bytes seed = unhex(r[0]), m = unhex(r[1]);
    const Bytes pk = public_from_seed(seed);
    Bytes ct(kMlkemCiphertextSize), ss(kMlkemSecretSize);
    // With the message fixed the result is repeatable, so a digest can pin it; vetted::mlkem_encap
    // takes no message and must differ from call to call.
    ASSERT_TRUE(mlkem::encap_with_message(pk.data(), pk.size(), m.data(), ct.data(), ss.data()));
    EXPECT_EQ(sha256_hex(ct.data(), ct.size()), r[2]) << "seed " << r[0];
    EXPECT_EQ(hex(ss.data(), ss.size()), r[3]);
    EXPECT_EQ(decap(seed, ct), ss);
  }
}

TEST(Mlkem, RandomEncapsulationsRoundTrip) {
  for (std::uint8_t i = 0; i < 4; ++i) {
    Bytes seed(kMlkemSeedSize, i);
    seed[63] = 0x5a;
    const Bytes pk = public_from_seed(seed);
    Bytes ct1(kMlkemCiphertextSize), ss1(32), ct2(kMlkemCiphertextSize), ss2(32);
    ASSERT_TRUE(vetted::mlkem_encap(pk.data(), pk.size(), ct1.data(), ss1.data()));
    ASSERT_TRUE(vetted::mlkem_encap(pk.data(), pk.size(), ct2.data(), ss2.data()));
    EXPECT_NE(ct1, ct2);
    EXPECT_NE(ss1, ss2);
    EXPECT_EQ(decap(seed, ct1), ss1);
    EXPECT_EQ(decap(seed, ct2), ss2);
    // Another seed's z gives another rejection secret, never the real one.
    Bytes other = seed;
    other[0] ^= 1;
    EXPECT_NE(decap(other, ct1), ss1);
  }
}

// set_coeff writes a 12-bit value at index i of the encoded t-hat.
void set_coeff(Bytes& pk, std::size_t i, std::uint16_t v) {
  // Two 12-bit values share three bytes, the even one in byte 0 and the low nibble of byte 1, the
  // odd one in the rest. Writing 3329 (0xd01) at index 1 puts 1 in the high nibble of b[1] and
  // 0xd0 in b[2]. Index 767 starts at byte 1149 and so ends at 1151, just before rho.
  std::uint8_t* b = pk.data() + 3 * (i / 2);
  if (i % 2 == 0) {
    b[0] = static_cast<std::uint8_t>(v);
    // The mask keeps the neighbour's nibble, so each case changes one coefficient and no other.
    b[1] = static_cast<std::uint8_t>((b[1] & 0xf0) | (v >> 8));
  } else {
    b[1] = static_cast<std::uint8_t>((b[1] & 0x0f) | ((v & 0x0f) << 4));
    b[2] = static_cast<std::uint8_t>(v >> 4);
  }
}

TEST(Mlkem, EncapChecksThePublicKey) {
  const Bytes good = public_from_seed(Bytes(kMlkemSeedSize, 7));
  Bytes longer = good;
  longer.push_back(0);
  // 3328 is the largest reduced value, 3329 the modulus itself and 4095 the most that 12 bits
  // hold. The refused positions are even, odd, middle and last, so a check that skips half of a
  // pair or stops early fails here.
  struct Case {
    const char* name;
    std::size_t coeff;
    std::uint16_t value;
    bool accepted;
  } cases[] = {
      {"first coefficient q-1", 0, 3328, true},   {"first coefficient q", 0, 3329, false},
      {"odd coefficient q", 1, 3329, false},      {"last coefficient 4095", 767, 4095, false},
      {"middle coefficient q", 300, 3329, false}, {"last coefficient 0", 767, 0, true},
  };
  for (const auto& c : cases) {
    Bytes pk = good;
    set_coeff(pk, c.coeff, c.value);
    Bytes ct(kMlkemCiphertextSize), ss(32);
    EXPECT_EQ(vetted::mlkem_encap(pk.data(), pk.size(), ct.data(), ss.data()), c.accepted)
        << c.name;
  }
  Bytes ct(kMlkemCiphertextSize), ss(32);
  EXPECT_FALSE(vetted::mlkem_encap(nullptr, kMlkemPublicSize, ct.data(), ss.data()));
  EXPECT_FALSE(vetted::mlkem_encap(good.data(), 1183, ct.data(), ss.data()));
  // This buffer really has 1185 bytes, one more than a key, so the length alone is at fault.
  EXPECT_FALSE(vetted::mlkem_encap(longer.data(), 1185, ct.data(), ss.data()));
  // rho is any 32 bytes.
  Bytes any_rho = good;
  // The 768 coefficients fill 768 * 12 / 8 = 1152 bytes. Read as coefficients, 0xff bytes would
  // give 4095, so a range check that ran on into rho would refuse this key.
  std::memset(any_rho.data() + 1152, 0xff, 32);
  EXPECT_TRUE(vetted::mlkem_encap(any_rho.data(), any_rho.size(), ct.data(), ss.data()));
}

TEST(Mlkem, RefusesNullArguments) {
  std::uint8_t seed[64] = {}, pk[1184], ct[1088] = {}, ss[32];
  EXPECT_FALSE(vetted::mlkem_public_from_seed(nullptr, pk));
  EXPECT_FALSE(vetted::mlkem_public_from_seed(seed, nullptr));
  // A valid key is needed from here on, so that the null output is the only reason for the two
  // encapsulations to be refused.
  ASSERT_TRUE(vetted::mlkem_public_from_seed(seed, pk));
  EXPECT_FALSE(vetted::mlkem_encap(pk, sizeof pk, nullptr, ss));
  EXPECT_FALSE(vetted::mlkem_encap(pk, sizeof pk, ct, nullptr));
  EXPECT_FALSE(vetted::mlkem_decap(nullptr, ct, ss));
  EXPECT_FALSE(vetted::mlkem_decap(seed, nullptr, ss));
  EXPECT_FALSE(vetted::mlkem_decap(seed, ct, nullptr));
}

// SampleNTT read straight from a long SHAKE128 stream; returns the bytes used.
std::size_t sample_ntt_reference(mlkem::Poly& r, const std::uint8_t rho[32], std::uint8_t x,
                                 std::uint8_t y) {
  // Six blocks of 168 bytes give 672 candidates, of which about 3329 in 4096 are kept, far more
  // than the 256 needed.
  std::uint8_t in[34], stream[6 * kShake128Rate];
  std::memcpy(in, rho, 32);
  in[32] = x;
  in[33] = y;
  shake128(in, sizeof in, stream, sizeof stream);
  int n = 0;
  std::size_t pos = 0;
  for (; n < 256; pos += 3) {
    // Three bytes give two candidates: 01 d0 12 gives d1 = 1 and d2 = 0x12d = 301. Values of 3329
    // and up are dropped, not reduced, which would favour small values.
    const int d1 = stream[pos] | (stream[pos + 1] & 15) << 8;
    const int d2 = stream[pos + 1] >> 4 | stream[pos + 2] << 4;
    if (d1 < 3329) r.c[n++] = static_cast<std::int16_t>(d1);
    // d1 may just have filled the last slot, so the count is tested again before d2 is stored.
    if (d2 < 3329 && n < 256) r.c[n++] = static_cast<std::int16_t>(d2);
  }
  return pos;
}

// Now and then three blocks of the stream are not enough; the batch of four
// must then draw more for the short ones only as far as they need.
TEST(Mlkem, MatrixSamplingPastThreeBlocks) {
  int long_ones = 0;
  for (bool accelerated : {true, false}) {
    keccak_accelerate(accelerated);
    for (std::uint8_t seed = 0; seed < 64; ++seed) {
      std::uint8_t rho[32];
      sha3_256(&seed, 1, rho);
      const std::uint8_t xy[4][2] = {{0, 0}, {1, 0}, {2, 1}, {0, 2}};
      mlkem::Poly four[4], one, want;
      mlkem::Poly* const r[4] = {&four[0], &four[1], &four[2], &four[3]};
      mlkem::sample_ntt_x4(r, rho, xy);
      for (int k = 0; k < 4; ++k) {
        // Three blocks are 504 bytes, a whole number of triples, so a larger count means that the
        // fourth block was read. The sum must end above zero, or the case this test is for never
        // came up.
        long_ones += sample_ntt_reference(want, rho, xy[k][0], xy[k][1]) > 3 * kShake128Rate;
        mlkem::sample_ntt(one, rho, xy[k][0], xy[k][1]);
        ASSERT_EQ(0, std::memcmp(want.c, four[k].c, sizeof want.c)) << int(seed) << " " << k;
        ASSERT_EQ(0, std::memcmp(want.c, one.c, sizeof want.c)) << int(seed) << " " << k;
      }
    }
  }
  keccak_accelerate(true);
  EXPECT_GT(long_ones, 0);
}

// Compression is done by multiply and shift (no division on secrets); check it
// against exact rounding for every input and each width in use.
TEST(Mlkem, CompressionRoundsExactly) {
  for (int d : {1, 4, 10, 11}) {
    for (std::uint32_t x = 0; x < 3329; ++x) {
      // Adding half the divisor before dividing rounds to nearest, and the remainder wraps 2^d to
      // 0. For d = 1, x = 832 gives 6657 / 6658 = 0, x = 833 gives 6661 / 6658 = 1, and x = 2497
      // gives 13317 / 6658 = 2, which wraps to 0.
      const std::uint32_t exact = ((2 * (x << d) + 3329) / (2 * 3329)) % (1u << d);
      ASSERT_EQ(mlkem::compress_coeff(x, d), exact) << "d " << d << " x " << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // Decompressed values lie more than one apart even at d = 11 (3329 / 2048), so rounding must
      // lead back to the same y.
      ASSERT_EQ(mlkem::compress_coeff(mlkem::decompress_coeff(y, d), d), y) << "d " << d;
    }
  }
}

}  // namespace
}  // namespace qn::crypto
