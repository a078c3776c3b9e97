// One entry of the call log as the chat database keeps it, and the
// direction of the call, stored as its upper-case word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelid::chat::store {

enum class Direction : std::uint8_t {
  kMissed = 0,    // an incoming call that was not answered
  kReceived = 1,  // an incoming call that was answered
  kDialed = 2,    // an outgoing call
};

inline std::string_view word(Direction d) {
  switch (d) {
    case Direction::kMissed:
      return "MISSED";
    case Direction::kReceived:
      return "RECEIVED";
    case Direction::kDialed:
      return "DIALED";
  }
  return "MISSED";
}

// parse_direction accepts exactly the three upper-case words.
inline std::optional<Direction> parse_direction(std::string_view w) {
  for (const Direction d : {Direction::kMissed, Direction::kReceived, Direction::kDialed}) {
    if (w == word(d)) return d;
  }
  return std::nullopt;
}

struct CallRecord {
  std::string id;
  std::string peer;  // the peer's key, 64 lower-case hex digits
  Direction direction = Direction::kMissed;
  std::int64_t at_us = 0;     // time of the call, microseconds since 1970
  std::int64_t duration = 0;  // seconds

  bool operator==(const CallRecord&) const = default;
};

}  // namespace ostrelid::chat::store
