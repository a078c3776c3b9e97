// A simulated one-way link for channel tests: seeded loss, a random delay
// per packet (which reorders them), and an optional hole that drops
// everything while it lasts. Packets carry counters the way a sealing
// session would number them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace qn::call::video::testing {

struct LinkPacket {
  std::uint8_t type = 0;
  std::uint32_t counter = 0;
  std::vector<std::uint8_t> body;
  std::uint64_t arrive_at = 0;
  std::uint64_t order = 0;
};

class LossyLink {
 public:
  LossyLink(std::uint64_t seed, double loss, std::uint64_t min_delay, std::uint64_t max_delay)
      : rng_(seed), loss_(loss), min_delay_(min_delay), max_delay_(max_delay) {}

  void set_loss(double loss) { loss_ = loss; }
  // Drops every packet for which `drop` is true (a hole in the link).
  void set_hole(std::function<bool(const LinkPacket&, std::uint64_t now)> drop) {
    hole_ = std::move(drop);
  }

  void send(std::uint8_t type, const std::uint8_t* body, std::size_t length, std::uint64_t now) {
    LinkPacket p{type, counter_++ & 0xFFFFFF, std::vector<std::uint8_t>(body, body + length), 0,
                 order_++};
    ++sent_;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
    if (hole_ && hole_(p, now)) return;
    p.arrive_at = now + std::uniform_int_distribution<std::uint64_t>(min_delay_, max_delay_)(rng_);
    in_flight_.push_back(std::move(p));
  }

  // Packets whose time has come, earliest first.
  std::vector<LinkPacket> arrivals(std::uint64_t now) {
    auto split = std::partition(in_flight_.begin(), in_flight_.end(),
                                [&](const LinkPacket& p) { return p.arrive_at > now; });
    std::vector<LinkPacket> due(std::make_move_iterator(split),
                                std::make_move_iterator(in_flight_.end()));
    in_flight_.erase(split, in_flight_.end());
    std::sort(due.begin(), due.end(), [](const LinkPacket& a, const LinkPacket& b) {
      return a.arrive_at != b.arrive_at ? a.arrive_at < b.arrive_at : a.order < b.order;
    });
    return due;
  }

  std::uint64_t sent() const { return sent_; }

 private:
  std::mt19937_64 rng_;
  double loss_;
  std::uint64_t min_delay_, max_delay_;
  std::function<bool(const LinkPacket&, std::uint64_t)> hole_;
  std::vector<LinkPacket> in_flight_;
  std::uint32_t counter_ = 0;
  std::uint64_t order_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace qn::call::video::testing
