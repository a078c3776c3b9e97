/*
 * Tests the small text rules from which envelopes are written and read. They cover cutting text
 * into pieces, counting and trimming UTF-16 units, reading and writing numbers and places, making
 * file names safe, strict base64, and the field and id formats. Readers are given boundary values
 * along with near misses that must give no value, and writers are compared with exact text.
 * Several tables exist because the rules differ from what the C++ library does by default.
 */
#include "core/chat/envelope_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ostrelid::chat::envelope {
namespace {

// Takes a view so that a multi-byte character can be repeated whole; n counts copies, not bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string join(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

TEST(TextPieces, ShortTextIsOnePieceItself) {
  for (const std::string& text : {std::string(), std::string("hi"), std::string(864, 'a')}) {
    const auto pieces = text_pieces(text);
    ASSERT_EQ(pieces.size(), 1u);
    // The pieces are views into the caller's text, which therefore has to outlive them.
    EXPECT_EQ(pieces[0].data(), text.data());  // no copy
    EXPECT_EQ(pieces[0].size(), text.size());
  }
}

// Size is limited in bytes, but the place of a space is measured in UTF-16 units. In the row with
// 100 emoji, these take 400 bytes but 200 units; with 233 more letters the space lies 433 units
// in, just over half of 864, and the piece is 400 + 233 + 1 = 634 bytes.
TEST(TextPieces, CutsAtTheLastSpaceOnlyPastHalfAPiece) {
  struct Row {
    std::string text;
    std::vector<std::size_t> sizes;
  } rows[] = {
      // No space: a hard cut at 864 bytes.
      {std::string(865, 'a'), {864, 1}},
      // The last space 700 characters in: the piece ends right after it.
      {std::string(700, 'a') + " " + std::string(199, 'b'), {701, 199}},
      // The only space 400 characters in: too early, a hard cut.
      {std::string(400, 'a') + " " + std::string(499, 'b'), {864, 36}},
      // A space exactly 432 units in is not more than half: hard cut; 433 is.
      {std::string(432, 'a') + " " + std::string(467, 'b'), {864, 36}},
      {std::string(433, 'a') + " " + std::string(466, 'b'), {434, 466}},
      // 300 three-byte characters: 288 of them (864 bytes), then 12.
      {repeat("\xE0\xA4\x95", 300), {864, 36}},
      // Four-byte characters fill the piece before the space after them fits.
      {repeat("\xF0\x9F\x98\x80", 216) + " " + std::string(100, 'c'), {864, 101}},
      // They count two UTF-16 units each: this space lies 433 units in.
      {repeat("\xF0\x9F\x98\x80", 100) + std::string(233, 'x') + " " + std::string(300, 'y'),
       {634, 300}},
      // Three full pieces and a rest.
      {std::string(864 * 3 + 5, 'z'), {864, 864, 864, 5}},
  };
  for (const Row& r : rows) {
    const auto pieces = text_pieces(r.text);
    std::vector<std::size_t> sizes;
    for (auto p : pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, r.sizes) << r.text.substr(0, 20);
    // A space at a cut stays at the end of its piece, so joining the pieces must restore the text
    // byte for byte.
    EXPECT_EQ(join(pieces), r.text);
  }
}

TEST(Utf16, LengthsAndPrefixes) {
  EXPECT_EQ(utf16_len("\xF0\x9F\x98\x80"), 2u);  // one emoji above U+FFFF
  EXPECT_EQ(utf16_len("\xC3\xA9"), 1u);          // é
  EXPECT_EQ(utf16_len("ab"), 2u);
  EXPECT_EQ(utf16_len("\xFF\xC3"), 2u);                // two invalid sequences, one U+FFFD each
  EXPECT_EQ(utf16_len("\xE2\x82"), 1u);                // a truncated sequence is one U+FFFD
  EXPECT_EQ(take_utf16("a\xF0\x9F\x98\x80", 2), "a");  // the emoji would cross the limit
  EXPECT_EQ(take_utf16("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(take_utf16("abc", 0), "");
  // The literals are split because a hex escape takes in all hex digits after it, and "b" would be
  // read as part of it.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Each of the three bytes is replaced separately here, unlike the truncated sequence above,
  // which becomes a single U+FFFD.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(TrimJava, EverythingUpToSpaceAtBothEnds) {
  EXPECT_EQ(trim_java("\x01\t x y\r\n\x1f "), "x y");
  EXPECT_EQ(trim_java("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not trimmed
  // DEL is a control character but lies above the space, so it stays.
  EXPECT_EQ(trim_java(" \x7f "), "\x7f");
  EXPECT_EQ(trim_java("   "), "");
}

TEST(JavaDouble, ReadsTheirNumbers) {
  // Numbers too large become infinity and numbers too small become zero instead of failing, so a
  // caller that needs a finite value has to check the range itself.
  struct Row {
    const char* text;
    double value;
  } good[] = {
      {" 12.5f", 12.5},
      {"1e3D", 1000},
      {"-.5", -0.5},
      {"7.", 7},
      {"+4", 4},
      {"0.1", 0.1},
      {"1E-2F", 0.01},
      {"\t-0\n", -0.0},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"1e-400", 0.0},
      {"0.000e999999999999", 0.0},
      {"4.9e-324", 4.9e-324},
      {"1d ", 1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Row& r : good) {
    const auto v = java_double(r.text);
    ASSERT_TRUE(v) << r.text;
    EXPECT_EQ(*v, r.value) << r.text;
    // -0.0 equals 0.0 in a comparison, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*v), std::signbit(r.value)) << r.text;
  }
  // Words, hex floats, a second suffix, a blank before the suffix and digits outside ASCII are all
  // refused.
  for (const char* bad : {"NaN", "Infinity", "-Infinity", "0x1p3", "1,5", "d", "", " ", ".", "1e",
                          "e5", "1.2.3", "--1", "+-1", "1 2", "1dd", "1 d", "٣"}) {
    EXPECT_FALSE(java_double(bad)) << bad;
  }
}

// The limits themselves are valid: 90 for latitude and 180 for longitude, with either sign.
// "1e400,0" reads as infinity and has to fail on the range.
TEST(GeoParse, BoundsAndForms) {
  EXPECT_EQ(geo_parse("-90,180"), (Place{-90, 180}));
  EXPECT_EQ(geo_parse("45.1d, 7.2"), (Place{45.1, 7.2}));
  EXPECT_EQ(geo_parse("90,-180"), (Place{90, -180}));
  for (const char* bad :
       {"91,0", "0,181", "1,2,3", "1", "", ",", "1e400,0", "0,-180.0001", "NaN,0", "1;2"}) {
    EXPECT_FALSE(geo_parse(bad)) << bad;
  }
}

// Rounding works on the shortest decimal digits that identify the number, with halves going away
// from zero. So 0.000005 gives 0.00001 and -179.999995 gives -180.00000, whatever the exact binary
// value is, and a negative number that rounds to zero keeps its sign.
TEST(Fixed, FiveDigitsFromTheShortestDigits) {
  struct Row {
    double x;
    const char* text;
  } rows[] = {
      {52.520008, "52.52001"},
      {-0.000004, "-0.00000"},
      {0.000005, "0.00001"},
      {123, "123.00000"},
      {13.4, "13.40000"},
      {0, "0.00000"},
      {1e-7, "0.00000"},
      {-0.0, "-0.00000"},
      {9.999996, "10.00000"},
      {-9.999996, "-10.00000"},
      {48.858844, "48.85884"},
      {2.294351, "2.29435"},
      {0.1, "0.10000"},
      {0.999995, "1.00000"},
      {0.9999949999, "0.99999"},
      {180, "180.00000"},
      {-179.999995, "-180.00000"},
      {1.000005, "1.00001"},
      // 1.0000049999999999 has these shortest digits; rounding looks at them only.
      {1.0000049999999999, "1.00000"},
      {1e21, "1000000000000000000000.00000"},
      {5e-6, "0.00001"},
      {4.9999e-6, "0.00000"},
      {0.00001, "0.00001"},
  };
  for (const Row& r : rows) EXPECT_EQ(fixed(r.x), r.text) << r.x;
  EXPECT_EQ(place_text({48.858844, 2.294351}), "48.85884,2.29435");
  // Values that are not finite still produce a well-formed number: zero, with the sign of the
  // infinity.
  EXPECT_EQ(fixed(std::numeric_limits<double>::quiet_NaN()), "0.00000");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity()), "-0.00000");
}

// Both kinds of slash end a folder part, so "C:\Users\me\a:b?.txt" first becomes "a:b?.txt" and
// then loses ":" and "?". The limit is 200 UTF-16 units: after 199 letters an emoji needs two
// more, so it is dropped whole. Names with nothing usable left become "file".
TEST(SafeFileName, KeepsASafeLastComponent) {
  struct Row {
    std::string name;
    std::string safe;
  } rows[] = {
      {"../../notes/report.pdf", "report.pdf"},
      {"C:\\Users\\me\\a:b?.txt", "ab.txt"},
      {"...", "file"},
      {"  ", "file"},
      {"", "file"},
      {"dir/", "file"},
      {"a\tb\x01.txt", "ab.txt"},
      {" \"x*<y>|\" ", "xy"},
      {"\xE3\x80\x80", "file"},          // an ideographic space is blank
      {". .", ". ."},                    // not only dots
      {"\xFFname", "\xEF\xBF\xBDname"},  // invalid UTF-8 shows as U+FFFD
      {std::string(300, 'n'), std::string(200, 'n')},
      {std::string(199, 'n') + "\xF0\x9F\x98\x80", std::string(199, 'n')},
  };
  for (const Row& r : rows) EXPECT_EQ(safe_file_name(r.name), r.safe) << r.name;
}

TEST(Base64Fields, TextsDigestsAndKeys) {
  // Well-formed base64 that is one byte short, so it can only fail on its length.
  const std::string b31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  const std::string b32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes
  EXPECT_EQ(file_key(b31).state, FileKey::State::kInvalid);
  EXPECT_FALSE(decode_digest(b31));
  // Absent and invalid are separate states, so that a reader can accept an envelope without a key
  // yet refuse one whose key is broken.
  EXPECT_EQ(file_key(std::nullopt).state, FileKey::State::kAbsent);
  const FileKey k = file_key(b32);
  ASSERT_EQ(k.state, FileKey::State::kKey);
  EXPECT_EQ(k.key[31], 31);
  EXPECT_EQ(decode_digest(b32), k.key);
  EXPECT_EQ(key_field(k.key), ";fk=" + b32);
  EXPECT_EQ(key_field(std::nullopt), "");
  // The proper last digit "8" is 60, or 111100; "9" is 61 and sets a bit that belongs to no byte.
  // Accepting it would give one key two spellings.
  EXPECT_EQ(file_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=").state,
            FileKey::State::kInvalid);  // non-zero unused bits

  EXPECT_EQ(decode_bytes("Zg=="), (std::vector<std::uint8_t>{0x66}));
  EXPECT_EQ(decode_bytes("Zm8="), (std::vector<std::uint8_t>{0x66, 0x6f}));
  // Padding has to be present, exact and at the end, and blanks or line breaks are not skipped.
  for (const char* bad : {"Zh==", "Zm9=", "Zg=", "Zg", "Zg==Zg==", "Zg=A", " Zg==", "Zm9v\n"}) {
    EXPECT_FALSE(decode_bytes(bad)) << bad;
  }
  EXPECT_EQ(decode_text("aMOp"), "h\xC3\xA9");
  EXPECT_EQ(decode_text("/w=="), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_text(""), "");
  EXPECT_FALSE(decode_text("aMOp="));
  // A missing field gives no value, while the empty one above gives an empty string.
  EXPECT_FALSE(decode_text(std::nullopt));
}

// Each writer puts the ";" in front of its fields and gives an empty string when there is nothing
// to write, so results can be appended to one another without a check.
TEST(FieldWriters, TimerAndIce) {
  EXPECT_EQ(stamp_fields(TimerStamp{86400, 3}), ";t=86400;tv=3");
  EXPECT_EQ(stamp_fields(TimerStamp{0, std::nullopt}), ";t=0");
  EXPECT_EQ(stamp_fields(std::nullopt), "");
  EXPECT_EQ(ice("ab", "pw", {"c1", "c2"}), ";u=YWI=;p=cHc=;c=YzE=,YzI=");
}

TEST(ValueRules, IntegersFlagsIdsLists) {
  EXPECT_EQ(read_integer("+7"), 7);
  EXPECT_EQ(read_integer("-0"), 0);
  EXPECT_EQ(read_integer("007"), 7);
  // Both ends of the 64-bit range are read; one past the top is refused and does not wrap around.
  EXPECT_EQ(read_integer("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(read_integer("-9223372036854775808"), INT64_MIN);
  for (const char* bad :
       {"", "+", "-", "9223372036854775808", " 1", "1 ", "+-1", "1e3", "0x1", "--1", "1.0"}) {
    EXPECT_FALSE(read_integer(bad)) << bad;
  }
  EXPECT_EQ(read_i32("2147483647"), INT32_MAX);
  // This fits in 64 bits, so it is the narrower 32-bit range that refuses it.
  EXPECT_FALSE(read_i32("2147483648"));

  EXPECT_TRUE(read_flag("1"));
  for (const char* no : {"true", "11", "", "01", " 1"}) EXPECT_FALSE(read_flag(no)) << no;

  EXPECT_TRUE(is_id("0123456789abcdef"));
  EXPECT_TRUE(is_id(std::string(32, 'f')));
  for (const std::string& bad : {std::string(), std::string(33, 'a'), std::string("0A"),
                                 std::string("g1"), std::string("a b")}) {
    EXPECT_FALSE(is_id(bad)) << bad;
  }

  using V = std::vector<std::string_view>;
  EXPECT_EQ(list_items(",a,,b,"), (V{"a", "b"}));
  EXPECT_EQ(list_items(","), V{});
  EXPECT_EQ(list_items(""), V{});
  // Empty items drop out, but blanks around an item are kept.
  EXPECT_EQ(list_items(" a , b"), (V{" a ", " b"}));
}

TEST(NewId, SixteenLowerHexDigits) {
  qn::crypto::SeededRandom seeded(7);
  const std::string a = new_id(seeded);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(is_id(a));
  // About one random value in sixteen starts with a zero digit, so fifty draws will very likely
  // include one and show that it is padded to 16.
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_id();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(is_id(id)) << id;
  }
  EXPECT_NE(new_id(), new_id());
}

}  // namespace
}  // namespace ostrelid::chat::envelope
