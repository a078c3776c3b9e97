// The small text routines of the chat envelope, shared with the phone
// editions: their strings count UTF-16 code units, their trim removes every
// character up to U+0020, and their decimal numbers may end in d, D, f or F.
// Also ids, message pieces, coordinates, base64 fields and safe file names.
// All are pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/random.h"

namespace ostrelid::chat::envelope {

using Key32 = std::array<std::uint8_t, 32>;

// The longest text, in UTF-8 bytes, of one text message piece.
inline constexpr std::size_t kPieceBytes = 864;

// The disappearing timer an item was sent under.
struct TimerStamp {
  std::int64_t seconds = 0;
  std::optional<std::int32_t> version;

  bool operator==(const TimerStamp&) const = default;
};

struct Place {
  double lat = 0;
  double lon = 0;

  bool operator==(const Place&) const = default;
};

// new_id gives 16 lower-case hex digits of 8 random bytes. The process
// stops if the random source cannot be read: an id must never repeat.
std::string new_id(qn::crypto::RandomSource& random = qn::crypto::system_random());

// text_pieces cuts a text into slices of at most kPieceBytes bytes, each
// ending after its last space when that space lies more than half a piece
// (432 UTF-16 units) in, else at the byte limit between two characters.
// Joined, the pieces give the text back; an empty text is one empty piece.
std::vector<std::string_view> text_pieces(std::string_view text);

// utf16_len counts UTF-16 code units; each invalid UTF-8 sequence counts as
// the one U+FFFD it would be read as.
std::size_t utf16_len(std::string_view text);
// take_utf16 gives the longest prefix of at most limit UTF-16 units, cut
// only between characters.
std::string_view take_utf16(std::string_view text, std::size_t limit);
// trim_java removes every character up to U+0020 from both ends.
std::string_view trim_java(std::string_view text);
// utf8_lossy replaces each invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// java_double reads a decimal number as the phone editions write it: blanks
// trimmed, one trailing d/D/f/F allowed, no words (NaN, Infinity) and no
// hexadecimal forms; rounded to the nearest double.
std::optional<double> java_double(std::string_view text);
// geo_parse reads "latitude,longitude", each by java_double, both finite and
// within -90..90 and -180..180.
std::optional<Place> geo_parse(std::string_view text);
// fixed writes a finite x with exactly five fraction digits, rounding half up
// on its shortest round-trip digits; "-" whenever the sign bit is set. A
// value that is not finite writes as zero.
std::string fixed(double x);
// place_text is a place as the "at" field and LOCATION lines write it.
std::string place_text(const Place& place);

// decode_bytes reads strict base64: padding present and canonical, unused
// low bits of the last character zero.
std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view value);
// decode_text reads base64 of UTF-8 text (invalid sequences become U+FFFD);
// nothing when absent or not base64.
std::optional<std::string> decode_text(std::optional<std::string_view> value);
// decode_digest gives the 32 bytes a base64 value holds, or nothing.
std::optional<Key32> decode_digest(std::optional<std::string_view> value);

struct FileKey {
  enum class State { kAbsent, kKey, kInvalid };
  State state = State::kAbsent;
  Key32 key{};
};
// file_key reads an optional base64 file key: absent, a 32-byte key, or
// invalid (present but not base64 of exactly 32 bytes).
FileKey file_key(std::optional<std::string_view> value);

// key_field gives ";fk=" and the key's base64, or nothing without a key.
std::string key_field(const std::optional<Key32>& key);
// stamp_fields gives ";t=S" and ";tv=V" when a version is present; nothing
// without a timer.
std::string stamp_fields(const std::optional<TimerStamp>& timer);
// ice gives ";u=", ";p=" and ";c=" with the base64 of ufrag, password and
// each candidate line (the candidates joined by ",").
std::string ice(std::string_view ufrag, std::string_view password,
                const std::vector<std::string>& candidates);

// safe_file_name keeps the last path component, drops control characters
// and \ / : * ? " < > |, trims, keeps at most 200 UTF-16 units, and gives
// "file" for what is left blank or only dots. Invalid UTF-8 becomes U+FFFD.
std::string safe_file_name(std::string_view name);
// fit_file_name cuts a name longer than max_bytes of UTF-8 on a character
// boundary, keeping an extension of at most 32 bytes after its last dot.
std::string fit_file_name(std::string_view name, std::size_t max_bytes);

// Reading rules for envelope values. read_integer: optional sign, then only
// decimal digits, within i64; read_i32 the same within i32.
std::optional<std::int64_t> read_integer(std::string_view value);
std::optional<std::int32_t> read_i32(std::string_view value);
// read_flag: true exactly for "1".
bool read_flag(std::string_view value);
// is_id: 1 to 32 characters of 0-9 and a-f.
bool is_id(std::string_view value);
// list_items splits at "," and drops empty items; nothing is trimmed.
std::vector<std::string_view> list_items(std::string_view value);

}  // namespace ostrelid::chat::envelope
