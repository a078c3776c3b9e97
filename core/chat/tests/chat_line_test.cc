/*
 * Pins down how a chat line's words, status moves, timestamps and JSON behave, together with the
 * wall clock that gives times in milliseconds. Each test builds its own values and shares no state
 * with the others, so they can run in any order. The JSON checks compare exact text, so a renamed,
 * reordered or added key makes them fail.
 */
#include "core/chat/chat_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/chat/disappearing.h"

namespace ostrelid::chat {
namespace {

TEST(ChatLineWords, ExactUpperCaseWordsOnly) {
  EXPECT_EQ(parse_kind("LOCATION"), Kind::kLocation);
  EXPECT_EQ(parse_status("DELIVERED"), Status::kDelivered);
  // Each string goes to both parsers, so a word of one enum must also fail in the other's; "TEXTS"
  // catches a parser that accepts a mere prefix.
  for (const char* bad : {"Location", "location", "LOCATION ", " LOCATION", "", "TEXTS"}) {
    EXPECT_FALSE(parse_kind(bad)) << bad;
    EXPECT_FALSE(parse_status(bad)) << bad;
  }
  // Every value maps to a word that parses back to it.
  for (int v = 0; v <= 5; ++v) {
    // The casts rely on the values running from 0 without gaps, and a kind added after 5 is
    // covered only once the bound is raised.
    EXPECT_EQ(parse_kind(word(static_cast<Kind>(v))), static_cast<Kind>(v));
  }
  for (int v = 0; v <= 4; ++v) {
    EXPECT_EQ(parse_status(word(static_cast<Status>(v))), static_cast<Status>(v));
  }
  EXPECT_EQ(word(Kind::kTimer), "TIMER");
  EXPECT_EQ(word(Status::kSending), "SENDING");
}

TEST(ChatLineStatus, MovesForwardFailedOnlyBeforeDelivery) {
  using S = Status;
  // Steps may be skipped (SENDING to READ) but not undone, and staying in place counts as no move.
  // FAILED can be left again, even straight to READ, but not entered from DELIVERED or READ.
  struct Row {
    S from, to;
    bool allowed;
  } rows[] = {
      {S::kSending, S::kSent, true},    {S::kSent, S::kDelivered, true},
      {S::kSending, S::kRead, true},    {S::kRead, S::kDelivered, false},
      {S::kDelivered, S::kSent, false}, {S::kSent, S::kFailed, true},
      {S::kSending, S::kFailed, true},  {S::kDelivered, S::kFailed, false},
      {S::kRead, S::kFailed, false},    {S::kFailed, S::kSending, true},
      {S::kFailed, S::kRead, true},     {S::kSent, S::kSent, false},
      {S::kFailed, S::kFailed, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(status_may_move(r.from, r.to), r.allowed) << word(r.from) << " -> " << word(r.to);
  }
}

TEST(ChatLine, ConstructorsAndStamp) {
  const ChatLine line = ChatLine::make("ab", true, "hi", 1500);
  EXPECT_EQ(line.kind, Kind::kText);
  EXPECT_EQ(line.status, Status::kSent);
  EXPECT_EQ(line.progress, 1.0f);
  EXPECT_FALSE(line.image_path);
  // With at_us still 0 the stamp comes from the milliseconds: 1500 * 1000 = 1500000. Once at_us is
  // set it wins, even when it is smaller, as the 7 below shows.
  EXPECT_EQ(stamp_of(line), 1500000);
  ChatLine stamped = line;
  stamped.at_us = 7;
  EXPECT_EQ(stamp_of(stamped), 7);
  // A millisecond time too large to scale is held at the range's ends.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // kMax / 1000 is 9223372036854775, which still fits when multiplied back; one more would give
  // ...776000, past the maximum ending in ...775807, so the stamp stops at kMax. The negative end
  // mirrors this.
  const struct {
    std::int64_t at_ms, want;
  } edges[] = {{kMax / 1000, kMax / 1000 * 1000}, {kMax / 1000 + 1, kMax}, {kMax, kMax},
               {kMin / 1000, kMin / 1000 * 1000}, {kMin / 1000 - 1, kMin}, {kMin, kMin}};
  for (const auto& e : edges) {
    ChatLine far = ChatLine::make("ef", false, "", e.at_ms);
    EXPECT_EQ(stamp_of(far), e.want) << e.at_ms;
  }

  const ChatLine notice = disappearing::timer_line("cd", false, 3600, 5);
  // The timer's 3600 seconds belong in durationSec while ttlSec stays 0, and atUs is written as
  // stored, not as the derived stamp.
  EXPECT_EQ(to_json(notice),
            R"({"id":"cd","mine":false,"text":"","atMs":5,"atUs":0,"kind":"TIMER",)"
            R"("imagePath":null,"status":"SENT","durationSec":3600,"progress":1.0,)"
            R"("acknowledged":false,"ttlSec":0,"expireAtMs":0,"forwarded":false})");
}

TEST(ChatLine, JsonOfEveryField) {
  ChatLine line = ChatLine::make("0a1b", true, "say \"hi\"\n\xff", -3);
  line.at_us = 123456789012345;
  line.kind = Kind::kImage;
  line.image_path = "/data/chat-images/x.jpg";
  line.status = Status::kFailed;
  line.duration_sec = 9;
  line.progress = 0.25f;
  line.acknowledged = true;
  line.ttl_sec = 60;
  line.expire_at_ms = 99;
  line.forwarded = true;
  // The byte \xff is not valid UTF-8 and must come out as U+FFFD. Its three bytes sit in an
  // ordinary literal because raw strings don't process escapes.
  EXPECT_EQ(to_json(line),
            R"({"id":"0a1b","mine":true,"text":"say \"hi\"\n)"
            "\xEF\xBF\xBD"
            R"(","atMs":-3,"atUs":123456789012345,"kind":"IMAGE",)"
            R"("imagePath":"/data/chat-images/x.jpg","status":"FAILED","durationSec":9,)"
            R"("progress":0.25,"acknowledged":true,"ttlSec":60,"expireAtMs":99,"forwarded":true})");

  // A float progress is written by its own shortest digits; a non-finite one as null.
  line.progress = 0.1f;
  // The comma in the searched text matters: 0.1f widened to double would print as
  // 0.10000000149..., which must not match.
  EXPECT_NE(to_json(line).find(R"("progress":0.1,)"), std::string::npos);
  line.progress = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(to_json(line).find(R"("progress":null,)"), std::string::npos);
  line.progress = std::numeric_limits<float>::infinity();
  EXPECT_NE(to_json(line).find(R"("progress":null,)"), std::string::npos);
}

TEST(WallMs, MillisecondsSince1970AndZeroBefore) {
  // Nanoseconds are cut, not rounded: 1000 + 999 gives 1999.
  EXPECT_EQ(wall_ms_at(timespec{1, 999999999}), 1999);
  EXPECT_EQ(wall_ms_at(timespec{1700000000, 500000}), 1700000000000);
  EXPECT_EQ(wall_ms_at(timespec{0, 999999}), 0);
  EXPECT_EQ(wall_ms_at(timespec{-1, 0}), 0);
  // One nanosecond before 1970 is -1000 + 999 = -1 ms, which is held at 0.
  EXPECT_EQ(wall_ms_at(timespec{-1, 999999999}), 0);
  EXPECT_EQ(wall_ms_at(timespec{9223372036, 854775807}), 9223372036854);
  // wall_ms is that reading of the system's real-time clock, not another.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const std::int64_t now = wall_ms();
  ::clock_gettime(CLOCK_REALTIME, &after);
  // Both bounds are inclusive because all three readings can fall in the same millisecond.
  EXPECT_GE(now, wall_ms_at(before));
  EXPECT_LE(now, wall_ms_at(after));
}

}  // namespace
}  // namespace ostrelid::chat
