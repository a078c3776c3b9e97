/*
 * Drives a coroutine through the scheduler: start() posts the first run, suspend() arms a wait
 * with a fresh node, that node's fire() posts the next run, and complete() destroys the frame and
 * wakes the joiner. m_ guards the state, but the coroutine is resumed and its frame destroyed
 * outside it, since both can call back into code that locks.
 */
#include "core/runtime/task.h"

namespace ostrelid::runtime::detail {

// The exchange lets one wake-up win: if a timer and a child's end share a node, the second gets
// false and posts nothing. The task's m_ is not taken here, so callers may hold a lock that arm()
// takes under m_.
bool WaitNode::fire() {
  int pending = kPending;
  if (!state_.compare_exchange_strong(pending, kWoken)) return false;
  TaskCore& task = *task_;
  task.scheduler().post(task.shared_from_this(), shared_from_this());
  return true;
}

TaskCore::TaskCore(std::shared_ptr<Scheduler> scheduler, std::coroutine_handle<> root)
    : scheduler_(std::move(scheduler)), root_(root), resume_(root) {}

void TaskCore::start() {
  std::shared_ptr<TaskCore> self = shared_from_this();
  {
    // Set before the post, because run() ignores a first run in any state but kScheduled or
    // kSuspended.
    std::lock_guard lock(m_);
    state_ = State::kScheduled;
  }
  if (!scheduler_->enlist(self)) {
    complete();  // the runtime is going: the task never runs
    return;
  }
  scheduler_->post(std::move(self), nullptr);
}

void TaskCore::abort() {
  std::lock_guard lock(m_);
  if (aborted_ || state_ == State::kDead) return;
  aborted_ = true;
  // Running or queued: run() or the next await sees the flag.
  if (state_ != State::kSuspended || wait_ == nullptr) return;
  // A wait that can't be cancelled keeps the task suspended until its own wake-up, when run() sees
  // aborted_. For the others, a failed claim() means a wake-up has already queued that run.
  if (!wait_->cancellable()) {
    wait_->on_abort();
  } else if (node_->claim()) {
    scheduler_->post(shared_from_this(), nullptr);
  }
}

bool TaskCore::done() {
  std::lock_guard lock(m_);
  return state_ == State::kDead;
}

void TaskCore::wait_done() {
  std::unique_lock lock(m_);
  ended_.wait(lock, [this] { return state_ == State::kDead; });
}

bool TaskCore::wait_done_for(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  return ended_.wait_for(lock, d, [this] { return state_ == State::kDead; });
}

bool TaskCore::suspend(std::coroutine_handle<> h, Wait& wait) {
  std::lock_guard lock(m_);
  if (aborted_ && wait.cancellable()) {
    state_ = State::kSuspended;
    resume_ = h;
    scheduler_->post(shared_from_this(), nullptr);  // run() destroys the frame
    return true;
  }
  auto node = std::make_shared<WaitNode>(shared_from_this());
  // Another thread may fire the node before arm() returns; its run() then blocks on m_ until the
  // fields below are set. False means there is nothing to wait for, and the coroutine carries on.
  if (!wait.arm(node)) return false;
  state_ = State::kSuspended;
  resume_ = h;
  wait_ = &wait;
  node_ = std::move(node);
  if (aborted_) wait.on_abort();
  return true;
}

void TaskCore::run(const WaitNode* by) {
  if (scheduler_->closed()) return;
  std::coroutine_handle<> h;
  {
    std::lock_guard lock(m_);
    // A wake-up counts only for the current wait, so one from an earlier node is dropped. A null
    // by comes from start() or an abort.
    if (by != nullptr ? state_ != State::kSuspended || by != node_.get()
                      : state_ != State::kSuspended && state_ != State::kScheduled) {
      return;
    }
    // When aborted, h stays null and the task is completed instead of resumed.
    if (!aborted_) {
      state_ = State::kRunning;
      h = resume_;
      wait_ = nullptr;
      node_.reset();
    }
  }
  if (h) {
    h.resume();
  } else {
    complete();
  }
}

void TaskCore::complete() {
  // Keeps the task alive past unlist(), which may drop the last other reference.
  std::shared_ptr<TaskCore> self = shared_from_this();
  std::coroutine_handle<> frame;
  {
    std::lock_guard lock(m_);
    frame = std::exchange(root_, {});
  }
  // Destroyed before kDead is set, so whoever sees the task done here knows its locals are gone.
  if (frame) frame.destroy();
  std::shared_ptr<WaitNode> joiner;
  {
    std::lock_guard lock(m_);
    state_ = State::kDead;
    wait_ = nullptr;
    node_.reset();
    joiner = std::move(joiner_);
  }
  ended_.notify_all();
  if (joiner) joiner->fire();
  scheduler_->unlist(this);
}

void TaskCore::shutdown() {
  std::coroutine_handle<> frame;
  {
    std::lock_guard lock(m_);
    if (state_ == State::kDead) return;
    // Dead first, so late runs and aborts do nothing; the joiner is dropped unfired.
    state_ = State::kDead;
    frame = std::exchange(root_, {});
    wait_ = nullptr;
    node_.reset();
    joiner_.reset();
  }
  if (frame) frame.destroy();
  ended_.notify_all();
}

bool TaskCore::add_joiner(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(m_);
  // Checked under m_, so either complete() finds the joiner or the caller learns that the task has
  // ended.
  if (state_ == State::kDead) return false;
  joiner_ = node;
  return true;
}

void TaskCore::remove_joiner(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(m_);
  if (joiner_ == node) joiner_.reset();
}

}  // namespace ostrelid::runtime::detail
