/*
 * Checks the text forms of a fingerprint against fixed expected strings and feeds the parsers good
 * and bad input. Most cases start from the bytes 0 to 31 or from one repeated byte, so the
 * expected strings can be worked out by hand. Parsers are given a fingerprint with known content,
 * which shows both the parsed value and that a rejected text changes nothing.
 */
#include "engine/id/fingerprint.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/crypto/tests/rsa_fixture.h"

namespace qn::id {
namespace {

using testing::Bytes;

Fingerprint fp_of(const Bytes& b) { return Fingerprint(b.data()); }

// Every position holds a different value, so swapped or skipped bytes change the result.
Bytes counting() {
  Bytes b(32);
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Fingerprint, IsTheSha256OfTheHandshakeForm) {
  crypto::RsaPublicKey key = testing::interop().key().public_key();
  Fingerprint fp = fingerprint_of(key);
  // Two independent references are used: the digest stored in the fixture and, below, the key's
  // own fingerprint().
  EXPECT_EQ(fp.to_hex(), testing::interop().v.at("fingerprint"));  // Python's digest
  std::uint8_t direct[32];
  key.fingerprint(direct);
  EXPECT_TRUE(fp == Fingerprint(direct));
}

TEST(Fingerprint, WorkedForms) {
  // 256 bits fill 51 symbols of five bits and leave one bit for the 52nd, padded with four zeros.
  // For all 0xFF that last symbol is 10000, which is 16 or G. In the counting row, the first 20
  // bits of 00 01 02 give 0, 0, 0 and 16, hence 000G.
  const struct {
    Bytes bytes;
    const char* uri;
    const char* display;
    const char* words;
  } cases[] = {
      {Bytes(32, 0), "qn://0000000000000000000000000000000000000000000000000000",
       "0000-0000-0000-0000", "anchor anchor anchor anchor"},
      {counting(), "qn://000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG",
       "000G-40R4-0M30-E209", "anchor apple arrow artist"},
      {Bytes(32, 0xFF), "qn://ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZG",
       "ZZZZ-ZZZZ-ZZZZ-ZZZZ", "parcel parcel parcel parcel"},
  };
  for (const auto& c : cases) {
    Fingerprint fp = fp_of(c.bytes);
    EXPECT_EQ(fp.to_uri(), c.uri);
    EXPECT_EQ(fp.to_display(), c.display);
    EXPECT_EQ(fp.to_words(), c.words);
    // Each form that can be parsed must lead back to the same 32 bytes.
    Fingerprint back;
    ASSERT_TRUE(Fingerprint::from_uri(fp.to_uri(), back)) << c.uri;
    EXPECT_TRUE(back == fp);
    ASSERT_TRUE(Fingerprint::from_hex(fp.to_hex(), back));
    EXPECT_TRUE(back == fp);
  }
  EXPECT_EQ(fp_of(Bytes(32, 0)).to_hex(), std::string(64, '0'));
  EXPECT_EQ(fp_of(counting()).to_hex().substr(0, 8), "00010203");
}

TEST(Fingerprint, Words) {
  Bytes b = {0xFF, 0xFE, 0x00, 0x01, 0x05};
  EXPECT_EQ(words_from_bytes(b.data(), 4), "parcel parade anchor apple");
  // The fifth byte is ignored, because the text stops at four words.
  EXPECT_EQ(words_from_bytes(b.data(), 5), "parcel parade anchor apple");
  EXPECT_EQ(words_from_bytes(b.data(), 2), "parcel parade");
  EXPECT_EQ(words_from_bytes(b.data(), 0), "");
  // The list's fixed, partly unsorted order.
  EXPECT_STREQ(kWords[90], "velvet");
  EXPECT_STREQ(kWords[92], "yellow");
  EXPECT_STREQ(kWords[196], "walnut");
  EXPECT_STREQ(kWords[198], "zebra");
  EXPECT_STREQ(kWords[201], "tiger");
  EXPECT_STREQ(kWords[202], "violin");
  // A set drops duplicates, so 256 entries prove that no two byte values share a word.
  std::set<std::string> distinct(kWords, kWords + 256);
  EXPECT_EQ(distinct.size(), 256u);
}

TEST(Fingerprint, LenientLinkParsing) {
  const std::string code = "000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG";
  std::string lower;
  for (char c : code) lower.push_back(static_cast<char>(std::tolower(c)));
  std::string grouped, spaced;
  for (std::size_t i = 0; i < code.size(); i += 4) {
    grouped += (i ? "-" : "") + code.substr(i, 4);
    spaced += (i ? " " : "") + code.substr(i, 4);
  }
  std::string looks = code;  // O for 0, I and L for 1 where the code has them
  // The code starts with 000G, so the first two symbols are zeros and can be swapped for either
  // case of O.
  looks[0] = 'O';
  looks[1] = 'o';
  const Fingerprint want = fp_of(counting());
  // Leniency covers the code but not the prefix, which must be lower-case, complete and at the
  // very start. Spaces are skipped, tabs and line feeds are not, and 51 or 53 symbols are refused.
  // The row ending in H passes because H is 17, or 10001, and differs from G, 10000, only in the
  // padding.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"qn://" + code, true},
      {code, true},
      {"qn://" + lower, true},
      {lower, true},
      {"qn://" + grouped, true},
      {spaced, true},
      {"_" + code + "_", true},
      {looks, true},
      {"qn://" + code.substr(0, 51) + "H", true},  // differs only in ignored bits
      {"QN://" + code, false},
      {"qn:/" + code, false},
      {" qn://" + code, false},
      {code.substr(0, 51), false},
      {code + "0", false},
      {code.substr(0, 51) + "U", false},
      {code.substr(0, 26) + "\t" + code.substr(26), false},
      {code.substr(0, 26) + "\n" + code.substr(26), false},
      {code.substr(0, 51) + "\xC3", false},
      {code.substr(0, 26) + "qn://" + code.substr(26), false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The 0xAA fill differs from the expected value, so a parser that wrote before it failed would
    // be noticed.
    Fingerprint fp = fp_of(Bytes(32, 0xAA));
    EXPECT_EQ(Fingerprint::from_uri(c.text, fp), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(fp == want) << c.text;
    } else {
      EXPECT_TRUE(fp == fp_of(Bytes(32, 0xAA))) << c.text << ": touched";
    }
  }
  // The look-alikes: I, i, L, l read as 1.
  Fingerprint a, b;
  // Makes 52 zeros, then sets the second symbol to 1. That is bit 9 from the top, so byte 1
  // becomes 0x40 and the look-alikes are compared on a value that is not all zeros.
  std::string with_ones = std::string(51, '0') + "0";
  with_ones[1] = '1';
  ASSERT_TRUE(Fingerprint::from_uri(with_ones, a));
  for (char c : {'I', 'i', 'L', 'l'}) {
    std::string t = with_ones;
    t[1] = c;
    ASSERT_TRUE(Fingerprint::from_uri(t, b)) << c;
    EXPECT_TRUE(a == b) << c;
  }
}

TEST(Fingerprint, HexParsing) {
  Fingerprint want = fp_of(counting());
  std::string hex = want.to_hex();
  std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  Fingerprint fp;
  ASSERT_TRUE(Fingerprint::from_hex(upper, fp));
  EXPECT_TRUE(fp == want);
  // In order: a digit short, a digit too many, a letter beyond f, a 0x prefix within the right
  // length, and 64 spaces.
  for (const std::string& bad : {hex.substr(0, 63), hex + "0", hex.substr(0, 63) + "g",
                                 std::string("0x") + hex.substr(2), std::string(64, ' ')}) {
    Fingerprint untouched = fp_of(Bytes(32, 0xAA));
    EXPECT_FALSE(Fingerprint::from_hex(bad, untouched)) << bad;
    EXPECT_TRUE(untouched == fp_of(Bytes(32, 0xAA)));
  }
}

TEST(Fingerprint, EqualityUsesAllBytes) {
  Bytes a = counting(), b = counting();
  // Flips the lowest bit of the last byte, which a compare that stopped early would miss.
  b[31] ^= 1;
  EXPECT_FALSE(fp_of(a) == fp_of(b));
  EXPECT_TRUE(fp_of(a) == fp_of(counting()));
}

}  // namespace
}  // namespace qn::id
