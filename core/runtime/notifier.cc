/*
 * Hands a notify() to the longest-waiting task that can still be woken, or stores it in pending_
 * for the next arm(); both run under m_, so no wake-up slips between the check and the queueing.
 */
#include "core/runtime/notifier.h"

#include <algorithm>

namespace ostrelid::runtime {

void Notifier::notify() {
  std::lock_guard lock(m_);
  while (!waiters_.empty()) {
    std::shared_ptr<detail::WaitNode> w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->fire()) return;  // else its task was aborted: try the next
  }
  pending_ = true;
}

Notifier::Notified::~Notified() {
  if (!node_ || consumed_) return;
  // notify() takes m_ itself, so this comes before the lock below.
  if (node_->woken()) {
    n_->notify();
    return;
  }
  std::lock_guard lock(n_->m_);
  auto& w = n_->waiters_;
  w.erase(std::remove(w.begin(), w.end(), node_), w.end());
}

bool Notifier::Notified::arm(const std::shared_ptr<detail::WaitNode>& node) {
  std::lock_guard lock(n_->m_);
  if (n_->pending_) {
    n_->pending_ = false;
    return false;
  }
  n_->waiters_.push_back(node_ = node);
  return true;
}

}  // namespace ostrelid::runtime
