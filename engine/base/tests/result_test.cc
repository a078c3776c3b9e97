/*
 * Checks Result with a plain value, an error, a move-only value and void.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/base/result.h"

namespace qn {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit"));
  return c - '0';
}

TEST(Result, ValueOrError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, int> r(std::make_unique<int>(5));
  // unique_ptr cannot be copied, so this compiles only through the rvalue overload of value().
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  Result<void, int> done;
  EXPECT_TRUE(done.ok());
  // fail gives a Failure<int>, which converts to the void form as its error.
  Result<void, int> failed = fail(-3);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), -3);
}

}  // namespace
}  // namespace qn
