// One line of a conversation as the chat store keeps it and the interface
// shows it, with its kind, its delivery status and the wall clock that
// stamps it. Plain values: copy them freely across threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelid::chat {

// What a line is. Stored and sent as its upper-case word.
enum class Kind : std::uint8_t {
  kText = 0,
  kImage = 1,
  kCall = 2,
  kFile = 3,
  kLocation = 4,
  kTimer = 5,
};

// Delivery status. SENDING..READ are ordered; FAILED sits apart (see
// status_may_move).
enum class Status : std::uint8_t {
  kSending = 0,
  kSent = 1,
  kDelivered = 2,
  kRead = 3,
  kFailed = 4,
};

// word gives the upper-case word of a value ("TEXT", "DELIVERED", ...).
std::string_view word(Kind kind);
std::string_view word(Status status);

// parse_kind and parse_status accept the exact upper-case words only: any
// other case, surrounding blanks or an empty text give nothing.
std::optional<Kind> parse_kind(std::string_view word);
std::optional<Status> parse_status(std::string_view word);

// status_may_move tells whether an own line may go from `from` to `to`:
// forward along SENDING, SENT, DELIVERED, READ; to FAILED only from SENDING
// or SENT; from FAILED to any other status. The same status is no move.
// (A transfer the peer asks for again goes back to SENDING outside this rule.)
bool status_may_move(Status from, Status to);

struct ChatLine {
  std::string id;
  bool mine = false;
  std::string text;
  std::int64_t at_ms = 0;
  // Ordering stamp; 0 until the history records the line.
  std::int64_t at_us = 0;
  Kind kind = Kind::kText;
  // Stored photo or file of an IMAGE or FILE line.
  std::optional<std::string> image_path;
  Status status = Status::kSent;
  // Call length on a CALL line, the new timer on a TIMER line.
  std::int64_t duration_sec = 0;
  float progress = 1.0f;
  // On a received line: our delivery receipt for it has been sent.
  bool acknowledged = false;
  // 0 or less: the line does not disappear.
  std::int64_t ttl_sec = 0;
  // 0: no countdown is running.
  std::int64_t expire_at_ms = 0;
  bool forwarded = false;

  // make gives a TEXT line with status SENT and progress 1.0, all else empty.
  static ChatLine make(std::string id, bool mine, std::string text, std::int64_t at_ms);

  bool operator==(const ChatLine&) const = default;
};

// The text of a photo line.
inline constexpr std::string_view kPhotoText = "📷 Photo";
// The text of a file line whose file has no name.
inline constexpr std::string_view kNamelessFileText = "file";

// stamp_of is the line's ordering key in microseconds: at_us, or
// at_ms x 1000 while at_us is 0 (held at the ends of the 64-bit range).
std::int64_t stamp_of(const ChatLine& line);

// wall_ms reads the system clock in milliseconds since 1970; 0 before 1970.
std::int64_t wall_ms();
// wall_ms_at is the same reading of a given clock value.
std::int64_t wall_ms_at(const timespec& t);

// to_json writes the interface's compact JSON form of a line: the 14 keys in
// declared order, "imagePath" null when absent, kind and status as words,
// progress null when not finite. Invalid UTF-8 in texts becomes U+FFFD.
std::string to_json(const ChatLine& line);

}  // namespace ostrelid::chat
