// Hostile archives for the tests: one entry's data named by many central
// directory headers, stored or as a DEFLATE stream that inflates far past
// its stored size.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/zip/zip.h"

namespace ostrelid::backup::testing {

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xffff);
  put16(b, at + 2, v >> 16);
}

inline std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// shared_data_archive: "ostrelid.txt" with text, then `count` photo entries
// "images/p<i>" that all point at one local entry holding `photo`
// (deflated when asked).
inline std::vector<std::uint8_t> shared_data_archive(const std::string& text,
                                                     const std::vector<std::uint8_t>& photo,
                                                     std::size_t count, bool deflated) {
  const std::vector<std::uint8_t> stored = deflated ? raw_deflate(photo) : photo;
  const std::vector<std::uint8_t> text_bytes(text.begin(), text.end());
  const zip::Entry entries[] = {{"ostrelid.txt", text_bytes}, {"images/p", stored}};
  std::vector<std::uint8_t> base = zip::write(entries);
  // The layout zip::write gives: local entries, two central headers, end.
  const std::size_t end = base.size() - 22;
  const std::size_t central = base[end + 16] | base[end + 17] << 8 | base[end + 18] << 16 |
                              static_cast<std::size_t>(base[end + 19]) << 24;
  const std::size_t second = central + 46 + 12;  // after the text's header and name
  std::vector<std::uint8_t> photo_header(base.begin() + second, base.begin() + second + 46);
  put16(photo_header, 10, deflated ? 8 : 0);
  put32(photo_header, 16, zip::crc32(photo));
  put32(photo_header, 24, static_cast<std::uint32_t>(photo.size()));

  std::vector<std::uint8_t> out(base.begin(), base.begin() + second);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "images/p" + std::to_string(i);
    std::vector<std::uint8_t> h = photo_header;
    put16(h, 28, static_cast<std::uint32_t>(name.size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), name.begin(), name.end());
  }
  const std::size_t central_size = out.size() - central;
  std::vector<std::uint8_t> tail(base.end() - 22, base.end());
  put16(tail, 8, static_cast<std::uint32_t>(count + 1));
  put16(tail, 10, static_cast<std::uint32_t>(count + 1));
  put32(tail, 12, static_cast<std::uint32_t>(central_size));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace ostrelid::backup::testing
