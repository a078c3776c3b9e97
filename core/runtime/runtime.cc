// The one file of the runtime that includes Asio: the io_context is the queue
// of runnable tasks, run by the worker threads (real time) or by the caller
// (virtual time).
#include "core/runtime/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "core/runtime/blocking_pool.h"

namespace ostrelid::runtime {
namespace {

class IoScheduler final : public detail::Scheduler {
 public:
  IoScheduler() : guard_(asio::make_work_guard(io_)) {}

  void post(std::shared_ptr<detail::TaskCore> task, std::shared_ptr<detail::WaitNode> by) override {
    std::lock_guard lock(m_);
    if (closed_) return;
    asio::post(io_, [task = std::move(task), by = std::move(by)] { task->run(by.get()); });
  }
  bool enlist(std::shared_ptr<detail::TaskCore> task) override {
    std::lock_guard lock(m_);
    if (closed_) return false;
    task->live_key = next_key_++;
    live_.emplace(task->live_key, std::move(task));
    return true;
  }
  void unlist(detail::TaskCore* task) override {
    std::shared_ptr<detail::TaskCore> last;  // may be the last reference
    std::lock_guard lock(m_);
    auto it = live_.find(task->live_key);
    if (it == live_.end() || it->second.get() != task) return;
    last = std::move(it->second);
    live_.erase(it);
  }
  bool closed() const override { return closed_flag_.load(); }

  asio::io_context& io() { return io_; }

  // close stops new work; the queue is drained and every task that has not
  // ended is destroyed, newest first (a child before the parent that owns
  // what it uses). Nothing else may run tasks by then.
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
      closed_flag_.store(true);
    }
    io_.stop();
  }
  void drain() {
    io_.restart();
    io_.poll();  // queued runs see closed() and only drop their references
    std::map<std::uint64_t, std::shared_ptr<detail::TaskCore>> live;
    {
      std::lock_guard lock(m_);
      live.swap(live_);
    }
    for (auto it = live.rbegin(); it != live.rend(); ++it) it->second->shutdown();
    live.clear();
    io_.restart();
    io_.poll();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex m_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  std::map<std::uint64_t, std::shared_ptr<detail::TaskCore>> live_;  // by start, oldest first
  std::uint64_t next_key_ = 0;
};

// Timers by deadline; a waiter that went away removes its own entry.
class Timers {
 public:
  detail::TimerKey add(std::uint64_t deadline, std::shared_ptr<detail::WaitNode> node) {
    std::lock_guard lock(m_);
    const detail::TimerKey key{deadline, next_++};
    const bool first = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, std::move(node));
    if (first) cv_.notify_one();
    return key;
  }
  void remove(const detail::TimerKey& key) {
    std::shared_ptr<detail::WaitNode> node;
    std::lock_guard lock(m_);
    auto it = queue_.find(key);
    if (it == queue_.end()) return;
    node = std::move(it->second);
    queue_.erase(it);
  }
  std::optional<std::uint64_t> earliest() {
    std::lock_guard lock(m_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
  }
  void fire_due(std::uint64_t now) {
    std::lock_guard lock(m_);
    fire_due_locked(now);
  }
  // The timer thread of real time.
  void run(qn::net::Clock& clock) {
    std::unique_lock lock(m_);
    while (!stop_) {
      fire_due_locked(clock.now_ms());
      if (queue_.empty()) {
        cv_.wait(lock);
      } else {
        const std::uint64_t now = clock.now_ms();
        const std::uint64_t due = queue_.begin()->first.first;
        if (due > now) cv_.wait_for(lock, std::chrono::milliseconds(due - now));
      }
    }
  }
  void stop() {
    std::lock_guard lock(m_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  void fire_due_locked(std::uint64_t now) {
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      queue_.begin()->second->fire();
      queue_.erase(queue_.begin());
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<detail::TimerKey, std::shared_ptr<detail::WaitNode>> queue_;
  std::uint64_t next_ = 0;
  bool stop_ = false;
};

}  // namespace

struct Runtime::Impl {
  Impl(qn::net::Clock& c, qn::net::VirtualClock* v) : clock(c), virtual_clock(v) {}

  qn::net::Clock& clock;
  qn::net::VirtualClock* virtual_clock;  // null for real time
  std::shared_ptr<IoScheduler> scheduler = std::make_shared<IoScheduler>();
  Timers timers;
  std::atomic<int> blocking_in_flight{0};
  std::unique_ptr<BlockingPool> pool = std::make_unique<BlockingPool>();
  std::thread timer_thread;
  std::vector<std::thread> workers;

  qn::net::VirtualClock& virtual_time() {
    if (virtual_clock == nullptr) {
      std::fputs("runtime: virtual time asked of a real-time runtime\n", stderr);
      std::abort();
    }
    return *virtual_clock;
  }
  // Moves virtual time to `to` and wakes what falls due.
  void move_to(std::uint64_t to) {
    qn::net::VirtualClock& v = virtual_time();
    const std::uint64_t now = v.now_ms();
    if (to > now) v.advance(to - now);
    timers.fire_due(v.now_ms());
  }
};

Runtime::Runtime(unsigned workers)
    : impl_(std::make_unique<Impl>(qn::net::engine_clock(), nullptr)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->timer_thread = std::thread([impl = impl_.get()] { impl->timers.run(impl->clock); });
  for (unsigned i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->scheduler->io().run(); });
  }
}

Runtime::Runtime(qn::net::VirtualClock& clock) : impl_(std::make_unique<Impl>(clock, &clock)) {}

Runtime::~Runtime() {
  impl_->scheduler->close();
  impl_->timers.stop();
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  for (std::thread& w : impl_->workers) w.join();
  impl_->pool.reset();  // waits for running blocking work
  impl_->scheduler->drain();
}

qn::net::Clock& Runtime::clock() { return impl_->clock; }

std::uint64_t Runtime::now_ms() { return impl_->clock.now_ms(); }

detail::SleepWait Runtime::sleep(std::chrono::milliseconds d) {
  const std::int64_t ms = std::max<std::int64_t>(0, d.count());
  return detail::SleepWait(*this, now_ms() + static_cast<std::uint64_t>(ms));
}

detail::SleepWait Runtime::sleep_until(std::uint64_t deadline_ms) {
  return detail::SleepWait(*this, deadline_ms);
}

std::shared_ptr<detail::Scheduler> Runtime::scheduler() { return impl_->scheduler; }

detail::TimerKey Runtime::add_timer(std::uint64_t deadline_ms,
                                    std::shared_ptr<detail::WaitNode> node) {
  return impl_->timers.add(deadline_ms, std::move(node));
}

void Runtime::remove_timer(const detail::TimerKey& key) { impl_->timers.remove(key); }

void Runtime::submit_blocking(std::function<void()> job) {
  if (impl_->virtual_clock == nullptr) {
    impl_->pool->submit(std::move(job));
    return;
  }
  // Virtual time counts the jobs in flight, so that time stands still while
  // one runs. The count drops on the driver's own thread, in a handler queued
  // after the job's wake-up: a driver that sees a job in flight always has
  // a handler yet to come.
  impl_->blocking_in_flight.fetch_add(1);
  impl_->pool->submit([impl = impl_.get(), job = std::move(job)] {
    job();
    asio::post(impl->scheduler->io(), [impl] { impl->blocking_in_flight.fetch_sub(1); });
  });
}

void Runtime::run_until_idle() {
  impl_->virtual_time();
  asio::io_context& io = impl_->scheduler->io();
  for (;;) {
    if (io.poll() > 0) continue;
    if (impl_->blocking_in_flight.load() > 0) {
      io.run_one();  // the job's wake-up
      continue;
    }
    if (io.poll() == 0) return;
  }
}

void Runtime::advance(std::chrono::milliseconds d) {
  const std::uint64_t target =
      now_ms() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  for (;;) {
    run_until_idle();
    const std::optional<std::uint64_t> next = impl_->timers.earliest();
    if (!next || *next > target) break;
    impl_->move_to(*next);
  }
  impl_->move_to(target);
}

bool Runtime::drive_until_done(detail::TaskCore& task) {
  if (impl_->virtual_clock == nullptr) {
    // Once the runtime closes, a queued task never runs: its end would not
    // come until the runtime has waited for this very caller.
    while (!task.wait_done_for(std::chrono::milliseconds(20))) {
      if (impl_->scheduler->closed()) return task.done();
    }
    return true;
  }
  for (;;) {
    if (impl_->scheduler->closed()) return task.done();
    run_until_idle();
    if (task.done()) return true;
    const std::optional<std::uint64_t> next = impl_->timers.earliest();
    if (!next) {
      std::fputs("runtime: block_on waits for a task that nothing can wake\n", stderr);
      std::abort();
    }
    impl_->move_to(*next);
  }
}

}  // namespace ostrelid::runtime
