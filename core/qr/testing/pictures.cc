/*
 * Makes RGB images in memory, paints QR symbols on them and encodes them, so that tests have both
 * real and damaged picture bytes. The usual path is canvas, then draw, then one of the encoders;
 * claiming and jpeg_of_size start from an encoded picture and alter or extend its bytes. An
 * encoder that fails ends the process through broken, so a test never goes on with half a picture.
 * The noise starts from fixed numbers, so equal arguments give equal pixels on each run.
 */
#include "core/qr/testing/pictures.h"

#include <stb_image_write.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ostrelid::qr::testing {
namespace {

// The image writer may hand over its output in several pieces, so each call appends to the Bytes
// behind context.
void collect(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  auto* p = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "test pictures: %s failed\n", what);
  std::abort();
}

void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put32be(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

Rgb canvas(std::uint32_t width, std::uint32_t height) {
  Rgb out{width, height, Bytes(std::size_t{width} * height * 3)};
  std::uint32_t grain = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      grain = grain * 1103515245u + 12345u;
      // The gradient adds 0 to 39 and the grain -4 to 4, so shade stays within 196 to 243. Even
      // after the 15 taken off for blue it fits a byte without wrapping.
      const int shade = 200 + static_cast<int>(40 * (x + y) / (width + height)) +
                        static_cast<int>((grain >> 16) % 9) - 4;
      std::uint8_t* p = &out.pixels[(std::size_t{y} * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(shade);
      p[1] = static_cast<std::uint8_t>(shade - 5);
      p[2] = static_cast<std::uint8_t>(shade - 15);
    }
  }
  return out;
}

// Nothing is clipped: the caller must leave (size + 8) * module pixels free to the right of x and
// below y. A symbol of 29 modules at 8 pixels each needs 37 * 8 = 296. Text that cannot be encoded
// ends the process.
void draw(Rgb& picture, std::string_view text, std::uint32_t x, std::uint32_t y,
          std::uint32_t module) {
  auto symbol = encode(text);
  if (!symbol) broken("encoding");
  const std::uint32_t side = (symbol->size + 8) * module;
  for (std::uint32_t row = 0; row < side; ++row) {
    for (std::uint32_t col = 0; col < side; ++col) {
      // Signed, because the quiet zone lies at negative indexes: with module 8, rows 0 to 7 give
      // -4 and row 32 gives 0, the first row of the symbol.
      const std::int64_t mr = static_cast<std::int64_t>(row / module) - 4;
      const std::int64_t mc = static_cast<std::int64_t>(col / module) - 4;
      const bool dark = mr >= 0 && mc >= 0 && mr < symbol->size && mc < symbol->size &&
                        symbol->dark[static_cast<std::size_t>(mr * symbol->size + mc)];
      std::uint8_t* p = &picture.pixels[(std::size_t{y + row} * picture.width + x + col) * 3];
      const std::uint8_t v = dark ? 25 : 245;
      p[0] = p[1] = p[2] = v;
    }
  }
}

Bytes jpeg(const Rgb& picture, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows without padding, as Rgb stores them. With out null the library
  // allocates the buffer, which is why tjFree must release it after the copy.
  if (tjCompress2(tj, picture.pixels.data(), static_cast<int>(picture.width), 0,
                  static_cast<int>(picture.height), TJPF_RGB, &out, &size, TJSAMP_420, quality,
                  0) != 0) {
    broken("JPEG");
  }
  Bytes bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

Bytes png(const Rgb& picture) {
  Bytes out;
  if (stbi_write_png_to_func(collect, &out, static_cast<int>(picture.width),
                             static_cast<int>(picture.height), 3, picture.pixels.data(),
                             static_cast<int>(picture.width * 3)) == 0) {
    broken("PNG");
  }
  return out;
}

Bytes bmp(const Rgb& picture) {
  Bytes out;
  if (stbi_write_bmp_to_func(collect, &out, static_cast<int>(picture.width),
                             static_cast<int>(picture.height), 3, picture.pixels.data()) == 0) {
    broken("BMP");
  }
  return out;
}

Bytes webp(const Rgb& picture) {
  std::uint8_t* out = nullptr;
  // A size of 0 is the encoder's failure. Otherwise the buffer is ours until WebPFree.
  const std::size_t size = WebPEncodeRGB(picture.pixels.data(), static_cast<int>(picture.width),
                                         static_cast<int>(picture.height),
                                         static_cast<int>(picture.width * 3), 90, &out);
  if (size == 0) broken("WebP");
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

Bytes claiming(Format format, std::uint32_t width, std::uint32_t height) {
  const Rgb rgb = canvas(16, 16);
  switch (format) {
    case Format::kPng: {
      Bytes b = png(rgb);
      put32be(b, 16, width);
      put32be(b, 20, height);
      // The checksum covers the chunk's type and its 13 data bytes, 17 in all from offset 12, so
      // it must be computed after both sizes are in place.
      put32be(b, 29, static_cast<std::uint32_t>(crc32(0, b.data() + 12, 17)));
      return b;
    }
    case Format::kBmp: {
      Bytes b = bmp(rgb);
      put32le(b, 18, width);
      put32le(b, 22, height);
      return b;
    }
    case Format::kJpeg: {
      Bytes b = jpeg(rgb);
      // The scan begins after the two-byte start marker, and its bound keeps i + 8 inside the
      // data. The sizes are 16 bits, high byte first: 60000 is stored as 0xea, 0x60.
      for (std::size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xff && b[i + 1] == 0xc0) {  // start of frame: height, then width
          b[i + 5] = static_cast<std::uint8_t>(height >> 8);
          b[i + 6] = static_cast<std::uint8_t>(height);
          b[i + 7] = static_cast<std::uint8_t>(width >> 8);
          b[i + 8] = static_cast<std::uint8_t>(width);
          break;
        }
      }
      return b;
    }
    case Format::kWebp: {
      Bytes b = webp(rgb);
      // The lossy header's 14-bit sizes follow the key frame's start code.
      const std::uint8_t start[3] = {0x9d, 0x01, 0x2a};
      const auto at = std::search(b.begin(), b.end(), start, start + 3) - b.begin() + 3;
      // Low byte first, with the top two bits of each pair, the scaling bits, left at zero. 16000
      // is stored as 0x80, 0x3e; sizes above 16383 do not fit.
      b[at] = static_cast<std::uint8_t>(width);
      b[at + 1] = static_cast<std::uint8_t>((width >> 8) & 0x3f);
      b[at + 2] = static_cast<std::uint8_t>(height);
      b[at + 3] = static_cast<std::uint8_t>((height >> 8) & 0x3f);
      return b;
    }
  }
  return {};
}

Bytes jpeg_of_size(std::size_t n, unsigned seed) {
  Bytes out = jpeg(canvas(8, 8));
  if (out.size() > n) broken("a JPEG that small");
  // The odd multiplier maps different seeds to different starting values, so their padding
  // sequences differ.
  std::uint32_t fill = seed * 2654435761u + 1;
  while (out.size() < n) {
    fill = fill * 1103515245u + 12345u;
    out.push_back(static_cast<std::uint8_t>(fill >> 16));
  }
  return out;
}

std::vector<SuspectPhoto> suspect_photos() {
  const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  const Bytes real = jpeg(canvas(160, 120));
  // The literal is in two parts because a hex escape swallows each hex digit after it, and the E
  // would be taken as one.
  Bytes elf = text("\x7f" "ELF\x02\x01\x01");
  elf.resize(256, 0);
  return {
      {"svg", text("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\">"
                   "<script>alert(document.domain)</script></svg>"),
       std::nullopt},
      {"html", text("<!DOCTYPE html><html><body><script>alert(1)</script></body></html>"),
       std::nullopt},
      {"shell", text("#!/bin/sh\necho ran > /tmp/ran\n"), std::nullopt},
      {"elf", elf, std::nullopt},
      // Its headers whole, the last quarter of its pixels cut off.
      {"truncated jpeg", Bytes(real.begin(), real.begin() + real.size() * 3 / 4), std::nullopt},
      {"jpeg", real, Format::kJpeg},
      {"png", png(canvas(64, 48)), Format::kPng},
      {"webp", webp(canvas(64, 48)), Format::kWebp},
  };
}

}  // namespace ostrelid::qr::testing
