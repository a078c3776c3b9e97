/*
 * Passes messages from the sending side to a puller through one queue guarded by mutex_. A push
 * that was taken calls on_ready_, and a pull that takes a message wakes senders waiting for room.
 * Both happen after the lock is released, so the owner may pull from inside on_ready_ without a
 * deadlock.
 */
#include "desktop/commands/channel.h"

namespace ostrelid::commands {

bool Channel::push(bool bytes, std::vector<std::uint8_t> body, std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex_);
    if (wait > wait.zero())
      room_.wait_for(lock, wait, [&] { return closed_ || finished_ || queue_.size() < capacity_; });
    // Tested again after the wait, which also ends on a timeout. The index is taken only past this
    // line, so a refused message leaves no gap in the numbering.
    if (closed_ || finished_ || queue_.size() >= capacity_) return false;
    queue_.push_back(Message{next_index_++, bytes, std::move(body)});
  }
  if (on_ready_) on_ready_();
  return true;
}

bool Channel::send_bytes_waiting(std::vector<std::uint8_t> body, std::chrono::milliseconds most) {
  return push(true, std::move(body), most);
}

void Channel::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || closed_) return;
    finished_ = true;
  }
  if (on_ready_) on_ready_();
}

void Channel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  room_.notify_all();
}

bool Channel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Channel::Pulled Channel::pull() {
  Pulled pulled;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      pulled.kind = Pulled::Kind::Message;
      pulled.message = std::move(queue_.front());
      queue_.pop_front();
    } else if (finished_ || closed_) {
      pulled.kind = Pulled::Kind::End;
      pulled.end_index = next_index_;
    }
  }
  if (pulled.kind == Pulled::Kind::Message) room_.notify_all();
  return pulled;
}

}  // namespace ostrelid::commands
