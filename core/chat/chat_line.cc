/*
 * Turns a chat line's enum values into words and back, and supplies its ordering key, its clock
 * reading and its JSON form. The word tables are indexed by enum value, so word and the two
 * parsers rely on the same positions. The JSON writer uses those words, passes progress through
 * its own conversion and sends the finished object through one dump helper.
 */
#include "core/chat/chat_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace ostrelid::chat {
namespace {

// Entries stand in the order of Kind's values: word indexes the table and parse_kind casts the
// position back, so a new kind needs its word at its own value.
constexpr std::array<std::string_view, 6> kKindWords = {"TEXT", "IMAGE",    "CALL",
                                                        "FILE", "LOCATION", "TIMER"};
constexpr std::array<std::string_view, 5> kStatusWords = {"SENDING", "SENT", "DELIVERED", "READ",
                                                          "FAILED"};

// The interface reads progress as a plain number; going through the float's
// shortest digits keeps 0.1f from showing as 0.10000000149011612.
nlohmann::ordered_json progress_json(float p) {
  if (!std::isfinite(p)) return nullptr;
  char buf[32];
  // to_chars gives the shortest digits that read back as the same float, and they are then parsed
  // as a double: 0.1f becomes "0.1", then 0.1. No terminator is written, hence the end pointer.
  const auto end = std::to_chars(buf, buf + sizeof buf, p).ptr;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// The replace handler matters: the library's default throws on invalid UTF-8, and a line's text
// may come from a peer.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string_view word(Kind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

std::string_view word(Status status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::optional<Kind> parse_kind(std::string_view w) {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == w) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::optional<Status> parse_status(std::string_view w) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i] == w) return static_cast<Status>(i);
  }
  return std::nullopt;
}

bool status_may_move(Status from, Status to) {
  if (from == to) return false;
  // FAILED is settled before the numeric comparison, because its value 4 would otherwise count as
  // forward of READ. So SENT to FAILED passes, while DELIVERED to FAILED does not.
  if (to == Status::kFailed) return from == Status::kSending || from == Status::kSent;
  return from == Status::kFailed || to > from;
}

ChatLine ChatLine::make(std::string id, bool mine, std::string text, std::int64_t at_ms) {
  ChatLine line;
  line.id = std::move(id);
  line.mine = mine;
  line.text = std::move(text);
  line.at_ms = at_ms;
  return line;
}

std::int64_t stamp_of(const ChatLine& line) {
  if (line.at_us != 0) return line.at_us;
  // Only a crafted line (a backup, say) has a millisecond time too large to
  // scale: hold it at the ends of the range instead of overflowing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Dividing the limit keeps the test itself from overflowing: 9223372036854775 ms still scales,
  // one more gives kMax.
  if (line.at_ms > kMax / 1000) return kMax;
  if (line.at_ms < kMin / 1000) return kMin;
  return line.at_ms * 1000;
}

std::int64_t wall_ms_at(const timespec& t) {
  if (t.tv_sec < 0) return 0;
  // Part milliseconds are dropped: 1 s and 999999999 ns give 1999.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::int64_t wall_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return wall_ms_at(t);
}

std::string to_json(const ChatLine& line) {
  // The ordered type keeps insertion order, so the assignments below fix the key order.
  nlohmann::ordered_json j;
  j["id"] = line.id;
  j["mine"] = line.mine;
  j["text"] = line.text;
  j["atMs"] = line.at_ms;
  // The raw stamp, still 0 for an unrecorded line; stamp_of's fallback is not applied.
  j["atUs"] = line.at_us;
  j["kind"] = word(line.kind);
  j["imagePath"] = line.image_path ? nlohmann::ordered_json(*line.image_path) : nullptr;
  j["status"] = word(line.status);
  j["durationSec"] = line.duration_sec;
  j["progress"] = progress_json(line.progress);
  j["acknowledged"] = line.acknowledged;
  j["ttlSec"] = line.ttl_sec;
  j["expireAtMs"] = line.expire_at_ms;
  j["forwarded"] = line.forwarded;
  return dump(j);
}

}  // namespace ostrelid::chat
