// The core's asynchronous runtime: worker threads that run Tasks, timers on an
// injected clock, a blocking pool that grows for long blocking work, and
// timeouts. Channels and the notifier live beside it (channel.h, notifier.h).
//
//   Runtime rt;                                      // real time, worker threads
//   auto handle = rt.spawn(poll_forever(rt, rx));    // JoinHandle<void>
//   co_await rt.sleep(std::chrono::seconds(15));     // inside a Task
//   auto rows = co_await rt.blocking([&] { return db.read(); });
//   if (!co_await rt.timeout(35s, request(rt)))      // nothing: timed out
//   handle.abort();                                  // stops at its next await
//
// Tests build it on a qn::net::VirtualClock instead: no worker threads, and
// time moves only inside advance() and block_on(), which run every task due
// on the calling thread, timer by timer, so hours of schedule take
// milliseconds and run the same way every time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/runtime/task.h"
#include "engine/net/clock.h"

namespace ostrelid::runtime {

namespace detail {

using TimerKey = std::pair<std::uint64_t, std::uint64_t>;  // deadline, sequence

class SleepWait;
class DeadlineWait;
template <class F>
class BlockingWait;

template <class A>
struct AwaitResult {
  using type = decltype(std::declval<A&>().await_resume());
};
template <class T>
struct AwaitResult<Task<T>> {
  using type = T;
};

}  // namespace detail

// What block_on throws when the runtime is going and the task will never
// give its value: its caller, blocking work or a thread of its own, unwinds
// instead of reading a value that was never made.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("runtime: stopped before the task ended") {}
};

class Runtime {
 public:
  // Real time on the engine's monotonic clock; `workers` threads run the
  // tasks (0: one per processor).
  explicit Runtime(unsigned workers = 0);
  // Virtual time on `clock`, which must outlive the runtime. Nothing runs
  // until advance(), run_until_idle() or block_on() is called.
  explicit Runtime(qn::net::VirtualClock& clock);
  // Stops the workers, waits for blocking work that is running, and destroys
  // every task that has not ended (newest first). Handles and channels may
  // outlive the runtime; tasks do not.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  qn::net::Clock& clock();
  std::uint64_t now_ms();

  // spawn starts the task on the workers; callable from any thread.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::JoinState<T>>(scheduler(), task.release());
    state->start();
    return JoinHandle<T>(std::move(state));
  }

  // co_await sleep(d): resumes once d has passed on the runtime's clock (at
  // once for d <= 0); sleep_until takes a deadline on clock().now_ms().
  detail::SleepWait sleep(std::chrono::milliseconds d);
  detail::SleepWait sleep_until(std::uint64_t deadline_ms);

  // co_await blocking(fn): runs fn() on the blocking pool and gives its
  // result (an exception from fn is rethrown in the task). The pool starts a
  // thread whenever none is free, so jobs that block for minutes never hold
  // up short ones. fn cannot be stopped: an aborted task waits for it.
  template <class F>
  detail::BlockingWait<F> blocking(F fn);

  // co_await timeout(d, work): runs work (a Task or any runtime awaitable)
  // for at most d and gives Joined<result>: nothing when time ran out, in
  // which case the work was stopped at its await before this returns.
  template <class A>
  Task<Joined<typename detail::AwaitResult<A>::type>> timeout(std::chrono::milliseconds d, A work);

  // block_on runs the task to its end and gives its value. Real time: the
  // caller waits (never call it from a task). Virtual time: the caller runs
  // the tasks and moves time on from timer to timer until the task has
  // ended; it ends the process when the task waits for nothing that can come.
  // Throws Stopped when the runtime closes before the task has ended.
  template <class T>
  T block_on(Task<T> task);

  // Virtual time only. advance runs everything that falls due within d, in
  // deadline order, and leaves the clock d later. run_until_idle runs every
  // task that can run now, also waiting for blocking work in flight.
  void advance(std::chrono::milliseconds d);
  void run_until_idle();

 private:
  friend class detail::SleepWait;
  friend class detail::DeadlineWait;
  template <class F>
  friend class detail::BlockingWait;

  struct Impl;

  std::shared_ptr<detail::Scheduler> scheduler();
  detail::TimerKey add_timer(std::uint64_t deadline_ms, std::shared_ptr<detail::WaitNode> node);
  void remove_timer(const detail::TimerKey& key);
  void submit_blocking(std::function<void()> job);
  // False when the runtime closed first and the task will give nothing.
  bool drive_until_done(detail::TaskCore& task);

  template <class T>
  Task<Joined<T>> timeout_task(std::uint64_t deadline_ms, Task<T> task);
  template <class A>
  static Task<typename detail::AwaitResult<A>::type> as_task(A work);

  std::unique_ptr<Impl> impl_;
};

namespace detail {

class SleepWait : public Suspension {
 public:
  SleepWait(Runtime& rt, std::uint64_t deadline_ms) : rt_(&rt), deadline_(deadline_ms) {}
  SleepWait(SleepWait&& other) noexcept
      : rt_(other.rt_), deadline_(other.deadline_), key_(std::exchange(other.key_, {})) {}
  ~SleepWait() override {
    if (key_) rt_->remove_timer(*key_);
  }
  bool arm(const std::shared_ptr<WaitNode>& node) override {
    if (deadline_ <= rt_->now_ms()) return false;
    key_ = rt_->add_timer(deadline_, node);
    return true;
  }
  void await_resume() const noexcept {}

 private:
  Runtime* rt_;
  std::uint64_t deadline_;
  std::optional<TimerKey> key_;
};

// Waits until a child task has ended or a deadline has come; owns the child.
class DeadlineWait : public JoinWait {
 public:
  DeadlineWait(Runtime& rt, std::shared_ptr<TaskCore> child, std::uint64_t deadline_ms)
      : JoinWait(std::move(child), true), sleep_(rt, deadline_ms) {}
  bool arm(const std::shared_ptr<WaitNode>& node) override {
    if (!JoinWait::arm(node)) return false;
    return sleep_.arm(node);
  }
  void await_resume() const noexcept {}

 private:
  SleepWait sleep_;
};

template <class F>
class BlockingWait : public Suspension {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    F fn;
    std::optional<Stored> value;
    std::exception_ptr error;
  };

 public:
  BlockingWait(Runtime& rt, F fn) : rt_(&rt), state_(std::make_shared<State>(std::move(fn))) {}
  bool arm(const std::shared_ptr<WaitNode>& node) override {
    rt_->submit_blocking([state = state_, node] {
      try {
        if constexpr (std::is_void_v<R>) {
          state->fn();
          state->value.emplace(true);
        } else {
          state->value.emplace(state->fn());
        }
      } catch (...) {
        state->error = std::current_exception();
      }
      node->fire();
    });
    return true;
  }
  bool cancellable() const override { return false; }
  R await_resume() {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*state_->value);
  }

 private:
  Runtime* rt_;
  std::shared_ptr<State> state_;
};

}  // namespace detail

template <class F>
detail::BlockingWait<F> Runtime::blocking(F fn) {
  return detail::BlockingWait<F>(*this, std::move(fn));
}

template <class A>
Task<typename detail::AwaitResult<A>::type> Runtime::as_task(A work) {
  co_return co_await std::move(work);
}

template <class T>
Task<Joined<T>> Runtime::timeout_task(std::uint64_t deadline_ms, Task<T> task) {
  JoinHandle<T> child = spawn(std::move(task));
  co_await detail::DeadlineWait(*this, child.state_, deadline_ms);
  child.abort();  // nothing when it has ended
  co_return co_await child.join_owned();
}

template <class A>
Task<Joined<typename detail::AwaitResult<A>::type>> Runtime::timeout(std::chrono::milliseconds d,
                                                                     A work) {
  const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                0, static_cast<std::int64_t>(d.count())));
  if constexpr (std::is_same_v<A, Task<typename detail::AwaitResult<A>::type>>) {
    return timeout_task(deadline, std::move(work));
  } else {
    return timeout_task(deadline, as_task(std::move(work)));
  }
}

template <class T>
T Runtime::block_on(Task<T> task) {
  JoinHandle<T> handle = spawn(std::move(task));
  if (!drive_until_done(*handle.state_)) throw Stopped();
  // A task the closing runtime never started ends without its value.
  Joined<T> joined = handle.state_->take();
  if constexpr (std::is_void_v<T>) {
    if (!joined) throw Stopped();
  } else {
    if (!joined) throw Stopped();
    return std::move(*joined);
  }
}

}  // namespace ostrelid::runtime
