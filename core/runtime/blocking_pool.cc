/*
 * Runs queued jobs on threads started on demand. submit() queues a job, then starts a thread or
 * wakes an idle one; each thread loops in work() until it has idled too long or the pool stops. m_
 * guards the queue, the idle count and the thread lists, but is released while a job runs.
 */
#include "core/runtime/blocking_pool.h"

#include <algorithm>

namespace ostrelid::runtime {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive, std::size_t max_threads)
    : keep_alive_(keep_alive), max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    stop_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Joined without m_, which work() must take again before it can see stop_ and return.
  for (std::thread& t : threads) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(m_);
  if (stop_) return;
  reap();
  jobs_.push_back(std::move(job));
  // Every idle thread already has a queued job to take: start another.
  if (jobs_.size() > idle_ && threads_.size() - ended_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    // At the ceiling with no thread idle this wakes no one: a busy thread finds the job when its
    // current one ends.
    cv_.notify_one();
  }
}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(m_);
  return threads_.size() - ended_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(m_);
  for (;;) {
    if (jobs_.empty() && !stop_) {
      ++idle_;
      cv_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stop_; });
      --idle_;
    }
    if (stop_) return;
    if (jobs_.empty()) break;  // idle for the keep-alive time
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go outside the lock
    lock.lock();
  }
  // Listed under the same lock that dropped idle_, so submit() stops counting this thread at once.
  // It never takes m_ again, which lets reap() join it with m_ held.
  ended_.push_back(std::this_thread::get_id());
}

void BlockingPool::reap() {
  for (auto it = threads_.begin(); it != threads_.end() && !ended_.empty();) {
    auto e = std::find(ended_.begin(), ended_.end(), it->get_id());
    if (e == ended_.end()) {
      ++it;
      continue;
    }
    ended_.erase(e);
    it->join();  // it has left work() or is about to
    it = threads_.erase(it);
  }
}

}  // namespace ostrelid::runtime
