/*
 * Computes timer changes, builds their notice lines and remembers a bounded number of expired ids.
 * Tombstones holds each id twice, in a deque for age and a set for lookup, and add must change
 * both together.
 */
#include "core/chat/disappearing.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace ostrelid::chat::disappearing {

std::optional<Timer> Timer::changed_to(std::int64_t new_seconds) const {
  if (new_seconds == seconds) return std::nullopt;
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  // At the top the version stays put, since adding 1 would overflow.
  return Timer{new_seconds, version == top ? top : version + 1};
}

std::string to_json(const Timer& timer) {
  nlohmann::ordered_json j;
  j["seconds"] = timer.seconds;
  j["version"] = timer.version;
  return j.dump();
}

ChatLine timer_line(std::string id, bool mine, std::int64_t seconds, std::int64_t at_ms) {
  ChatLine line = ChatLine::make(std::move(id), mine, std::string(), at_ms);
  line.kind = Kind::kTimer;
  line.duration_sec = seconds;
  return line;
}

void Tombstones::add(std::string_view id) {
  std::string key(id);
  if (held_.contains(key)) {
    order_.erase(std::find(order_.begin(), order_.end(), key));
  } else {
    held_.insert(key);
  }
  order_.push_back(std::move(key));
  // With a cap of 2, adding a, b, a, c drops b, because the second a moved behind it.
  while (order_.size() > cap_) {
    held_.erase(order_.front());
    order_.pop_front();
  }
}

bool Tombstones::contains(std::string_view id) const { return held_.contains(std::string(id)); }

}  // namespace ostrelid::chat::disappearing
