/*
 * Builds the names and TXT properties that announce a fingerprint with two ports, and parses such
 * properties back into a Found. On the way out, code_of makes the code, which instance_name,
 * host_name and txt take as plain text. On the way in, numbers go through trim and read_decimal
 * and the code through read_fingerprint, and read gives up at the first required property that
 * fails. merge works on finished peer lists and joins them by fingerprint.
 */
#include "core/local/txt.h"

#include <algorithm>
#include <array>

namespace ostrelid::lan {

std::string code_of(const qn::identity::Fingerprint& fingerprint) {
  constexpr std::string_view kScheme = "qn://";
  const std::string uri = fingerprint.uri();
  std::string_view uri_view = uri;
  if (uri_view.starts_with(kScheme)) uri_view.remove_prefix(kScheme.size());
  std::string code;
  for (const char c : uri_view) {
    // Plain ASCII ranges keep the result independent of the locale; separators and bytes from 0x80
    // up match no range and drop out.
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (digit || upper) code += c;
    if (lower) code += static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

}  // namespace ostrelid::lan

namespace ostrelid::lan_txt {
namespace {

// The length of the UTF-8 sequence that starts with lead, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes (0x80 to 0xBF) end here too, which trailing_space relies on when it steps
  // back over them.
  return 0;
}

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// decode: the code point that the sequence s (of sequence_length bytes)
// encodes in its shortest form, or nothing.
std::optional<char32_t> decode(std::string_view s) {
  // Indexed by sequence length. The bytes C0 A0 would give 0x20, but two bytes must encode at
  // least 0x80, so they are refused.
  static constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
  const auto lead = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return lead;
  // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 80 83
  // starts as 2, becomes 0x80, then 0x2003.
  char32_t c = lead & (0x7F >> s.size());
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < kSmallest[s.size()]) return std::nullopt;
  return c;
}

// White space that begins text: its length in bytes, 0 when none.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t n = sequence_length(static_cast<unsigned char>(text[0]));
  // A sequence cut off by the end of text is no space; decode also depends on getting the full
  // length, as it picks its mask by size.
  if (n == 0 || n > text.size()) return 0;
  const auto c = decode(text.substr(0, n));
  return c && is_white_space(*c) ? n : 0;
}

// White space that ends text: its length in bytes, 0 when none.
std::size_t trailing_space(std::string_view text) {
  // The tail grows by a byte until it starts with a lead announcing exactly that length: for E2 80
  // 83, 83 and 80 are passed over and E2 matches at n = 3.
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    const std::string_view tail = text.substr(text.size() - n);
    if (sequence_length(static_cast<unsigned char>(tail[0])) != n) continue;
    const auto c = decode(tail);
    return c && is_white_space(*c) ? n : 0;
  }
  return 0;
}

// Each pass removes one whole character. The result points into the caller's text and must not
// outlive it.
std::string_view trim(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// An unsigned decimal up to max: an optional "+", then at least one digit.
std::optional<std::uint32_t> read_decimal(std::string_view text, std::uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value stays within 32 bits before the next multiplication and
    // long input cannot overflow. With max 65535, "65536" fails at its last digit.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_number(const Lookup& lookup, std::string_view key,
                                         std::uint32_t max) {
  // Kept in a local because trim returns a view into it.
  const std::optional<std::string> value = lookup(key);
  if (!value) return std::nullopt;
  return read_decimal(trim(*value), max);
}

std::optional<qn::identity::Fingerprint> read_fingerprint(const Lookup& lookup) {
  std::optional<std::string> code = lookup("fp");
  if (!code) return std::nullopt;
  for (char& c : *code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The length check comes first because code->back() below needs a character. The code is not
  // trimmed, so a surrounding space fails here or in the alphabet.
  if (code->size() != kCodeLength) return std::nullopt;
  for (const char c : *code) {
    if (kCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  // 52 characters carry 260 bits: the 4 beyond the fingerprint must be zero.
  if (kCodeAlphabet.find(code->back()) % 16 != 0) return std::nullopt;
  // The last character is now '0' (value 0) or 'G' (value 16).
  auto parsed = qn::identity::Fingerprint::parse(*code);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value();
}

}  // namespace

std::string instance_name(std::string_view code) {
  std::size_t end = 0;
  for (int characters = 0; characters < 8 && end < code.size(); ++characters) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(code[end]));
    // An invalid byte counts as one character so that the loop moves on, and a cut-off sequence
    // ends at the end of code.
    end = std::min(code.size(), end + std::max<std::size_t>(n, 1));
  }
  return std::string(kInstancePrefix) + std::string(code.substr(0, end));
}

std::string host_name(std::string_view code) { return instance_name(code) + ".local."; }

std::vector<std::pair<std::string, std::string>> txt(std::string_view code, std::uint16_t data_port,
                                                     std::uint16_t call_port) {
  return {{"v", "1"},
          {"fp", std::string(code)},
          {"dp", std::to_string(data_port)},
          {"cp", std::to_string(call_port)}};
}

std::optional<Found> read(const Lookup& lookup, const qn::identity::Fingerprint& own) {
  // Every version from 1 up is accepted, not just the "1" that txt writes.
  const auto version = read_number(lookup, "v", 0xFFFFFFFFu);
  if (!version || *version == 0) return std::nullopt;
  const auto fingerprint = read_fingerprint(lookup);
  if (!fingerprint || *fingerprint == own) return std::nullopt;
  const auto data_port = read_number(lookup, "dp", 0xFFFF);
  if (!data_port || *data_port == 0) return std::nullopt;
  // Unlike the data port, this one is optional: a missing value, "0" and "70000" all end as 0.
  const auto call_port = read_number(lookup, "cp", 0xFFFF);
  return Found{*fingerprint, static_cast<std::uint16_t>(*data_port),
               static_cast<std::uint16_t>(call_port.value_or(0))};
}

std::vector<qn::discovery::Peer> merge(const std::vector<qn::discovery::Peer>& beacon,
                                       const std::vector<qn::discovery::Peer>& dns_sd) {
  std::vector<qn::discovery::Peer> merged = beacon;
  for (const qn::discovery::Peer& found : dns_sd) {
    // The search covers peers appended in earlier rounds, so repeats within dns_sd are joined as
    // well.
    auto same = std::find_if(merged.begin(), merged.end(), [&](const qn::discovery::Peer& p) {
      return p.fingerprint == found.fingerprint;
    });
    if (same == merged.end()) {
      merged.push_back(found);
      continue;
    }
    if (same->port == 0) same->port = found.port;
    if (same->data_port == 0) same->data_port = found.data_port;
  }
  return merged;
}

}  // namespace ostrelid::lan_txt
