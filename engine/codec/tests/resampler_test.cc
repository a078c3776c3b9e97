/*
 * Pins down the half-band filter table, then checks Interpolator and Decimator sample by sample.
 * Expected outputs come from the table itself, from a plain convolution in reference, or from a
 * sine shifted by the filter delay. Splitting a stream over several process calls checks that the
 * filter history carries across them.
 */
#include "engine/codec/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qn::codec {
namespace {

// The taps mirror around index 31, and those at a nonzero even distance from it are zero. The sum
// 32768 is a gain of 1.0 at a 15-bit shift.
TEST(Resampler, FilterIsUnityGainHalfBand) {
  int32_t sum = 0;
  for (int k = 0; k < kHalfBandTaps; ++k) {
    sum += kHalfBand[k];
    EXPECT_EQ(kHalfBand[k], kHalfBand[62 - k]);
    if (k != 31 && (k - 31) % 2 == 0) {
      EXPECT_EQ(kHalfBand[k], 0) << k;
    }
  }
  EXPECT_EQ(sum, 32768);
}

TEST(Resampler, InterpolatorImpulseResponse) {
  std::vector<int16_t> in(32, 0);
  in[0] = 1000;
  std::vector<int16_t> out(64);
  Interpolator up;
  up.process(in.data(), out.data(), 32);
  for (int m = 0; m < 63; ++m) {
    // The shift is 14, not 15, because zero-stuffing halves the level; 8192 is half a unit, for
    // rounding. The centre tap of 16384 gives out[31] = 1000.
    EXPECT_EQ(out[m], (1000 * kHalfBand[62 - m] + 8192) >> 14) << m;
  }
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[31], 1000);
  EXPECT_EQ(out[30], 635);
  EXPECT_EQ(out[32], 635);
}

TEST(Resampler, InterpolatorOddOutputsRepeatInputLate) {
  std::vector<int16_t> in(320);
  for (int i = 0; i < 320; ++i) in[i] = static_cast<int16_t>((i * 7919) % 20001 - 10000);
  std::vector<int16_t> out(640);
  Interpolator up;
  up.process(in.data(), out.data(), 160);  // two calls join without a seam
  up.process(in.data() + 160, out.data() + 320, 160);
  // Odd outputs meet only the centre tap: 2i + 1 - 31 = 2(i - 15), so input i - 15 comes through
  // exactly. From i = 160 the second call needs inputs held over from the first.
  for (int i = 15; i < 320; ++i) ASSERT_EQ(out[2 * i + 1], in[i - 15]) << i;
}

TEST(Resampler, DecimatorPassesConstantAndRejectsNyquist) {
  std::vector<int16_t> in(640, -12345);
  std::vector<int16_t> out(320);
  Decimator down;
  down.process(in.data(), out.data(), 320);
  // Output j ends at input 2j + 1 and reaches back 62 samples, so j = 31 is the first whose window
  // lies wholly inside the input.
  for (int j = 31; j < 320; ++j) ASSERT_EQ(out[j], -12345) << j;

  // The centre tap meets 32767 and the other nonzero taps, which also sum to 16384, meet -32768.
  // The total is -16384, which rounding brings to 0.
  for (int i = 0; i < 640; ++i) in[i] = i % 2 ? -32768 : 32767;
  down.reset();
  down.process(in.data(), out.data(), 320);
  for (int j = 31; j < 320; ++j) ASSERT_EQ(out[j], 0) << j;
}

// Straight convolution of a (zero-stuffed) stream with the whole filter.
std::vector<int16_t> reference(const std::vector<int16_t>& x, int step, int shift) {
  std::vector<int16_t> out;
  // With step 2 this starts at sample 1, the odd phase that Decimator keeps.
  for (size_t n = step - 1; n < x.size(); n += step) {
    int64_t f = 0;
    for (int k = 0; k < kHalfBandTaps; ++k) {
      int64_t idx = static_cast<int64_t>(n) - 62 + k;
      // Samples before the start count as zero, like a fresh filter's history.
      if (idx >= 0) f += int64_t{kHalfBand[k]} * x[idx];
    }
    int64_t v = (f + (int64_t{1} << (shift - 1))) >> shift;
    out.push_back(static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)));
  }
  return out;
}

// A full-scale square wave overshoots past the 16-bit limits through either filter.
TEST(Resampler, MatchesDirectFilterAndSaturates) {
  std::vector<int16_t> in(640);
  for (int i = 0; i < 640; ++i) in[i] = (i / 40) % 2 ? -32768 : 32767;
  std::vector<int16_t> stuffed(1280, 0);
  for (int i = 0; i < 640; ++i) stuffed[2 * i] = in[i];

  std::vector<int16_t> up(1280), half(320);
  Interpolator ip;
  ip.process(in.data(), up.data(), 640);
  Decimator dc;
  dc.process(in.data(), half.data(), 320);
  EXPECT_EQ(up, reference(stuffed, 1, 14));
  EXPECT_EQ(half, reference(in, 2, 15));
  // Both limits must occur, or the comparison above would not have exercised saturation.
  for (const std::vector<int16_t>* v : {&up, &half}) {
    EXPECT_NE(std::find(v->begin(), v->end(), int16_t{32767}), v->end());
    EXPECT_NE(std::find(v->begin(), v->end(), int16_t{-32768}), v->end());
  }
}

TEST(Resampler, CountZeroLeavesMemoryUnchanged) {
  int16_t in[4] = {1000, 2000, 3000, 4000};
  int16_t a[8], b[8];
  Interpolator one, two;
  one.process(in, a, 2);
  two.process(in, b, 2);
  // Only two receives the empty and negative calls. Equal output from the next real call shows
  // that they did not shift its history.
  two.process(in, b, 0);
  two.process(in, b, -5);
  one.process(in + 2, a, 2);
  two.process(in + 2, b, 2);
  EXPECT_TRUE(std::equal(a, a + 4, b));
  Decimator d1, d2;
  d1.process(in, a, 1);
  d2.process(in, b, 1);
  d2.process(in, b, 0);
  d1.process(in + 2, a, 1);
  d2.process(in + 2, b, 1);
  EXPECT_EQ(a[0], b[0]);
}

// 8 kHz -> 16 kHz -> 8 kHz gives an in-band tone back, 62 samples late at
// 16 kHz (30.5 at 8 kHz, as the decimator keeps the odd phase).
TEST(Resampler, RoundTripKeepsInBandTone) {
  std::vector<int16_t> in(800), up(1600), back(800);
  for (int i = 0; i < 800; ++i)
    in[i] = static_cast<int16_t>(10000 * std::sin(i * 2 * M_PI * 1000 / 8000));
  Interpolator ip;
  Decimator dc;
  ip.process(in.data(), up.data(), 800);
  dc.process(up.data(), back.data(), 800);
  // The first 100 outputs are skipped so that the filters' start-up does not count. The tolerance
  // of 150 is 1.5% of the amplitude.
  for (int i = 100; i < 800; ++i) {
    ASSERT_NEAR(back[i], 10000 * std::sin((i - 30.5) * 2 * M_PI * 1000 / 8000), 150) << i;
  }
}

}  // namespace
}  // namespace qn::codec
