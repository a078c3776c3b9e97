/*
 * Checks JitterBuffer from outside, through its pushes, skips, pops and getters, with arrival
 * times passed in as plain numbers so that nothing waits on a clock. Ordering rules are written as
 * scripts of steps, which run() plays one by one against a fresh buffer, stamping a number into
 * each pushed frame and reading it back from what pop returns. The remaining tests cover depth
 * limits, frame lengths and modes, the jitter estimate, the target depth drawn from it, and reset.
 * Playout starts only once enough frames are held, so the order of pushes and pops within a test
 * matters.
 */
#include "engine/call/jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qn::call {
namespace {

using Pop = JitterBuffer::PopResult;

// A frame whose first four bytes carry its number, so pops can be traced.
std::vector<std::uint8_t> frame_bytes(std::uint32_t n, std::size_t length = 33) {
  std::vector<std::uint8_t> f(length, 0xA5);
  // The min keeps the copy inside a frame shorter than four bytes. The number goes in and comes
  // out by memcpy in host byte order, so no conversion is needed.
  std::memcpy(f.data(), &n, std::min<std::size_t>(4, length));
  return f;
}

// One step of a scripted run. Push and Skip check the returned bool; Pop
// checks the result and, for a frame, the number carried in it.
struct Step {
  // The helpers below fill Step by position, so the order of these fields must match their braces.
  enum Kind { Push, Skip, Take } kind;
  std::uint32_t n;        // frame number pushed/skipped, or expected on Pop::Frame
  std::uint64_t t;        // arrival time of a push
  bool ok = true;         // expected push/skip result
  Pop want = Pop::Frame;  // expected pop result
};

Step push(std::uint32_t n, std::uint64_t t, bool ok = true) { return {Step::Push, n, t, ok}; }
Step skip(std::uint32_t n, bool ok = true) { return {Step::Skip, n, 0, ok}; }
Step play(std::uint32_t n) { return {Step::Take, n, 0, true, Pop::Frame}; }
// The 0 is a filler: run() compares n only when a frame comes out.
Step missing() { return {Step::Take, 0, 0, true, Pop::Missing}; }
Step nothing() { return {Step::Take, 0, 0, true, Pop::Nothing}; }

struct Script {
  std::string name;
  std::vector<Step> steps;
};

// Depth 3 gives a minimum of 2, and on-time arrivals bring the target down to it, which is why the
// scripts start playing with two frames held.
void run(const Script& s) {
  JitterBuffer jb(3);
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    SCOPED_TRACE(s.name + " step " + std::to_string(i));
    if (st.kind == Step::Push) {
      auto f = frame_bytes(st.n);
      EXPECT_EQ(jb.push(st.n, f.data(), st.t), st.ok);
    } else if (st.kind == Step::Skip) {
      EXPECT_EQ(jb.skip(st.n), st.ok);
    } else {
      std::uint8_t out[JitterBuffer::kMaxFrame] = {};
      std::uint8_t mode = 9;
      // Starts at a value no pop here should report, so the checks below show that pop wrote the
      // length itself, including 0 when there is no frame.
      std::size_t length = 99;
      Pop r = jb.pop(out, &mode, &length);
      // A wrong result ends this script, since its later steps depend on the buffer's position.
      // ASSERT returns only from run(), so the next script still runs.
      ASSERT_EQ(r, st.want);
      if (r == Pop::Frame) {
        std::uint32_t got;
        std::memcpy(&got, out, 4);
        EXPECT_EQ(got, st.n);
        EXPECT_EQ(length, 33u);
      } else {
        EXPECT_EQ(length, 0u);
      }
    }
  }
}

TEST(JitterBuffer, ScriptedRuns) {
  const std::vector<Script> scripts = {
      {"fresh buffer waits for two frames",
       {nothing(), push(10, 1000), nothing(), push(11, 1020), play(10), play(11), nothing()}},
      {"reordered arrivals play in order",
       {push(10, 1000), push(12, 1040), push(11, 1041), play(10), play(11), play(12)}},
      {"a frame that never arrives is missing once",
       {push(10, 1000), push(12, 1040), play(10), missing(), play(12), nothing()}},
      {"a skip mark is passed without a loss",
       {push(10, 1000), push(12, 1040), skip(11), play(10), play(12), nothing()}},
      {"runs of marks are passed in one pop",
       {push(10, 1000), skip(11), skip(12), skip(13), push(14, 1080), play(10), play(14)}},
      {"a real frame overwrites its skip mark",
       {push(10, 1000), skip(11), push(11, 1020), play(10), play(11)}},
      {"duplicate refused",
       {push(10, 1000), push(10, 1001, false), push(11, 1020), play(10), play(11), nothing()}},
      {"late frame refused",
       {push(10, 1000), push(11, 1020), play(10), push(10, 1030, false), push(9, 1030, false),
        play(11)}},
      {"a jump of 32 or more drops everything and fills again",
       {push(10, 1000), push(11, 1020), push(12, 1040), push(44, 1060), nothing(), push(45, 1080),
        play(44), play(45)}},
      {"a jump of 31 keeps what is held", {push(10, 1000), push(41, 1620), play(10), missing()}},
      {"after running dry playout waits for target again",
       {push(10, 1000), push(11, 1020), play(10), play(11), nothing(), push(12, 1040), nothing(),
        push(13, 1060), play(12), play(13)}},
      {"skip refusals",
       {skip(5, false), push(10, 1000), skip(9, false), skip(42, false), skip(10, false), skip(41),
        skip(42, false), push(11, 1020), play(10), play(11)}},
      {"skip of a slot taken by another number refused",
       {push(10, 1000), push(11, 1020), skip(43, false), play(10)}},
  };
  for (const auto& s : scripts) run(s);
}

TEST(JitterBuffer, ConfigNormalisation) {
  struct Row {
    JitterBuffer::Config in;
    bool from_depth;
    std::int32_t depth;
    std::int32_t min, max, start;
  };
  // From a depth, start is the depth held to 1..16, min is the lesser of 2 and start, and max the
  // greater of 12 and start: 13 gives 2, 13, 13. In an explicit Config, max is raised to min and
  // start is then held between them: {5, 3, 1} gives 5, 5, 5.
  const Row rows[] = {
      {{}, true, 3, 2, 12, 3},
      {{}, true, 20, 2, 16, 16},
      {{}, true, 1, 1, 12, 1},
      {{}, true, 0, 1, 12, 1},
      {{}, true, -4, 1, 12, 1},
      {{}, true, 13, 2, 13, 13},
      {{0, 20, 0, 1}, false, 0, 1, 16, 1},
      {{5, 3, 1, 1}, false, 0, 5, 5, 5},
      {{2, 8, 9, 1}, false, 0, 2, 8, 8},
  };
  for (const Row& r : rows) {
    JitterBuffer jb = r.from_depth ? JitterBuffer(r.depth) : JitterBuffer(r.in);
    SCOPED_TRACE(r.depth);
    EXPECT_EQ(jb.config().min_depth, r.min);
    EXPECT_EQ(jb.config().max_depth, r.max);
    EXPECT_EQ(jb.config().start_depth, r.start);
    EXPECT_EQ(jb.target(), r.start);  // reset leaves start_depth standing
  }
  EXPECT_FLOAT_EQ(JitterBuffer(3).config().jitter_factor, 2.5f);
}

TEST(JitterBuffer, FrameLengths) {
  JitterBuffer jb(1);
  std::vector<std::uint8_t> big(161, 7);
  // Lengths 161 and 0 and a null pointer are refused without using up number 1, which the valid
  // push below still needs.
  EXPECT_FALSE(jb.push(1, big.data(), 161, 1, 1000));
  EXPECT_FALSE(jb.push(1, big.data(), 0, 1, 1000));
  EXPECT_FALSE(jb.push(1, nullptr, 33, 0, 1000));
  auto wide = frame_bytes(1, 160);
  ASSERT_TRUE(jb.push(1, wide.data(), 160, 1, 1000));
  std::uint8_t out[160];
  std::uint8_t mode = 0;
  std::size_t length = 0;
  ASSERT_EQ(jb.pop(out, &mode, &length), Pop::Frame);
  EXPECT_EQ(length, 160u);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(0, std::memcmp(out, wide.data(), 160));
}

TEST(JitterBuffer, ConcealmentReportsModeOfLastFrame) {
  JitterBuffer jb(1);
  auto w1 = frame_bytes(1, 160), w3 = frame_bytes(3, 160);
  ASSERT_TRUE(jb.push(1, w1.data(), 160, 1, 1000));
  // Frame 3 comes 40 ms after frame 1, on time for two frames, so the target stays at 1 and the
  // gap at 2 is reported at once.
  ASSERT_TRUE(jb.push(3, w3.data(), 160, 1, 1040));
  std::uint8_t out[160];
  std::uint8_t mode = 7;
  std::size_t length = 7;
  EXPECT_EQ(jb.pop(out, &mode, &length), Pop::Frame);
  EXPECT_EQ(jb.pop(out, &mode, &length), Pop::Missing);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(jb.pop(out, &mode, &length), Pop::Frame);
  EXPECT_EQ(jb.pop(out, &mode, &length), Pop::Nothing);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(length, 0u);
}

TEST(JitterBuffer, ShortPopCopiesNarrowFrame) {
  JitterBuffer jb(1);
  auto f = frame_bytes(5);
  ASSERT_TRUE(jb.push(5, f.data(), 1000));
  std::uint8_t out[40];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(jb.pop(out), Pop::Frame);
  EXPECT_EQ(0, std::memcmp(out, f.data(), 33));
  // The byte just past the 33 copied must keep its fill: pop writes the frame's length, not a full
  // 160 bytes, which would overrun this array.
  EXPECT_EQ(out[33], 0xEE);
}

TEST(JitterBuffer, JitterEstimate) {
  auto f = frame_bytes(0);
  {
    SCOPED_TRACE("steady 20 ms arrivals keep the estimate at 0");
    JitterBuffer jb(3);
    // Nothing is popped here, so the fifty frames outrun the 32-number reach seen in the scripts,
    // and each push must still be accepted.
    for (std::uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(jb.push(n, f.data(), 5000 + 20 * n));
    EXPECT_EQ(jb.jitter(), 0.0f);
    EXPECT_EQ(jb.target(), 2);
  }
  {
    SCOPED_TRACE("one frame 36 ms early of its spacing moves the estimate by 1/16");
    JitterBuffer jb(3);
    jb.push(1, f.data(), 1000);
    jb.push(2, f.data(), 1056);  // |56 - 20| = 36
    EXPECT_FLOAT_EQ(jb.jitter(), 36.0f / 16);
  }
  {
    SCOPED_TRACE("arrival time 0 is stored but leaves estimate and reference alone");
    JitterBuffer jb(3);
    jb.push(1, f.data(), 1000);
    // Were frame 2 taken as the reference at time 0, frame 3 would seem 1040 ms away and lift the
    // estimate to (1040 - 20) / 16 = 63.75.
    EXPECT_TRUE(jb.push(2, f.data(), 0));
    jb.push(3, f.data(), 1040);  // still measured against frame 1: 40 ms for 2 frames
    EXPECT_EQ(jb.jitter(), 0.0f);
    EXPECT_EQ(jb.held(), 3);
  }
  {
    SCOPED_TRACE("skip marks take no playout time");
    JitterBuffer jb(3);
    jb.push(10, f.data(), 1000);
    // The mark must be in place before frame 12 arrives, because push measures on arrival. With 11
    // marked, the expected spacing is one frame, 20 ms, instead of two.
    jb.skip(11);
    jb.push(12, f.data(), 1020);
    EXPECT_EQ(jb.jitter(), 0.0f);
    JitterBuffer plain(3);
    plain.push(10, f.data(), 1000);
    plain.push(12, f.data(), 1020);  // expected 40, got 20
    EXPECT_FLOAT_EQ(plain.jitter(), 20.0f / 16);
  }
  {
    SCOPED_TRACE("older frames leave the reference; a gap over 31 resets it unmeasured");
    JitterBuffer jb(3);
    jb.push(10, f.data(), 1000);
    jb.push(9, f.data(), 1500);
    EXPECT_EQ(jb.jitter(), 0.0f);
    // If measured, this would be |8000 - 640| / 16 = 460 ms, enough to pin the target at its
    // maximum after a mere pause.
    jb.push(42, f.data(), 9000);  // 32 frames on: not measured
    EXPECT_EQ(jb.jitter(), 0.0f);
    jb.push(43, f.data(), 9020);
    EXPECT_EQ(jb.jitter(), 0.0f);
  }
}

TEST(JitterBuffer, TargetFollowsJitter) {
  // Target = min + round(jitter * 2.5 / 20): k extra frames from (k - 0.5) * 8 ms.
  struct Row {
    float jitter;
    std::int32_t target;
  };
  // The pairs sit on either side of rounding steps. The last row would ask for 2 + 38 frames and
  // is held to the maximum of 12.
  const Row rows[] = {{0, 2},      {3.9f, 2},   {4.1f, 3},   {11.9f, 3}, {12.1f, 4},
                      {67.9f, 10}, {75.9f, 11}, {76.1f, 12}, {300, 12}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.jitter);
    // Drive the estimate to r.jitter: one arrival off by 16 * r.jitter.
    JitterBuffer jb(3);
    auto f = frame_bytes(0);
    jb.push(1, f.data(), 100000);
    // The estimate starts at 0 and moves by 1/16 of the deviation, so one arrival is enough. The
    // cast drops part of a millisecond: 4.1 * 16 = 65.6 becomes 65, giving 4.0625, still above the
    // step at 4. That loss stays under 1/16, hence the 0.07 tolerance.
    jb.push(2, f.data(), 100000 + 20 + static_cast<std::uint64_t>(r.jitter * 16));
    ASSERT_NEAR(jb.jitter(), r.jitter, 0.07);
    EXPECT_EQ(jb.target(), r.target);
  }
}

TEST(JitterBuffer, ResetReturnsToIdle) {
  JitterBuffer jb(3);
  auto f = frame_bytes(0);
  jb.push(1, f.data(), 1000);
  // Arriving 80 ms late makes the estimate 5, so the zero checked after reset is a real change.
  jb.push(2, f.data(), 1100);
  jb.reset();
  EXPECT_EQ(jb.held(), 0);
  EXPECT_EQ(jb.jitter(), 0.0f);
  EXPECT_EQ(jb.target(), 3);
  std::uint8_t out[160];
  EXPECT_EQ(jb.pop(out), Pop::Nothing);
  // Number 1 was held before the reset, but a mark needs a stream to belong to, and the buffer has
  // none until the next push.
  EXPECT_FALSE(jb.skip(1));
  // A new stream may start below the old one.
  EXPECT_TRUE(jb.push(0, f.data(), 2000));
}

}  // namespace
}  // namespace qn::call
