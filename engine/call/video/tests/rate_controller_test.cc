/*
 * Pins the arithmetic and timing of RateController by calling its inputs directly with chosen
 * times. Receiver reports raise, hold or lower the rate, while queue delay, voice loss and silence
 * lower it, each with its own waiting time. Results are truncated to whole numbers and kept
 * between 100000 and 2500000. Each test resets a fresh controller first, which starts it at
 * 300000.
 */
#include <gtest/gtest.h>

#include "engine/call/video/video_sender.h"

namespace qn::call::video {
namespace {

// Above loss 100 the rate is multiplied by (1000 - loss / 2) / 1000 in whole numbers: loss 101
// gives 950, so 300000 becomes 285000. Loss 20 to 100 holds. Below 20 the rate grows 8 %, provided
// the measured rate is at least half the current one.
TEST(RateControllerTest, ReportTable) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t loss;
    std::uint32_t measured;
    std::uint32_t want;
  } cases[] = {
      {300000, 1001, 0, 150000},       // halves
      {150000, 1001, 0, 100000},       // never below the floor
      {300000, 150, 0, 277500},        // 925/1000
      {300000, 200, 0, 270000},        // 10 %
      {300000, 1000, 0, 150000},       // 1000 - 500
      {300000, 101, 0, 285000},        // 950/1000
      {300000, 100, 300000, 300000},   // moderate loss: hold
      {300000, 20, 300000, 300000},    // moderate loss: hold
      {300000, 19, 150000, 324000},    // used: +8 %
      {300000, 0, 149999, 300000},     // less than half used: hold
      {2314814, 0, 2500000, 2499999},  // just under the top
      {2314815, 0, 2500000, 2500000},  // 108 % lands on the top
      {2314816, 0, 2500000, 2500000},  // to the top exactly
      {2500000, 0, 2500000, 2500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " loss " << c.loss);
    RateController r;
    r.reset(0);
    r.rate = c.rate;
    r.on_report(ReceiverReport{c.loss, 0, 0, 0, 0}, c.measured, 50);
    EXPECT_EQ(r.rate, c.want);
    EXPECT_EQ(r.last_report, 50u);
  }
}

TEST(RateControllerTest, CleanReportsClimbToExactlyTheTop) {
  RateController r;
  r.reset(0);
  int reports = 0;
  // 300000 * 1.08^27 is about 2.4 million, so the 28th step passes the top and is clipped there.
  // The bound of 100 ends the loop if the rate stalls.
  while (r.rate < RateController::kMaxRate && reports < 100) {
    std::uint32_t before = r.rate;
    r.on_report(ReceiverReport{}, r.rate, 1000 * ++reports);
    ASSERT_GT(r.rate, before);
  }
  EXPECT_EQ(r.rate, 2500000u);
  EXPECT_EQ(reports, 28);
  r.on_report(ReceiverReport{}, r.rate, 1000 * ++reports);
  EXPECT_EQ(r.rate, 2500000u);
}

TEST(RateControllerTest, QueueDelayCutsAtMostEveryHalfSecond) {
  RateController r;
  r.reset(1000);
  r.on_queue_delay(249, 1000);
  EXPECT_EQ(r.rate, 300000u);
  std::uint32_t cuts = 0;
  std::uint32_t last = r.rate;
  // The steps are 300000, 255000, 216750, 184237 and 156601. The first cut comes at the reset time
  // itself, so a reset does not start the half-second wait.
  for (std::uint64_t now = 1000; now < 3000; now += 20) {
    r.on_queue_delay(300, now);
    if (r.rate != last) ++cuts, last = r.rate;
  }
  EXPECT_EQ(cuts, 4u);         // 1000, 1500, 2000, 2500
  EXPECT_EQ(r.rate, 156601u);  // 300000 * 0.85^4, each step truncated
}

TEST(RateControllerTest, VoiceLossCutsAtMostEverySecond) {
  RateController r;
  r.reset(1000);
  r.on_voice_loss(29, 1000);
  EXPECT_EQ(r.rate, 300000u);
  r.on_voice_loss(30, 1000);
  EXPECT_EQ(r.rate, 225000u);
  // Too early by 1 ms: this call is ignored and must not restart the wait, or the cut at 2000
  // would not happen.
  r.on_voice_loss(500, 1999);
  EXPECT_EQ(r.rate, 225000u);
  r.on_voice_loss(500, 2000);
  EXPECT_EQ(r.rate, 168750u);
  r.on_voice_loss(500, 3000);
  EXPECT_EQ(r.rate, 126562u);
  // Three quarters of 126562 would be 94921, so the floor takes over.
  r.on_voice_loss(500, 4000);
  EXPECT_EQ(r.rate, 100000u);
}

TEST(RateControllerTest, SilenceHalvesEveryThreeSeconds) {
  RateController r;
  r.reset(1000);
  r.rate = 500000;
  r.tick(3999);
  EXPECT_EQ(r.rate, 500000u);
  r.tick(4000);
  EXPECT_EQ(r.rate, 250000u);
  r.tick(6999);
  EXPECT_EQ(r.rate, 250000u);
  r.tick(7000);
  EXPECT_EQ(r.rate, 125000u);
  r.tick(10000);
  EXPECT_EQ(r.rate, 100000u);
  // A report restarts the wait.
  r.rate = 400000;
  // Loss 50 lies in the holding band, so this report moves the silence deadline to 14000 without
  // touching the rate.
  r.on_report(ReceiverReport{50, 0, 0, 0, 0}, 0, 11000);
  r.tick(13999);
  EXPECT_EQ(r.rate, 400000u);
  r.tick(14000);
  EXPECT_EQ(r.rate, 200000u);
}

}  // namespace
}  // namespace qn::call::video
