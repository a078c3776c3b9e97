// The frame pump and its pacing on the virtual clock, over a scripted
// channel whose confirmations come a set latency after each send.
#include "core/chat/transfer_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace ostrelid::chat::transfer_out {
namespace {

using qn::net::VirtualClock;

// Plays the channel without any events of its own: accepted frames get the numbers 1, 2, 3 and so
// on with their send time, and delivery is worked out from the clock whenever it is asked for. A
// test shapes its run by replacing latency and is_live or by setting the optional limits.
struct Scripted : Session {
  explicit Scripted(VirtualClock& c) : clock(c) {}
  VirtualClock& clock;
  std::function<std::uint64_t(std::uint64_t)> latency = [](std::uint64_t) { return 50; };
  std::function<bool()> is_live = [] { return true; };
  std::optional<std::uint64_t> refuse_from;   // seq from which send refuses
  std::optional<std::uint64_t> confirm_upto;  // only seqs up to this confirm
  std::deque<std::uint64_t> failures;         // next_failed hands these out
  std::map<std::uint64_t, std::uint64_t> sent_at;

  std::optional<std::uint64_t> send(std::string_view) override {
    const std::uint64_t seq = sent_at.size() + 1;
    // A refused frame is not recorded, so the next attempt gets the same number and is refused as
    // well; sent_at.size() therefore counts accepted frames alone.
    if (refuse_from && seq >= *refuse_from) return std::nullopt;
    sent_at[seq] = clock.now_ms();
    return seq;
  }
  bool delivered(std::uint64_t seq) override {
    // The limit comes first, so a frame past it stays unconfirmed however long ago it was sent.
    // Otherwise, with the default 50 ms, a frame sent at 1000 counts as delivered from 1050 on.
    if (confirm_upto && seq > *confirm_upto) return false;
    auto it = sent_at.find(seq);
    return it != sent_at.end() && clock.now_ms() >= it->second + latency(seq);
  }
  std::optional<std::uint64_t> next_failed() override {
    // A failure is handed out once: whoever asks first takes it away from any other caller, which
    // the last test relies on.
    if (failures.empty()) return std::nullopt;
    auto f = failures.front();
    failures.pop_front();
    return f;
  }
  bool live() override { return is_live(); }

  // sends per whole second since start
  std::map<std::uint64_t, int> per_second(std::uint64_t start) const {
    std::map<std::uint64_t, int> out;
    // The subtraction is unsigned, so start must not lie after the first send. A second without
    // sends gets no entry.
    for (const auto& [seq, at] : sent_at) ++out[(at - start) / 1000];
    return out;
  }
};

std::vector<std::string> frames(std::size_t n) { return std::vector<std::string>(n, "f"); }

// Each row is one adjustment from a given base latency and window. The median is compared with the
// base: 251 over a base of 100 is 151 above and halves 12 to 6, while 250 is 150 above and still
// steps 6 up to 7. Of 10, 20, 30 and 40 the middle pair is 20 and 30, and 30 is taken.
TEST(PaceTest, WindowFollowsTheMedianLatency) {
  struct Case {
    const char* name;
    int mode;
    Pace before;
    std::vector<std::uint64_t> samples;
    Pace after;
  };
  const Case cases[] = {
      {"mode 0 steps up by 1", 0, {40, 4}, {40, 40}, {40, 5}},
      {"mode 0 stops at 12", 0, {40, 12}, {40}, {40, 12}},
      {"mode 1 steps up by 4", 1, {40, 8}, {40}, {40, 12}},
      {"mode 1 stops at 48", 1, {40, 48}, {40}, {40, 48}},
      {"151 above the base halves", 0, {100, 12}, {251}, {100, 6}},
      {"halving 3 gives 2", 0, {100, 3}, {251}, {100, 2}},
      {"2 stays 2", 0, {100, 2}, {251}, {100, 2}},
      {"exactly 150 above steps up", 0, {100, 6}, {250}, {100, 7}},
      {"first samples set the base", 0, {std::nullopt, 4}, {80}, {80, 5}},
      {"a lower median lowers the base", 0, {80, 5}, {60}, {60, 6}},
      {"a higher median leaves the base", 0, {60, 6}, {300}, {60, 3}},
      {"even count takes the upper middle", 0, {std::nullopt, 4}, {40, 10, 30, 20}, {30, 5}},
      {"no samples keep the window", 1, {50, 20}, {}, {50, 20}},
      {"mode 2 is not adjusted", 2, {std::nullopt, 100}, {10, 900, 5000}, {std::nullopt, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pace::after_sample(c.before, c.mode, c.samples), c.after) << c.name;
  }
  EXPECT_EQ(Pace::fresh(0).window, 4u);
  EXPECT_EQ(Pace::fresh(1).window, 8u);
  EXPECT_EQ(Pace::fresh(2).window, 100u);
}

TEST(PaceTest, SteadyLatencyClimbsToTheCap) {
  for (int mode : {0, 1}) {
    std::vector<std::uint32_t> seen;
    Pace pace = Pace::fresh(mode);
    for (int i = 0; i < 12; ++i) {
      // The window is noted before it is adjusted, so the first entry is the fresh one: mode 0
      // needs eight steps of 1 from 4 to 12, mode 1 ten steps of 4 from 8 to 48. The median of 45
      // becomes the base at once and equals it from then on, so no step halves.
      seen.push_back(pace.window);
      pace = Pace::after_sample(pace, mode, {40, 45, 50});
    }
    const std::vector<std::uint32_t> want =
        mode == 0 ? std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12, 12}
                  : std::vector<std::uint32_t>{8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 48};
    EXPECT_EQ(seen, want) << "mode " << mode;
  }
}

// Confirmed frames are counted from the start index, so five frames started at index 3 give 2. The
// sends column counts accepted frames: a refusal from number 3 on leaves two.
TEST(PumpTest, EndsAsTheChannelAllows) {
  struct Case {
    const char* name;
    std::size_t count, start;
    std::function<void(Scripted&)> script;
    PumpResult want;
    std::size_t sends;
  };
  const Case cases[] = {
      {"all confirmed", 5, 0, [](Scripted&) {}, {5, true}, 5},
      {"from a later start", 5, 3, [](Scripted&) {}, {2, true}, 2},
      {"start at the end", 5, 5, [](Scripted&) {}, {0, true}, 0},
      {"not live at start", 5, 0, [](Scripted& s) { s.is_live = [] { return false; }; }, {0, false}, 0},
      {"send refused", 5, 0, [](Scripted& s) { s.refuse_from = 3; }, {2, false}, 2},
      {"given up in flight", 5, 0, [](Scripted& s) {
         // Confirmation would take 100 s, so frame 1 is still in flight when its failure is handed
         // out, and the pump ends with nothing confirmed.
         s.latency = [](std::uint64_t) { return 100000; };
         s.failures = {1};
       }, {0, false}, 1},
      {"given up not ours is ignored", 3, 0, [](Scripted& s) { s.failures = {77}; }, {3, true}, 3},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    Scripted s(clock);
    c.script(s);
    std::vector<std::uint64_t> reports;
    PumpConfig config;
    config.progress = [&](std::uint64_t n) { reports.push_back(n); };
    auto all = frames(c.count);
    EXPECT_EQ(pump(s, all, c.start, config, clock), c.want) << c.name;
    EXPECT_EQ(s.sent_at.size(), c.sends) << c.name;
    // A completed run must have reported at least once, even when it starts at the end: back()
    // needs an element, and there the count is 0.
    if (c.want.complete) {
      EXPECT_EQ(reports.back(), c.want.confirmed) << c.name;
      // each count once, rising
      for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LT(reports[i - 1], reports[i]);
    }
  }
}

TEST(PumpTest, ModeZeroNeverPassesTwelveFramesASecond) {
  VirtualClock clock;
  const std::uint64_t t0 = clock.now_ms();
  Scripted s(clock);
  PumpConfig config;  // mode 0, 60 ms, 16 in flight
  auto all = frames(160);
  EXPECT_EQ(pump(s, all, 0, config, clock), (PumpResult{160, true}));
  auto per = s.per_second(t0);
  std::vector<int> counts;
  for (const auto& [sec, n] : per) counts.push_back(n);
  // Any k whole seconds carry at most 12 k frames and the bucket's burst
  // (a fifth of the window, 2 whole frames): passes every 60 ms alias with
  // the second, so one second may see 13 when its neighbours see 11.
  for (std::size_t k = 1; k <= 3; ++k) {
    // Adding k to i keeps the comparison right when fewer than k seconds were seen, where size() -
    // k would wrap around. The bounds come to 14, 26 and 38 frames for one, two and three seconds.
    for (std::size_t i = 0; i + k <= counts.size(); ++i) {
      int sum = 0;
      for (std::size_t j = i; j < i + k; ++j) sum += counts[j];
      EXPECT_LE(sum, 12 * static_cast<int>(k) + 2) << "seconds " << i << ".." << i + k;
    }
  }
  EXPECT_GE(*std::max_element(counts.begin(), counts.end()), 11);  // it did climb
  EXPECT_LE(counts.front(), 5);  // from 4 a second (the first token comes at once)
}

TEST(PumpTest, BucketHoldsAFifthOfTheWindow) {
  // A pause of a whole second fills the bucket: 20 at 100 a second, 1 at 4.
  for (int mode : {2, 0}) {
    VirtualClock clock;
    Scripted s(clock);
    // Nothing is confirmed within the run, so there are no samples and mode 0 stays at its first
    // window of 4.
    s.latency = [](std::uint64_t) { return 100000; };
    s.is_live = [&] { return clock.now_ms() < 5500; };  // passes at 1, 2, 3, 4, 5 s
    PumpConfig config;
    config.mode = [mode] { return mode; };
    config.pause = std::chrono::milliseconds(1000);
    // Far above the 81 frames that mode 2 sends in its five passes, so the bucket alone sets the
    // counts.
    config.in_flight = 1000;
    auto all = frames(500);
    pump(s, all, 0, config, clock);
    std::map<std::uint64_t, int> per_pass;
    for (const auto& [seq, at] : s.sent_at) ++per_pass[at];
    std::vector<int> counts;
    for (const auto& [at, n] : per_pass) counts.push_back(n);
    const std::vector<int> want = mode == 2 ? std::vector<int>{1, 20, 20, 20, 20}
                                            : std::vector<int>{1, 1, 1, 1, 1};
    EXPECT_EQ(counts, want) << "mode " << mode;
  }
}

TEST(PumpTest, ModeChangeRestartsThePace) {
  VirtualClock clock;
  const std::uint64_t t0 = clock.now_ms();
  Scripted s(clock);
  s.latency = [](std::uint64_t) { return 10; };
  PumpConfig config;
  config.pause = std::chrono::milliseconds(40);
  config.in_flight = 8;
  config.mode = [&] { return clock.now_ms() - t0 < 2000 ? 2 : 1; };
  // Two seconds at 100 a second use about 200 of these frames, which leaves enough for the slower
  // second that is measured.
  auto all = frames(260);
  pump(s, all, 0, config, clock);
  auto per = s.per_second(t0);
  EXPECT_GE(per[0], 90);  // mode 2: 100 a second
  // The switch is seen at the adjustment at 2 s (after that pass's sends);
  // the rest of that second runs at 8 a second.
  int after = 0;
  // Both ends are left out: the pass at exactly 2 s still sends at the old pace and would spoil
  // the count for mode 1.
  for (const auto& [seq, at] : s.sent_at) after += at > t0 + 2000 && at < t0 + 3000;
  EXPECT_GE(after, 7);
  EXPECT_LE(after, 9);
}

TEST(PumpTest, ConfirmsOnlyInOrder) {
  VirtualClock clock;
  const std::uint64_t t0 = clock.now_ms();
  Scripted s(clock);
  // Frame 1 takes 900 ms and the others 10, so later frames are delivered while the first still
  // holds back the count.
  s.latency = [](std::uint64_t seq) -> std::uint64_t { return seq == 1 ? 900 : 10; };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;  // (ms since start, count)
  PumpConfig config;
  config.progress = [&](std::uint64_t n) { reports.emplace_back(clock.now_ms() - t0, n); };
  auto all = frames(6);
  EXPECT_EQ(pump(s, all, 0, config, clock), (PumpResult{6, true}));
  // The lines below index the first two reports, so a shorter list has to end the test here.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].second, 0u);
  EXPECT_GE(reports[1].first, 900u);  // nothing counted before the first frame
  EXPECT_GT(reports[1].second, 1u);   // then the later ones at once
}

TEST(PumpTest, StallsOnlyOnADirectPathAfterAConfirmation) {
  struct Case {
    const char* name;
    bool stall_limit;
    std::optional<std::uint64_t> confirm_upto;
    PumpResult want;
    std::uint64_t ended_after_ms_at_least, ended_before_ms;
  };
  // Frame numbers start at 1, so a limit of 0 confirms nothing. The first row must end by the
  // stall limit, long before the channel goes down at 20 s; the other two run until is_live turns
  // false, one because no confirmation ever came, one because the limit is off.
  const Case cases[] = {
      {"direct, confirms 3 then nothing", true, 3, {3, false}, 6000, 7500},
      {"direct, nothing ever confirmed", true, 0, {0, false}, 19000, 21000},
      {"user's call has no stall limit", false, 3, {3, false}, 19000, 21000},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    const std::uint64_t t0 = clock.now_ms();
    Scripted s(clock);
    s.latency = [](std::uint64_t) { return 20; };
    s.confirm_upto = c.confirm_upto;
    s.is_live = [&] { return clock.now_ms() - t0 < 20000; };
    PumpConfig config;
    config.stall_limit = c.stall_limit;
    config.mode = [] { return 2; };
    config.pause = std::chrono::milliseconds(40);
    config.in_flight = 8;
    auto all = frames(50);
    EXPECT_EQ(pump(s, all, 0, config, clock), c.want) << c.name;
    const std::uint64_t took = clock.now_ms() - t0;
    EXPECT_GE(took, c.ended_after_ms_at_least) << c.name;
    EXPECT_LT(took, c.ended_before_ms) << c.name;
  }
}

TEST(PumpTest, StoppedEndsAtTheNextPass) {
  VirtualClock clock;
  Scripted s(clock);
  bool stop = false;
  PumpConfig config;
  // The stop is asked for from inside a report, and one pass may confirm several frames, so the
  // test expects at least 2 rather than exactly 2.
  config.progress = [&](std::uint64_t n) { stop = n >= 2; };
  config.stopped = [&] { return stop; };
  auto all = frames(40);
  auto r = pump(s, all, 0, config, clock);
  EXPECT_FALSE(r.complete);
  EXPECT_GE(r.confirmed, 2u);
  EXPECT_LT(s.sent_at.size(), 40u);
}

TEST(PumpTest, AFailureDrainedByAnotherPumpStillEndsTheOwner) {
  VirtualClock clock;
  Scripted s(clock);
  // Frame 2 would take 1000 s to confirm, so the count stays at 1 and the failure is what ends the
  // run.
  s.latency = [](std::uint64_t seq) -> std::uint64_t { return seq == 2 ? 1000000 : 10; };
  GivenUp shared;
  bool handed = false;
  PumpConfig config;
  config.progress = [&](std::uint64_t n) {
    // Another pump on the same call takes the engine's failure of frame 2.
    if (n >= 1 && !handed) {
      handed = true;
      s.failures = {2};
      // This empties the channel's list, so the pump can no longer learn of the failure from
      // next_failed and has to find it in the GivenUp it was passed.
      shared.drain(s);
      EXPECT_TRUE(s.failures.empty());
    }
  };
  auto all = frames(10);
  EXPECT_EQ(pump(s, all, 0, config, clock, &shared), (PumpResult{1, false}));
  EXPECT_TRUE(handed);
}

}  // namespace
}  // namespace ostrelid::chat::transfer_out
