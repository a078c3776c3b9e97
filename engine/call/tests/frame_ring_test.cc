#include "engine/call/frame_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace qn::call {
namespace {

using Frame = std::array<std::int16_t, 320>;

// Every sample carries the frame's sequence number: samples 0 and 1 its low
// and high halves, every other sample a mix of it and the sample's position,
// so a frame put together from two writes cannot pass stamp_of.
Frame stamped(std::uint32_t seq) {
  Frame f;
  f[0] = static_cast<std::int16_t>(seq & 0xFFFF);
  f[1] = static_cast<std::int16_t>(seq >> 16);
  for (std::size_t i = 2; i < f.size(); ++i) {
    f[i] = static_cast<std::int16_t>((seq * 2654435761u + i * 40503u) >> 8);
  }
  return f;
}

// The stamp of a whole frame, or -1 when any sample disagrees with it.
std::int64_t stamp_of(const Frame& f) {
  std::uint32_t seq = static_cast<std::uint16_t>(f[0]) |
                      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(f[1])) << 16);
  return stamped(seq) == f ? static_cast<std::int64_t>(seq) : -1;
}

// Writes frames stamped first ... first + count - 1.
void write_frames(WideFrameRing& ring, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) ring.write(stamped(first + i).data());
}

// Reads until the ring is empty; the stamps in order.
std::vector<std::int64_t> drain(WideFrameRing& ring) {
  std::vector<std::int64_t> got;
  Frame out;
  while (ring.read(out.data())) got.push_back(stamp_of(out));
  return got;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(FrameRing, EmptyReadGivesSilence) {
  WideFrameRing ring;
  Frame out;
  out.fill(123);
  EXPECT_FALSE(ring.read(out.data()));
  for (std::int16_t s : out) ASSERT_EQ(s, 0);

  NarrowFrameRing narrow;
  std::array<std::int16_t, 160> one{};
  one.fill(7);
  narrow.write(one.data());
  std::array<std::int16_t, 160> got{};
  ASSERT_TRUE(narrow.read(got.data()));
  EXPECT_EQ(got, one);
  EXPECT_FALSE(narrow.read(got.data()));
  for (std::int16_t s : got) ASSERT_EQ(s, 0);
}

// Counters starting at 0 and just below their wrap behave the same.
class FrameRingAt : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(FrameRingAt, LappedConsumerResumesAtNewest24) {
  WideFrameRing ring(GetParam());
  write_frames(ring, 1, 30);  // frames 1 to 30
  // The 7th frame (30 - 24 + 1) is the oldest still held, then the 8th ...
  EXPECT_EQ(drain(ring), range(7, 31));
  write_frames(ring, 31, 3);
  EXPECT_EQ(drain(ring), range(31, 34));
}

TEST_P(FrameRingAt, ResetDropsOlderFrames) {
  WideFrameRing ring(GetParam());
  write_frames(ring, 1, 5);
  Frame out;
  ASSERT_TRUE(ring.read(out.data()));
  EXPECT_EQ(stamp_of(out), 1);
  ring.request_reset();
  write_frames(ring, 6, 3);
  EXPECT_EQ(drain(ring), range(6, 9));
}

TEST_P(FrameRingAt, ResetWithNothingNewLeavesRingEmpty) {
  WideFrameRing ring(GetParam());
  write_frames(ring, 1, 40);
  ring.request_reset();
  EXPECT_TRUE(drain(ring).empty());
  write_frames(ring, 41, 2);
  EXPECT_EQ(drain(ring), range(41, 43));
}

TEST_P(FrameRingAt, ResetAfterLapKeepsNewFrames) {
  WideFrameRing ring(GetParam());
  write_frames(ring, 1, 10);
  ring.request_reset();
  write_frames(ring, 11, 30);  // laps the consumer after the request
  EXPECT_EQ(drain(ring), range(17, 41));
}

INSTANTIATE_TEST_SUITE_P(Counters, FrameRingAt,
                         ::testing::Values(0u, std::numeric_limits<std::uint32_t>::max() - 12));

// One producer and one consumer thread at full speed, both pausing at random
// now and then so that the consumer is lapped and overwrites race its copies.
// The producer also asks for resets, as the media loop does on the playback
// ring. Every frame read must be whole, newer than the one before, and the
// last frame written must be the last one read.
TEST(FrameRingStress, TwoThreadsNoTornOrReorderedFrames) {
  constexpr std::uint32_t kFrames = 200000;
  WideFrameRing ring(std::numeric_limits<std::uint32_t>::max() - 50000);  // wraps mid-run
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> sink{0};
  // The producer waits for the consumer now and then, so that the two
  // interleave however the machine schedules them.
  std::atomic<std::int64_t> reads_seen{0};

  auto pause = [&sink](std::uint32_t x) {
    std::uint32_t spins = (x * 2654435761u >> 24) % 64 == 0 ? 2000 : 0;
    for (std::uint32_t i = 0; i < spins; ++i) sink.fetch_add(1, std::memory_order_relaxed);
  };

  std::thread producer([&] {
    for (std::uint32_t seq = 1; seq <= kFrames; ++seq) {
      ring.write(stamped(seq).data());
      if (seq % 997 == 0) ring.request_reset();
      pause(seq);
      // Frame seq is unread or was just read, so the consumer can always
      // make progress here.
      if (seq % 100 == 0 && seq % 997 != 0) {
        while (reads_seen.load(std::memory_order_acquire) < seq / 100) std::this_thread::yield();
      }
    }
    done.store(true, std::memory_order_release);
  });

  std::int64_t last = 0, torn = 0, backwards = 0, reads = 0, empties = 0;
  Frame out;
  auto check = [&] {
    std::int64_t s = stamp_of(out);
    if (s < 0) {
      ++torn;
    } else if (s <= last) {
      ++backwards;
    } else {
      last = s;
    }
    ++reads;
    reads_seen.store(reads, std::memory_order_release);
  };
  for (std::uint32_t i = 0; !done.load(std::memory_order_acquire); ++i) {
    if (ring.read(out.data())) {
      check();
    } else {
      ++empties;
    }
    pause(i + 12345);
  }
  producer.join();
  while (ring.read(out.data())) check();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(last, kFrames);
  EXPECT_GT(reads, 1000);
  RecordProperty("reads", static_cast<int>(reads));
  RecordProperty("empties", static_cast<int>(empties));
}

}  // namespace
}  // namespace qn::call
