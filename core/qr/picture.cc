/*
 * Decodes a picture to a grey plane and resamples planes to smaller sizes. load_grey picks a
 * loader from the leading bytes; each loader reads the claimed size, passes it through accepted,
 * and only then allocates and decodes. header_size uses the same size readers but stops before
 * accepted, so it can report a size that load_grey refuses. JPEG and BMP go through the table of
 * image_codecs, which must be found non-null before codecs() is called; PNG and WebP call their
 * libraries directly. shrink works on planes already decoded, with weights from taps.
 */
#include "core/qr/picture.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/qr/image_codecs.h"

namespace ostrelid::qr {
namespace {

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix,
                 std::size_t at = 0) {
  // The length test comes first, so std::equal never reads past the end; input that is too short
  // simply does not match.
  return bytes.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + at);
}

bool starts_with(std::span<const std::uint8_t> bytes, const char* text, std::size_t at = 0) {
  return starts_with(bytes, {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)}, at);
}

// stb and the library interfaces take int lengths.
bool fits_int(std::span<const std::uint8_t> bytes) {
  return bytes.size() <= static_cast<std::size_t>(INT32_MAX);
}

// The caller owns the handle, so load_jpeg can read the header and decode with the same one.
std::optional<Size> jpeg_size(std::span<const std::uint8_t> bytes, tjhandle tj) {
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (codecs().tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &subsampling, &colorspace) != 0 ||
      w <= 0 || h <= 0) {
    return std::nullopt;
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<Grey> load_jpeg(std::span<const std::uint8_t> bytes) {
  // Must come before any codecs() call, which dereferences this pointer; the deleter of Tj does so
  // too.
  if (!image_codecs()) return std::nullopt;
  Tj tj(codecs().tjInitDecompress());
  if (!tj) return std::nullopt;
  auto size = jpeg_size(bytes, tj.get());
  if (!size || !accepted(*size)) return std::nullopt;
  // One byte a pixel is enough, since TJPF_GRAY with pitch 0 writes rows without gaps.
  Grey out{*size, std::vector<std::uint8_t>(std::size_t{size->width} * size->height)};
  // A warning (a truncated scan, say) still leaves a usable picture.
  if (codecs().tjDecompress2(tj.get(), bytes.data(), bytes.size(), out.pixels.data(),
                    static_cast<int>(size->width), 0, static_cast<int>(size->height), TJPF_GRAY,
                    0) != 0 &&
      codecs().tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return std::nullopt;
  }
  return out;
}

// PngImage frees what libpng keeps between reading the header and the pixels.
struct PngImage {
  png_image image{};
  // libpng's simplified interface expects a zeroed image with its version set before the first
  // call.
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

// On success png stays open at the pixels, so load_png must finish the read on this same object.
std::optional<Size> png_size(std::span<const std::uint8_t> bytes, PngImage& png) {
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
    return std::nullopt;
  }
  return Size{png.image.width, png.image.height};
}

std::optional<Grey> load_png(std::span<const std::uint8_t> bytes) {
  PngImage png;
  auto size = png_size(bytes, png);
  if (!size || !accepted(*size)) return std::nullopt;
  // Set after the header is read, because that step fills in the file's own format; this value
  // asks for 8-bit grey instead.
  png.image.format = PNG_FORMAT_GRAY;
  Grey out{*size, std::vector<std::uint8_t>(std::size_t{size->width} * size->height)};
  // Transparent parts read as white paper, not as black ink.
  const png_color white{255, 255, 255};
  // A row stride of 0 means tightly packed rows, as Grey requires.
  if (png_image_finish_read(&png.image, &white, out.pixels.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<Size> webp_size(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) == 0 || w <= 0 || h <= 0) {
    return std::nullopt;
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// The weights add up to 65536 and 32768 rounds to nearest, so white stays 255. Pure red gives
// (13933 × 255 + 32768) >> 16 = 54.
std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // ITU-R BT.709 weights in 1/65536 units.
  return static_cast<std::uint8_t>((13933u * r + 46871u * g + 4732u * b + 32768u) >> 16);
}

std::optional<Grey> load_webp(std::span<const std::uint8_t> bytes) {
  auto size = webp_size(bytes);
  if (!size || !accepted(*size)) return std::nullopt;
  const std::size_t pixels = std::size_t{size->width} * size->height;
  // The colour buffer exists beside the grey one, at three bytes a pixel, until the function
  // returns.
  std::vector<std::uint8_t> rgb(pixels * 3);
  if (WebPDecodeRGBInto(bytes.data(), bytes.size(), rgb.data(), rgb.size(),
                        static_cast<int>(size->width * 3)) == nullptr) {
    return std::nullopt;
  }
  Grey out{*size, std::vector<std::uint8_t>(pixels)};
  for (std::size_t i = 0; i < pixels; ++i) {
    out.pixels[i] = luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  }
  return out;
}

std::optional<Size> bmp_size(std::span<const std::uint8_t> bytes) {
  if (!image_codecs()) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  // The order matters: the length is checked before it is cast to int for stb.
  if (!fits_int(bytes) ||
      codecs().stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels) == 0 ||
      w <= 0 || h <= 0) {
    return std::nullopt;
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<Grey> load_bmp(std::span<const std::uint8_t> bytes) {
  // A size from here also proves that the libraries are loaded and that the length fits an int, so
  // neither is checked again below.
  auto size = bmp_size(bytes);
  if (!size || !accepted(*size)) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  // The final 1 asks stb for a single grey channel. The buffer is stb's own and goes back through
  // stbi_image_free.
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      codecs().stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 1),
      codecs().stbi_image_free);
  // The copy below takes its length from the header's size, so a decoded picture of another size
  // must not reach it.
  if (!data || Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)} != *size) {
    return std::nullopt;
  }
  return Grey{*size, std::vector<std::uint8_t>(
                         data.get(), data.get() + std::size_t{size->width} * size->height)};
}

// Taps: the source pixels that make one output pixel, and their weights.
struct Taps {
  // weights[k] belongs to source pixel first + k.
  std::size_t first = 0;
  std::vector<float> weights;
};

// taps gives the triangle filter of a shrink from in to out pixels (out <=
// in): the triangle is widened by the ratio so that every source pixel
// counts, and its weights add up to one.
std::vector<Taps> taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(out) / in;
  const double radius = 1.0 / scale;
  std::vector<Taps> all(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    // The middle of the output pixel in source coordinates. For 4 pixels shrunk to 2, pixel 0 has
    // center 1 and radius 2, so it takes source pixels 0 to 2 with raw weights 0.75, 0.75 and
    // 0.25.
    const double center = (o + 0.5) / scale;
    const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor(center - radius)));
    const auto hi = static_cast<std::size_t>(std::min<double>(in, std::ceil(center + radius)));
    Taps& t = all[o];
    t.first = lo;
    double total = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      // floor and ceil can take in pixels outside the triangle; they get weight 0 rather than a
      // negative one.
      const double w = std::max(0.0, 1.0 - std::abs(i + 0.5 - center) * scale);
      t.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // Needed because edges cut the triangle and pixel centres sample it unevenly: the total of
    // 1.75 above becomes 1, with weights 3/7, 3/7 and 1/7. Without it brightness would shift.
    for (float& w : t.weights) w = static_cast<float>(w / total);
  }
  return all;
}

}  // namespace

std::optional<Format> format_of(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kJpeg[3] = {0xff, 0xd8, 0xff};
  if (starts_with(bytes, kJpeg)) return Format::kJpeg;
  if (starts_with(bytes, kPngMagic)) return Format::kPng;
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return Format::kWebp;
  if (starts_with(bytes, "BM")) return Format::kBmp;
  return std::nullopt;
}

std::optional<Size> header_size(std::span<const std::uint8_t> bytes) {
  auto format = format_of(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::kJpeg: {
      if (!image_codecs()) return std::nullopt;
      Tj tj(codecs().tjInitDecompress());
      return tj ? jpeg_size(bytes, tj.get()) : std::nullopt;
    }
    case Format::kPng: {
      PngImage png;
      return png_size(bytes, png);
    }
    case Format::kWebp:
      return webp_size(bytes);
    case Format::kBmp:
      return bmp_size(bytes);
  }
  return std::nullopt;
}

bool accepted(Size size) {
  // Both limits are inclusive: 8192 × 8192 is exactly 64 Mi pixels and passes, as does 32768 ×
  // 2048, but 32768 × 2049 does not.
  return size.width > 0 && size.height > 0 && size.width <= kMaxSide && size.height <= kMaxSide &&
         std::uint64_t{size.width} * size.height <= kMaxPixels;
}

std::optional<Grey> load_grey(std::span<const std::uint8_t> bytes) {
  auto format = format_of(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::kJpeg:
      return load_jpeg(bytes);
    case Format::kPng:
      return load_png(bytes);
    case Format::kWebp:
      return load_webp(bytes);
    case Format::kBmp:
      return load_bmp(bytes);
  }
  return std::nullopt;
}

Size fit_within(Size size, std::uint32_t bound) {
  if (size.width <= bound && size.height <= bound) return size;
  // The smaller ratio makes both sides fit: 4000 × 3000 with bound 1600 takes 0.4 over 0.53 and
  // gives 1600 × 1200.
  const double ratio =
      std::min(static_cast<double>(bound) / size.width, static_cast<double>(bound) / size.height);
  auto scaled = [ratio](std::uint32_t side) {
    // A very thin picture keeps at least one pixel: 5000 × 1 with bound 1600 would otherwise round
    // to a height of 0.
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::lround(side * ratio)), 1);
  };
  return Size{scaled(size.width), scaled(size.height)};
}

namespace {

// shrink_plane resamples interleaved channels from one size to another.
void shrink_plane(const std::uint8_t* in, Size from, std::size_t channels, Size to,
                  std::uint8_t* out) {
  const auto across = taps(from.width, to.width);
  const auto down = taps(from.height, to.height);
  // Rows first, into a plane of the new width and the old height.
  const std::size_t wide_row = std::size_t{to.width} * channels;
  // Kept as float so that rounding happens once, at the end of the second pass.
  std::vector<float> wide(wide_row * from.height);
  for (std::size_t y = 0; y < from.height; ++y) {
    const std::uint8_t* row = in + y * from.width * channels;
    for (std::size_t x = 0; x < to.width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < across[x].weights.size(); ++k) {
          // Stepping by channels stays on channel c of neighbouring pixels, so channels never mix.
          sum += across[x].weights[k] * row[(across[x].first + k) * channels + c];
        }
        wide[y * wide_row + x * channels + c] = sum;
      }
    }
  }
  for (std::size_t y = 0; y < to.height; ++y) {
    // Vertical neighbours lie wide_row values apart whatever their channel, so this pass needs no
    // channel loop.
    for (std::size_t i = 0; i < wide_row; ++i) {
      float sum = 0;
      for (std::size_t k = 0; k < down[y].weights.size(); ++k) {
        sum += down[y].weights[k] * wide[(down[y].first + k) * wide_row + i];
      }
      // Adding 0.5 makes the truncating cast round to nearest, so 99.6 becomes 100; the clamp
      // holds 255.5 at 255.
      out[y * wide_row + i] = static_cast<std::uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
    }
  }
}

}  // namespace

Grey shrink(const Grey& picture, Size to) {
  Grey out{to, std::vector<std::uint8_t>(std::size_t{to.width} * to.height)};
  shrink_plane(picture.pixels.data(), picture.size, 1, to, out.pixels.data());
  return out;
}

// picture.pixels must hold width × height × channels bytes, since shrink_plane indexes by these
// numbers alone.
Pixels shrink(const Pixels& picture, Size to) {
  Pixels out{to, picture.channels,
             std::vector<std::uint8_t>(std::size_t{to.width} * to.height * picture.channels)};
  shrink_plane(picture.pixels.data(), picture.size, picture.channels, to, out.pixels.data());
  return out;
}

}  // namespace ostrelid::qr
