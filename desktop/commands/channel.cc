#include "desktop/commands/channel.h"

namespace ostrelid::commands {

bool Channel::push(bool bytes, std::vector<std::uint8_t> body) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || finished_ || queue_.size() >= capacity_) return false;
    queue_.push_back(Message{next_index_++, bytes, std::move(body)});
  }
  if (on_ready_) on_ready_();
  return true;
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
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

bool Channel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Channel::Pulled Channel::pull() {
  std::lock_guard lock(mutex_);
  Pulled pulled;
  if (!queue_.empty()) {
    pulled.kind = Pulled::Kind::Message;
    pulled.message = std::move(queue_.front());
    queue_.pop_front();
  } else if (finished_ || closed_) {
    pulled.kind = Pulled::Kind::End;
    pulled.end_index = next_index_;
  }
  return pulled;
}

}  // namespace ostrelid::commands
