#include "desktop/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Frame 0's send takes 250 ms, so frames 1 and 2 (due at 100 and 200 ms)
// are late: they go at once, without a sleep, stamped with the late time;
// frame 3 is on time again.
TEST(Probe, LateFramesGoAtOnce) {
  class SlowFirstSend final : public Pacer {
   public:
    std::int64_t now_ns() override { return now; }
    void sleep_until_ns(std::int64_t due) override {
      sleeps.push_back(due - start);
      now = due;
    }
    std::uint64_t wall_us() override {
      const auto stamp = static_cast<std::uint64_t>(now / 1000);
      if (first) now += 250'000'000;
      first = false;
      return stamp;
    }
    const std::int64_t start = 1'000'000'000;
    std::int64_t now = start;
    bool first = true;
    std::vector<std::int64_t> sleeps;
  } pacer;
  commands::Channel channel(10, nullptr);
  EXPECT_EQ(stream(VideoProbe{2, 2, 10, 1}, channel, pacer), 10u);
  EXPECT_EQ(pacer.sleeps,
            (std::vector<std::int64_t>{300'000'000, 400'000'000, 500'000'000, 600'000'000,
                                       700'000'000, 800'000'000, 900'000'000}));
  const std::uint64_t stamps[] = {1'000'000, 1'250'000, 1'250'000, 1'300'000, 1'400'000};
  for (std::uint32_t n = 0; n < 5; ++n) {
    const auto pulled = channel.pull();
    ASSERT_EQ(pulled.kind, commands::Channel::Pulled::Kind::Message);
    EXPECT_EQ(pulled.message.body,
              media::video::pack(media::video::test_pattern(2, 2, n), n, stamps[n]))
        << n;
  }
}

// A page that falls behind fills the channel: the stream waits for room and
// sends every frame, in order; only a page that goes away stops it.
TEST(Probe, AFullChannelWaitsAndAClosedOneStops) {
  VirtualPacer pacer;
  auto channel = std::make_shared<commands::Channel>(4, nullptr);
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    sent = stream(VideoProbe{2, 2, 10, 1}, *channel, pacer);
    done = true;
  });
  std::uint32_t next = 0;
  while (!done || next < 10) {
    const auto pulled = channel->pull();
    if (pulled.kind == commands::Channel::Pulled::Kind::End) break;
    if (pulled.kind == commands::Channel::Pulled::Kind::Empty) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow page
      continue;
    }
    EXPECT_EQ(pulled.message.index, next);
    const std::uint64_t stamp = 1700000000000000ull + (5'000'000'000 + next * 100'000'000ll) / 1000;
    EXPECT_EQ(pulled.message.body,
              media::video::pack(media::video::test_pattern(2, 2, next), next, stamp));
    ++next;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sender.join();
  EXPECT_EQ(sent.load(), 10u);
  EXPECT_EQ(next, 10u);

  // Nobody pulls: four frames wait in the channel, the fifth for room,
  // until the page closes it.
  std::atomic<int> queued{0};
  auto unread = std::make_shared<commands::Channel>(4, [&] { ++queued; });
  std::thread blocked([&] { sent = stream(VideoProbe{2, 2, 10, 1}, *unread, pacer); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (queued < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the fifth would go now
  EXPECT_EQ(queued.load(), 4);
  unread->close();
  blocked.join();
  EXPECT_EQ(sent.load(), 4u);

  // A page that dropped its side without closing it: the stream gives up
  // once no room came for the bound, and finishes the channel.
  commands::Channel dropped(4, nullptr);
  EXPECT_EQ(stream(VideoProbe{2, 2, 10, 1}, dropped, pacer, std::chrono::milliseconds(30)), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dropped.pull().kind, commands::Channel::Pulled::Kind::Message);
  EXPECT_EQ(dropped.pull().kind, commands::Channel::Pulled::Kind::End);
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
