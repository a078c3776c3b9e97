/*
 * Checks the base64 functions against known vectors, round trips and malformed input. The decoder
 * has to be strict about alphabet, length and padding, yet accept nonzero spare bits in a padded
 * group.
 */
#include <gtest/gtest.h>

#include "engine/crypto/base64.h"
#include "engine/crypto/tests/test_util.h"

namespace qn::crypto {
namespace {

using test::bytes;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : cases) {
    auto p = bytes(plain);
    EXPECT_EQ(base64_encode(p.data(), p.size()), enc);
    // Starting with stale bytes shows that decoding replaces out rather than appending, even for
    // empty text.
    std::vector<std::uint8_t> out{9, 9};
    ASSERT_TRUE(base64_decode(enc, out)) << enc;
    EXPECT_EQ(out, p) << enc;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  // The lengths cover each remainder modulo 3, and 256 includes every byte value. For 253 the size
  // is 255 / 3 * 4 = 340.
  for (std::size_t n : {253u, 254u, 255u, 256u}) {
    std::string t = base64_encode(all.data(), n);
    EXPECT_EQ(t.size(), (n + 2) / 3 * 4);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(base64_decode(t, back));
    EXPECT_EQ(back, std::vector<std::uint8_t>(all.begin(), all.begin() + n));
  }
}

TEST(Base64, StrictRefusals) {
  const std::string refused[] = {
      "Zm9",
      "Zm9v\n",
      "Zm 9v",
      " Zm9v",
      "Zm9v\t",
      "Zg==Zg==",
      "Zg=A",
      "Z===",
      "====",
      "=g==",
      "Zm9v-_-_",
      "Zm9vYg=\n",
      std::string("Zm\0v", 4),
      "Zm9\xc3\xa9",
      "Zm9\x80",
      "Zm9vY===",
      "Zm9vYg=",
  };
  for (const auto& t : refused) {
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(base64_decode(t, out)) << t;
  }
}

// In "Zh==" the h is 100001; its top two bits complete 0x66 and the low 0001 is dropped, so it
// decodes like "Zg==".
TEST(Base64, PaddedGroupIgnoresSpareBits) {
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(base64_decode("Zh==", out));
  EXPECT_EQ(out, std::vector<std::uint8_t>{0x66});
  ASSERT_TRUE(base64_decode("Zm9=", out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x66, 0x6f}));
  ASSERT_TRUE(base64_decode("", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qn::crypto
