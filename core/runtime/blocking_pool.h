// The runtime's pool for blocking work: a thread for every job that finds
// none free (up to a high ceiling), so jobs that block for minutes never
// starve short ones. Threads that stay idle for the keep-alive time end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrelid::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        std::size_t max_threads = 512);
  // Waits for the jobs that are running; queued jobs are dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // submit never waits; callable from any thread.
  void submit(std::function<void()> job);
  // threads counts the pool's live threads.
  std::size_t threads();

 private:
  void work();
  void reap();  // joins threads that have ended; m_ held

  const std::chrono::milliseconds keep_alive_;
  const std::size_t max_threads_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stop_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

}  // namespace ostrelid::runtime
