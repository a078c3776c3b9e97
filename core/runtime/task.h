// Tasks of the core's asynchronous runtime: Task<T> is a lazy coroutine that
// a Runtime spawns or another Task awaits; JoinHandle<T> watches and aborts a
// spawned task. Everything here is free of Asio, so any file can write tasks.
//
// A spawned task runs on one thread at a time and suspends only where it
// awaits a runtime primitive (sleep, channel, notifier, blocking work, join).
// Each such await is an abort point: once a task is aborted it never runs
// past its next one. Its frame is destroyed there, so destructors run and
// nothing after the await executes.
//
// A coroutine lambda keeps its captures in the lambda object, not in the
// task: keep a named lambda alive until its task ends, or pass what the task
// needs as parameters (which the task's frame owns).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrelid::runtime {

template <class T = void>
class Task;
template <class T>
class JoinHandle;
class Runtime;

// What joining a task gives: its value, or nothing when it was aborted. For
// Task<void>: true when it ran to its end.
template <class T>
using Joined = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

class TaskCore;
class WaitNode;

// Where woken tasks are queued to run; the Runtime's Asio loop.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // post queues task->run(by); `by` is the wait that woke it (none for a
  // start or an abort).
  virtual void post(std::shared_ptr<TaskCore> task, std::shared_ptr<WaitNode> by) = 0;
  // A live task is owned by its scheduler until it ends.
  // enlist is false once the runtime is going.
  virtual bool enlist(std::shared_ptr<TaskCore> task) = 0;
  virtual void unlist(TaskCore* task) = 0;
  virtual bool closed() const = 0;
};

// One registration of a suspended task with whatever can wake it (a timer,
// a channel, a notifier...). The first to flip it decides: fire() wakes the
// task, claim() (an abort) makes every later fire() a no-op.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  explicit WaitNode(std::shared_ptr<TaskCore> task) : task_(std::move(task)) {}
  // fire wakes the task; false when it was woken or claimed already.
  bool fire();
  bool claim() {
    int pending = kPending;
    return state_.compare_exchange_strong(pending, kClaimed);
  }
  bool woken() const { return state_.load() == kWoken; }

 private:
  static constexpr int kPending = 0, kWoken = 1, kClaimed = 2;
  std::shared_ptr<TaskCore> task_;
  std::atomic<int> state_{kPending};
};

// What every runtime awaiter implements.
class Wait {
 public:
  virtual ~Wait() = default;
  // arm registers node with what will wake the task, or returns false (and
  // registers nothing) when the awaited thing is ready now. It runs under the
  // task's lock and must not fire node itself.
  virtual bool arm(const std::shared_ptr<WaitNode>& node) = 0;
  // A cancellable wait ends at once when its task is aborted. The others
  // (blocking work, a child task) may still use the frame: they get on_abort
  // and the frame goes when they wake the task.
  virtual bool cancellable() const { return true; }
  virtual void on_abort() {}
};

// The control block of one spawned task.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(std::shared_ptr<Scheduler> scheduler, std::coroutine_handle<> root);
  virtual ~TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  Scheduler& scheduler() { return *scheduler_; }
  void start();
  void abort();
  bool done();
  // Blocks the calling thread until the task has ended.
  void wait_done();
  // As wait_done, for at most d: true when the task has ended.
  bool wait_done_for(std::chrono::milliseconds d);

  // suspend is await_suspend for every runtime awaiter: true when the task
  // is now suspended at h (or will be destroyed there), false to go on.
  bool suspend(std::coroutine_handle<> h, Wait& wait);
  // run resumes (or, once aborted, destroys) the task; the scheduler calls
  // it. A wake by a wait that is no longer the current one is ignored.
  void run(const WaitNode* by);
  // finish is called from the root frame's final suspension.
  virtual void finish() = 0;
  // shutdown destroys a frame that never ended, when its runtime goes.
  void shutdown();

  // The scheduler's own key for this task in its list of live tasks.
  std::uint64_t live_key = 0;

  // One joiner at a time; false when the task has ended already.
  bool add_joiner(const std::shared_ptr<WaitNode>& node);
  void remove_joiner(const std::shared_ptr<WaitNode>& node);

 protected:
  // complete ends the task: its frame is destroyed, its joiner woken.
  void complete();

 private:
  enum class State { kNew, kScheduled, kRunning, kSuspended, kDead };

  std::shared_ptr<Scheduler> scheduler_;
  std::mutex m_;
  std::condition_variable ended_;
  State state_ = State::kNew;
  bool aborted_ = false;
  std::coroutine_handle<> root_;
  std::coroutine_handle<> resume_;
  Wait* wait_ = nullptr;
  std::shared_ptr<WaitNode> node_;
  std::shared_ptr<WaitNode> joiner_;
};

class PromiseBase {
 public:
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation_) return p.continuation_;
      p.core_->finish();  // destroys this frame
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  Final final_suspend() noexcept { return {}; }
  // An exception that leaves a spawned task ends the process, as one that
  // leaves a thread does; inside a task it reaches the awaiting parent.
  void unhandled_exception() {
    if (!continuation_) std::terminate();
    error_ = std::current_exception();
  }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

  TaskCore* core_ = nullptr;
  std::coroutine_handle<> continuation_;
  std::exception_ptr error_;
};

template <class T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value_.emplace(std::forward<U>(v));
  }
  T take() {
    rethrow();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object();
  void return_void() {}
  void take() { rethrow(); }
};

// Base of every runtime awaiter: each await is an abort point.
class Suspension : public Wait {
 public:
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return h.promise().core_->suspend(h, *this);
  }
};

template <class T>
class JoinState final : public TaskCore {
 public:
  JoinState(std::shared_ptr<Scheduler> scheduler, std::coroutine_handle<Promise<T>> root)
      : TaskCore(std::move(scheduler), root), root_(root) {
    root.promise().core_ = this;
  }
  void finish() override {
    if constexpr (std::is_void_v<T>) {
      root_.promise().take();
      value_.emplace(true);
    } else {
      value_.emplace(root_.promise().take());
    }
    complete();
  }
  // take gives the value once; call it only after the task has ended.
  Joined<T> take() {
    if constexpr (std::is_void_v<T>) {
      return value_.has_value();
    } else {
      return std::exchange(value_, std::nullopt);
    }
  }

 private:
  std::coroutine_handle<Promise<T>> root_;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value_;
};

// Waits for another task to end. An owned child is aborted along with the
// task that waits for it, and the wait lasts until the child is gone.
class JoinWait : public Suspension {
 public:
  JoinWait(std::shared_ptr<TaskCore> target, bool owned)
      : target_(std::move(target)), owned_(owned) {}
  JoinWait(JoinWait&&) = default;
  ~JoinWait() override {
    if (node_) target_->remove_joiner(node_);
  }
  bool arm(const std::shared_ptr<WaitNode>& node) override {
    if (!target_->add_joiner(node)) return false;
    node_ = node;
    return true;
  }
  bool cancellable() const override { return !owned_; }
  void on_abort() override { target_->abort(); }

 private:
  std::shared_ptr<TaskCore> target_;
  bool owned_;
  std::shared_ptr<WaitNode> node_;
};

}  // namespace detail

// Task<T>: a coroutine of the runtime. It starts when spawned or awaited,
// and only inside another Task may it be awaited.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    Handle h;
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
      h.promise().core_ = caller.promise().core_;
      h.promise().continuation_ = caller;
      return h;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  Handle release() { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}
inline Task<void> detail::Promise<void>::get_return_object() {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}

// JoinHandle<T>: the handle of a spawned task. Dropping it leaves the task
// running (detached); abort() stops it at its next await.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // abort may be called from any thread, any number of times.
  void abort() {
    if (state_) state_->abort();
  }
  bool finished() const { return state_ && state_->done(); }

  // co_await join() gives the task's Joined<T> once it has ended; awaiting
  // it twice gives the value only the first time.
  auto join() { return Awaiter(state_, false); }

 private:
  friend class Runtime;
  class Awaiter : public detail::JoinWait {
   public:
    Awaiter(std::shared_ptr<detail::JoinState<T>> s, bool owned)
        : JoinWait(s, owned), state_(std::move(s)) {}
    Joined<T> await_resume() { return state_->take(); }

   private:
    std::shared_ptr<detail::JoinState<T>> state_;
  };
  // The wait of a parent that owns this task as its child.
  auto join_owned() { return Awaiter(state_, true); }

  std::shared_ptr<detail::JoinState<T>> state_;
};

}  // namespace ostrelid::runtime
