// Two linked transports on one clock, for running two calls in one process
// without waiting for real time. Until go_virtual_when's condition holds the
// clock follows real time and packets pass at once. After that time is
// virtual: it stands still while either side runs and jumps, when both
// wait, to the next thing due (a receive deadline, a packet's arrival or a
// timer). Calls and handshakes that take the link as their clock run on
// virtual time from the start. Loss is drawn from a seeded generator, per
// direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/net/clock.h"
#include "engine/net/transport.h"

namespace qn::call::testing {

class SimLink final : public net::Clock {
 public:
  struct Options {
    std::uint64_t seed = 1;
    std::uint32_t latency_ms = 1;  // one-way, in virtual time
  };

  explicit SimLink(const Options& options);
  ~SimLink() override;
  SimLink(const SimLink&) = delete;
  SimLink& operator=(const SimLink&) = delete;

  // end gives side 0 or 1 its transport; each once. The side counts as
  // running from now until retire.
  std::unique_ptr<net::Transport> end(int side);
  // retire: the side's thread is done; time no longer waits for it.
  void retire(int side);

  // go_virtual_when: checked at every receive until it holds once.
  void go_virtual_when(std::function<bool()> ready);
  bool is_virtual() const;

  std::uint64_t now_ms() override;
  // sleep_ms: in virtual time, moves the clock on by ms (running the timers
  // due); a side that waits for packets should receive instead.
  void sleep_ms(std::int64_t ms) override;
  // go_virtual: virtual time from the next receive on.
  void go_virtual() {
    go_virtual_when([] { return true; });
  }

  // set_loss: the chance that a datagram sent by side is lost. Safe inside
  // timers.
  void set_loss(int side, double loss);

  // every runs fn at first, first + period, ... on whichever thread moves
  // the clock, with the link's lock held: fn may touch the calls but must
  // not call the link except set_loss and now_ms.
  void every(std::uint64_t first, std::uint64_t period, std::function<void()> fn);
  void at(std::uint64_t when, std::function<void()> fn);

  std::uint64_t sent(int side) const;
  std::uint64_t lost(int side) const;

 private:
  struct Core;
  class End;
  std::shared_ptr<Core> core_;
};

}  // namespace qn::call::testing
