// Pictures of QR codes for tests, drawn here and written in each format.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/qr/qr.h"

namespace ostrelid::qr::testing {

using Bytes = std::vector<std::uint8_t>;

// Rgb: rows from the top, three bytes a pixel.
struct Rgb {
  std::uint32_t width = 0, height = 0;
  Bytes pixels;
};

// canvas is light paper with a gentle gradient and grain, like a photo.
Rgb canvas(std::uint32_t width, std::uint32_t height);
// draw puts the symbol of text at (x, y), module pixels a module, with its
// four-module quiet zone.
void draw(Rgb& picture, std::string_view text, std::uint32_t x, std::uint32_t y,
          std::uint32_t module);

Bytes jpeg(const Rgb& picture, int quality = 85);
Bytes png(const Rgb& picture);
Bytes bmp(const Rgb& picture);
Bytes webp(const Rgb& picture);

// claiming gives a small real picture whose header claims another size,
// still well-formed (the PNG header's checksum is made anew).
Bytes claiming(Format format, std::uint32_t width, std::uint32_t height);

// jpeg_of_size is a real JPEG padded after its end to exactly n bytes (at
// least a few hundred), the padding varied by seed.
Bytes jpeg_of_size(std::size_t n, unsigned seed = 1);

// A peer's "photo": bytes that claim to be one, and the format they decode
// as, or none for what is no picture.
struct SuspectPhoto {
  const char* what;
  Bytes bytes;
  std::optional<Format> format;
};
// suspect_photos: an SVG with a script, an HTML page, a shell script, an
// ELF program, a truncated JPEG, and a real JPEG, PNG and WebP.
std::vector<SuspectPhoto> suspect_photos();

}  // namespace ostrelid::qr::testing
