/*
 * Joins two transport ends in memory and keeps the clock they share. At first the clock follows
 * real time; once virtual, it jumps to the next event when both live ends are blocked in recv, so
 * a long call takes little real time. A send draws for loss and queues the packet in the other
 * end's inbox, and a recv either takes a due packet or registers its wake time and tries to
 * advance the clock. Timers run in between, at their exact times. One mutex covers the inboxes,
 * the timers and the clock's moves.
 */
#include "engine/call/testing/sim_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace qn::call::testing {

namespace {

using Steady = std::chrono::steady_clock;

struct Packet {
  std::uint64_t arrival;
  std::vector<std::uint8_t> bytes;
};

struct Timer {
  std::uint64_t period;  // 0: once
  std::function<void()> fn;
};

}  // namespace

// Owned jointly by the link and its ends, so an end can still be used and destroyed after the
// SimLink is gone. The atomics can be read without the lock; the other fields need it once the
// threads run.
struct SimLink::Core {
  struct Side {
    std::deque<Packet> inbox;
    bool active = true;
    bool waiting = false;
    std::uint64_t wake_at = 0;
    std::atomic<double> loss{0};
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
  };

  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::uint64_t> now{1000000};
  std::atomic<bool> virtual_mode{false};
  std::function<bool()> ready;
  Steady::time_point real_start = Steady::now();
  std::uint64_t real_base = 1000000;
  Side sides[2];
  std::multimap<std::uint64_t, Timer> timers;
  std::uint64_t rng;
  std::uint32_t latency;

  // A xorshift step, whose top 53 bits are scaled to a value from 0 up to but not including 1. A
  // loss of 0 therefore drops nothing and a loss of 1 drops every packet.
  double uniform() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return static_cast<double>(rng >> 11) / static_cast<double>(std::uint64_t{1} << 53);
  }

  // Callbacks run with m held, so they must not call link methods that lock it, such as every or
  // sent; now_ms and set_loss are fine.
  void run_timers_until(std::uint64_t t) {
    while (!timers.empty() && timers.begin()->first <= t) {
      auto node = timers.extract(timers.begin());
      // The callback sees its own due time as now; an overdue timer does not turn the clock back.
      if (node.key() > now.load()) now.store(node.key());
      node.mapped().fn();
      if (node.mapped().period != 0) {
        // Missed periods are made up one by one: a 20 ms timer due at 1000000 runs at 1000000,
        // 1000020 and 1000040 when time moves to 1000050.
        node.key() += node.mapped().period;
        timers.insert(std::move(node));
      }
    }
  }

  // Looking at the front is enough: the clock does not go back and latency is fixed, so packets
  // are queued in order of arrival.
  bool due(const Side& s) const {
    return !s.inbox.empty() && s.inbox.front().arrival <= now.load();
  }

  // In real mode the clock follows the steady clock; the switch to virtual
  // time happens here, under the lock.
  void sync_real() {
    if (virtual_mode.load()) return;
    // Asked on each real-mode send and recv with the lock held, so ready must not lock the link
    // either.
    if (ready && ready()) {
      virtual_mode.store(true);
      return;
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - real_start);
    now.store(std::max(now.load(), real_base + static_cast<std::uint64_t>(elapsed.count())));
    run_timers_until(now.load());
  }

  // Moves virtual time when every live side waits, past timers, until a
  // waiting side has something to wake for.
  void advance_if_idle() {
    for (;;) {
      std::uint64_t t = std::numeric_limits<std::uint64_t>::max();
      bool any = false;
      for (const Side& s : sides) {
        if (!s.active) continue;
        // A side that is still working may yet send at the current time, so the clock has to stand
        // still for it.
        if (!s.waiting) return;
        any = true;
        t = std::min(t, s.wake_at);
      }
      if (!timers.empty()) t = std::min(t, timers.begin()->first);
      // With both sides retired there is nobody to wake, and a repeating timer would keep this
      // loop going forever.
      if (!any) return;
      // A woken side whose thread has not run yet still counts as waiting with a wake time in the
      // past; this keeps time at now until it has run.
      t = std::max(t, now.load());
      run_timers_until(t);
      now.store(t);
      bool woken = false;
      for (const Side& s : sides)
        woken = woken || (s.active && s.waiting && (t >= s.wake_at || due(s)));
      // A step that reached just a timer wakes nobody, so the loop goes on: with a timer at
      // 1000020 and wake times of 1000100 and 1000500, it ends at 1000100.
      if (woken) break;
    }
    cv.notify_all();
  }

  int recv(int side, std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(m);
    sync_real();
    Side& me = sides[side];
    const std::uint64_t deadline = now.load() + static_cast<std::uint64_t>(std::max(timeout_ms, 0));
    for (;;) {
      if (due(me)) {
        Packet p = std::move(me.inbox.front());
        me.inbox.pop_front();
        // A packet longer than the buffer is cut and the rest lost, as with a UDP datagram.
        std::size_t n = std::min(capacity, p.bytes.size());
        std::memcpy(buffer, p.bytes.data(), n);
        return static_cast<int>(n);
      }
      if (now.load() >= deadline) return 0;
      if (!virtual_mode.load()) {
        // Nothing signals the passing of real time, so the wait is short and the clock is read
        // again after it.
        cv.wait_for(lock, std::chrono::milliseconds(1));
        sync_real();
        continue;
      }
      // Set before advance_if_idle, since this may be the last side to block and then has to move
      // the clock itself. The wait tests its condition first, so a wake-up issued by this same
      // thread is not missed.
      me.waiting = true;
      me.wake_at = deadline;
      if (!me.inbox.empty()) me.wake_at = std::min(me.wake_at, me.inbox.front().arrival);
      advance_if_idle();
      cv.wait(lock, [&] { return now.load() >= me.wake_at || due(me); });
      me.waiting = false;
    }
  }

  bool send(int side, const std::uint8_t* bytes, std::size_t length) {
    std::lock_guard<std::mutex> lock(m);
    sync_real();
    Side& me = sides[side];
    Side& other = sides[1 - side];
    ++me.sent;
    // The sender gets true for a dropped packet, because a real datagram sender would not learn of
    // the loss.
    if (uniform() < me.loss.load()) {
      ++me.lost;
      return true;
    }
    if (!other.active) return true;
    std::uint64_t arrival = now.load() + (virtual_mode.load() ? latency : 0);
    other.inbox.push_back(Packet{arrival, std::vector<std::uint8_t>(bytes, bytes + length)});
    // Without this, time could jump past the arrival: a receiver waiting until 1000500 must wake
    // at 1000001 for a packet due then.
    if (other.waiting) other.wake_at = std::min(other.wake_at, arrival);
    cv.notify_all();
    return true;
  }

  void retire(int side) {
    std::lock_guard<std::mutex> lock(m);
    sides[side].active = false;
    sides[side].waiting = false;
    sides[side].inbox.clear();
    // The other side may already be blocked, waiting for this one; no later call would move the
    // clock for it. Retiring twice, by hand and from the destructor of End, is harmless.
    if (virtual_mode.load()) advance_if_idle();
    cv.notify_all();
  }
};

class SimLink::End final : public net::Transport {
 public:
  End(std::shared_ptr<Core> core, int side) : core_(std::move(core)), side_(side) {}
  ~End() override { core_->retire(side_); }
  bool send(const std::uint8_t* bytes, std::size_t length) override {
    return core_->send(side_, bytes, length);
  }
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms) override {
    return core_->recv(side_, buffer, capacity, timeout_ms);
  }
  bool reliable() const override { return false; }
  const char* name() const override { return "udp"; }

 private:
  std::shared_ptr<Core> core_;
  int side_;
};

SimLink::SimLink(const Options& options) : core_(std::make_shared<Core>()) {
  // The added 1 gives seed 0 a nonzero state; xorshift would stay at 0 forever from a zero state.
  core_->rng = options.seed * 0x9E3779B97F4A7C15ull + 1;
  core_->latency = options.latency_ms;
}

SimLink::~SimLink() = default;

std::unique_ptr<net::Transport> SimLink::end(int side) {
  return std::make_unique<End>(core_, side);
}

void SimLink::retire(int side) { core_->retire(side); }

void SimLink::go_virtual_when(std::function<bool()> ready) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->ready = std::move(ready);
}

bool SimLink::is_virtual() const { return core_->virtual_mode.load(); }

std::uint64_t SimLink::now_ms() { return core_->now.load(); }

void SimLink::sleep_ms(std::int64_t ms) {
  if (ms <= 0) return;
  if (!core_->virtual_mode.load()) {
    net::sleep_ms(ms);
    return;
  }
  // In virtual mode the caller moves the clock itself, without waiting for the two ends to be
  // idle, and runs the timers on the way.
  std::lock_guard<std::mutex> lock(core_->m);
  const std::uint64_t until = core_->now.load() + static_cast<std::uint64_t>(ms);
  core_->run_timers_until(until);
  core_->now.store(until);
  core_->cv.notify_all();
}

void SimLink::set_loss(int side, double loss) { core_->sides[side].loss.store(loss); }

void SimLink::every(std::uint64_t first, std::uint64_t period, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->timers.emplace(first, Timer{period, std::move(fn)});
}

void SimLink::at(std::uint64_t when, std::function<void()> fn) { every(when, 0, std::move(fn)); }

std::uint64_t SimLink::sent(int side) const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->sides[side].sent;
}

std::uint64_t SimLink::lost(int side) const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->sides[side].lost;
}

}  // namespace qn::call::testing
