// An asynchronous lock: tasks take turns without holding a thread while
// they wait, first come first served. Copies share one lock, so a task may
// hold its turn past the owner of the lock it came from.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime/notifier.h"
#include "core/runtime/task.h"

namespace ostrelid::desktop {

class TurnLock {
  struct State {
    std::mutex m;
    bool held = false;
    std::deque<std::shared_ptr<runtime::Notifier>> waiters;
  };

 public:
  // The turn, held until it is destroyed.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (s_) release(*s_);
    }

   private:
    std::shared_ptr<State> s_;
  };

  // co_await take(): the turn, once every earlier taker has given theirs
  // back.
  runtime::Task<Turn> take() {
    std::shared_ptr<State> s = s_;
    std::shared_ptr<runtime::Notifier> wait;
    {
      std::lock_guard lock(s->m);
      if (!s->held) {
        s->held = true;
        co_return Turn(s);
      }
      wait = std::make_shared<runtime::Notifier>();
      s->waiters.push_back(wait);
    }
    // release hands the turn over without letting it go.
    co_await wait->notified();
    co_return Turn(s);
  }

 private:
  static void release(State& s) {
    std::shared_ptr<runtime::Notifier> next;
    {
      std::lock_guard lock(s.m);
      if (s.waiters.empty()) {
        s.held = false;
        return;
      }
      next = std::move(s.waiters.front());
      s.waiters.pop_front();
    }
    next->notify();
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace ostrelid::desktop
