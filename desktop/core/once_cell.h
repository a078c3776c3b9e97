// An asynchronous once-cell: the first caller's initialisation runs while
// later callers wait for it without holding a thread, and whatever is stored
// stays for the life of the cell. An initialisation that gives nothing hands
// the turn on unset, so the next caller tries again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/notifier.h"
#include "core/runtime/task.h"

namespace ostrelid::desktop {

template <class T>
class OnceCell {
 public:
  // get_or_init: the stored value, or init's. init is a callable giving a
  // runtime::Task<std::optional<T>>; it runs at most once at a time, and
  // never again once a value is stored. Nothing when init gave nothing.
  template <class F>
  runtime::Task<std::optional<T>> get_or_init(F init) {
    std::shared_ptr<State> s = state_;
    for (;;) {
      std::shared_ptr<runtime::Notifier> wait;
      {
        std::lock_guard lock(s->m);
        if (s->value) co_return *s->value;
        if (s->busy) {
          wait = std::make_shared<runtime::Notifier>();
          s->waiters.push_back(wait);
        } else {
          s->busy = true;
        }
      }
      if (wait) {
        co_await wait->notified();
        continue;
      }
      // The turn goes back also when this task is aborted inside init.
      Turn turn{s};
      std::optional<T> made = co_await init();
      turn.release(made);
      co_return made;
    }
  }

  // peek: the stored value, without waiting; nothing while unset.
  std::optional<T> peek() const {
    std::lock_guard lock(state_->m);
    return state_->value;
  }

 private:
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool busy = false;
    std::vector<std::shared_ptr<runtime::Notifier>> waiters;
  };
  struct Turn {
    std::shared_ptr<State> s;
    bool done = false;
    void release(const std::optional<T>& made) {
      std::vector<std::shared_ptr<runtime::Notifier>> woken;
      {
        std::lock_guard lock(s->m);
        if (made) s->value = made;
        s->busy = false;
        woken.swap(s->waiters);
      }
      for (auto& w : woken) w->notify();
      done = true;
    }
    ~Turn() {
      if (!done) release(std::nullopt);
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrelid::desktop
