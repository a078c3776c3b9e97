/*
 * Carries text over the C boundary both ways: answers are fetched through a getter that reports
 * their length and are repaired to valid UTF-8, while arguments holding a NUL are refused. One
 * scanner, sequence_length, serves both the repair and the validity test, so the two cannot
 * disagree.
 */
#include "engine_binding/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qn::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or the length of the
// maximal invalid prefix (at least 1) as a negative number.
int sequence_length(std::string_view s, std::size_t i) {
  // char may be signed, which would make bytes from 0x80 up negative and break the range tests.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  // These bounds apply to the second byte alone. Narrowing them rejects overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // For E2 82 41 the third byte fails at k = 2, giving -2: one U+FFFD replaces two bytes and the
    // 41 is read afresh as "A".
    if (t < l || t > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_c_string(const Getter& getter, std::size_t first_capacity) {
  first_capacity = std::clamp<std::size_t>(first_capacity, 1, INT32_MAX);
  std::vector<char> buffer(first_capacity, '\0');
  const std::int32_t first = getter(buffer.data(), static_cast<std::int32_t>(first_capacity));
  if (first < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(first);
  // The length excludes the NUL: with 256 bytes a text of 255 fits, but one of 256 needs a second
  // call with 257.
  if (len >= first_capacity) {
    buffer.assign(len + 1, '\0');
    const std::int32_t second = getter(buffer.data(), static_cast<std::int32_t>(len + 1));
    if (second < 0) return std::nullopt;
    // A text that grew between the calls comes back cut to the first length.
    len = std::min(len, static_cast<std::size_t>(second));
  }
  return utf8_lossy(std::string_view(buffer.data(), len));
}

std::optional<std::string> c_argument(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

}  // namespace qn::text
