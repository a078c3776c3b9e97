/*
 * Runs posts as runtime tasks, one window after another, and joins each window in item order.
 * deliver_all spawns retrying for each index and hands the joined results to accepted_prefix; that
 * number decides how many callbacks run and whether another window starts.
 */
#include "core/chat/messenger/offline.h"

#include <algorithm>
#include <memory>

namespace ostrelid::chat::offline {
namespace {

// Aborts the window's tasks when the delivery ends early (an abort of the
// caller destroys this frame at its await).
struct WindowGuard {
  std::vector<runtime::JoinHandle<bool>> tasks;
  ~WindowGuard() {
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace

std::chrono::milliseconds retry_pause(int n) { return std::chrono::milliseconds(300) * std::max(n, 1); }

std::size_t accepted_prefix(const std::vector<bool>& results) {
  std::size_t n = 0;
  while (n < results.size() && results[n]) ++n;
  return n;
}

runtime::Task<bool> retrying(runtime::Runtime& rt, Post post, std::size_t i) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (co_await post(i)) co_return true;
    // The last attempt has no pause after it: an item refused three times waits 300 + 600 = 900 ms
    // in all.
    if (attempt < kAttempts) co_await rt.sleep(retry_pause(attempt));
  }
  co_return false;
}

runtime::Task<std::size_t> deliver_all(runtime::Runtime& rt, std::size_t count, Post post,
                                       OnAccepted on_accepted) {
  const std::size_t window = count <= kSmallBatch ? 1 : kWideWindow;
  std::size_t accepted = 0;
  for (std::size_t start = 0; start < count;) {
    const std::size_t end = std::min(start + window, count);
    WindowGuard guard;
    for (std::size_t i = start; i < end; ++i) guard.tasks.push_back(rt.spawn(retrying(rt, post, i)));
    std::vector<bool> results;
    // A task that ends without a value counts as refused.
    for (auto& task : guard.tasks) results.push_back((co_await task.join()).value_or(false));
    const std::size_t p = accepted_prefix(results);
    for (std::size_t k = 0; k < p; ++k) {
      if (on_accepted) on_accepted();
    }
    accepted += p;
    // Results true, false, true give p = 1: one callback, then the loop ends and later windows are
    // not posted.
    if (p < end - start) break;
    start = end;
  }
  co_return accepted;
}

}  // namespace ostrelid::chat::offline
