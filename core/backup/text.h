// The backup text: chat history, call log, unread counts, contacts and
// disappearing timers as one line-based UTF-8 text, and back. Reading is
// forgiving: a line that cannot be understood costs only itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/call_record.h"
#include "core/chat/chat_line.h"
#include "core/chat/disappearing.h"

namespace ostrelid::backup {

struct Message {
  std::string thread;
  chat::ChatLine line;
  std::optional<std::string> image_id;  // a photo stored in the archive

  bool operator==(const Message&) const = default;
};

struct ContactEntry {
  std::string fp;  // fingerprint hex
  std::string name;
  bool verified = false;

  bool operator==(const ContactEntry&) const = default;
};

struct Data {
  std::vector<Message> messages;
  std::vector<chat::store::CallRecord> calls;
  std::vector<ContactEntry> contacts;
  std::map<std::string, std::uint32_t> unread;  // by thread key
  std::map<std::string, chat::disappearing::Timer> timers;

  bool operator==(const Data&) const = default;
};

// The longest disappearing timer a backup may carry: one year.
inline constexpr std::int64_t kMaxTimerSeconds = 31'536'000;

std::string encode(const Data& data);

// encoded_stamp is the "atus" that encode writes for a line: its time in
// microseconds, else its time in milliseconds x 1000 (held at the ends of
// the i64 range rather than overflowing).
std::int64_t encoded_stamp(const chat::ChatLine& line);

// decode gives nothing only when the first non-blank line is not a valid
// header; every other defect skips just its line.
std::optional<Data> decode(std::string_view text);

// safe_image_id: 1 to 128 bytes of Unicode letters and digits, "-", "." and
// "_", with no ".." inside and not "." itself.
bool safe_image_id(std::string_view id);

// unb64 reads strict base64 of UTF-8 text; nothing for anything else.
std::optional<std::string> unb64(std::string_view text);

// thread_key: the conversation key that 64 hex digits in either case name,
// in its one form, lower-case; nothing for anything else.
std::optional<std::string> thread_key(std::string_view key);

}  // namespace ostrelid::backup
