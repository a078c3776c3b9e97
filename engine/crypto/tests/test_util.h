/*
 * Converts between bytes and hex text for tests, so that expected values can be written and
 * compared as readable strings.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qn::test {

// hi holds the first digit of a pair, or -1 between pairs: "4A" sets hi to 4, then pushes 4 << 4 |
// 10 = 0x4A. Characters that are not hex digits are skipped even inside a pair, and an unpaired
// last digit is dropped.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    const int v = nib(c);
    if (v < 0) continue;  // lets vectors keep spaces
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Writes the high half of each byte first, in lower case, so expected strings must be lower case
// too.
inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

#ifdef OSTRELID_FIXTURES
// fixture_bytes reads a file under tests/fixtures.
inline std::vector<std::uint8_t> fixture_bytes(const std::string& relative) {
  std::ifstream in(std::string(OSTRELID_FIXTURES) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

}  // namespace qn::test
