// Disappearing messages: a conversation's timer, the notice line of a timer
// change, and the bounded memory of ids whose lines have expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/chat/chat_line.h"

namespace ostrelid::chat::disappearing {

// A conversation's disappearing-message setting. version orders changes
// between the two peers; a conversation that never had one reads {0, 0}.
struct Timer {
  std::int64_t seconds = 0;  // 0 = off
  std::int32_t version = 0;

  // changed_to gives the timer after this side sets `seconds`: the next
  // version, held at the i32 maximum; nothing when seconds is unchanged.
  std::optional<Timer> changed_to(std::int64_t new_seconds) const;

  bool operator==(const Timer&) const = default;
};

// to_json writes {"seconds":S,"version":V} compactly.
std::string to_json(const Timer& timer);

// timer_line gives the notice of a timer change: a TIMER line with status
// SENT, empty text and the seconds as its duration.
ChatLine timer_line(std::string id, bool mine, std::int64_t seconds, std::int64_t at_ms);

// Ids of lines that disappeared, so that late copies are not stored again.
// The oldest is forgotten once more than cap are held; adding an id again
// makes it the newest. Memory only; no lock of its own.
class Tombstones {
 public:
  static constexpr std::size_t kDefaultCap = 1024;

  explicit Tombstones(std::size_t cap = kDefaultCap) : cap_(cap) {}

  void add(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t cap_;
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> held_;
};

}  // namespace ostrelid::chat::disappearing
