/*
 * Drives VideoChannel by hand, with time as a plain argument, to check how two sides agree on
 * showing video. update() supplies the clock and the local flags, next_outbound() yields what is
 * due, and on_packet() takes in what the peer sent. A side that wants to send asks, the peer's
 * answer_share() settles the request, and the answer repeats until it is acknowledged. Becoming
 * active depends on the side's own ask being accepted, while taking in fragments depends on having
 * accepted the peer's ask.
 */
#include "engine/call/video/video_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/call/video/tests/frame_injector.h"

namespace qn::call::video {
namespace {

struct Out {
  std::uint8_t type;
  std::vector<std::uint8_t> body;
  // Fails the running test if the packet is not a decodable control message, so callers can use
  // the result without checking it.
  Control control() const {
    Control c;
    EXPECT_EQ(type, kPacketVideoControl);
    EXPECT_TRUE(Control::decode(body.data(), body.size(), &c));
    return c;
  }
};

// Collects what the channel has due at this time. The cap of 32 packets keeps a channel that never
// runs dry from hanging the test.
std::vector<Out> drain(VideoChannel& ch, std::uint64_t now) {
  std::vector<Out> out;
  std::uint8_t buf[1200];
  std::uint8_t type = 0;
  std::size_t len = 0;
  while (out.size() < 32 && ch.next_outbound(now, &type, buf, sizeof buf, &len)) {
    out.push_back({type, std::vector<std::uint8_t>(buf, buf + len)});
  }
  return out;
}

std::vector<ControlKind> kinds(const std::vector<Out>& out) {
  std::vector<ControlKind> k;
  for (const auto& o : out) k.push_back(o.control().kind);
  return k;
}

// One side of a lossless, instant link; counters as a sealing session would give them.
struct Side {
  VideoChannel ch;
  std::uint32_t counter = 0;
  bool capable = true, allowed = true, sending = false;
};

// Gives both sides their local state before anything is sent, then passes packets back and forth
// at one instant. Several rounds are needed because a message taken in may make a reply due: an
// ask brings an acknowledgement, and an answer brings another.
void exchange(Side& a, Side& b, std::uint64_t now) {
  a.ch.update(now, a.capable, a.allowed, a.sending);
  b.ch.update(now, b.capable, b.allowed, b.sending);
  for (int round = 0; round < 4; ++round) {
    for (auto& o : drain(a.ch, now))
      b.ch.on_packet(o.type, a.counter++, o.body.data(), o.body.size(), now);
    for (auto& o : drain(b.ch, now))
      a.ch.on_packet(o.type, b.counter++, o.body.data(), o.body.size(), now);
  }
}

// Delivers a message as if the peer had sent it, with a counter chosen by the test. ASSERT_GT
// returns from this helper alone, so a message that fails to encode is not delivered but the
// calling test runs on.
void feed(VideoChannel& ch, const Control& c, std::uint32_t counter, std::uint64_t now) {
  std::uint8_t buf[256];
  std::size_t n = c.encode(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  ch.on_packet(kPacketVideoControl, counter, buf, n, now);
}

Control state(std::uint8_t flags) {
  Control c;
  c.kind = ControlKind::VideoState;
  c.flags = flags;
  return c;
}

Control share_ask(std::uint32_t id) {
  Control c;
  c.kind = ControlKind::ShareAsk;
  c.request_id = id;
  return c;
}

constexpr std::uint8_t kSendingPeer = kFlagCapable | kFlagAllowed | kFlagSending | kFlagPresent;
constexpr std::uint8_t kIdlePeer = kFlagCapable | kFlagAllowed | kFlagPresent;

// The two requests are independent: accepting the peer's ask activates the peer, not the side that
// accepted.
TEST(VideoChannelTest, BothSidesAskAndTheFirstAcceptedAnswerActivates) {
  Side a, b;
  a.sending = b.sending = true;
  for (std::uint64_t now = 1000; now < 1100; now += 20) exchange(a, b, now);
  EXPECT_EQ(a.ch.share, ShareState::Asked);
  EXPECT_EQ(b.ch.share, ShareState::Asked);
  EXPECT_EQ(a.ch.peer_share, PeerShareState::Asked);
  EXPECT_EQ(b.ch.peer_share, PeerShareState::Asked);
  // a accepts b's request: b becomes active, a still waits for b's user.
  ASSERT_TRUE(a.ch.answer_share(true, 1100));
  exchange(a, b, 1120);
  exchange(a, b, 1140);
  EXPECT_EQ(b.ch.share, ShareState::Accepted);
  EXPECT_TRUE(b.ch.active);
  EXPECT_EQ(a.ch.share, ShareState::Asked);
  EXPECT_FALSE(a.ch.active);
  // The acknowledgement of the answer came back within the same exchange, so nothing is left to
  // repeat.
  EXPECT_FALSE(a.ch.answer_owed);
  ASSERT_TRUE(b.ch.answer_share(true, 1160));
  exchange(a, b, 1160);
  exchange(a, b, 1180);
  EXPECT_TRUE(a.ch.active);
  EXPECT_EQ(a.ch.published().rate, RateController::kStartRate);
}

// A decline settles one ask, not later ones. Dropping the wish to send for one exchange withdraws
// the request, and wanting again makes a new ask with the next id, here 1, 2 and 3.
TEST(VideoChannelTest, DeclinedStaysDeclinedAndAcceptedOnceAcceptsLaterAsks) {
  Side a, b;
  b.sending = true;
  for (std::uint64_t now = 1000; now < 1100; now += 20) exchange(a, b, now);
  ASSERT_TRUE(a.ch.answer_share(false, 1100));
  EXPECT_FALSE(a.ch.answer_share(true, 1100));  // nothing pending any more
  for (std::uint64_t now = 1100; now < 1300; now += 20) exchange(a, b, now);
  EXPECT_EQ(b.ch.share, ShareState::Declined);
  EXPECT_FALSE(b.ch.active);
  // Wanting anew asks anew; this time a accepts.
  b.sending = false;
  exchange(a, b, 1300);
  b.sending = true;
  for (std::uint64_t now = 1320; now < 1400; now += 20) exchange(a, b, now);
  EXPECT_EQ(b.ch.ask_id, 2u);
  ASSERT_TRUE(a.ch.answer_share(true, 1400));
  for (std::uint64_t now = 1400; now < 1500; now += 20) exchange(a, b, now);
  EXPECT_TRUE(b.ch.active);
  // After one acceptance a later ask is accepted without the user.
  b.sending = false;
  exchange(a, b, 1500);
  EXPECT_EQ(a.ch.peer_share, PeerShareState::None);
  b.sending = true;
  for (std::uint64_t now = 1520; now < 1600; now += 20) exchange(a, b, now);
  EXPECT_EQ(b.ch.ask_id, 3u);
  // No answer_share() call led here: the acceptance of ask 2 carries over to ask 3, although the
  // withdrawal had set the state back to None.
  EXPECT_EQ(a.ch.peer_share, PeerShareState::Accepted);
  EXPECT_TRUE(b.ch.active);
}

// Plays the peer by hand to see when an answer is repeated. Repetitions come 250 ms after the last
// sending, so the one sent early at 1100 moves the next from 1260 to 1350.
TEST(VideoChannelTest, RepeatedAskMakesAnUnacknowledgedAnswerGoOutAgain) {
  VideoChannel ch;
  ch.update(1000, true, true, false);
  feed(ch, state(kSendingPeer), 1, 1000);
  feed(ch, share_ask(4), 2, 1000);
  EXPECT_EQ(kinds(drain(ch, 1000)), (std::vector{ControlKind::VideoState, ControlKind::ShareAck}));
  ASSERT_TRUE(ch.answer_share(true, 1010));
  auto out = drain(ch, 1010);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].control().kind, ControlKind::ShareAnswer);
  EXPECT_EQ(out[0].control().accept, 1);
  EXPECT_TRUE(drain(ch, 1100).empty());  // next repetition at 1260
  feed(ch, share_ask(4), 3, 1100);       // the ask again: answer at once
  EXPECT_EQ(kinds(drain(ch, 1100)), (std::vector{ControlKind::ShareAck, ControlKind::ShareAnswer}));
  EXPECT_EQ(kinds(drain(ch, 1350)), (std::vector{ControlKind::ShareAnswer}));
  feed(ch, share_ask(3), 4, 1360);  // older: acked, nothing else
  EXPECT_EQ(kinds(drain(ch, 1360)), (std::vector{ControlKind::ShareAck}));
  Control ack;
  ack.kind = ControlKind::ShareAck;
  // Kind 6 is ShareAnswer, and the id matches the ask that was answered, so this ends the
  // repetition.
  ack.acked_kind = 6;
  ack.request_id = 4;
  feed(ch, ack, 5, 1400);
  // 1700 is past the next repetition, due at 1600, yet before the two-second VideoState, so
  // silence here shows the acknowledgement worked.
  EXPECT_TRUE(drain(ch, 1700).empty());
}

// Packets can arrive out of order, so an old state must not overwrite a newer one. Counters are 24
// bits wide and compared across the wrap: 0x000002 is 18 steps after 0xFFFFF0, not far behind it.
TEST(VideoChannelTest, OnlyNewerVideoStatesCount) {
  VideoChannel ch;
  ch.update(1000, true, true, false);
  feed(ch, state(kIdlePeer), 0xFFFFF0, 1000);
  // These flags differ from kIdlePeer, so wrongly taking in the stale state would show.
  feed(ch, state(0x01 | 0x08), 0xFFFFEF, 1000);  // older
  EXPECT_EQ(ch.peer_flags, kIdlePeer);
  feed(ch, state(0x01 | 0x08), 0xFFFFF0, 1000);  // same
  EXPECT_EQ(ch.peer_flags, kIdlePeer);
  feed(ch, state(kSendingPeer), 0x000002, 1000);  // newer across the wrap
  EXPECT_EQ(ch.peer_flags, kSendingPeer);
}

TEST(VideoChannelTest, FragmentsNeedAnAcceptedShare) {
  VideoChannel ch;
  ch.update(1000, true, true, false);
  feed(ch, state(kSendingPeer), 1, 1000);
  feed(ch, share_ask(1), 2, 1000);
  // An 18-byte header and 10 payload bytes, which make a complete keyframe in one fragment.
  std::uint8_t body[18 + 10] = {};
  FragmentHeader{true, false, 0, 0, 0, 1, 0, 10}.encode(body, sizeof body);
  ch.on_packet(kPacketVideoFragment, 3, body, sizeof body, 1000);
  // A fragment before acceptance leaves no trace: it is neither stored nor counted as a sign that
  // the peer is sending.
  EXPECT_FALSE(ch.peer_sending);
  EXPECT_TRUE(ch.receiver.partials.empty() && ch.receiver.ready.empty());
  ASSERT_TRUE(ch.answer_share(true, 1000));
  // Acceptance works at once on this side, without waiting for the answer to be sent or
  // acknowledged.
  ch.on_packet(kPacketVideoFragment, 4, body, sizeof body, 1000);
  EXPECT_TRUE(ch.peer_sending);
  std::vector<std::uint8_t> frame;
  FrameInfo info;
  ASSERT_TRUE(ch.next_frame(&frame, &info));
  EXPECT_EQ(frame, std::vector<std::uint8_t>(10, 0));
  // Three seconds without a fragment or sending state: the peer has stopped.
  ch.on_packet(kPacketVideoFragment, 5, body, sizeof body,
               1100);  // passed frame, still a sign of life
  // The repeated fragment at 1100 moved the deadline from 4000 to 4100, so 4099 is the last moment
  // the peer still counts as sending.
  ch.update(4099, true, true, false);
  EXPECT_TRUE(ch.peer_sending);
  ch.update(4100, true, true, false);
  EXPECT_FALSE(ch.peer_sending);
  EXPECT_TRUE(ch.receiver.broken);
  EXPECT_EQ(ch.receiver.highest, 0u);
}

TEST(VideoChannelTest, UnknownPeerGetsThreeStatesOneASecond) {
  VideoChannel ch;
  std::vector<std::uint64_t> sent;
  for (std::uint64_t now = 1000; now < 8000; now += 20) {
    // The sending wish flips each second. Until the peer has been heard, such changes must neither
    // add states nor bring them forward.
    ch.update(now, true, true, (now / 1000) % 2 == 0);  // local changes too
    for (auto& o : drain(ch, now)) {
      EXPECT_EQ(o.control().kind, ControlKind::VideoState);
      sent.push_back(now);
    }
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{1000, 2000, 3000}));
  // The peer's first state is answered at once, then every two seconds.
  feed(ch, state(kIdlePeer), 1, 8000);
  EXPECT_EQ(drain(ch, 8000).size(), 1u);
  EXPECT_TRUE(drain(ch, 9999).empty());
  EXPECT_EQ(drain(ch, 10000).size(), 1u);
}

TEST(VideoChannelTest, LosingCapabilityClearsSharesAndSilences) {
  Side a, b;
  a.sending = b.sending = true;
  for (std::uint64_t now = 1000; now < 1100; now += 20) exchange(a, b, now);
  ASSERT_TRUE(a.ch.answer_share(true, 1100));
  for (std::uint64_t now = 1100; now < 1200; now += 20) exchange(a, b, now);
  ASSERT_TRUE(b.ch.active);
  // Capability goes away in the middle of a share. Both requests are cleared along with the owed
  // acknowledgements, so nothing about the old share can go out later.
  a.ch.update(1200, false, true, true);
  EXPECT_EQ(a.ch.share, ShareState::None);
  EXPECT_EQ(a.ch.peer_share, PeerShareState::None);
  EXPECT_TRUE(a.ch.owed_acks.empty());
  EXPECT_TRUE(drain(a.ch, 5000).empty());
  feed(a.ch, share_ask(9), 100, 5000);  // ignored while not capable
  EXPECT_EQ(a.ch.peer_share, PeerShareState::None);
  // Regaining capability starts from a fresh announcement; the flags show no sending because the
  // wish to send is now off.
  a.ch.update(5000, true, true, false);
  auto out = drain(a.ch, 5000);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].control().kind, ControlKind::VideoState);
  EXPECT_EQ(out[0].control().flags, kIdlePeer);
}

TEST(VideoChannelTest, FeedbackReachesTheActiveSender) {
  Side a, b;
  b.sending = true;
  for (std::uint64_t now = 1000; now < 1100; now += 20) exchange(a, b, now);
  ASSERT_TRUE(a.ch.answer_share(true, 1100));
  for (std::uint64_t now = 1100; now < 1200; now += 20) exchange(a, b, now);
  ASSERT_TRUE(b.ch.active);
  testing::FrameInjector src;
  // 3000 bytes make three fragments of 1170, 1170 and 660 bytes, and this waiting queue is what
  // calls for fast polling.
  src.push(b.ch.sender, 1200, std::vector<std::uint8_t>(3000, 5), 0);
  EXPECT_TRUE(b.ch.wants_fast_poll());
  // Cleared so that the flag checked below can come only from the KeyframeRequest.
  b.ch.sender.keyframe_asked = false;
  Control kr;
  kr.kind = ControlKind::KeyframeRequest;
  feed(b.ch, kr, 50, 1200);
  EXPECT_TRUE(b.ch.sender.keyframe_asked);
  // Voice loss of 100 takes a quarter off the starting 300000. The same report leaves the inactive
  // side's rate alone.
  b.ch.on_voice_report(100, 1200);
  EXPECT_EQ(b.ch.rate.rate, 225000u);
  a.ch.on_voice_report(100, 1200);  // not active: no effect
  EXPECT_EQ(a.ch.rate.rate, RateController::kStartRate);
}

}  // namespace
}  // namespace qn::call::video
