// Two channels over a simulated lossy, reordering link: one side shows
// video from the test frame source, the other accepts and takes frames.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/call/video/tests/frame_injector.h"
#include "engine/call/video/tests/lossy_link.h"
#include "engine/call/video/video_channel.h"

namespace qn::call::video {
namespace {

using testing::FrameInjector;
using testing::LinkPacket;
using testing::LossyLink;

constexpr std::uint64_t kStepMs = 5;
constexpr std::uint64_t kFrameEveryMs = 40;

struct Delivered {
  FrameInfo info;
  std::uint64_t at;
};

struct Fragment {
  std::uint64_t at;
  std::size_t cost;  // payload plus the per-fragment overhead, as the bucket counts it
};

// A rate change of the sender, with what may explain it.
struct RateStep {
  std::uint64_t at;
  std::uint32_t before, after;
  bool on_update;       // else on an incoming packet
  bool report;          // the packet was a ReceiverReport
  std::uint16_t loss;   // its loss
  bool activated;       // the update made the channel active
  std::uint64_t delay;  // queue delay seen by the update
};

class CallPair {
 public:
  CallPair(std::uint64_t seed, double loss)
      : ab_(seed, loss, 10, 60), ba_(seed + 1, loss, 10, 60), rng_(seed + 2) {}

  LossyLink& ab() { return ab_; }
  LossyLink& ba() { return ba_; }

  void run_until(std::uint64_t end, bool inject) {
    for (; now_ < end; now_ += kStepMs) step(inject);
  }

  // Injects a frame of `size` bytes outside the regular rhythm.
  void burst(std::size_t size) { push(size); }

  VideoChannel a, b;  // a shows video, b takes it
  std::map<std::uint32_t, std::vector<std::uint8_t>> injected;
  std::map<std::uint32_t, bool> injected_key;
  std::vector<Delivered> delivered;
  std::vector<std::vector<std::uint8_t>> delivered_bytes;
  std::vector<Fragment> fragments;
  std::vector<RateStep> rate_steps;
  std::uint32_t max_rate = 0;

 private:
  void step(bool inject) {
    for (auto& p : ab_.arrivals(now_))
      b.on_packet(p.type, p.counter, p.body.data(), p.body.size(), now_);
    for (auto& p : ba_.arrivals(now_)) deliver_to_a(p);
    update_a();
    b.update(now_, true, true, false);
    if (b.peer_share == PeerShareState::Asked) b.answer_share(true, now_);
    if (inject && a.active && now_ >= next_frame_at_) {
      next_frame_at_ = now_ + kFrameEveryMs;
      std::uint32_t target = a.rate.rate / 8 * kFrameEveryMs / 1000;
      push(std::max<std::size_t>(100, target * (60 + rng_() % 81) / 100));
    }
    pump(a, ab_, true);
    pump(b, ba_, false);
    std::vector<std::uint8_t> bytes;
    FrameInfo info;
    while (b.next_frame(&bytes, &info)) {
      delivered.push_back({info, now_});
      delivered_bytes.push_back(std::move(bytes));
    }
  }

  void push(std::size_t size) {
    bool key = a.sender.keyframe_due || a.sender.keyframe_asked;
    std::vector<std::uint8_t> frame(std::min<std::size_t>(key ? size * 2 : size, kMaxFrameBytes));
    for (auto& x : frame) x = static_cast<std::uint8_t>(rng_());
    auto pushed = src_.push(a.sender, now_, frame, static_cast<std::uint32_t>(now_ * 90),
                            static_cast<std::uint8_t>(rng_() % 4));
    injected[pushed.frame_id] = std::move(frame);
    injected_key[pushed.frame_id] = pushed.keyframe;
  }

  void deliver_to_a(const LinkPacket& p) {
    std::uint32_t before = a.rate.rate;
    a.on_packet(p.type, p.counter, p.body.data(), p.body.size(), now_);
    Control c;
    bool report = p.type == kPacketVideoControl &&
                  Control::decode(p.body.data(), p.body.size(), &c) &&
                  c.kind == ControlKind::ReceiverReport;
    note_rate({now_, before, a.rate.rate, false, report, report ? c.report.loss : std::uint16_t{0},
               false, 0});
  }

  void update_a() {
    std::uint32_t before = a.rate.rate;
    bool was_active = a.active;
    std::uint64_t delay = a.sender.queue_delay_ms(now_);
    a.update(now_, true, true, true);
    note_rate({now_, before, a.rate.rate, true, false, 0, !was_active && a.active, delay});
  }

  void note_rate(const RateStep& s) {
    max_rate = std::max(max_rate, s.after);
    if (s.before != s.after || s.activated) rate_steps.push_back(s);
  }

  void pump(VideoChannel& ch, LossyLink& link, bool log) {
    std::uint8_t buf[1200];
    std::uint8_t type = 0;
    std::size_t len = 0;
    for (int i = 0; i < 32 && ch.next_outbound(now_, &type, buf, sizeof buf, &len); ++i) {
      if (log && type == kPacketVideoFragment) {
        fragments.push_back({now_, len - kFragmentHeaderBytes + VideoSender::kFragmentOverhead});
      }
      link.send(type, buf, len, now_);
    }
  }

  LossyLink ab_, ba_;
  std::mt19937 rng_;
  FrameInjector src_;
  std::uint64_t now_ = 1000;
  std::uint64_t next_frame_at_ = 0;
};

// Every delivered frame is an injected one, byte for byte, in rising order;
// after a frame that was given up, delivery resumes only with a keyframe.
void expect_exact_and_ordered(const CallPair& p) {
  for (std::size_t i = 0; i < p.delivered.size(); ++i) {
    const FrameInfo& f = p.delivered[i].info;
    std::uint32_t expected = i == 0 ? 0 : p.delivered[i - 1].info.frame_id + 1;
    ASSERT_GE(f.frame_id, expected);
    if (f.frame_id != expected) {
      EXPECT_EQ(f.keyframe, 1) << "frame " << f.frame_id;
    }
    auto it = p.injected.find(f.frame_id);
    ASSERT_NE(it, p.injected.end());
    ASSERT_EQ(p.delivered_bytes[i], it->second) << "frame " << f.frame_id;
    EXPECT_EQ(f.keyframe != 0, p.injected_key.at(f.frame_id));
  }
}

// No span of time sent more than a full bucket plus what the fastest
// refill seen could add over that span.
void expect_paced(const CallPair& p) {
  ASSERT_FALSE(p.fragments.empty());
  double per_ms = p.max_rate * 2.5 / 8000;  // the bucket fills at 2.5 times the rate
  double cap = std::max(40 * per_ms, 2400.0);
  double sum = 0, lowest = 0, worst = 0;
  for (std::size_t j = 0; j < p.fragments.size(); ++j) {
    double t = static_cast<double>(p.fragments[j].at);
    lowest = j == 0 ? -per_ms * t : std::min(lowest, sum - per_ms * t);
    sum += static_cast<double>(p.fragments[j].cost);
    worst = std::max(worst, (sum - per_ms * t) - lowest);
  }
  EXPECT_LE(worst, cap);
}

class FivePercentLoss : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FivePercentLoss, FramesArriveExactAndInOrder) {
  CallPair p(GetParam(), 0.05);
  p.run_until(11000, true);
  p.run_until(13000, false);
  ASSERT_TRUE(p.a.active);
  ASSERT_TRUE(p.b.peer_sending);
  ASSERT_GT(p.injected.size(), 200u);
  expect_exact_and_ordered(p);
  // Repairs recover nearly everything; a fragment lost four times over
  // (original, then three repair rounds) costs frames up to the next keyframe.
  EXPECT_GE(p.delivered.size() * 100, p.injected.size() * 95);
  EXPECT_GT(p.a.sender.retransmits_sent, 20u);
  expect_paced(p);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FivePercentLoss, ::testing::Values(11, 12, 13, 14));

TEST(VideoLinkTest, KeyframeRecoversAfterAHalfSecondHole) {
  CallPair p(23, 0.05);
  // The hole opens in the middle of a frame, so its first part waits in assembly.
  std::uint64_t hole_start = 0;
  p.ab().set_hole([&](const LinkPacket& pk, std::uint64_t now) {
    if (hole_start == 0 && now >= 5000 && pk.type == kPacketVideoFragment && pk.body[7] == 1) {
      hole_start = now;
    }
    return hole_start != 0 && now < hole_start + 500;
  });
  p.run_until(11000, true);
  p.run_until(13000, false);
  ASSERT_NE(hole_start, 0u);
  expect_exact_and_ordered(p);
  EXPECT_GE(p.b.receiver.keyframe_requests, 1u);
  EXPECT_GT(p.b.receiver.dropped_total, 0u);
  // The first frame delivered after the hole is a keyframe, soon after it closed,
  // and every frame injected from then on arrives.
  auto after = std::find_if(p.delivered.begin(), p.delivered.end(),
                            [&](const Delivered& d) { return d.at >= hole_start + 500; });
  ASSERT_NE(after, p.delivered.end());
  EXPECT_EQ(after->info.keyframe, 1);
  EXPECT_LT(after->at, hole_start + 500 + 400);
  auto injected_since = std::count_if(p.injected.begin(), p.injected.end(), [&](const auto& e) {
    return e.first >= after->info.frame_id;
  });
  EXPECT_EQ(p.delivered.end() - after, injected_since);
  expect_paced(p);
}

// Every change of the send rate is one the controller's rules allow.
void expect_rate_rules(const CallPair& p) {
  std::uint64_t last_report = 0, last_queue_cut = 0;
  bool queue_cut = false;
  for (const RateStep& s : p.rate_steps) {
    SCOPED_TRACE(::testing::Message() << "at " << s.at << ": " << s.before << " -> " << s.after);
    ASSERT_GE(s.after, RateController::kMinRate);
    ASSERT_LE(s.after, RateController::kMaxRate);
    auto floor = [](std::uint64_t r) {
      return static_cast<std::uint32_t>(std::max<std::uint64_t>(r, 100000));
    };
    if (!s.on_update) {
      ASSERT_TRUE(s.report);
      last_report = s.at;
      if (s.loss > 1000) {
        EXPECT_EQ(s.after, floor(s.before / 2));
      } else if (s.loss >= 101) {
        EXPECT_EQ(s.after, floor(std::uint64_t{s.before} * (1000 - s.loss / 2) / 1000));
      } else {
        ASSERT_LT(s.loss, 20);
        EXPECT_EQ(s.after, std::min<std::uint32_t>(2500000, s.before * 108ull / 100));
      }
      continue;
    }
    if (s.activated) {
      EXPECT_EQ(s.after, RateController::kStartRate);
      last_report = s.at;
      continue;
    }
    std::uint32_t halved = floor(s.before / 2);
    bool silence = s.at >= last_report + 3000;
    bool may_queue_cut = s.delay >= 250 && (!queue_cut || s.at >= last_queue_cut + 500);
    if (may_queue_cut && (s.after == floor(std::uint64_t{s.before} * 85 / 100) ||
                          (silence && s.after == floor(std::uint64_t{halved} * 85 / 100)))) {
      queue_cut = true;
      last_queue_cut = s.at;
    } else {
      EXPECT_TRUE(silence && s.after == halved);
    }
    if (silence) last_report = s.at;  // the wait restarts at each cut
  }
}

TEST(VideoLinkTest, RateTraceFollowsTheControllerRules) {
  CallPair p(5, 0.0);
  p.run_until(9000, true);  // clean: the rate climbs
  std::uint32_t clean = p.a.rate.rate;
  EXPECT_GT(clean, 500000u);
  p.burst(300000);  // a backlog: queue-delay cuts, then it is abandoned
  p.run_until(11000, true);
  p.ab().set_loss(0.25);  // heavy loss: reports cut
  p.run_until(15000, true);
  std::uint32_t lossy = p.a.rate.rate;
  EXPECT_LT(lossy, clean);
  p.ab().set_loss(0.0);
  p.ba().set_loss(1.0);  // no reports reach the sender: it halves every 3 s
  p.run_until(22000, true);
  EXPECT_LT(p.a.rate.rate, lossy);
  expect_rate_rules(p);
  auto seen = [&](auto pred) {
    return std::any_of(p.rate_steps.begin(), p.rate_steps.end(), pred);
  };
  EXPECT_TRUE(seen([](const RateStep& s) { return s.report && s.after > s.before; }));
  EXPECT_TRUE(seen([](const RateStep& s) { return s.report && s.after < s.before; }));
  EXPECT_TRUE(
      seen([](const RateStep& s) { return s.on_update && s.delay >= 250 && s.after < s.before; }));
  EXPECT_TRUE(
      seen([](const RateStep& s) { return s.on_update && s.delay < 250 && s.after < s.before; }));
  expect_paced(p);
}

}  // namespace
}  // namespace qn::call::video
