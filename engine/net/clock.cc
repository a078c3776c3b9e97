#include "engine/net/clock.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace qn::net {

std::uint64_t now_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  return static_cast<std::uint64_t>(ns) / 1000000u;
}

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void sleep_ms(std::int64_t ms) {
  if (ms <= 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace qn::net

namespace qn::net {
namespace {

class MonotonicClock final : public Clock {
 public:
  std::uint64_t now_ms() override { return qn::net::now_ms(); }
  void sleep_ms(std::int64_t ms) override { qn::net::sleep_ms(ms); }
};

}  // namespace

Clock& engine_clock() {
  // Never destroyed: threads that outlive main (a runtime kept for the
  // process's life) may still read it while statics are torn down.
  static MonotonicClock* clock = new MonotonicClock;
  return *clock;
}

}  // namespace qn::net
