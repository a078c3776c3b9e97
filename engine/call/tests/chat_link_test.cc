// Two text channels over a seeded lossy, reordering link, driven as the media
// loop drives them: a 20 ms tick, at most two text packets per side per tick,
// and the core collecting received texts every 60 ms. Failures are read every
// tick so that the test sees when each text was given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/call/chat.h"

namespace qn::call {
namespace {

using qn::net::PacketType;

struct InFlight {
  std::uint64_t due;
  PacketType type;
  std::vector<std::uint8_t> body;
};

// One direction of the link: drops a packet with probability loss_permille,
// delays the rest by 10 to 150 ms, so packets overtake each other.
class Link {
 public:
  Link(std::uint32_t seed, std::uint32_t loss_permille) : rng_(seed), loss_(loss_permille) {}

  void send(std::uint64_t now, PacketType type, const std::uint8_t* body, std::size_t len) {
    if (rng_() % 1000 < loss_) return;
    std::uint64_t delay = 10 + rng_() % 141;
    flight_.push_back({now + delay, type, std::vector<std::uint8_t>(body, body + len)});
  }

  // Hands every packet due by now to the receiver, in arrival order.
  void deliver(std::uint64_t now, ChatChannel& to) {
    std::stable_sort(flight_.begin(), flight_.end(),
                     [](const InFlight& a, const InFlight& b) { return a.due < b.due; });
    std::size_t n = 0;
    while (n < flight_.size() && flight_[n].due <= now) {
      const InFlight& p = flight_[n++];
      EXPECT_TRUE(to.on_payload(p.type, p.body.data(), p.body.size(), now));
    }
    flight_.erase(flight_.begin(), flight_.begin() + n);
  }

 private:
  std::mt19937 rng_;
  std::uint32_t loss_;
  std::vector<InFlight> flight_;
};

// What one side's core sees of its own texts and of the peer's.
struct Side {
  ChatChannel channel;
  struct Sent {
    std::string text;
    std::uint64_t queued;
    std::uint64_t failed_at = 0;  // 0: not reported failed
  };
  std::map<std::uint64_t, Sent> sent;
  std::map<std::uint64_t, std::vector<std::string>> got;  // id -> every delivery

  void pump(std::uint64_t now, Link& out) {
    for (int i = 0; i < 2; ++i) {
      PacketType type;
      std::uint8_t buf[944];
      std::size_t len = 0;
      if (!channel.next_outbound(now, &type, buf, sizeof buf, &len)) break;
      out.send(now, type, buf, len);
    }
  }

  void collect_texts() {
    TextMessage m;
    while (channel.next_received(&m)) got[m.id].push_back(m.text);
  }

  void collect_failures(std::uint64_t now) {
    for (std::uint64_t id : channel.take_failed()) {
      auto it = sent.find(id);
      ASSERT_NE(it, sent.end());
      ASSERT_EQ(it->second.failed_at, 0u) << "failure reported twice";
      it->second.failed_at = now;
    }
  }
};

struct Outcome {
  int delivered = 0;
  int failed = 0;
};

// Checks one direction: every text of `from` ends delivered or failed, never
// both; a delivered text reached `to` exactly once and unchanged; a failed one
// at most once, and it was given up at its give-up time, 14 s after queuing.
Outcome check(const Side& from, const Side& to) {
  Outcome o;
  for (const auto& [id, s] : from.sent) {
    SCOPED_TRACE(id);
    auto g = to.got.find(id);
    std::size_t copies = g == to.got.end() ? 0 : g->second.size();
    EXPECT_LE(copies, 1u);
    if (copies == 1) {
      EXPECT_EQ(g->second.front(), s.text);
    }
    bool delivered = from.channel.delivered(id);
    if (delivered) {
      ++o.delivered;
      EXPECT_EQ(s.failed_at, 0u);
      EXPECT_EQ(copies, 1u);
    } else {
      ++o.failed;
      EXPECT_NE(s.failed_at, 0u);
      // Given up when the channel is next asked for a packet at or after
      // 14 s; acknowledgements go first and the walk stops at the first text
      // it can send, so that can take a few 20 ms ticks (3 at most here).
      EXPECT_GE(s.failed_at, s.queued + 14000);
      EXPECT_LE(s.failed_at, s.queued + 14000 + 100);
    }
  }
  // Nothing arrives that was never sent.
  for (const auto& [id, texts] : to.got) EXPECT_TRUE(from.sent.count(id)) << id;
  return o;
}

Outcome run(std::uint32_t seed, std::uint32_t loss_permille, Outcome* back) {
  Link ab(seed, loss_permille), ba(seed + 1, loss_permille);
  Side a, b;
  const std::uint64_t start = 50000, send_until = start + 20000, end = send_until + 20000;
  int n = 0;
  for (std::uint64_t now = start; now <= end; now += 20) {
    ab.deliver(now, b.channel);
    ba.deliver(now, a.channel);
    if (now < send_until && (now - start) % 100 == 0) {
      std::string t = "a" + std::to_string(n++) + " \xc3\xa9t\xc3\xa9";
      std::uint64_t id = a.channel.send(t, now);
      a.sent[id] = {t, now};
    }
    if (now < send_until && (now - start) % 180 == 0) {
      std::string t = "b" + std::to_string(n) + std::string(n % 900, 'x');
      ++n;
      std::uint64_t id = b.channel.send(t, now);
      b.sent[id] = {t, now};
    }
    a.pump(now, ab);
    b.pump(now, ba);
    a.collect_failures(now);
    b.collect_failures(now);
    if ((now - start) % 60 == 0) {
      a.collect_texts();
      b.collect_texts();
    }
  }
  a.collect_texts();
  b.collect_texts();
  EXPECT_EQ(a.sent.size(), 200u);
  EXPECT_EQ(b.sent.size(), 112u);
  *back = check(b, a);
  return check(a, b);
}

TEST(ChatLink, LightLossDeliversEverything) {
  Outcome back;
  Outcome there = run(7, 100, &back);
  EXPECT_EQ(there.failed + back.failed, 0);
  EXPECT_EQ(there.delivered, 200);
  EXPECT_EQ(back.delivered, 112);
}

TEST(ChatLink, HeavyLossDeliversOnceOrReportsFailure) {
  // At 60 % loss a round trip succeeds 16 % of the time, so about a third of
  // the texts are given up: both outcomes are exercised.
  Outcome back;
  Outcome there = run(11, 600, &back);
  EXPECT_GT(there.delivered, 50);
  EXPECT_GT(there.failed, 20);
  EXPECT_GT(back.delivered, 20);
  EXPECT_GT(back.failed, 10);
}

}  // namespace
}  // namespace qn::call
