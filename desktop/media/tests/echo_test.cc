// The canceller offline, over the recorded talkers and room: wherever the
// devices put the echo and however the far end's blocks come, it lines the
// far end up with its echo and takes the echo out.
#include <gtest/gtest.h>

#include <array>

#include "desktop/media/echo.h"
#include "desktop/media/testing/echo_lab.h"

namespace ostrelid::media::echo {
namespace {

using testing::db;
using testing::energy;

TEST(Canceller, LinesUpTheFarEndWhateverTheDelayAndBurstsAndTakesTheEchoOut) {
  constexpr std::size_t kRate = testing::kSceneRate;
  struct Case {
    std::size_t delay_ms, burst;
  };
  // 250 ms of device delay puts the room's tail past the filter's 200 ms
  // unless the far end is lined up.
  for (Case c : {Case{40, 1}, Case{40, 10}, Case{250, 1}, Case{250, 4}}) {
    SCOPED_TRACE(c.delay_ms);
    SCOPED_TRACE(c.burst);
    auto s = testing::echo_scene(OSTRELID_FIXTURES);
    s.delay = c.delay_ms * kRate / 1000;
    auto echo = testing::echo_of(s);
    std::vector<float> mic(s.total);
    for (std::size_t i = 0; i < s.total; ++i) mic[i] = echo[i] + s.near_alone[i];
    auto canceller = Canceller::create();
    ASSERT_NE(canceller, nullptr);
    auto out = testing::feed(*canceller, s.far, mic, c.burst);
    // Far talk alone from 2 s to the double talk.
    const double erle = db(energy(echo, 2 * kRate, s.dt_from) / energy(out, 2 * kRate, s.dt_from));
    EXPECT_GE(erle, 15.0);
    const std::size_t a = s.alone_from + kRate / 4, b = s.alone_to;
    EXPECT_LE(std::abs(db(energy(s.near_alone, a, b) / energy(out, a, b))), 1.0);
  }
}

// The microphone usually starts before the speaker: near blocks with no far
// one yet pass, and the far end is lined up once it comes.
TEST(Canceller, NearBlocksBeforeAnyFarOnePassAndTheFarEndIsFoundLater) {
  constexpr std::size_t kRate = testing::kSceneRate;
  auto s = testing::echo_scene(OSTRELID_FIXTURES);
  auto echo = testing::echo_of(s);
  auto canceller = Canceller::create();
  ASSERT_NE(canceller, nullptr);
  std::array<std::int16_t, kBlock> quiet{};
  for (int i = 0; i < 30; ++i) {
    canceller->capture(quiet);
    EXPECT_EQ(quiet, (std::array<std::int16_t, kBlock>{}));
  }
  auto out = testing::feed(*canceller, s.far, echo, 1);
  EXPECT_GE(db(energy(echo, 2 * kRate, s.dt_from) / energy(out, 2 * kRate, s.dt_from)), 15.0);
}

}  // namespace
}  // namespace ostrelid::media::echo
