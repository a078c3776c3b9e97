// Replays of arrival traces through the jitter buffer, driven the way the
// media loop drives it: every arrival pushed at its time, one pop per 20 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/call/jitter_buffer.h"

namespace qn::call {
namespace {

using Pop = JitterBuffer::PopResult;

struct Arrival {
  std::uint32_t n;
  std::uint64_t t;
};

struct Tally {
  int played = 0;
  int missing = 0;
  int underruns = 0;                 // dry after playout first started
  int late_refused = 0;              // pushes refused because their turn had passed
  std::vector<std::uint32_t> order;  // frame numbers as played
};

// Replays arrivals (any order) with pops at first_pop + 20 k, k < pops. The
// pops from from_pop on are also tallied into *tail.
Tally replay(JitterBuffer& jb, std::vector<Arrival> arrivals, std::uint64_t first_pop, int pops,
             int from_pop = 0, Tally* tail = nullptr) {
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.t < b.t; });
  Tally all;
  bool ever_played = false;
  std::size_t next_arrival = 0;
  for (int k = 0; k < pops; ++k) {
    Tally* t2 = k >= from_pop ? tail : nullptr;
    std::uint64_t now = first_pop + 20ull * k;
    while (next_arrival < arrivals.size() && arrivals[next_arrival].t <= now) {
      const Arrival& a = arrivals[next_arrival++];
      std::uint8_t f[33] = {};
      std::memcpy(f, &a.n, 4);
      if (!jb.push(a.n, f, a.t)) {
        ++all.late_refused;
        if (t2) ++t2->late_refused;
      }
    }
    std::uint8_t out[160];
    Pop r = jb.pop(out);
    for (Tally* t : {&all, t2}) {
      if (t == nullptr) continue;
      if (r == Pop::Frame) {
        ++t->played;
        std::uint32_t n;
        std::memcpy(&n, out, 4);
        t->order.push_back(n);
      } else if (r == Pop::Missing) {
        ++t->missing;
      } else if (ever_played) {
        ++t->underruns;
      }
    }
    if (r != Pop::Nothing) ever_played = true;
  }
  return all;
}

bool strictly_increasing(const std::vector<std::uint32_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), [](auto a, auto b) { return a >= b; }) == v.end();
}

std::vector<Arrival> steady(std::uint32_t from, std::uint32_t to, std::uint64_t t0) {
  std::vector<Arrival> v;
  for (std::uint32_t n = from; n < to; ++n) v.push_back({n, t0 + 20ull * n});
  return v;
}

// 3000 frames (60 s) sent every 20 ms, each delayed 40 ms +- 30 ms (uniform),
// 2 % of them lost. Seeded, so the trace is the same on every run.
TEST(JitterTrace, SeededJitterAndLoss) {
  constexpr int kFrames = 3000;
  std::mt19937 rng(20261217);
  std::vector<Arrival> arrivals;
  std::vector<bool> dropped(kFrames, false);
  for (int n = 0; n < kFrames; ++n) {
    if (rng() % 1000 < 20) {
      dropped[n] = true;
      continue;
    }
    int delay = 40 + static_cast<int>(rng() % 61) - 30;
    arrivals.push_back({static_cast<std::uint32_t>(n), 10000ull + 20ull * n + delay});
  }
  JitterBuffer jb(3);
  Tally tail;
  constexpr int kPops = kFrames + 20;
  Tally all = replay(jb, arrivals, 10005, kPops, kPops / 2, &tail);

  // Two independent uniform +-30 ms delays differ by 20 ms on average; the
  // estimate measures only frames that overtake the reference, which drops
  // the widest (reordered) pairs, so it settles somewhat below.
  EXPECT_GT(jb.jitter(), 12.0f);
  EXPECT_LT(jb.jitter(), 22.0f);
  // Target = min depth 2 + round(jitter * 2.5 / 20): 4 frames from 12 ms, 5 from 20 ms.
  EXPECT_EQ(jb.target(), 2 + static_cast<int>(jb.jitter() * 2.5f / 20.0f + 0.5f));
  EXPECT_GE(jb.target(), 4);
  EXPECT_LE(jb.target(), 5);

  // Every frame number from the first played to the last is played once, in
  // order, or concealed once; each concealment is a frame the link lost or one
  // that came after its turn.
  ASSERT_TRUE(strictly_increasing(all.order));
  std::uint32_t first = all.order.front(), last = all.order.back();
  int lost = 0;
  for (std::uint32_t n = first; n <= last; ++n) lost += dropped[n];
  EXPECT_EQ(all.played + all.missing, static_cast<int>(last - first + 1));
  EXPECT_EQ(all.missing, lost + all.late_refused);
  EXPECT_EQ(all.played, kFrames - std::count(dropped.begin(), dropped.end(), true) -
                            all.late_refused - static_cast<int>(first));

  // With the depth adapted, lateness and dry playout are rare: most
  // concealments in the second half are the link's own losses.
  int tail_lost = 0;
  for (std::uint32_t n = tail.order.front(); n <= tail.order.back(); ++n) tail_lost += dropped[n];
  EXPECT_GE(tail.missing, tail_lost);
  EXPECT_LT(tail.late_refused, tail_lost);
  EXPECT_LT(tail.underruns * 100, kPops / 2);  // under 1 % of ticks
}

// Frames 100-109 are held up 200 ms and then arrive together.
TEST(JitterTrace, BurstAfterStall) {
  auto arrivals = steady(0, 100, 1000);
  for (std::uint32_t n = 100; n < 110; ++n) arrivals.push_back({n, 1000 + 20 * 109});
  auto rest = steady(110, 200, 1000);
  arrivals.insert(arrivals.end(), rest.begin(), rest.end());

  JitterBuffer jb(3);
  // Pops at 1010 + 20 k: playout starts at 1030 with two frames held.
  Tally all = replay(jb, arrivals, 1010, 120);
  // Frame 99 plays at 3010; the pops at 3030 ... 3170 find the buffer dry.
  EXPECT_EQ(all.underruns, 8);
  EXPECT_EQ(all.missing, 0);
  EXPECT_EQ(all.late_refused, 0);
  ASSERT_EQ(all.order.size(), 119u - 8u);
  for (std::size_t i = 0; i < all.order.size(); ++i) ASSERT_EQ(all.order[i], i);
  // The burst's first frame came 180 ms late (jitter 11.25 ms), the other
  // nine 20 ms early each; the remaining steady arrivals decay it by 15/16.
  float j = 180.0f / 16;
  for (int i = 0; i < 9; ++i) j += (20 - j) / 16;
  for (int i = 110; i < 120; ++i) j -= j / 16;  // frames 110-119, on time
  EXPECT_NEAR(jb.jitter(), j, 0.05);
  // The burst is kept, not dropped: nine frames still wait after the last pop
  // (119 arrived, 110 played), 180 ms of added delay.
  EXPECT_EQ(jb.held(), 9);
}

// A 2 s outage: frames 100-199 never arrive, then the stream resumes.
TEST(JitterTrace, LongGap) {
  auto arrivals = steady(0, 100, 1000);
  auto rest = steady(200, 260, 1000);
  arrivals.insert(arrivals.end(), rest.begin(), rest.end());

  JitterBuffer jb(3);
  Tally all = replay(jb, arrivals, 1010, 240);
  // The gap is 100 frames: the buffer starts over at frame 200 rather than
  // conceal a hundred missing frames, and the jitter estimate ignores it.
  EXPECT_EQ(all.missing, 0);
  EXPECT_EQ(jb.jitter(), 0.0f);
  ASSERT_EQ(all.order.size(), 139u);  // 0-99, then 200-238 by the last pop
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(all.order[i], i);
  for (std::size_t i = 100; i < all.order.size(); ++i) ASSERT_EQ(all.order[i], i + 100);
  // Dry from the pop at 3030 (frame 100 due) until frame 201 is held at 5020:
  // pops 3030 ... 5010 are underruns, and 5030 plays frame 200.
  EXPECT_EQ(all.underruns, (5010 - 3030) / 20 + 1);
}

}  // namespace
}  // namespace qn::call
