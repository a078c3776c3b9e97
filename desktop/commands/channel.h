// A channel from the core to the page: messages carry a running index from
// 0; the page pulls them in order and finally gets an end mark holding the
// index after the last message. The queue is bounded: a send to a full or
// closed channel fails (or waits for room), so a stalled page cannot make
// the core hoard memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrelid::commands {

class Channel {
 public:
  struct Message {
    std::uint64_t index = 0;
    bool bytes = true;  // raw bytes, else JSON text
    std::vector<std::uint8_t> body;
  };
  // What a pull finds: a message, the end mark, or nothing yet.
  struct Pulled {
    enum class Kind { Message, End, Empty } kind = Kind::Empty;
    Message message;              // for Message
    std::uint64_t end_index = 0;  // for End
  };

  // on_ready is called (from the sending thread) after a message or the end
  // mark was queued, so that the owner can answer a waiting pull.
  Channel(std::size_t capacity, std::function<void()> on_ready)
      : capacity_(capacity), on_ready_(std::move(on_ready)) {}

  bool send_bytes(std::vector<std::uint8_t> body) { return push(true, std::move(body)); }
  // send_bytes_waiting waits up to `most` for room instead of failing on a
  // full queue at once; it fails on a closed or finished channel, or when no
  // room came.
  bool send_bytes_waiting(std::vector<std::uint8_t> body, std::chrono::milliseconds most);
  bool send_json(const std::string& text) {
    return push(false, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // finish is the sender's release: the end mark follows the last message.
  void finish();
  // close is the page's side going away: queued messages are dropped and
  // every later send fails.
  void close();
  bool closed() const;

  Pulled pull();

 private:
  bool push(bool bytes, std::vector<std::uint8_t> body,
            std::chrono::milliseconds wait = std::chrono::milliseconds::zero());

  const std::size_t capacity_;
  const std::function<void()> on_ready_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Message> queue_;
  std::uint64_t next_index_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace ostrelid::commands
