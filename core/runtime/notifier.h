// A notifier that keeps one pending wake-up: notify() wakes one waiting task,
// or, when none waits, lets the next wait end at once. Any number of notify()
// calls with no one waiting count as one.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime/task.h"

namespace ostrelid::runtime {

class Notifier {
 public:
  // notify is callable from any thread and never waits.
  void notify();

  class Notified : public detail::Suspension {
   public:
    explicit Notified(Notifier& n) : n_(&n) {}
    Notified(Notified&& other) noexcept
        : n_(other.n_), node_(std::move(other.node_)), consumed_(other.consumed_) {}
    // A wake-up that reached a task aborted before it ran is passed on.
    ~Notified() override;
    bool arm(const std::shared_ptr<detail::WaitNode>& node) override;
    void await_resume() noexcept { consumed_ = true; }

   private:
    Notifier* n_;
    std::shared_ptr<detail::WaitNode> node_;
    bool consumed_ = false;
  };

  // co_await notified(): ends at the next notify(), or at once when one is
  // pending. The notifier must outlive the wait.
  Notified notified() { return Notified(*this); }

 private:
  std::mutex m_;
  bool pending_ = false;
  std::deque<std::shared_ptr<detail::WaitNode>> waiters_;
};

}  // namespace ostrelid::runtime
