// Pictures from outside (pasted, dropped, opened) as one 8-bit grey plane:
// JPEG, PNG, WebP and BMP, recognised from their content. The size written
// in a picture's header is checked before any pixel buffer exists, so a
// small file cannot make the program reserve gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrelid::qr {

// The largest picture accepted: 64 Mi pixels (a 48-megapixel photo fits),
// and no side longer than 32768 pixels.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxSide = 32768;

enum class Format { kJpeg, kPng, kWebp, kBmp };

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Grey: rows from the top, one byte a pixel, no padding.
struct Grey {
  Size size;
  std::vector<std::uint8_t> pixels;
};

// format_of tells the format from the first bytes, or nothing.
std::optional<Format> format_of(std::span<const std::uint8_t> bytes);
// header_size reads the size that the picture's header claims, decoding
// no pixels; nothing when the header cannot be read.
std::optional<Size> header_size(std::span<const std::uint8_t> bytes);
// accepted: within kMaxPixels and kMaxSide, and not empty.
bool accepted(Size size);

// load_grey decodes a picture to grey; nothing when the bytes are not a
// picture of the four formats, are damaged, or claim a size not accepted.
std::optional<Grey> load_grey(std::span<const std::uint8_t> bytes);

// fit_within gives the size that keeps the proportions of size and fits in
// bound × bound; a picture that fits already keeps its size.
Size fit_within(Size size, std::uint32_t bound);
// shrink resamples with a triangle (bilinear) filter to a size no larger.
Grey shrink(const Grey& picture, Size to);

// Pixels: rows from the top, channels bytes a pixel (each resampled on its
// own), no padding.
struct Pixels {
  Size size;
  std::uint32_t channels = 1;
  std::vector<std::uint8_t> pixels;
};
Pixels shrink(const Pixels& picture, Size to);

}  // namespace ostrelid::qr
