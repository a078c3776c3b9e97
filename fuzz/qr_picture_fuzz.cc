// Pictures from outside on arbitrary bytes: loading, shrinking and searching
// for a code must never crash, and a picture is loaded only within the size
// limits that its header states.
//
// A PNG whose chunks were changed almost always fails its CRC-32 checks, and
// the decoder stops there, before the sizes and pixels behind them are read.
// So a PNG input is also tried with every chunk's CRC computed anew over the
// changed content: the CRC is bypassed on purpose, to reach what it guards.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/qr/qr.h"

namespace {

namespace qr = ostrelid::qr;

void check(std::span<const std::uint8_t> bytes) {
  const auto header = qr::header_size(bytes);
  const auto picture = qr::prepare(bytes);
  if (picture) {
    if (!header || !qr::accepted(*header)) std::abort();
    if (picture->size.width > qr::kSearchBound || picture->size.height > qr::kSearchBound) {
      std::abort();
    }
    if (picture->pixels.size() != std::size_t{picture->size.width} * picture->size.height) {
      std::abort();
    }
    qr::scan(*picture);
  }
}

// with_png_crcs: a copy whose complete chunks carry their correct CRC-32;
// nothing to do (false) when the bytes are no PNG.
bool with_png_crcs(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return false;
  out.assign(bytes.begin(), bytes.end());
  std::size_t at = 8;
  while (at + 12 <= out.size()) {
    const std::size_t length = std::size_t{out[at]} << 24 | std::size_t{out[at + 1]} << 16 |
                               std::size_t{out[at + 2]} << 8 | out[at + 3];
    if (length > out.size() - at - 12) break;
    const uLong crc = crc32(0, out.data() + at + 4, static_cast<uInt>(length + 4));
    std::uint8_t* field = out.data() + at + 8 + length;
    field[0] = static_cast<std::uint8_t>(crc >> 24);
    field[1] = static_cast<std::uint8_t>(crc >> 16);
    field[2] = static_cast<std::uint8_t>(crc >> 8);
    field[3] = static_cast<std::uint8_t>(crc);
    at += 12 + length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check(bytes);
  std::vector<std::uint8_t> fixed;
  if (with_png_crcs(bytes, fixed) && !std::equal(fixed.begin(), fixed.end(), bytes.begin())) {
    check(fixed);
  }
  return 0;
}
