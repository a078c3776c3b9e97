#include "engine/crypto/keccak.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/crypto/tests/kat_rows.h"

namespace qn::crypto {
namespace {

using testing::hex;
using testing::kat_rows;
using testing::unhex;

std::unique_ptr<Sponge> make(const std::string& name) {
  if (name == "sha3_256") return std::make_unique<Sha3_256>();
  if (name == "sha3_512") return std::make_unique<Sha3_512>();
  if (name == "shake128") return std::make_unique<Shake128>();
  return std::make_unique<Shake256>();
}

std::vector<std::uint8_t> one_shot(const std::string& name, const std::vector<std::uint8_t>& msg,
                                   std::size_t out_len) {
  std::vector<std::uint8_t> out(out_len);
  if (name == "sha3_256") sha3_256(msg.data(), msg.size(), out.data());
  if (name == "sha3_512") sha3_512(msg.data(), msg.size(), out.data());
  if (name == "shake128") shake128(msg.data(), msg.size(), out.data(), out_len);
  if (name == "shake256") shake256(msg.data(), msg.size(), out.data(), out_len);
  return out;
}

TEST(Keccak, PermutationOfZeroState) {
  std::uint64_t s[25] = {};
  keccak_f1600(s);
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7u);
  EXPECT_EQ(s[24], 0xEAF1FF7B5CECA249u);
}

TEST(Keccak, OneShotMatchesHashlib) {
  const auto rows = kat_rows("keccak/kat.txt");
  ASSERT_GE(rows.size(), 50u);
  for (const auto& r : rows) {
    const auto msg = unhex(r[2]);
    const auto out = one_shot(r[0], msg, std::stoul(r[1]));
    EXPECT_EQ(hex(out.data(), out.size()), r[3]) << r[0] << " of " << msg.size() << " bytes";
  }
}

// Absorbing and squeezing in pieces of every awkward size gives the same bytes.
TEST(Keccak, IncrementalMatchesHashlib) {
  const std::size_t pieces[] = {1, 5, 8, 71, 136, 167, 169};
  for (const auto& r : kat_rows("keccak/kat.txt")) {
    const auto msg = unhex(r[2]);
    const std::size_t out_len = std::stoul(r[1]);
    for (std::size_t piece : pieces) {
      auto sponge = make(r[0]);
      for (std::size_t at = 0; at < msg.size(); at += piece) {
        sponge->absorb(msg.data() + at, std::min(piece, msg.size() - at));
      }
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
  x.squeeze_blocks(blocks.data(), 3);
  x.squeeze_blocks(blocks.data() + 3 * kShake128Rate, 1);
  x.squeeze(blocks.data() + 4 * kShake128Rate, kShake128Rate);
  EXPECT_EQ(whole, blocks);
}

}  // namespace
}  // namespace qn::crypto
