/*
 * Pins the text form of index ranges in both directions. A table feeds decode a text and a total,
 * with a limit of 64 items, and compares either the sorted, merged list or the refusal. The other
 * tests separate the limit on written items from the merged result, and show that encode writes
 * ranges in the order it is given.
 */
#include "core/chat/ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrelid::chat::ranges {
namespace {

using List = std::vector<Range>;

TEST(Ranges, DecodeTable) {
  struct Row {
    std::string text;
    std::uint32_t total;
    std::optional<List> want;
  } rows[] = {
      {"0-4,9", 10, List{{0, 4}, {9, 9}}},
      {"3,1", 10, List{{1, 1}, {3, 3}}},
      {"1,2", 10, List{{1, 2}}},
      {"1-5,3-4", 10, List{{1, 5}}},
      {"1-2,4", 10, List{{1, 2}, {4, 4}}},
      {"2-2", 10, List{{2, 2}}},
      {"5-3", 10, std::nullopt},
      {"9", 10, List{{9, 9}}},
      {"10", 10, std::nullopt},
      {"3-10", 10, std::nullopt},
      {"0", 0, std::nullopt},
      {"1,,2", 10, std::nullopt},
      {"1,", 10, std::nullopt},
      {",1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"1-", 10, std::nullopt},
      {"1-2-3", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"a", 10, std::nullopt},
      {"0x1", 10, std::nullopt},
      {"007", 10, List{{7, 7}}},
      {"0000000001", 10, std::nullopt},
      {"", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"999999999", 1000000000, List{{999999999, 999999999}}},
      {"0-39999", 40000, List{{0, 39999}}},
      {"5-9,0-4", 10, List{{0, 9}}},
  };
  // An index must lie below the total: with total 10, 9 is read and 10 refused. Touching items
  // join, so 1,2 gives the one range 1-2.
  for (const Row& r : rows) {
    EXPECT_EQ(decode(r.text, r.total, 64), r.want) << "\"" << r.text << "\" total " << r.total;
  }
}

TEST(Ranges, MaxCountsItemsAsWritten) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(decode(text, 100, 64), (List{{0, 63}}));
  EXPECT_FALSE(decode(text + ",64", 100, 64));  // 65 items, though they merge into one
  EXPECT_FALSE(decode(std::string(100000, ','), 100, 64));
}

TEST(Ranges, EncodeKeepsTheGivenOrder) {
  EXPECT_EQ(encode({}), "");
  EXPECT_EQ(encode({{4, 4}}), "4");
  EXPECT_EQ(encode({{9, 9}, {0, 4}}), "9,0-4");
  EXPECT_EQ(encode(*decode("0-4,9", 10, 64)), "0-4,9");
  // 4294967295 is the largest unsigned 32-bit value; a merge that adds one to an end to find its
  // neighbour would wrap to 0 here.
  EXPECT_EQ(merged({{4294967294u, 4294967295u}, {0, 4294967295u}}), (List{{0, 4294967295u}}));
}

}  // namespace
}  // namespace ostrelid::chat::ranges
