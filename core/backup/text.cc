/*
 * Turns a Data into lines of text and back. encode writes a header, then one line per record;
 * decode waits for a header and then passes each line through split, which makes a Record of named
 * fields, to read_record, which picks the reader for its type and adds the result to Data. A
 * reader gives nothing when a required field is missing or malformed, and the line is then left
 * out. Message texts and contact names travel as base64, so that spaces and line breaks in them
 * cannot break the format.
 */
#include "core/backup/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <limits>
#include <type_traits>

#include "core/chat/envelope_text.h"
#include "engine/crypto/base64.h"
#include "engine_binding/contacts.h"
#include "engine_binding/text.h"

namespace ostrelid::backup {
namespace {

constexpr std::string_view kHeaderWord = "ostrelid-backup";
// Accepted on reading, while encode writes kHeaderWord, so a backup read and written again changes
// its header.
constexpr std::string_view kEarlierHeaderWord = "dumaro-backup";
constexpr std::size_t kMaxImageIdBytes = 128;

using Fields = std::map<std::string, std::string, std::less<>>;

struct Record {
  std::string type;
  Fields fields;

  // The view points into the map, so it lasts only as long as the record; the readers copy what
  // they keep. A field that is there but empty, such as text=, gives an empty view and not
  // nothing.
  std::optional<std::string_view> get(std::string_view key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

// A line trimmed and split at single spaces: the type word, then every
// piece with a key before an "=" (the last of a key wins).
Record split(std::string_view line) {
  const std::string trimmed = qn::contacts::trim_white_space(line);
  Record r;
  std::size_t at = 0;
  bool first = true;
  while (at <= trimmed.size()) {
    std::size_t end = trimmed.find(' ', at);
    if (end == std::string::npos) end = trimmed.size();
    const std::string_view piece(trimmed.data() + at, end - at);
    if (first) {
      r.type = piece;
      first = false;
    } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos && eq > 0) {
      // Cut at the first equals sign, so text=aGk= keeps its padding and gives aGk=.
      r.fields.insert_or_assign(std::string(piece.substr(0, eq)),
                                std::string(piece.substr(eq + 1)));
    }
    // After the last piece end is trimmed.size(), which puts at one past it and ends the loop. An
    // empty line takes one pass and yields an empty type.
    at = end + 1;
  }
  return r;
}

// Signed decimals with an optional "+" or "-", nothing else around them.
template <typename T>
std::optional<T> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses an empty rest and a second sign, as in +-5.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  using U = std::make_unsigned_t<T>;
  // Read without the sign, because the lowest value of a signed T has a magnitude one above its
  // highest: 128 against 127 in 8 bits.
  U magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops at the first character that is no digit, so 12x ends before the end of s and
  // is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const U max = static_cast<U>(std::numeric_limits<T>::max());
  if constexpr (std::is_unsigned_v<T>) {
    if (negative) return std::nullopt;
    return static_cast<T>(magnitude);
  }
  if (negative) {
    if (magnitude > max + U{1}) return std::nullopt;
    // Negates in unsigned arithmetic, where the lowest value does not overflow.
    return static_cast<T>(U{0} - magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<T>(magnitude);
}

std::string b64(std::string_view text) {
  return qn::crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<Message> read_message(const Record& r) {
  const auto mine = r.get("mine"), id = r.get("id"), text = r.get("text"), thread = r.get("thread");
  // text may be empty but has to be present, and mine takes no word other than 1 or 0.
  if (!mine || (*mine != "1" && *mine != "0") || !id || !text || !thread) return std::nullopt;
  const auto body = unb64(*text);
  const auto at = parse_int<std::int64_t>(r.get("at").value_or(""));
  const auto atus = parse_int<std::int64_t>(r.get("atus").value_or(""));
  const auto kind = chat::parse_kind(r.get("kind").value_or(""));
  const auto status = chat::parse_status(r.get("status").value_or(""));
  auto key = thread_key(*thread);
  if (!body || !at || !atus || !kind || !status || !key) return std::nullopt;

  Message m;
  m.thread = std::move(*key);
  m.line = chat::ChatLine::make(std::string(*id), *mine == "1", *body, *at);
  m.line.at_us = *atus;
  m.line.kind = *kind;
  m.line.status = *status;
  m.line.duration_sec = parse_int<std::int64_t>(r.get("dur").value_or("")).value_or(0);
  // A missing ack compares unequal to 0 and so reads as acknowledged, while a missing fwd reads as
  // not forwarded.
  m.line.acknowledged = r.get("ack") != "0";
  m.line.forwarded = r.get("fwd") == "1";
  // An id that fails the check is dropped and the message kept without its image.
  if (const auto img = r.get("img"); img && safe_image_id(*img)) m.image_id = *img;
  return m;
}

std::optional<chat::store::CallRecord> read_call(const Record& r) {
  const auto id = r.get("id"), peer = r.get("peer");
  const auto dir = chat::store::parse_direction(r.get("dir").value_or(""));
  const auto atus = parse_int<std::int64_t>(r.get("atus").value_or(""));
  auto key = peer ? thread_key(*peer) : std::nullopt;
  if (!id || !key || !dir || !atus) return std::nullopt;
  return chat::store::CallRecord{std::string(*id), std::move(*key), *dir, *atus,
                                 parse_int<std::int64_t>(r.get("dur").value_or("")).value_or(0)};
}

std::optional<ContactEntry> read_contact(const Record& r) {
  const auto fp = r.get("fp"), name = r.get("name");
  if (!fp || !name) return std::nullopt;
  const auto decoded = unb64(*name);
  if (!decoded) return std::nullopt;
  return ContactEntry{std::string(*fp), *decoded, r.get("verified") == "1"};
}

// A type word that matches no branch, such as the empty one of a blank line, adds nothing.
void read_record(const Record& r, Data& data) {
  if (r.type == "msg") {
    if (auto m = read_message(r)) data.messages.push_back(std::move(*m));
  } else if (r.type == "call") {
    if (auto c = read_call(r)) data.calls.push_back(std::move(*c));
  } else if (r.type == "unread") {
    const auto count = parse_int<std::uint32_t>(r.get("count").value_or(""));
    const auto thread = r.get("thread");
    const auto key = thread ? thread_key(*thread) : std::nullopt;
    if (count && *count != 0 && key) {
      // The key is already lower-case here, so lines that name one conversation in different cases
      // share an entry and the later one wins.
      data.unread.insert_or_assign(*key, *count);
    }
  } else if (r.type == "contact") {
    if (auto c = read_contact(r)) data.contacts.push_back(std::move(*c));
  } else if (r.type == "timer") {
    const auto s = parse_int<std::int64_t>(r.get("s").value_or(""));
    const auto v = parse_int<std::int32_t>(r.get("v").value_or(""));
    const auto thread = r.get("thread");
    const auto key = thread ? thread_key(*thread) : std::nullopt;
    if (s && *s >= 0 && *s <= kMaxTimerSeconds && v && *v >= 1 && key) {
      data.timers.insert_or_assign(*key, chat::disappearing::Timer{*s, *v});
    }
  }
}

// thread, id and the image id go out as they are, so they must hold no space or line break; decode
// would cut them there.
void write_message(const Message& m, std::string& out) {
  const chat::ChatLine& l = m.line;
  out += "msg thread=" + m.thread + " id=" + l.id + " mine=" + (l.mine ? "1" : "0") +
         " at=" + std::to_string(l.at_ms) + " atus=" + std::to_string(encoded_stamp(l)) +
         " kind=" + std::string(chat::word(l.kind)) +
         " status=" + std::string(chat::word(l.status)) + " dur=" + std::to_string(l.duration_sec) +
         " ack=" + (l.acknowledged ? "1" : "0") + " text=" + b64(l.text);
  if (m.image_id) out += " img=" + *m.image_id;
  if (l.forwarded) out += " fwd=1";
  out += '\n';
}

}  // namespace

std::optional<std::string> thread_key(std::string_view key) {
  if (key.size() != 64) return std::nullopt;
  std::string out(key);
  for (char& c : out) {
    // Lower-cases before the check, so the test below needs just one range of letters.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::optional<std::string> unb64(std::string_view text) {
  auto bytes = chat::envelope::decode_bytes(text);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!qn::text::utf8_valid(out)) return std::nullopt;
  return out;
}

bool safe_image_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxImageIdBytes || id == "." ||
      id.find("..") != std::string_view::npos) {
    return false;
  }
  const auto* s = reinterpret_cast<const std::uint8_t*>(id.data());
  const auto length = static_cast<std::int32_t>(id.size());
  // The loop head has no step: U8_NEXT moves i past a whole character, two bytes for ф, and gives
  // a negative c for bytes that are not valid UTF-8.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (c != '-' && c != '.' && c != '_' && !letter_or_digit(c)) return false;
  }
  return true;
}

std::int64_t encoded_stamp(const chat::ChatLine& l) { return chat::stamp_of(l); }

// unread and timers come out in key order because they are maps, the lists in the order they hold,
// so equal Data gives equal text.
std::string encode(const Data& data) {
  std::string out = std::string(kHeaderWord) + " v=1\n";
  for (const Message& m : data.messages) write_message(m, out);
  for (const auto& c : data.calls) {
    out += "call id=" + c.id + " peer=" + c.peer +
           " dir=" + std::string(chat::store::word(c.direction)) +
           " atus=" + std::to_string(c.at_us) + " dur=" + std::to_string(c.duration) + "\n";
  }
  for (const auto& [thread, count] : data.unread) {
    out += "unread thread=" + thread + " count=" + std::to_string(count) + "\n";
  }
  for (const ContactEntry& c : data.contacts) {
    out += "contact fp=" + c.fp + " name=" + b64(c.name) + " verified=" + (c.verified ? "1" : "0") +
           "\n";
  }
  for (const auto& [thread, timer] : data.timers) {
    out += "timer thread=" + thread + " s=" + std::to_string(timer.seconds) +
           " v=" + std::to_string(timer.version) + "\n";
  }
  return out;
}

std::optional<Data> decode(std::string_view text) {
  // Also serves as the mark that the header was seen: while it is empty, a line has to be blank or
  // the header.
  std::optional<Data> data;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (data) {
      read_record(split(line), *data);
      continue;
    }
    if (qn::contacts::trim_white_space(line).empty()) continue;
    const Record header = split(line);
    if ((header.type != kHeaderWord && header.type != kEarlierHeaderWord) ||
        header.get("v") != "1") {
      return std::nullopt;
    }
    data.emplace();
  }
  // Still empty when the text had no line but blank ones.
  return data;
}

}  // namespace ostrelid::backup
