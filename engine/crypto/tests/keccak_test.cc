/*
 * Checks the Keccak permutation and the SHA-3 and SHAKE functions built on it. The permutation is
 * compared with fixed values and with its four-way form, and the functions with rows from a
 * reference file, both in one call and in pieces. keccak_accelerate switches the implementation
 * for later calls, so tests that turn it off turn it on again at the end.
 */
#include "engine/crypto/keccak.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/crypto/tests/kat_rows.h"
#include "engine/crypto/tests/test_util.h"

namespace qn::crypto {
namespace {

using qn::test::hex;
using qn::test::kat_rows;
using qn::test::unhex;

// A name that matches none of the three tests yields Shake256, so a misspelt row shows up as a
// wrong digest and not as an error.
std::unique_ptr<Sponge> make(const std::string& name) {
  if (name == "sha3_256") return std::make_unique<Sha3_256>();
  if (name == "sha3_512") return std::make_unique<Sha3_512>();
  if (name == "shake128") return std::make_unique<Shake128>();
  return std::make_unique<Shake256>();
}

std::vector<std::uint8_t> one_shot(const std::string& name, const std::vector<std::uint8_t>& msg,
                                   std::size_t out_len) {
  std::vector<std::uint8_t> out(out_len);
  // The two fixed-size hashes ignore out_len and write 32 or 64 bytes, so out must be at least
  // that large.
  if (name == "sha3_256") sha3_256(msg.data(), msg.size(), out.data());
  if (name == "sha3_512") sha3_512(msg.data(), msg.size(), out.data());
  if (name == "shake128") shake128(msg.data(), msg.size(), out.data(), out_len);
  if (name == "shake256") shake256(msg.data(), msg.size(), out.data(), out_len);
  return out;
}

TEST(Keccak, PermutationOfZeroState) {
  for (bool accelerated : {true, false}) {
    keccak_accelerate(accelerated);
    std::uint64_t s[25] = {};
    keccak_f1600(s);
    EXPECT_EQ(s[0], 0xF1258F7940E1DDE7u) << accelerated;
    EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249u) << accelerated;
  }
  keccak_accelerate(true);
}

// Four states at once equal four single permutations, with the processor's
// extensions and in the portable forms.
TEST(Keccak, FourWayMatchesSingle) {
  std::uint64_t single[4][25];
  alignas(32) std::uint64_t four[25][4];
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      // The four-way layout groups by lane: four[i][k] is lane i of state k, while single[k] holds
      // one state in sequence.
      single[k][i] = four[i][k] = x;
    }
    keccak_f1600(single[k]);
    // The second run feeds the permutation its own output, so the comparison covers chained use as
    // well.
    keccak_f1600(single[k]);
  }
  for (bool accelerated : {true, false}) {
    alignas(32) std::uint64_t state[25][4];
    // The four-way call works in place, so each mode starts from a fresh copy.
    std::memcpy(state, four, sizeof state);
    keccak_accelerate(accelerated);
    keccak_f1600_x4(state);
    keccak_f1600_x4(state);
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 25; ++i) ASSERT_EQ(state[i][k], single[k][i]) << accelerated << k << i;
    }
  }
  keccak_accelerate(true);
}

TEST(Keccak, OneShotMatchesHashlib) {
  const auto rows = kat_rows("keccak/kat.txt");
  // kat_rows returns no rows if the file cannot be opened, and the loop would then pass without
  // testing anything.
  ASSERT_GE(rows.size(), 50u);
  keccak_accelerate(false);  // the portable form here; the next test runs the other
  for (const auto& r : rows) {
    // A row holds the function name, output length, message in hex and expected output. Fields are
    // split on spaces and cannot be empty, so "-" stands for an empty message.
    const auto msg = r[2] == "-" ? std::vector<std::uint8_t>{} : unhex(r[2]);
    const auto out = one_shot(r[0], msg, std::stoul(r[1]));
    EXPECT_EQ(hex(out.data(), out.size()), r[3]) << r[0] << " of " << msg.size() << " bytes";
  }
  keccak_accelerate(true);
}

// Absorbing and squeezing in pieces of every awkward size gives the same bytes.
TEST(Keccak, IncrementalMatchesHashlib) {
  // Sizes are chosen around the 8-byte lane and the rates: 71 is one below SHA3-512's 72, 136
  // equals that of SHA3-256 and SHAKE256, and 167 and 169 surround SHAKE128's 168.
  const std::size_t pieces[] = {1, 5, 8, 71, 136, 167, 169};
  for (const auto& r : kat_rows("keccak/kat.txt")) {
    const auto msg = r[2] == "-" ? std::vector<std::uint8_t>{} : unhex(r[2]);
    const std::size_t out_len = std::stoul(r[1]);
    for (std::size_t piece : pieces) {
      auto sponge = make(r[0]);
      for (std::size_t at = 0; at < msg.size(); at += piece) {
        sponge->absorb(msg.data() + at, std::min(piece, msg.size() - at));
      }
      // finish closes the input, and has to come after the last absorb and before the first
      // squeeze.
      sponge->finish();
      std::vector<std::uint8_t> out(out_len);
      for (std::size_t at = 0; at < out_len; at += piece) {
        sponge->squeeze(out.data() + at, std::min(piece, out_len - at));
      }
      EXPECT_EQ(hex(out.data(), out.size()), r[3])
          << r[0] << " of " << msg.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Keccak, SqueezeBlocksContinuesTheStream) {
  const std::uint8_t msg[3] = {1, 2, 3};
  std::vector<std::uint8_t> whole(5 * kShake128Rate), blocks(5 * kShake128Rate);
  shake128(msg, sizeof msg, whole.data(), whole.size());
  Shake128 x;
  x.absorb(msg, sizeof msg);
  x.finish();
  // Three blocks, then one, then one through plain squeeze add up to the five in whole, so each
  // call must resume where the last one stopped.
  x.squeeze_blocks(blocks.data(), 3);
  x.squeeze_blocks(blocks.data() + 3 * kShake128Rate, 1);
  x.squeeze(blocks.data() + 4 * kShake128Rate, kShake128Rate);
  EXPECT_EQ(whole, blocks);
}

}  // namespace
}  // namespace qn::crypto
