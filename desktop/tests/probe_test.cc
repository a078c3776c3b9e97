#include "desktop/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/media/video.h"

namespace ostrelid::probe {
namespace {

TEST(Probe, ParsesTheConfiguration) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint32_t, 4>> probe;
  } cases[] = {
      {"video:640x480@30:10", std::array<std::uint32_t, 4>{640, 480, 30, 10}},
      {"video:+640x480@30:+10", std::array<std::uint32_t, 4>{640, 480, 30, 10}},
      {"video:2x2@120:600", std::array<std::uint32_t, 4>{2, 2, 120, 600}},
      {"video:641x480@30:10", std::nullopt},
      {"video:640x480@0:10", std::nullopt},
      {"video:640x480@121:10", std::nullopt},
      {"video:640x480@30:0", std::nullopt},
      {"video:640x480@30:601", std::nullopt},
      {"video:640x480", std::nullopt},
      {"audio:640x480@30:10", std::nullopt},
      {"video:640X480@30:10", std::nullopt},
      {"Video:640x480@30:10", std::nullopt},
      {"video:-640x480@30:10", std::nullopt},
      {"video:640x@30:10", std::nullopt},
      {"video:4294967296x2@30:1", std::nullopt},
      {"video:65536x2@30:1", std::nullopt},
      {"video:640x480@30:10 ", std::nullopt},
      // A hostile size is refused by arithmetic: nothing is allocated.
      {"video:65534x65534@1:1", std::array<std::uint32_t, 4>{65534, 65534, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.text);
    ASSERT_EQ(got.has_value(), c.probe.has_value()) << c.text;
    if (got) {
      EXPECT_EQ((std::array{got->width, got->height, got->fps, got->seconds}), *c.probe) << c.text;
    }
  }
}

// Virtual time: sleeping moves the clock to the due time.
class VirtualPacer final : public Pacer {
 public:
  std::int64_t now_ns() override { return now; }
  void sleep_until_ns(std::int64_t due) override {
    sleeps.push_back(due);
    now = due;
  }
  std::uint64_t wall_us() override {
    return 1700000000000000ull + static_cast<std::uint64_t>(now / 1000);
  }
  std::int64_t now = 5'000'000'000;
  std::vector<std::int64_t> sleeps;
};

TEST(Probe, StreamsPacedFramesFromAFixedStart) {
  VirtualPacer pacer;
  std::vector<std::vector<std::uint8_t>> got;
  commands::Channel channel(1000, nullptr);
  const VideoProbe probe{4, 2, 30, 2};
  EXPECT_EQ(stream(probe, channel, pacer), 60u);
  ASSERT_EQ(pacer.sleeps.size(), 59u);  // frame 0 is due at once
  EXPECT_EQ(pacer.sleeps[0], 5'000'000'000 + 33'333'333);
  EXPECT_EQ(pacer.sleeps[58], 5'000'000'000 + 59 * 33'333'333ll);
  for (std::uint32_t n = 0; n < 60; ++n) {
    auto pulled = channel.pull();
    ASSERT_EQ(pulled.kind, commands::Channel::Pulled::Kind::Message);
    EXPECT_EQ(pulled.message.index, n);
    EXPECT_EQ(pulled.message.body,
              media::video::pack(media::video::test_pattern(4, 2, n), n,
                                 1700000000000000ull + (5'000'000'000 + n * 33'333'333ll) / 1000));
  }
  const auto end = channel.pull();
  EXPECT_EQ(end.kind, commands::Channel::Pulled::Kind::End);
  EXPECT_EQ(end.end_index, 60u);
}

TEST(Probe, LateFramesGoAtOnceAndARefusedSendStops) {
  VirtualPacer pacer;
  commands::Channel channel(3, nullptr);  // full after three frames
  EXPECT_EQ(stream(VideoProbe{2, 2, 10, 1}, channel, pacer), 3u);
  EXPECT_EQ(channel.pull().message.index, 0u);
  // The sender finished: the end mark follows the queued frames.
  channel.pull();
  channel.pull();
  EXPECT_EQ(channel.pull().kind, commands::Channel::Pulled::Kind::End);
}

TEST(Channel, BoundedAndClosable) {
  int ready = 0;
  commands::Channel channel(2, [&] { ++ready; });
  EXPECT_TRUE(channel.send_json("1"));
  EXPECT_TRUE(channel.send_bytes({2}));
  EXPECT_FALSE(channel.send_json("3"));  // full
  EXPECT_EQ(ready, 2);
  EXPECT_EQ(channel.pull().message.bytes, false);
  EXPECT_TRUE(channel.send_json("4"));
  EXPECT_EQ(channel.pull().kind, commands::Channel::Pulled::Kind::Message);
  EXPECT_EQ(channel.pull().message.index, 2u);
  EXPECT_EQ(channel.pull().kind, commands::Channel::Pulled::Kind::Empty);
  channel.close();
  EXPECT_FALSE(channel.send_json("5"));  // closed
  EXPECT_EQ(channel.pull().kind, commands::Channel::Pulled::Kind::End);
}

}  // namespace
}  // namespace ostrelid::probe

namespace ostrelid::probe {
namespace {

// A real streaming thread against a page that pulls as messages come.
TEST(ChannelConcurrency, ThreadSendsWhileThePagePulls) {
  std::atomic<int> ready{0};
  // Room for every frame: a slow puller must not make the sender stop here.
  auto channel = std::make_shared<commands::Channel>(128, [&] { ready.fetch_add(1); });
  VideoProbe probe{4, 2, 120, 1};
  std::thread sender([&] { stream(probe, *channel, real_pacer()); });
  std::uint64_t next = 0;
  bool ended = false;
  while (!ended) {
    auto pulled = channel->pull();
    if (pulled.kind == commands::Channel::Pulled::Kind::Message) {
      EXPECT_EQ(pulled.message.index, next++);
    } else if (pulled.kind == commands::Channel::Pulled::Kind::End) {
      ended = true;
      EXPECT_EQ(pulled.end_index, next);
    } else {
      std::this_thread::yield();
    }
  }
  sender.join();
  EXPECT_EQ(next, 120u);
  EXPECT_EQ(ready.load(), 121);  // every frame and the end mark
}

}  // namespace
}  // namespace ostrelid::probe
