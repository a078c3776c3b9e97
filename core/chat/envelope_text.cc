/*
 * Writes the values of a chat envelope as text and reads them back: ids, message pieces,
 * coordinates, integers, base64 fields and file names. Piece cutting, UTF-16 lengths, prefix cuts
 * and lossy conversion step through UTF-8 with next_char, so they agree on where a character ends
 * even in broken input. Base64 fields are read through decode_bytes, on which the text, digest and
 * file key readers build. Number and key readers report malformed input in their result, as an
 * empty optional or an invalid state. No state is kept between calls.
 */
#include "core/chat/envelope_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/crypto/base64.h"

namespace ostrelid::chat::envelope {
namespace {

// One character of a UTF-8 text. An invalid sequence (its maximal subpart,
// as the phone editions and the standard count it) is one U+FFFD.
struct Char {
  char32_t cp;
  // Bytes the character takes in the text, from 1 to 4 and never 0, so a loop that adds it always
  // moves on.
  std::size_t len;
};

// Reads the character that starts at byte i, which must lie inside s. The lead byte fixes how many
// continuation bytes must follow and gives the first bits of cp; each continuation byte adds six
// more. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC and len ends at 3.
Char next_char(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it, for the first one
  // only: E0 and F0 raise lo to keep out overlong forms, ED and F4 lower hi to keep out surrogates
  // and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF can start no character, so each is replaced on
    // its own.
    return {0xFFFD, 1};
  }
  std::size_t len = 1;
  for (int k = 0; k < need; ++k, ++len) {
    if (i + len >= s.size()) return {0xFFFD, len};
    const auto c = static_cast<unsigned char>(s[i + len]);
    // The offending byte is not counted in len, so the next call reads it afresh: F0 9F 41 gives
    // one U+FFFD of length 2 and then the letter A.
    if (c < lo || c > hi) return {0xFFFD, len};
    cp = (cp << 6) | (c & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len};
}

// A character past U+FFFF takes a surrogate pair in UTF-16, hence two units.
std::size_t units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// decimal_syntax checks sign, digits with an optional point (one digit at
// least), and an optional exponent with at least one digit.
bool decimal_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so ".5" and "5." pass while "." alone
  // does not.
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// beyond_double gives ±infinity or ±0 for a well-formed decimal whose value
// lies outside the double range, by its order of magnitude.
double beyond_double(std::string_view t) {
  // t has already passed decimal_syntax, so it is not empty and has a digit before any exponent.
  const bool negative = t[0] == '-';
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  std::int64_t magnitude = 0;
  // seen turns true at the first nonzero digit; zeros in front of it add nothing to the magnitude.
  bool seen = false, after_point = false;
  std::int64_t int_digits = 0, lead_zeros_after_point = 0;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      after_point = true;
    } else if (!after_point) {
      if (seen || t[i] != '0') seen = true;
      if (seen) ++int_digits;
    } else if (!seen) {
      if (t[i] != '0')
        seen = true;
      else
        ++lead_zeros_after_point;
    }
  }
  // The power of ten of the first nonzero digit: "123" gives 2 and "0.004" gives -3. Once the
  // exponent is added, the sign of the sum is enough, since a value outside the double range is
  // either huge or tiny.
  magnitude = int_digits > 0 ? int_digits - 1 : -(lead_zeros_after_point + 1);
  std::int64_t exp = 0;
  if (i < t.size()) {
    ++i;
    bool exp_negative = false;
    if (t[i] == '+' || t[i] == '-') exp_negative = t[i++] == '-';
    // The cap is applied after each digit, so however long the exponent is, exp * 10 stays far
    // inside 64 bits.
    for (; i < t.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (t[i] - '0'), 1000000000);
    if (exp_negative) exp = -exp;
  }
  const double v = magnitude + exp > 0 ? INFINITY : 0.0;
  return negative ? -v : v;
}

std::string base64(std::string_view text) {
  return qn::crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The engine's reader lets unused low bits of the last character through;
// envelope values must have them zero, so that each value has one spelling.
bool canonical_tail(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t n = text.size();
  // The padding tells how many low bits go unused. "QQ==" carries one byte in 12 bits and leaves
  // four over, which are zero because Q stands for 16. "QR==" would give the same byte, but R
  // stands for 17, so it is refused. A single "=" leaves two bits over.
  if (n >= 3 && text[n - 1] == '=' && text[n - 2] == '=') {
    return (kAlphabet.find(text[n - 3]) & 0x0F) == 0;
  }
  if (n >= 2 && text[n - 1] == '=') return (kAlphabet.find(text[n - 2]) & 0x03) == 0;
  return true;
}

// A missing value and a bad one both come out empty. A caller that must tell them apart has to
// look at value itself, as file_key does.
std::optional<std::vector<std::uint8_t>> unbase64(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return decode_bytes(*value);
}

}  // namespace

std::string new_id(qn::crypto::RandomSource& random) {
  std::uint8_t bytes[8];
  if (!random.fill(bytes, sizeof bytes)) {
    std::fputs("ostrelid: the random source cannot be read\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : bytes) {
    // High four bits first, so the byte 0x4f is written "4f". Small bytes keep their leading zero,
    // which holds the id at 16 characters that is_id accepts.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The pieces are views into text, so its storage must stay alive and unchanged while they are in
// use.
std::vector<std::string_view> text_pieces(std::string_view text) {
  if (text.size() <= kPieceBytes) return {text};
  std::vector<std::string_view> pieces;
  // start_units is the UTF-16 position of start counted from the beginning of the whole text; only
  // its distance to space_units matters below.
  std::size_t start = 0, start_units = 0;
  while (true) {
    std::size_t i = start, u = start_units;
    std::size_t space_at = 0, space_units = 0;
    bool has_space = false;
    while (i < text.size()) {
      const Char c = next_char(text, i);
      // Stops before the character that would pass the limit. A character has at most 4 bytes, so
      // each piece takes at least one and the outer loop moves on.
      if (i + c.len - start > kPieceBytes) break;
      if (c.cp == U' ') {
        has_space = true;
        space_at = i;
        space_units = u;
      }
      i += c.len;
      u += units(c.cp);
    }
    if (i == text.size()) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    // Take 1000 ASCII bytes with the only space at 500: the scan stops at 864, 500 is more than
    // 432, and the piece becomes 501 bytes with the space included. Had the space been at 432 or
    // earlier, the cut would stay at 864, so an early space never makes a very short piece.
    if (has_space && space_units - start_units > kPieceBytes / 2) {
      // A space is one byte and one unit, so both counters go back to just behind it. The
      // characters after it are scanned again for the next piece.
      i = space_at + 1;
      u = space_units + 1;
    }
    pieces.push_back(text.substr(start, i - start));
    start = i;
    start_units = u;
  }
}

std::size_t utf16_len(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = next_char(text, i);
    n += units(c.cp);
    i += c.len;
  }
  return n;
}

// A character of two units is left out when only one unit remains, so the result may be one unit
// short of limit. It is a view into text, not a copy.
std::string_view take_utf16(std::string_view text, std::size_t limit) {
  std::size_t i = 0, n = 0;
  while (i < text.size()) {
    const Char c = next_char(text, i);
    if (n + units(c.cp) > limit) break;
    n += units(c.cp);
    i += c.len;
  }
  return text.substr(0, i);
}

// The cast to unsigned matters where char is signed: bytes from 0x80 up would compare as negative
// and parts of longer characters would be trimmed away.
std::string_view trim_java(std::string_view text) {
  // Characters up to U+0020 are single bytes in UTF-8.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Char c = next_char(bytes, i);
    // A genuine U+FFFD in the input also comes here and is written as the same three bytes. A
    // single bad byte grows to three, so out may outgrow the size reserved for it.
    if (c.cp == 0xFFFD) {
      append_utf8(out, c.cp);
    } else {
      out.append(bytes.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// The shape is checked before from_chars runs, because from_chars would also accept words such as
// "inf" and "nan".
std::optional<double> java_double(std::string_view text) {
  std::string_view t = trim_java(text);
  // Only one suffix letter goes: "1.5d" reads as 1.5, while "1.5fd" keeps its f and is refused
  // below. Blanks are not trimmed a second time, so "1.5 d" fails too.
  if (!t.empty() && (t.back() == 'd' || t.back() == 'D' || t.back() == 'f' || t.back() == 'F')) {
    t.remove_suffix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && c != 'e' && c != 'E') return std::nullopt;
  }
  if (!decimal_syntax(t)) return std::nullopt;
  const std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  double v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On a range error from_chars leaves v as it was, so the result is worked out from the text:
  // "1e400" gives infinity and "1e-400" gives 0.
  if (r.ec == std::errc::result_out_of_range) return beyond_double(t);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<Place> geo_parse(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Exactly one comma is allowed; "1,2,3" is refused as a whole instead of being read up to the
  // second comma.
  if (text.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  const auto lat = java_double(text.substr(0, comma));
  const auto lon = java_double(text.substr(comma + 1));
  // java_double may answer with infinity for a well-formed number, so having a value does not yet
  // mean having a finite one.
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (*lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) return std::nullopt;
  return Place{*lat, *lon};
}

// Works on decimal digits, not on the binary value. For 12.3456789 the digits are 123456789 and e
// is 1; out takes 1234567, the next digit 8 rounds it up to 1234568, and the point set before the
// last five digits gives "12.34568".
std::string fixed(double x) {
  // Callers pass checked coordinates; anything else must still not write garbage.
  if (!std::isfinite(x)) return std::signbit(x) ? "-0.00000" : "0.00000";
  // Shortest round-trip digits d1.d2d3... and the exponent e of |x|.
  char buf[40];
  const auto end =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int e = 0;
  const std::string_view exp = sci.substr(e_at + 1);
  std::from_chars(exp.data() + (exp.front() == '+' ? 1 : 0), exp.data() + exp.size(), e);

  // Places from 10^top down to 10^-5, then round half up on the next digit.
  const int top = std::max(e, 0);
  // Holds top + 1 digits before the point and five after it, without the point itself. Places that
  // x has no digit for stay '0'.
  std::string out(static_cast<std::size_t>(top + 6), '0');
  for (int i = 0; i < static_cast<int>(digits.size()); ++i) {
    const int place = e - i;
    if (place >= -5)
      out[static_cast<std::size_t>(top - place)] = digits[static_cast<std::size_t>(i)];
  }
  // Index of the digit for 10^-6, the first one dropped. It is negative for values below 10^-6,
  // where nothing can round up; for 5e-06 it is 0, and the result is "0.00001".
  const int next = e + 6;
  if (next >= 0 && next < static_cast<int>(digits.size()) &&
      digits[static_cast<std::size_t>(next)] >= '5') {
    // Carries the round-up leftwards. 9.999999 fills out with 999999, the dropped 9 rounds up,
    // every 9 turns into 0 and a 1 goes in front, which gives "10.00000".
    std::size_t k = out.size();
    while (k > 0 && out[k - 1] == '9') out[--k] = '0';
    if (k == 0) {
      out.insert(out.begin(), '1');
    } else {
      ++out[k - 1];
    }
  }
  std::string_view whole = std::string_view(out).substr(0, out.size() - 5);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  std::string text = std::signbit(x) ? "-" : "";
  text.append(whole);
  text += '.';
  text.append(std::string_view(out).substr(out.size() - 5));
  return text;
}

std::string place_text(const Place& place) { return fixed(place.lat) + "," + fixed(place.lon); }

std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view value) {
  std::vector<std::uint8_t> bytes;
  // The decoder goes first, so canonical_tail only sees text that the decoder has accepted.
  if (!qn::crypto::base64_decode(value, bytes) || !canonical_tail(value)) return std::nullopt;
  return bytes;
}

std::optional<std::string> decode_text(std::optional<std::string_view> value) {
  const auto bytes = unbase64(value);
  if (!bytes) return std::nullopt;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<Key32> decode_digest(std::optional<std::string_view> value) {
  const auto bytes = unbase64(value);
  // The size must be checked before the copy, since key has room for 32 bytes and a longer value
  // would run past its end.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

FileKey file_key(std::optional<std::string_view> value) {
  if (!value) return {};
  const auto key = decode_digest(value);
  // Keeps a damaged key apart from a missing one, which has returned above with the default state.
  if (!key) return {FileKey::State::kInvalid, {}};
  return {FileKey::State::kKey, *key};
}

std::string key_field(const std::optional<Key32>& key) {
  if (!key) return {};
  return ";fk=" + qn::crypto::base64_encode(key->data(), key->size());
}

std::string stamp_fields(const std::optional<TimerStamp>& timer) {
  if (!timer) return {};
  std::string text = ";t=" + std::to_string(timer->seconds);
  if (timer->version) text += ";tv=" + std::to_string(*timer->version);
  return text;
}

std::string ice(std::string_view ufrag, std::string_view password,
                const std::vector<std::string>& candidates) {
  // The base64 alphabet has neither ";" nor ",", so no value can be mistaken for a separator.
  // Without candidates the text ends in ";c=".
  std::string text = ";u=" + base64(ufrag) + ";p=" + base64(password) + ";c=";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text += ',';
    text += base64(candidates[i]);
  }
  return text;
}

std::string safe_file_name(std::string_view name) {
  // Repairing the UTF-8 first gives the later steps valid text. They may then search byte by byte,
  // because the bytes of longer characters are all 0x80 or above and never match an ASCII
  // separator.
  const std::string whole = utf8_lossy(name);
  std::string_view base = whole;
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  // Searches only what the step above has left: "a/b\c" becomes "b\c" and then "c".
  if (const auto back = base.rfind('\\'); back != std::string_view::npos) {
    base.remove_prefix(back + 1);
  }
  std::string kept;
  for (char c : base) {
    if (static_cast<unsigned char>(c) < 0x20) continue;
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) continue;
    kept += c;
  }
  // Trimming comes before the cut, so leading blanks do not use up the 200 units. result is a view
  // into kept, which must outlive it.
  const std::string_view result = take_utf16(trim_java(kept), 200);
  // Both flags stay true for an empty result, so that also becomes "file". The blank test knows
  // spaces that trim_java leaves in place, such as U+3000.
  bool blank = true, dots = true;
  for (std::size_t i = 0; i < result.size();) {
    const Char c = next_char(result, i);
    blank = blank && is_unicode_space(c.cp);
    dots = dots && c.cp == U'.';
    i += c.len;
  }
  if (blank || dots) return "file";
  return std::string(result);
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  constexpr std::size_t kMaxExtensionBytes = 32;
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view ext;
  // The length tested includes the dot. A dot in first place starts no extension, so ".profile" is
  // all stem. An extension must also be shorter than max_bytes, which keeps the subtraction below
  // from wrapping round.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                   name.size() - dot <= kMaxExtensionBytes &&
                                   name.size() - dot < max_bytes) {
    ext = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  // For "holiday.jpeg" and 10 bytes, the extension takes 5, the stem is cut from 7 to 5, and the
  // name becomes "holid.jpeg".
  std::size_t cut = std::min(stem.size(), max_bytes - ext.size());
  // Back off continuation bytes so no character is split.
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::string out(stem.substr(0, cut));
  out += ext;
  return out;
}

std::optional<std::int64_t> read_integer(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Turns away an empty value before value.front() is read below, and also a lone sign. In "+-5"
  // the second sign fails the digit test.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  // from_chars takes a "-" but not a "+".
  const std::string_view parsed = value.front() == '+' ? digits : value;
  std::int64_t v = 0;
  const auto r = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
  // A number too large for 64 bits ends here with no value; it is not clipped to the limit.
  if (r.ec != std::errc() || r.ptr != parsed.data() + parsed.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> read_i32(std::string_view value) {
  const auto v = read_integer(value);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

bool read_flag(std::string_view value) { return value == "1"; }

bool is_id(std::string_view value) {
  if (value.empty() || value.size() > 32) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // After the last item start becomes size + 1, which ends the loop. "a,,b," gives a and b, and an
  // empty value gives no items. The items are views into value.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (comma > start) items.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

}  // namespace ostrelid::chat::envelope
