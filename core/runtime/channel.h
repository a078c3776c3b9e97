// An unbounded channel from any number of senders, on any thread, to one
// receiving task. Sending never waits; the receiver sees the channel end
// once every sender is gone and the queue is empty.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/task.h"

namespace ostrelid::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> items;
  std::shared_ptr<WaitNode> waiter;
  std::size_t senders = 1;
  bool receiver = true;

  void wake_locked() {
    if (waiter) std::exchange(waiter, nullptr)->fire();
  }
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    if (--state_->senders == 0) state_->wake_locked();
  }

  // send queues the value; false (and the value dropped) when the receiver
  // is gone.
  bool send(T value) {
    std::lock_guard lock(state_->m);
    if (!state_->receiver) return false;
    state_->items.push_back(std::move(value));
    state_->wake_locked();
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->m);
    state_->receiver = false;
    dropped.swap(state_->items);
  }

  class Recv : public detail::Suspension {
   public:
    explicit Recv(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    Recv(Recv&& other) noexcept : state_(std::move(other.state_)), node_(std::move(other.node_)) {}
    ~Recv() override {
      if (!node_) return;
      std::lock_guard lock(state_->m);
      if (state_->waiter == node_) state_->waiter.reset();
    }
    bool arm(const std::shared_ptr<detail::WaitNode>& node) override {
      std::lock_guard lock(state_->m);
      if (!state_->items.empty() || state_->senders == 0) return false;
      state_->waiter = node_ = node;
      return true;
    }
    // An item stays queued until the receiving task runs again, so an abort
    // between the wake-up and the resumption loses nothing.
    std::optional<T> await_resume() { return take(*state_); }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    std::shared_ptr<detail::WaitNode> node_;
  };

  // co_await recv(): the next item, or nothing once the channel has ended.
  Recv recv() { return Recv(state_); }
  // try_recv: the next item if one is queued now.
  std::optional<T> try_recv() { return take(*state_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  static std::optional<T> take(detail::ChannelState<T>& s) {
    std::lock_guard lock(s.m);
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace ostrelid::runtime
