// Deferred delivery's pure parts: the attempt clock's backoff and event
// spacing, stored lines turned back into envelopes, places read from line
// texts, and batches by stamp.
#include "core/chat/resume.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrelid::chat::resume {
namespace {

// A fixed time in milliseconds that stands for now, so that no test depends on the real clock.
constexpr std::int64_t kT = 1'700'000'000'000;

TEST(ResumeClock, BackoffAndEventSpacingTables) {
  struct Case {
    const char* name;
    int attempts;  // timed attempts at kT, kT, ... (the last at kT)
    std::int64_t after;
    bool due, event_due;
  };
  // The cases come in pairs around a limit: one millisecond early is not due, the exact limit is.
  // The wait is not a plain doubling: after six attempts 1,799,999 ms is still too early, where
  // doubling from 30 s would give 960,000 ms. From the seventh attempt on it stays at one hour.
  for (const Case& c : {
           Case{"no record", 0, 0, true, true},
           Case{"1 attempt, 29,999 ms", 1, 29999, false, true},
           Case{"1 attempt, 30,000 ms", 1, 30000, true, true},
           Case{"event spacing 14,999 ms", 1, 14999, false, false},
           Case{"event spacing 15,000 ms", 1, 15000, false, true},
           Case{"2 attempts, 59,999 ms", 2, 59999, false, true},
           Case{"2 attempts, 60,000 ms", 2, 60000, true, true},
           Case{"3 attempts, 120,000 ms", 3, 120000, true, true},
           Case{"6 attempts, 1,799,999 ms", 6, 1799999, false, true},
           Case{"7 attempts, 3,599,999 ms", 7, 3599999, false, true},
           Case{"7 attempts, 3,600,000 ms", 7, 3600000, true, true},
           Case{"20 attempts, 3,599,999 ms", 20, 3599999, false, true},
           Case{"20 attempts, 3,600,000 ms", 20, 3600000, true, true},
       }) {
    ResumeClock clock;
    // The attempts share one time, so c.after counts from the last of them and only their number
    // sets the wait.
    for (int i = 0; i < c.attempts; ++i) clock.attempted("a", kT, false);
    EXPECT_EQ(clock.due("a", kT + c.after), c.due) << c.name;
    EXPECT_EQ(clock.event_due("a", kT + c.after), c.event_due) << c.name;
    // Records are kept per id: attempts for one id hold back no other, and an id without a record
    // is due at once.
    EXPECT_TRUE(clock.due("other", kT) && clock.event_due("other", kT)) << c.name;
  }
}

TEST(ResumeClock, AttemptedResetsOrStepsOnAndForgetEnds) {
  ResumeClock clock;
  for (int i = 0; i < 5; ++i) clock.attempted("a", kT + i, false);
  ASSERT_EQ(clock.record("a")->attempts, 5u);
  clock.attempted("a", kT + 10, false);
  EXPECT_EQ(clock.record("a")->attempts, 6u);
  EXPECT_EQ(clock.record("a")->last_ms, kT + 10);
  // The last argument resets the count. The attempt itself still counts, so the record shows 1 and
  // not 0, and the next wait is the first step of 30 s.
  clock.attempted("a", kT + 20, true);
  EXPECT_EQ(clock.record("a")->attempts, 1u);
  EXPECT_EQ(clock.record("a")->last_ms, kT + 20);
  // Back at the first step: 30 s after the reset.
  EXPECT_FALSE(clock.due("a", kT + 20 + 29999));
  EXPECT_TRUE(clock.due("a", kT + 20 + 30000));

  clock.attempted("b", kT, true);
  clock.forget("a");
  // Forgetting an id that has no record must do nothing.
  clock.forget("unknown");
  EXPECT_FALSE(clock.record("a"));
  EXPECT_TRUE(clock.due("a", kT));
  // The predicate names the ids to keep. Only b still has a record, so refusing it leaves the
  // clock empty.
  clock.retain_only([](const std::string& id) { return id != "b"; });
  EXPECT_EQ(clock.size(), 0u);
}

// Builds a line of my own that failed to send, stamped kT; a test changes only the fields it is
// about.
ChatLine mine(std::string id, Kind kind, std::string text, std::int64_t ttl = 0,
              bool forwarded = false) {
  ChatLine line = ChatLine::make(std::move(id), true, std::move(text), kT);
  line.kind = kind;
  line.status = Status::kFailed;
  line.ttl_sec = ttl;
  line.forwarded = forwarded;
  return line;
}

// A ttl of 0 or below gives an envelope without a timer, while one second beyond 365 days
// (31,536,000 s) refuses the whole line. Photos, files and timer lines give no envelope, since
// only texts and places are rebuilt from what the line holds.
TEST(EnvelopeFor, RebuildsTextsAndPlacesOnly) {
  using envelope::ChatEnvelope;
  using envelope::Loc;
  using envelope::TimerStamp;
  using envelope::Txt;
  struct Case {
    const char* name;
    ChatLine line;
    std::optional<ChatEnvelope> want;
  };
  const std::vector<Case> cases = {
      {"text, ttl 0", mine("a1", Kind::kText, "hi"), ChatEnvelope(Txt{"a1", std::nullopt, false, "hi"})},
      {"text, ttl 3600", mine("a2", Kind::kText, "hi", 3600),
       ChatEnvelope(Txt{"a2", TimerStamp{3600, std::nullopt}, false, "hi"})},
      {"text, ttl -5", mine("a3", Kind::kText, "hi", -5), ChatEnvelope(Txt{"a3", std::nullopt, false, "hi"})},
      {"forwarded text", mine("a4", Kind::kText, "fw", 0, true),
       ChatEnvelope(Txt{"a4", std::nullopt, true, "fw"})},
      {"place", mine("a5", Kind::kLocation, " 48.2 , 16.37 ", 60, true),
       ChatEnvelope(Loc{"a5", 48.2, 16.37, TimerStamp{60, std::nullopt}, true})},
      {"text, ttl beyond the maximum timer", mine("a0", Kind::kText, "hi", 31536001), std::nullopt},
      {"place with more digits than the wire carries", mine("a10", Kind::kLocation, "0.888888,84"),
       ChatEnvelope(Loc{"a10", 0.88889, 84, std::nullopt, false})},
      {"place out of range", mine("a6", Kind::kLocation, "91,0"), std::nullopt},
      {"photo", mine("a7", Kind::kImage, "📷 Photo"), std::nullopt},
      {"file", mine("a8", Kind::kFile, "a.pdf"), std::nullopt},
      {"timer", mine("a9", Kind::kTimer, ""), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = envelope_for(c.line);
    EXPECT_EQ(got, c.want) << c.name;
    // The envelope must survive its own encoding unchanged. That is why a place is rounded before
    // it is put in: 0.888888 becomes 0.88889 here, and the unrounded number would not compare
    // equal after decoding.
    if (got) EXPECT_EQ(ChatEnvelope::decode(got->encode()), got) << c.name;
  }
}

TEST(ParsePlace, Table) {
  struct Case {
    const char* text;
    std::optional<envelope::Place> want;
  };
  // The bounds of 90 and 180 degrees are themselves valid, and blanks around a number are ignored.
  // NaN, 1e999 and 0x1p3 are forms that strtod would take, as not-a-number, infinity and 8, so
  // they must be refused explicitly.
  for (const Case& c : {
           Case{"91,0", std::nullopt},
           Case{"0,181", std::nullopt},
           Case{"48.2 16.37", std::nullopt},
           Case{"48.2,east", std::nullopt},
           Case{"north,16.37", std::nullopt},
           Case{"NaN,0", std::nullopt},
           Case{"1e999,0", std::nullopt},
           Case{"0x1p3,0", std::nullopt},
           Case{"1,2,3", std::nullopt},
           Case{",", std::nullopt},
           Case{" 48.2 , 16.37 ", envelope::Place{48.2, 16.37}},
           Case{"90,-180", envelope::Place{90, -180}},
           Case{"-90,180", envelope::Place{-90, 180}},
           Case{"-0.5,0.25", envelope::Place{-0.5, 0.25}},
       }) {
    EXPECT_EQ(parse_place(c.text), c.want) << c.text;
  }
}

// A process locale that writes a decimal comma must not change what a place
// reads as. The locale is built into a folder of the test's own.
TEST(ParsePlace, ADecimalCommaLocaleChangesNothing) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("resume-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string make =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // Needs the localedef tool and the de_DE sources on the machine; without them the test fails
  // here and does not pass unproven.
  ASSERT_EQ(std::system(make.c_str()), 0) << "localedef";
  ::setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // Confirms that the locale really took effect; with a decimal point still in force the readings
  // below would prove nothing.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  const auto place = parse_place("48.2,16.37");
  const auto comma = parse_place("48,2,16,37");
  // The locale belongs to the whole process, so it is put back before the results are compared.
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(place, (envelope::Place{48.2, 16.37}));
  EXPECT_EQ(comma, std::nullopt);
}

TEST(Batches, StableByStampInRunsOfEight) {
  std::vector<ChatLine> lines;
  for (int i = 0; i < 20; ++i) {
    ChatLine line = mine("l" + std::to_string(i), Kind::kText, "x");
    line.at_us = 1000 * (20 - i);  // newest first in the input
    lines.push_back(line);
  }
  // Stamps run from 20,000 for l0 down to 1,000 for l19, so sorting reverses the input: l19 opens
  // the first batch and l0 closes the last. Twenty lines cut into 8, 8 and 4.
  const auto cut = batches(lines);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].size(), 8u);
  EXPECT_EQ(cut[1].size(), 8u);
  EXPECT_EQ(cut[2].size(), 4u);
  EXPECT_EQ(cut[0].front().id, "l19");
  EXPECT_EQ(cut[2].back().id, "l0");

  // Microseconds 0 sort by milliseconds x 1000; equal stamps keep their order.
  ChatLine ms5 = mine("ms5", Kind::kText, "x");
  // 5 ms counts as 5,000 µs and ties with us5000a, which stands earlier in the input and so stays
  // ahead. The other lines keep at_ms at kT, which shows that a nonzero at_us decides alone.
  ms5.at_ms = 5;
  ms5.at_us = 0;
  ChatLine us4999 = mine("us4999", Kind::kText, "x");
  us4999.at_us = 4999;
  ChatLine us5000a = mine("us5000a", Kind::kText, "x");
  us5000a.at_us = 5000;
  ChatLine us5001 = mine("us5001", Kind::kText, "x");
  us5001.at_us = 5001;
  const auto mixed = batches({us5001, us5000a, ms5, us4999});
  ASSERT_EQ(mixed.size(), 1u);
  std::vector<std::string> order;
  for (const auto& l : mixed[0]) order.push_back(l.id);
  EXPECT_EQ(order, (std::vector<std::string>{"us4999", "us5000a", "ms5", "us5001"}));
  EXPECT_TRUE(batches({}).empty());
}

}  // namespace
}  // namespace ostrelid::chat::resume
