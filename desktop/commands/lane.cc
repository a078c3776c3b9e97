/*
 * Runs queued jobs one at a time: queue() and the destructor change the shared state under m_ and
 * wake work(), which loops on the lane's thread.
 */
#include "desktop/commands/lane.h"

namespace ostrelid::commands {

Lane::Lane() : thread_([this] { work(); }) {}

Lane::~Lane() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Lane::queue(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Lane::work() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, because a job may call queue(), which locks m_.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace ostrelid::commands
