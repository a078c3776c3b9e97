/*
 * Holds the media helpers to exact values: the layout of I420 frames and their packed bytes, the
 * lens's zoom steps and labels, and the carrier read from a route text. The death test stands
 * apart: a child process panics in video::test_pattern with the crash hook installed, and the
 * parent then reads the log line it left. Parent and child agree on the directory through an
 * environment variable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "desktop/crash.h"
#include "desktop/media/lens.h"
#include "desktop/media/video.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::media {
namespace {

// Both sides must be even and from 2 to 65534; pack's header has only two bytes for each.
TEST(I420, BlackAcceptsOnlyEvenSizesWithinRange) {
  struct Case {
    std::uint32_t w, h;
    bool valid;
  } cases[] = {{1, 2, false}, {2, 1, false},    {65536, 2, false}, {0, 2, false},
               {2, 2, true},  {65534, 2, true}, {640, 480, true},  {3, 4, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(video::I420::black(c.w, c.h).has_value(), c.valid) << c.w << "x" << c.h;
    EXPECT_EQ(video::valid_size(c.w, c.h), c.valid) << c.w << "x" << c.h;
  }
  const auto black = video::I420::black(2, 2);
  // Four luma bytes at 16, then one U and one V byte at 128, since chroma is halved both ways.
  EXPECT_EQ(black->data, (std::vector<std::uint8_t>{16, 16, 16, 16, 128, 128}));
}

TEST(I420, PackWritesTheLittleEndianHeader) {
  const auto frame = *video::I420::black(2, 2);
  const auto packed = video::pack(frame, 7, 1);
  const std::vector<std::uint8_t> expected = {2, 0, 2, 0, 7, 0, 0, 0,  1,  0,  0,  0,   0,
                                              0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 16, 128, 128};
  EXPECT_EQ(packed, expected);
  // A 20-byte header and 6 bytes of picture: the buffer must be sized to exactly 26.
  EXPECT_EQ(packed.capacity(), packed.size());
  const auto turned = video::pack_turned(frame, 0x01020304, 0x1122334455667788ull, 5, 1);
  EXPECT_EQ(turned[4], 0x04);
  EXPECT_EQ(turned[7], 0x01);
  EXPECT_EQ(turned[8], 0x88);
  EXPECT_EQ(turned[15], 0x11);
  EXPECT_EQ(turned[16], 1);  // five quarter turns write one
  EXPECT_EQ(turned[17], 1);
}

TEST(I420, TestPatternRampsAndBands) {
  const auto frame = video::test_pattern(224, 4, 0);
  EXPECT_EQ(frame.data[0], 16);
  EXPECT_EQ(frame.data[224 + 219], 16);  // (219, 1): 16 + 220 + 36 wraps to 16
  EXPECT_EQ(frame.data[5], 21);
  // Luma takes 224 * 4 = 896 bytes; each chroma plane is 112 by 2, so V starts at 1120.
  const std::size_t u = 224 * 4, v = u + 112 * 2;
  EXPECT_EQ(frame.data[u], 64);
  EXPECT_EQ(frame.data[v], 192);
  EXPECT_EQ(frame.data[u + 111], 64 + 40 * 3);
  EXPECT_EQ(frame.data[v + 111], 192 - 40 * 3);
  const auto next = video::test_pattern(224, 4, 1);
  EXPECT_EQ(next.data[0], 20);  // four steps a frame
}

TEST(Lens, ZoomArithmetic) {
  // Each notch multiplies by 1.1, then the range clamps: 3.9 * 1.21 = 4.719 becomes 4.
  EXPECT_FLOAT_EQ(lens::wheel_zoom(3.9f, 2, 1, 4), 4.0f);
  EXPECT_FLOAT_EQ(lens::wheel_zoom(1.0f, -3, 1, 4), 1.0f);
  EXPECT_NEAR(lens::wheel_zoom(2.0f, 1, 1, 4), 2.2f, 1e-5);
  // A zoom just under a step counts as on it: 1.97 goes on to 4, while 1.5 still goes to 2. From
  // the top it returns to the minimum.
  struct Step {
    float from, to;
  } steps[] = {{1.0f, 2.0f}, {1.5f, 2.0f},  {1.97f, 4.0f}, {2.0f, 4.0f},
               {3.9f, 4.0f}, {3.97f, 1.0f}, {4.0f, 1.0f}};
  for (const auto& s : steps) EXPECT_FLOAT_EQ(lens::next_zoom_step(s.from, 1, 4), s.to) << s.from;
  EXPECT_FLOAT_EQ(lens::next_zoom_step(1.0f, 5, 6), 5.0f);  // no step in range
  // Labels round to tenths, halves away from zero, and drop a zero tenth. The count of tenths
  // stops at the 32-bit maximum, 2147483647, hence the label for 3e9.
  struct Label {
    float zoom;
    const char* text;
  } labels[] = {{1.0f, "1\u00d7"},  {1.21f, "1.2\u00d7"}, {2.0f, "2\u00d7"},
                {1.04f, "1\u00d7"}, {1.25f, "1.3\u00d7"}, {NAN, "0\u00d7"},
                {1.05f, "1.1\u00d7"}, {0.45f, "0.5\u00d7"}, {-1.25f, "-1.3\u00d7"},
                {3e9f, "214748364.7\u00d7"}};
  for (const auto& l : labels) EXPECT_EQ(lens::zoom_label(l.zoom), l.text) << l.zoom;
}

// The fatal case goes through the panic hook: the crash log keeps its line.
TEST(I420DeathTest, ImpossibleTestPatternLeavesACrashLogLine) {
  // A fresh process, whose log path is not yet set; it runs this test again
  // from the start and takes the directory from the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kDir = "OSTRELID_TEST_CRASH_DIR";
  std::optional<testing::TestDir> own;
  if (std::getenv(kDir) == nullptr) {
    own.emplace();
    setenv(kDir, own->path().c_str(), 1);
  }
  const std::string dir = std::getenv(kDir);
  EXPECT_DEATH(
      {
        crash::install(dir, "0.1.0");
        video::test_pattern(3, 4, 0);
      },
      "panicked at .*video.cc:[0-9]+:\ntest pattern of an impossible size");
  // Cleared so that a repeated run in this process makes its own directory.
  unsetenv(kDir);
  const auto line = crash::last(dir);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->find(" ostrelid 0.1.0 panicked in thread '") == 20) << *line;
  EXPECT_NE(line->find("desktop/media/video.cc:"), std::string::npos) << *line;
  EXPECT_TRUE(line->ends_with(": test pattern of an impossible size")) << *line;
}

TEST(VideoPolicy, CarrierFromRouteText) {
  using video_policy::Carrier;
  // Only the first word of a side counts, so "srflx relay" is direct; the match is case-sensitive
  // and Unicode spaces are trimmed. Anything but two filled sides around one arrow is still
  // checking.
  struct Case {
    const char* route;
    Carrier carrier;
  } cases[] = {
      {"host 192.168.1.2:5000 -> host 192.168.1.3:6000", Carrier::Direct},
      {"relay 10.0.0.1:3478 -> host 192.168.1.3:6000", Carrier::Server},
      {"host 1.2.3.4:5 -> srflx relay", Carrier::Direct},
      {"not connected", Carrier::Checking},
      {"host 1.2.3.4:5 -> ", Carrier::Checking},
      {"a -> b -> c", Carrier::Checking},
      {"\u3000relay\u00a0x -> host y", Carrier::Server},
      {"Relay x -> host y", Carrier::Direct},
  };
  for (const auto& c : cases) EXPECT_EQ(video_policy::carrier(c.route), c.carrier) << c.route;
}

}  // namespace
}  // namespace ostrelid::media
