// The engine's time. Every timed component takes a Clock so that tests run
// it on virtual time; engine_clock() is the monotonic default.
#pragma once

#include <atomic>
#include <cstdint>

namespace qn::net {

// now_ms reads the steady clock in whole milliseconds.
std::uint64_t now_ms();

// wall_ms reads the wall clock in milliseconds since the Unix epoch (0
// before it): for stamps that are stored and compared across restarts.
std::uint64_t wall_ms();

// sleep_ms sleeps that long; nothing for 0 or less. A signal does not cut it
// short: the sleep resumes with the time that remains.
void sleep_ms(std::int64_t ms);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() = 0;
  // sleep_ms lets ms pass: for real, or by moving virtual time on.
  virtual void sleep_ms(std::int64_t ms) = 0;
};

// engine_clock is the process-wide monotonic clock.
Clock& engine_clock();

// VirtualClock stands still until a test (or a sleeper) moves it. Safe to
// read from several threads.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::uint64_t start_ms = 1000) : now_(start_ms) {}
  std::uint64_t now_ms() override { return now_.load(std::memory_order_acquire); }
  void sleep_ms(std::int64_t ms) override {
    if (ms > 0) advance(static_cast<std::uint64_t>(ms));
  }
  void advance(std::uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace qn::net
