/*
 * Feeds the video receiver hand-built fragments at chosen times and checks which frames come out,
 * what it asks to be resent and how much it holds. The fixture derives each frame's bytes from its
 * id, so frames taken out can be compared without storing what went in. Time is a plain argument
 * in milliseconds, which lets deadlines be tested exactly. Receiver fields are also read directly,
 * because drops and buffer limits do not show in the delivered frames.
 */
#include "engine/call/video/video_receiver.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qn::call::video {
namespace {

std::vector<std::uint8_t> content(std::uint32_t id, std::uint32_t size) {
  std::vector<std::uint8_t> v(size);
  for (std::uint32_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(id * 31 + i * 13);
  return v;
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { r.reset(); }

  void fragment(std::uint32_t id, bool key, std::uint32_t size, std::uint16_t index,
                std::uint64_t now) {
    FragmentHeader h{key,       false, 1,
                     id,        index, static_cast<std::uint16_t>(fragment_count(size)),
                     id * 3000, size};
    auto bytes = content(id, size);
    // Fragments are cut every 1170 bytes, so a 2500-byte frame has three: index 2 starts at 2340
    // and carries the last 160.
    std::size_t at = std::size_t{index} * kFragmentPayloadBytes;
    r.on_fragment(h, bytes.data() + at, h.payload_bytes(), now);
  }

  void frame(std::uint32_t id, bool key, std::uint64_t now, std::uint32_t size = 2500) {
    for (std::uint16_t i = 0; i < fragment_count(size); ++i) fragment(id, key, size, i, now);
  }

  // Ids of the frames taken, each checked byte for byte.
  std::vector<std::uint32_t> taken() {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint8_t> bytes;
    FrameInfo info;
    while (r.next_frame(&bytes, &info)) {
      EXPECT_EQ(bytes, content(info.frame_id, static_cast<std::uint32_t>(bytes.size())));
      EXPECT_EQ(info.timestamp, info.frame_id * 3000);
      EXPECT_EQ(info.aux_bits, 1);
      ids.push_back(info.frame_id);
    }
    return ids;
  }

  using Ids = std::vector<std::uint32_t>;
  VideoReceiver r;
};

// Frames 0 and 1 are complete yet never come out, because after a reset the chain can only start
// at a keyframe.
TEST_F(ReceiverTest, WaitsForAKeyframeAfterReset) {
  frame(0, false, 1000);
  frame(1, false, 1000);
  EXPECT_EQ(taken(), Ids{});
  frame(2, true, 1000);
  frame(3, false, 1000);
  EXPECT_EQ(taken(), (Ids{2, 3}));
  EXPECT_FALSE(r.broken);
}

TEST_F(ReceiverTest, DeliversInFrameOrder) {
  frame(10, true, 1000);
  frame(12, false, 1010);
  EXPECT_EQ(taken(), Ids{10});
  // Fragments of 11 arrive last and out of order.
  fragment(11, false, 2500, 2, 1020);
  fragment(11, false, 2500, 0, 1020);
  fragment(11, false, 2500, 1, 1020);
  EXPECT_EQ(taken(), (Ids{11, 12}));
}

TEST_F(ReceiverTest, MissingFrameBreaksTheChainAndAsksForAKeyframe) {
  frame(10, true, 1000);
  frame(12, false, 1010);
  frame(13, false, 1020);
  EXPECT_EQ(taken(), Ids{10});
  std::uint32_t id = 0;
  r.tick(1509);
  EXPECT_FALSE(r.take_keyframe_request(1509, &id));
  r.tick(1510);  // frame 11 noticed missing at 1010
  EXPECT_TRUE(r.broken);
  EXPECT_TRUE(r.partials.empty());
  // Counts 11, which never came, and the complete 12 and 13, which were of no use without it.
  EXPECT_EQ(r.dropped_total, 3u);
  ASSERT_TRUE(r.take_keyframe_request(1510, &id));
  // The request names the last frame delivered in order and may repeat after 1000 ms: 1510, then
  // 2510.
  EXPECT_EQ(id, 10u);
  EXPECT_FALSE(r.take_keyframe_request(2509, &id));
  EXPECT_TRUE(r.take_keyframe_request(2510, &id));
  frame(14, false, 2600);
  EXPECT_EQ(taken(), Ids{});
  frame(15, true, 2600);
  frame(16, false, 2600);
  EXPECT_EQ(taken(), (Ids{15, 16}));
  EXPECT_FALSE(r.take_keyframe_request(5000, &id));
}

TEST_F(ReceiverTest, CompleteKeyframeOvertakesAnIncompleteFrame) {
  frame(10, true, 1000);
  fragment(11, false, 2500, 0, 1000);
  frame(15, true, 1010);
  EXPECT_EQ(taken(), (Ids{10, 15}));
  // Frames 11 to 14 are all given up, including 12 to 14, of which no fragment was seen.
  EXPECT_EQ(r.dropped_total, 4u);
  EXPECT_TRUE(r.partials.empty());
  EXPECT_EQ(r.next_id, 16u);
}

TEST_F(ReceiverTest, IgnoresContradictingRepeatedAndPassedFragments) {
  frame(0, true, 1000);
  fragment(1, false, 2500, 0, 1000);
  FragmentHeader other{false, false, 0, 1, 1, 3, 0, 3000};  // count agrees, length not
  auto bytes = content(1, 3000);
  r.on_fragment(other, bytes.data() + 1170, other.payload_bytes(), 1000);
  FragmentHeader more{false, false, 0, 1, 1, 4, 0, 3600};
  r.on_fragment(more, bytes.data() + 1170, more.payload_bytes(), 1000);
  FragmentHeader key{true, false, 0, 1, 1, 3, 0, 2500};
  r.on_fragment(key, bytes.data() + 1170, key.payload_bytes(), 1000);
  fragment(1, false, 2500, 0, 1000);  // repeat
  EXPECT_EQ(r.partials.at(1).received, 1);
  // A length that disagrees with the header, and a count too small for the frame.
  FragmentHeader bad{false, false, 0, 1, 4, 5, 0, 10};
  r.on_fragment(bad, bytes.data(), 10, 1000);
  FragmentHeader fine{false, false, 0, 1, 1, 3, 0, 2500};
  r.on_fragment(fine, bytes.data(), 100, 1000);
  EXPECT_EQ(r.partials.at(1).received, 1);
  // Frame 0 is complete but not yet taken; a frame is passed once assembled, not once next_frame()
  // hands it out.
  fragment(0, true, 2500, 0, 1000);  // frame already passed
  EXPECT_EQ(r.partials.count(0), 0u);
  fragment(1, false, 2500, 1, 1000);
  fragment(1, false, 2500, 2, 1000);
  EXPECT_EQ(taken(), (Ids{0, 1}));
}

// Frames 1 to 24 fill the assembly slots. Making room for 25 gives up frame 1, which was next in
// order, so the chain breaks; the other partials are not keyframes and go too, leaving next_id at
// 2.
TEST_F(ReceiverTest, TwentyFifthFrameDropsTheOldestAndBreaksTheChain) {
  frame(0, true, 1000);
  for (std::uint32_t id = 1; id <= 24; ++id) fragment(id, false, 2500, 0, 1000);
  EXPECT_EQ(r.partials.size(), 24u);
  EXPECT_FALSE(r.broken);
  fragment(25, false, 2500, 0, 1000);
  EXPECT_TRUE(r.broken);
  EXPECT_TRUE(r.keyframe_wanted);
  EXPECT_TRUE(r.partials.empty());
  EXPECT_EQ(r.buffered, 0u);
  EXPECT_EQ(r.next_id, 2u);
}

// No keyframe has completed yet, so there is no chain to break and only the oldest partial, 1,
// leaves. These partials are keyframes and stay useful.
TEST_F(ReceiverTest, WhileBrokenRoomIsMadeWithoutBreaking) {
  for (std::uint32_t id = 1; id <= 25; ++id) fragment(id, true, 2500, 0, 1000);
  EXPECT_EQ(r.partials.size(), 24u);
  EXPECT_EQ(r.partials.begin()->first, 2u);
  // The whole frame size counts from the first fragment on, 60000 bytes here, although only one
  // fragment of each frame has come.
  EXPECT_EQ(r.buffered, 24u * 2500);
}

// Eight frames may wait to be taken. A ninth that is not a keyframe cannot follow once those are
// discarded, so nine are counted as dropped; a ninth that is a keyframe stands alone and is kept.
TEST_F(ReceiverTest, NinthUntakenFrameDiscardsTheWaitingOnes) {
  for (std::uint32_t id = 0; id < 8; ++id) frame(id, id == 0, 1000);
  EXPECT_EQ(r.ready.size(), 8u);
  frame(8, false, 1000);
  EXPECT_TRUE(r.ready.empty());
  EXPECT_TRUE(r.broken);
  EXPECT_EQ(r.dropped_total, 9u);
  r.reset();
  for (std::uint32_t id = 0; id < 8; ++id) frame(id, id == 0, 1000);
  frame(8, true, 1000);
  EXPECT_EQ(taken(), Ids{8});
}

// Frame 2 reveals at 1000 that frame 1 is missing. The first request waits 20 ms for late
// arrivals, two more follow 120 ms apart, and none comes after the third.
TEST_F(ReceiverTest, WholeMissingFrameIsNackedThreeTimes) {
  frame(0, true, 1000);
  frame(2, false, 1000);
  NackEntry e[32];
  std::vector<std::uint64_t> when;
  for (std::uint64_t now = 1000; now < 1500; ++now) {
    std::size_t n = r.take_nacks(e, 32, now);
    if (n == 0) continue;
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(e[0], (NackEntry{1, kNackWholeFrame}));
    when.push_back(now);
  }
  EXPECT_EQ(when, (std::vector<std::uint64_t>{1020, 1140, 1260}));
}

TEST_F(ReceiverTest, GapsInPartialsAreNacked) {
  frame(0, true, 1000);
  fragment(1, false, 4000, 0, 1000);
  fragment(1, false, 4000, 2, 1000);  // 1 is missing; 3 may still come
  NackEntry e[32];
  EXPECT_EQ(r.take_nacks(e, 32, 1019), 0u);
  ASSERT_EQ(r.take_nacks(e, 32, 1020), 1u);
  EXPECT_EQ(e[0], (NackEntry{1, 1}));
  fragment(2, false, 100, 0, 1100);  // frame 1 is no longer the newest
  // Index 1 is due again 120 ms after 1020. Index 3 counts as missing once a newer frame has
  // begun, and its 20 ms have run since 1100.
  ASSERT_EQ(r.take_nacks(e, 32, 1140), 2u);
  EXPECT_EQ(e[0], (NackEntry{1, 1}));
  EXPECT_EQ(e[1], (NackEntry{1, 3}));
  EXPECT_EQ(r.take_nacks(e, 1, 1300), 1u);  // the limit holds
}

TEST_F(ReceiverTest, ReportCountsLossRateAndFrames) {
  for (std::uint32_t c = 100; c < 200; ++c) {
    // Ten of the hundred counters are left out, which makes a loss of 100 per mille.
    if (c % 10 != 5) r.on_sequence(c);
  }
  r.on_sequence(50);  // below the base: ignored
  frame(0, true, 1000, 1000);
  ReceiverReport rep = r.take_report(2000, true);
  EXPECT_EQ(rep.loss, 100);
  EXPECT_EQ(rep.frames, 1);
  EXPECT_EQ(rep.interval_ms, 1000);
  EXPECT_EQ(rep.rate_bps, 8000u);
  ReceiverReport silent = r.take_report(3000, true);
  // With traffic expected, hearing nothing counts as total loss; the next report, with none
  // expected, gives 0.
  EXPECT_EQ(silent.loss, 1000);
  EXPECT_EQ(silent.rate_bps, 0u);
  EXPECT_EQ(r.take_report(4000, false).loss, 0);
  r.on_sequence(200);
  r.on_sequence(203);
  // Counters 200 to 203 were due and two came, so half is lost.
  EXPECT_EQ(r.take_report(5000, true).loss, 500);
}

// A peer floods fragments of frames that never complete; what the receiver
// holds must stay inside its bounds the whole time.
TEST_F(ReceiverTest, FloodOfIncompleteFramesStaysBounded) {
  std::mt19937 rng(7);
  frame(0, true, 1000);  // in order, so missing frames are tracked too
  std::uint64_t now = 1000;
  std::size_t most_missing = 0;
  std::uint32_t id = 1;
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 == 0) now += 5, r.tick(now);
    // Ids strictly rise, so each frame gets a single fragment; jumps of up to 40 leave gaps that
    // count as missing frames.
    id += 1 + rng() % 40;
    std::uint32_t size = rng() % 2 ? kMaxFrameBytes : 1 + rng() % 40000;
    auto count = static_cast<std::uint16_t>(fragment_count(size));
    auto index = static_cast<std::uint16_t>(rng() % count);
    if (count == 1) size = kFragmentPayloadBytes + 1, count = 2, index = 0;  // never completes
    FragmentHeader h{rng() % 3 == 0, false, 0, id, index, count, 0, size};
    static std::vector<std::uint8_t> bytes(kFragmentPayloadBytes, 0xAB);
    r.on_fragment(h, bytes.data(), h.payload_bytes(), now);
    std::uint64_t held = 0;
    for (const auto& [k, p] : r.partials) held += p.bytes.size();
    ASSERT_LE(r.partials.size(), VideoReceiver::kMaxPartials);
    ASSERT_LE(held, VideoReceiver::kMaxBuffered);
    ASSERT_EQ(held, r.buffered);
    ASSERT_LE(r.ready.size(), VideoReceiver::kMaxReady);
    most_missing = std::max(most_missing, r.missing.size());
  }
  // Missing ids are only tracked while in order, and a flood breaks the order.
  EXPECT_LE(most_missing, VideoReceiver::kMaxPartials * VideoReceiver::kMissingPerStep);
  EXPECT_GT(most_missing, 0u);
  EXPECT_EQ(r.ready.size(), 1u);  // only the keyframe that opened the stream
}

}  // namespace
}  // namespace qn::call::video
