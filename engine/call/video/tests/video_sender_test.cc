/*
 * Drives the video sender directly with frames from the test frame source and a clock passed in by
 * hand. Frames become queued fragments, and a fragment leaves only when the token bucket can pay
 * for its payload plus 30 bytes. The tests also pin down how repairs enter the queue, how long
 * frames stay available for them, and when a backlog is thrown away in favour of a keyframe.
 */
#include "engine/call/video/video_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/call/video/tests/frame_injector.h"

namespace qn::call::video {
namespace {

using testing::FrameInjector;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

struct Sent {
  FragmentHeader header;
  std::vector<std::uint8_t> payload;
};

// Sends at most one fragment and splits it into header and payload; false means nothing was queued
// or the bucket could not pay.
bool take(VideoSender& s, std::uint64_t now, std::uint32_t rate, Sent* out) {
  std::uint8_t buf[1200];
  std::size_t len = 0;
  if (!s.next(now, rate, buf, sizeof buf, &len)) return false;
  EXPECT_TRUE(FragmentHeader::decode(buf, len, &out->header));
  out->payload.assign(buf + kFragmentHeaderBytes, buf + len);
  return true;
}

TEST(VideoSenderTest, BucketSizeAndFill) {
  EXPECT_DOUBLE_EQ(VideoSender::bytes_per_ms(300000), 93.75);
  // The bucket holds 40 ms of refill: 93.75 * 40 = 3750. At a rate of 100000 that would be 1250,
  // so the floor of 2400 applies, enough for two full fragments.
  EXPECT_DOUBLE_EQ(VideoSender::bucket_size(300000), 3750);
  EXPECT_DOUBLE_EQ(VideoSender::bucket_size(100000), 2400);
  VideoSender s;
  // The first refill starts the bucket full; later ones add for the time passed, here 10 ms *
  // 93.75.
  s.refill(1000, 300000);
  EXPECT_DOUBLE_EQ(s.tokens, 3750);
  s.tokens = 0;
  s.refill(1010, 300000);
  EXPECT_DOUBLE_EQ(s.tokens, 937.5);
  s.refill(1005, 300000);  // time going back adds nothing
  EXPECT_DOUBLE_EQ(s.tokens, 937.5);
  s.refill(2000, 300000);
  EXPECT_DOUBLE_EQ(s.tokens, 3750);
}

TEST(VideoSenderTest, FullBucketPaysForTwoFragmentsThenWaits) {
  VideoSender s;
  FrameInjector src;
  auto frame = pattern(3 * 1170, 1);
  src.push(s, 1000, frame, 77, 2);
  Sent a, b, c;
  ASSERT_TRUE(take(s, 1000, 100000, &a));
  ASSERT_TRUE(take(s, 1000, 100000, &b));
  EXPECT_FALSE(take(s, 1000, 100000, &c));
  EXPECT_EQ(s.queue.size(), 1u);
  // 1200 tokens at 31.25 bytes/ms take 39 ms to come back (and 1.2 of them left over).
  EXPECT_FALSE(take(s, 1038, 100000, &c));
  // After 38 ms only 1187.5 tokens are back, short of the 1200 a full fragment costs; after 39 ms
  // there are 1218.75.
  ASSERT_TRUE(take(s, 1039, 100000, &c));
  EXPECT_EQ(s.bytes_sent, 3u * 1200);
  EXPECT_TRUE(a.header.keyframe);
  EXPECT_EQ(a.header.aux_bits, 2);
  EXPECT_EQ(a.header.timestamp, 77u);
  EXPECT_EQ(c.header.index, 2);
  EXPECT_EQ(c.header.count, 3);
  std::vector<std::uint8_t> joined = a.payload;
  joined.insert(joined.end(), b.payload.begin(), b.payload.end());
  joined.insert(joined.end(), c.payload.begin(), c.payload.end());
  EXPECT_EQ(joined, frame);
}

TEST(VideoSenderTest, ShortBufferKeepsTheFragment) {
  VideoSender s;
  FrameInjector src;
  src.push(s, 1000, pattern(100, 0), 0);
  std::uint8_t buf[200];
  std::size_t len = 0;
  // The 100 payload bytes need 18 more for the header, so 117 is one short. A refused call must
  // leave the fragment queued.
  EXPECT_FALSE(s.next(1000, 300000, buf, 117, &len));
  EXPECT_FALSE(s.next(1000, 300000, nullptr, 200, &len));
  EXPECT_TRUE(s.next(1000, 300000, buf, 118, &len));
  EXPECT_EQ(len, 118u);
}

TEST(VideoSenderTest, WholeFrameNackGoesAheadOfNewFragmentsOnce) {
  VideoSender s;
  FrameInjector src;
  src.push(s, 1000, pattern(3 * 1170, 1), 0);
  for (int i = 0; i < 3; ++i) {
    Sent x;
    ASSERT_TRUE(take(s, 1000 + 40 * i, 300000, &x));
  }
  src.push(s, 1200, pattern(2000, 9), 0);
  NackEntry all{0, kNackWholeFrame};
  s.on_nack(&all, 1, 1210);
  s.on_nack(&all, 1, 1211);
  // Three repairs plus the two new fragments of frame 1; the second request adds nothing because
  // its repairs still wait.
  ASSERT_EQ(s.queue.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(s.queue[i].retransmit);
    EXPECT_EQ(s.queue[i].index, i);
    EXPECT_EQ(s.queue[i].frame->frame_id, 0u);
  }
  EXPECT_FALSE(s.queue[3].retransmit);
  // A later repair waits behind earlier repairs, ahead of new fragments.
  NackEntry one{1, 1};
  s.on_nack(&one, 1, 1212);
  EXPECT_EQ(s.queue.size(), 5u);  // fragment 1 of frame 1 already waits
  Sent x;
  ASSERT_TRUE(take(s, 1300, 300000, &x));
  EXPECT_TRUE(x.header.retransmit);
  EXPECT_EQ(s.retransmits_sent, 1u);
}

TEST(VideoSenderTest, NackEdgeCases) {
  VideoSender s;
  FrameInjector src;
  src.push(s, 1000, pattern(3 * 1170, 1), 0);
  s.queue.clear();
  s.keyframe_asked = false;
  NackEntry beyond{0, 3};
  s.on_nack(&beyond, 1, 1100);
  // An index past the end of a known frame is ignored. A frame that is not in the history cannot
  // be repaired, so a keyframe is asked for instead.
  EXPECT_TRUE(s.queue.empty());
  EXPECT_FALSE(s.keyframe_asked);
  NackEntry unknown{9, 0};
  s.on_nack(&unknown, 1, 1100);
  EXPECT_TRUE(s.keyframe_asked);
  s.keyframe_asked = false;
  NackEntry old{0, 1};
  s.on_nack(&old, 1, 2000);  // stored 1000 ms ago: still kept
  EXPECT_EQ(s.queue.size(), 1u);
  EXPECT_FALSE(s.keyframe_asked);
  s.queue.clear();
  s.on_nack(&old, 1, 2001);  // 1001 ms: forgotten
  EXPECT_TRUE(s.queue.empty());
  EXPECT_TRUE(s.keyframe_asked);
}

TEST(VideoSenderTest, HistoryKeepsAtMostSixtyFourFrames) {
  VideoSender s;
  FrameInjector src;
  for (int i = 0; i < 70; ++i) src.push(s, 1000, pattern(10, 0), 0);
  EXPECT_EQ(s.history.size(), 64u);
  // The 70 pushes share one time, so the limit on count, not age, removes ids 0 to 5.
  EXPECT_EQ(s.history.front()->frame_id, 6u);
}

TEST(VideoSenderTest, BacklogOverHalfASecondIsAbandoned) {
  VideoSender s;
  FrameInjector src;
  src.push(s, 1000, pattern(20 * 1170, 0), 0);
  s.keyframe_due = s.keyframe_asked = false;
  // A waiting repair does not count towards the delay of new fragments.
  s.queue.push_front({s.history.front(), 0, true, 100});
  EXPECT_EQ(s.queue_delay_ms(1500), 500u);
  Sent x;
  ASSERT_TRUE(take(s, 1500, 100000, &x));
  EXPECT_TRUE(x.header.retransmit);
  // The oldest new fragment has now waited 600 ms. The queue and the history are both emptied, so
  // the stream has to restart with a keyframe.
  EXPECT_FALSE(take(s, 1600, 100000, &x));
  EXPECT_TRUE(s.queue.empty());
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.keyframe_due);
  EXPECT_TRUE(s.keyframe_asked);
}

TEST(VideoSenderTest, ResetEmptiesButKeepsByteCount) {
  VideoSender s;
  FrameInjector src;
  src.push(s, 1000, pattern(100, 0), 0);
  Sent x;
  ASSERT_TRUE(take(s, 1000, 300000, &x));
  src.push(s, 1000, pattern(100, 0), 0);
  s.reset();
  EXPECT_TRUE(s.queue.empty() && s.history.empty());
  EXPECT_TRUE(s.keyframe_due && s.keyframe_asked);
  EXPECT_FALSE(s.bucket_started);
  // One fragment was sent: 100 bytes plus 30 of overhead. The total outlives a reset because
  // VideoChannel measures its rate from differences of it.
  EXPECT_EQ(s.bytes_sent, 130u);
}

}  // namespace
}  // namespace qn::call::video
