// A lane: jobs run one after another, in the order they were queued, on a
// thread of the lane's own, so that a job that blocks (the keyring may wait
// for the user) holds up only the jobs behind it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrelid::commands {

class Lane {
 public:
  Lane();
  // Runs the jobs already queued, then ends the thread.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // queue never waits; callable from any thread, also from a job.
  void queue(std::function<void()> job);

 private:
  void work();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ostrelid::commands
