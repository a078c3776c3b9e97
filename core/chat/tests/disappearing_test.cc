/*
 * Pins the two bounds of the disappearing-message helpers: a set of remembered ids that holds 1024
 * entries and drops the oldest, and a timer whose version stops rising at the int32 maximum.
 */
#include "core/chat/disappearing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ostrelid::chat::disappearing {
namespace {

std::string id_of(int n) { return "id" + std::to_string(n); }

TEST(Tombstones, ForgetsTheOldestBeyondCap) {
  Tombstones t;
  for (int i = 0; i < 1025; ++i) t.add(id_of(i));
  EXPECT_EQ(t.size(), 1024u);
  EXPECT_FALSE(t.contains(id_of(0)));
  EXPECT_TRUE(t.contains(id_of(1)));
  EXPECT_TRUE(t.contains(id_of(1024)));
}

TEST(Tombstones, AddingAgainMakesAnIdTheNewest) {
  Tombstones t;
  t.add("A");
  // With "A" these make exactly 1024 ids, so nothing has dropped out yet; the second add of "A"
  // leaves id0 as the oldest.
  for (int i = 0; i < 1023; ++i) t.add(id_of(i));
  t.add("A");
  EXPECT_EQ(t.size(), 1024u);
  t.add("new");
  EXPECT_TRUE(t.contains("A"));
  EXPECT_FALSE(t.contains(id_of(0)));  // the second id added
  EXPECT_TRUE(t.contains(id_of(1)));
  EXPECT_EQ(t.size(), 1024u);
}

TEST(Timer, ChangesBumpTheVersionAndHoldAtTheTop) {
  EXPECT_EQ(Timer{}.changed_to(3600), (Timer{3600, 1}));
  EXPECT_EQ((Timer{3600, 1}.changed_to(0)), (Timer{0, 2}));
  EXPECT_FALSE((Timer{3600, 4}.changed_to(3600)));
  // Adding one here would overflow a signed integer, so the seconds change while the version
  // stays.
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ((Timer{60, top}.changed_to(120)), (Timer{120, top}));
  EXPECT_EQ(to_json(Timer{86400, 3}), R"({"seconds":86400,"version":3})");
  EXPECT_EQ(to_json(Timer{}), R"({"seconds":0,"version":0})");
}

}  // namespace
}  // namespace ostrelid::chat::disappearing
