/*
 * Checks the text forms of an address: a link or a hex key becomes a grouped code, and a list of
 * program arguments yields a link. The tables pair an input with its expected output, so a new
 * case is one more row. The code made from a key is also parsed back, which ties the forms
 * together.
 */
#include "core/session/codes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "engine_binding/identity.h"

namespace ostrelid::session {
namespace {

constexpr std::string_view kKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(GroupedCode, StripsEverySchemeKeepsLettersAndDigitsInGroupsOfFour) {
  // In the last row the underscore, the blank and the two-byte letter drop out. Its literal is
  // split because the d would otherwise be read as part of the \xa9 escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"qn://abcd0123efgh", "ABCD-0123-EFGH"},
      {"qn://qn://ab-cd", "ABCD"},
      {"qn://abcde", "ABCD-E"},
      {"", ""},
      {"QN://abc", "QNAB-C"},  // only the lower-case scheme is stripped
      {"qn://a_b c\xc3\xa9"
       "d",
       "ABCD"},
  };
  for (const auto& [link, code] : cases) EXPECT_EQ(grouped_code(link), code) << link;
}

TEST(AddressOf, TakesSixtyFourHexDigitsOfEitherCase) {
  auto lower = address_of(kKey);
  ASSERT_TRUE(lower.has_value());
  std::string upper(kKey);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(address_of(upper), lower);
  EXPECT_EQ(lower->uri.substr(0, 5), "qn://");
  // Five characters of scheme leave 52 symbols, which is 13 groups of four.
  EXPECT_EQ(lower->uri.size(), 57u);
  EXPECT_EQ(lower->code.size(), 64u) << "13 groups of four and 12 dashes";
  EXPECT_EQ(lower->code, grouped_code(lower->uri));
  // The code reads back as the same fingerprint.
  auto back = qn::identity::Fingerprint::parse(lower->code);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->hex(), kKey);

  // One digit too few, one too many, then the right length with a letter outside hex.
  EXPECT_FALSE(address_of(kKey.substr(1)).has_value());
  EXPECT_FALSE(address_of(std::string(kKey) + "0").has_value());
  EXPECT_FALSE(address_of(std::string(63, '0') + "g").has_value());

  const nlohmann::ordered_json j = *lower;
  EXPECT_EQ(j.dump(), R"({"code":")" + lower->code + R"(","uri":")" + lower->uri + R"("})");
}

TEST(LinkIn, TheFirstLinkAfterTheProgramName) {
  using Args = std::vector<std::string>;
  // The first argument is skipped even when it is a link, and a found link keeps its case.
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"prog", " \t\"\"QN://X\" \n"}, "QN://X"},
      {{"qn://x"}, std::nullopt},
      {{"prog", "qn:/"}, std::nullopt},
      {{"prog", "--hidden", "qn://a", "qn://b"}, "qn://a"},
      {{"prog", "\xe2\x80\x83qn://y\xc2\xa0"}, "qn://y"},  // Unicode blanks
      {{"prog", "http://x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [args, link] : cases) {
    EXPECT_EQ(links::link_in(args), link) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace ostrelid::session
