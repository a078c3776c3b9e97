/*
 * Turns the bytes of a JPEG, PNG, WebP or BMP into an upright, scaled-down JPEG without
 * transparency, and reports a file's format and orientation. Decoding goes through decoded, which
 * takes the size from the header and checks the memory budget before one of the four decoders
 * allocates pixels. The decoders give a Picture of 3 or 4 bytes a pixel, or none on failure.
 * prepare_with then turns, shrinks, flattens and encodes it, in that order. The JPEG and BMP paths
 * also need qr::image_codecs() to succeed, and give none otherwise.
 */
#include "core/chat/photo.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/qr/image_codecs.h"

namespace ostrelid::chat::photo {
namespace {

using qr::Format;
using qr::Size;
using Span = std::span<const std::uint8_t>;

// The caller must have checked that four bytes exist at that offset. The widening comes before the
// shift because a byte of 128 or more shifted by 24 would overflow a signed int.
std::uint32_t be32(Span b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t le32(Span b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 1]} << 8 | b[at];
}
bool has(Span b, std::size_t at, const char* text) {
  const std::size_t n = std::strlen(text);
  // Subtracting after the first test, instead of adding at and n, keeps a huge offset from
  // wrapping round.
  return b.size() >= at && b.size() - at >= n && std::memcmp(b.data() + at, text, n) == 0;
}

// tiff_orientation reads tag 0x0112 of the first directory of a TIFF block.
std::optional<int> tiff_orientation(Span tiff) {
  if (tiff.size() < 8) return std::nullopt;
  const bool little = has(tiff, 0, "II*");
  if (!little && !has(tiff, 0, "MM")) return std::nullopt;
  const auto u16 = [&](std::size_t at) {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  const auto u32 = [&](std::size_t at) { return little ? le32(tiff, at) : be32(tiff, at); };
  if (u16(2) != 42) return std::nullopt;
  // Held in 64 bits so that the bounds checks cannot wrap: an offset of 0xFFFFFFFF plus 2 would
  // become 1 in 32 bits and pass.
  const std::uint64_t dir = u32(4);
  if (dir + 2 > tiff.size()) return std::nullopt;
  const std::size_t entries = static_cast<std::size_t>(u16(dir));
  for (std::size_t i = 0; i < entries; ++i) {
    // A directory is a two-byte count followed by entries of 12 bytes: tag (2), type (2), count
    // (4) and value (4). Entry 1 of a directory at 8 thus starts at 8 + 2 + 12 = 22.
    const std::uint64_t at = dir + 2 + 12 * i;
    if (at + 12 > tiff.size()) break;
    if (u16(at) != 0x0112) continue;
    // Type 3 is a 16-bit number. A single one sits in the first two bytes of the value field in
    // either byte order, hence the read at offset 8.
    if (u16(at + 2) != 3 || u32(at + 4) != 1) return std::nullopt;
    const int value = u16(at + 8);
    if (value < 1 || value > 8) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// jpeg_segment answers the payload of the first segment of a JPEG with
// that marker whose payload begins with tag; none once the pixels begin.
std::optional<Span> jpeg_segment(Span b, std::uint8_t wanted, std::string_view tag) {
  // Skips the two-byte start marker. From here on, at stands on the 0xFF of a marker at the top of
  // each round.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte, not two, because the second 0xFF may itself begin the real marker.
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // pixels begin, or the end
    // These markers stand alone, with no length field after them; reading one would take the next
    // marker for a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker. A length of 16 means 14 bytes of
    // payload, and the next marker lies 18 bytes on.
    const std::size_t length = std::size_t{b[at + 2]} << 8 | b[at + 3];
    if (length < 2 || at + 2 + length > b.size()) return std::nullopt;
    const Span payload = b.subspan(at + 4, length - 2);
    if (marker == wanted && payload.size() >= tag.size() &&
        std::memcmp(payload.data(), tag.data(), tag.size()) == 0) {
      return payload;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<int> jpeg_orientation(Span b) {
  // The explicit 6 keeps the two zero bytes, at which a plain C string would end. The TIFF block
  // starts right after them.
  constexpr std::string_view kExif("Exif\0\0", 6);
  const auto exif = jpeg_segment(b, 0xE1, kExif);
  return exif ? tiff_orientation(exif->subspan(kExif.size())) : std::nullopt;
}

std::optional<int> png_orientation(Span b) {
  // Chunks follow the 8-byte signature, each with 12 bytes around its data: length, type and
  // checksum. The loop condition guarantees those 12, so the subtraction below cannot wrap.
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint64_t length = be32(b, at);
    if (length > b.size() - at - 12) return std::nullopt;
    if (has(b, at + 4, "eXIf")) return tiff_orientation(b.subspan(at + 8, length));
    if (has(b, at + 4, "IEND")) return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

std::optional<int> webp_orientation(Span b) {
  // Chunks start after the 12-byte RIFF header.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::uint64_t length = le32(b, at + 4);
    if (length > b.size() - at - 8) return std::nullopt;
    if (has(b, at, "EXIF")) {
      Span exif = b.subspan(at + 8, length);
      // The chunk may hold the TIFF block bare or behind the prefix that JPEG uses; both are
      // accepted.
      if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
      return tiff_orientation(exif);
    }
    // Chunks are padded to an even length: 5 bytes of data advance by 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  return std::nullopt;
}

// Bytes a pixel that each decoder may hold besides our own buffers: whole-
// picture coefficients of a progressive JPEG (up to four components of two
// bytes), libwebp's lossless ARGB plane, stb's own copy of a BMP.
std::uint64_t decoder_bytes_per_pixel(Format format) {
  switch (format) {
    case Format::kJpeg:
      return 8;
    case Format::kPng:
      return 0;  // rows go straight into our buffer
    case Format::kWebp:
    case Format::kBmp:
      return 4;
  }
  return 8;
}

// affordable: decoding, turning and scaling size stays within the budget.
bool affordable(Format format, Size size) {
  // Limiting each side to INT_MAX / 4 lets a row of 4 bytes a pixel fit in an int, as the
  // decoders' strides need. It also keeps the pixel product below, even times 16, within 64 bits.
  if (size.width == 0 || size.height == 0 || size.width > INT_MAX / 4 ||
      size.height > INT_MAX / 4) {
    return false;
  }
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  // Decoded and turned copies of 4 bytes a pixel, the decoder's share, and
  // the scaler's float plane of at most kMaxSide columns.
  const std::uint64_t need = pixels * (8 + decoder_bytes_per_pixel(format)) +
                             std::uint64_t{kMaxSide} * std::max(size.width, size.height) * 16;
  return pixels <= kMaxDecodeBytes && need <= kMaxDecodeBytes;
}

using qr::codecs;
using qr::Tj;

// rgb_of_inks turns four inks a pixel into light. Print tools that write
// the Adobe marker store inks inverted (255 is no ink); without it 255 is
// full ink.
void rgb_of_inks(const Bytes& inks, bool inverted, Bytes& rgb) {
  for (std::size_t i = 0, n = rgb.size() / 3; i < n; ++i) {
    const auto clear = [&](std::size_t k) -> unsigned {
      return inverted ? inks[i * 4 + k] : 255u - inks[i * 4 + k];
    };
    for (std::size_t k = 0; k < 3; ++k)
      rgb[i * 3 + k] = static_cast<std::uint8_t>((clear(k) * clear(3) + 127) / 255);
  }
}

// strict refuses what the decoder only warns about: a truncated stream,
// damaged entropy data.
std::optional<Picture> decode_jpeg(Span b, Size size, bool strict) {
  // The codec table must be there before codecs() is used.
  if (!qr::image_codecs()) return std::nullopt;
  Tj tj(codecs().tjInitDecompress());
  if (!tj) return std::nullopt;
  int w = 0, h = 0, sampling = 0, space = -1;
  if (codecs().tjDecompressHeader3(tj.get(), b.data(), b.size(), &w, &h, &sampling, &space) != 0) {
    space = -1;  // the decoder itself may still read it as light
  }
  const bool inks = space == TJCS_CMYK || space == TJCS_YCCK;  // YCCK comes out as inks
  const std::size_t pixels = std::size_t{size.width} * size.height;
  Picture out{size, 3, Bytes(pixels * 3)};
  Bytes ink(inks ? pixels * 4 : 0);
  // Pitch 0 means rows packed without padding, which the buffer sizes rely on. When not strict, an
  // error that is only a warning still yields a picture, so a cut-off photo can be shown as far as
  // it was read.
  if (codecs().tjDecompress2(tj.get(), b.data(), b.size(), inks ? ink.data() : out.pixels.data(),
                    static_cast<int>(size.width), 0, static_cast<int>(size.height),
                    inks ? TJPF_CMYK : TJPF_RGB, strict ? TJFLAG_STOPONWARNING : 0) != 0 &&
      (strict || codecs().tjGetErrorCode(tj.get()) != TJERR_WARNING)) {
    return std::nullopt;
  }
  if (inks) rgb_of_inks(ink, jpeg_segment(b, 0xEE, "Adobe").has_value(), out.pixels);
  return out;
}

// The reading position that libpng hands back to png_read; at never passes the end of bytes, which
// the subtraction there depends on.
struct PngSource {
  Span bytes;
  std::size_t at = 0;
};

void png_read(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp point in decode_png, so the copy below is
  // not reached.
  if (n > src->bytes.size() - src->at) png_error(png, "truncated");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}

std::optional<Picture> decode_png(Span b, Size size) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // Holds the addresses of both pointers, so each return below releases whatever was created,
  // including when info is null.
  struct Free {
    png_structp* png;
    png_infop* info;
    ~Free() { png_destroy_read_struct(png, info, nullptr); }
  } free_png{&png, &info};
  if (info == nullptr) return std::nullopt;
  PngSource src{b};
  std::optional<Picture> out;
  std::vector<png_bytep> rows;
  // libpng reports errors by jumping back here, which turns a damaged or truncated stream into
  // none.
  if (setjmp(png_jmpbuf(png)) != 0) return std::nullopt;
  // The header was checked already; these keep libpng to it and bound
  // what text and other chunks may take.
  png_set_user_limits(png, size.width, size.height);
  png_set_chunk_malloc_max(png, 8 << 20);
  png_set_read_fn(png, &src, png_read);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != size.width ||
      png_get_image_height(png, info) != size.height) {
    return std::nullopt;
  }
  // These calls bring every PNG kind to 8 bits a channel: palettes become RGB, a transparent
  // colour becomes alpha, 16-bit samples are cut and grey is spread to three channels. They must
  // precede png_read_update_info, which makes the channel count and row size describe the
  // converted rows.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::uint32_t channels = png_get_channels(png, info);
  // The row pointers assume exactly this row size; any other would make libpng write past a row.
  if ((channels != 3 && channels != 4) || png_get_rowbytes(png, info) != size.width * channels) {
    return std::nullopt;
  }
  out.emplace(Picture{size, channels, Bytes(std::size_t{size.width} * size.height * channels)});
  rows.resize(size.height);
  for (std::size_t y = 0; y < size.height; ++y) {
    rows[y] = out->pixels.data() + y * size.width * channels;
  }
  png_read_image(png, rows.data());
  return out;
}

std::optional<Picture> decode_webp(Span b, Size size) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(b.data(), b.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  const std::uint32_t channels = features.has_alpha ? 4 : 3;
  Picture out{size, channels, Bytes(std::size_t{size.width} * size.height * channels)};
  const int stride = static_cast<int>(size.width * channels);
  // Both calls are given the buffer's size and return null rather than write beyond it.
  const auto* done = features.has_alpha
                         ? WebPDecodeRGBAInto(b.data(), b.size(), out.pixels.data(),
                                              out.pixels.size(), stride)
                         : WebPDecodeRGBInto(b.data(), b.size(), out.pixels.data(),
                                             out.pixels.size(), stride);
  if (done == nullptr) return std::nullopt;
  return out;
}

std::optional<Picture> decode_bmp(Span b, Size size) {
  if (!qr::image_codecs()) return std::nullopt;
  // stb takes the length as an int.
  if (b.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (codecs().stbi_info_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &comp) == 0) {
    return std::nullopt;
  }
  // stb's counts 2 and 4 carry alpha. Grey is widened to colour, so that the result has 3 or 4
  // channels like the other decoders'.
  const int channels = comp == 2 || comp == 4 ? 4 : 3;
  std::unique_ptr<stbi_uc, void (*)(void*)> data(
      codecs().stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &comp, channels),
      codecs().stbi_image_free);
  // The copy below is sized from the header's size, so stb must agree with it or the copy could
  // read beyond stb's buffer.
  if (!data || Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)} != size) {
    return std::nullopt;
  }
  const std::size_t n = std::size_t{size.width} * size.height * channels;
  return Picture{size, static_cast<std::uint32_t>(channels), Bytes(data.get(), data.get() + n)};
}

std::optional<Picture> decoded(Span bytes, bool strict) {
  const auto format = qr::format_of(bytes);
  if (!format) return std::nullopt;
  // The size is checked from the header before any pixel buffer exists.
  const auto size = qr::header_size(bytes);
  if (!size || !affordable(*format, *size)) return std::nullopt;
  switch (*format) {
    case Format::kJpeg:
      return decode_jpeg(bytes, *size, strict);
    case Format::kPng:
      return decode_png(bytes, *size);
    case Format::kWebp:
      return decode_webp(bytes, *size);
    case Format::kBmp:
      return decode_bmp(bytes, *size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> orientation_of(std::span<const std::uint8_t> bytes) {
  // The answer is none for a missing, malformed or out-of-range tag as well as for an unknown
  // format, and the callers then leave the picture as it is.
  const auto format = qr::format_of(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::kJpeg:
      return jpeg_orientation(bytes);
    case Format::kPng:
      return png_orientation(bytes);
    case Format::kWebp:
      return webp_orientation(bytes);
    case Format::kBmp:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Picture> decode(std::span<const std::uint8_t> bytes) {
  // Not strict: a JPEG the decoder merely warns about is still accepted here, though photo_type
  // refuses it.
  return decoded(bytes, false);
}

std::optional<Format> photo_type(std::span<const std::uint8_t> bytes) {
  const auto format = qr::format_of(bytes);
  if (!format || *format == Format::kBmp) return std::nullopt;
  // The leading bytes alone do not settle the type; the whole picture must decode, and within the
  // memory budget. The pixels are then dropped.
  if (!decoded(bytes, true)) return std::nullopt;
  return format;
}

const char* extension_of(Format format) {
  switch (format) {
    case Format::kJpeg:
      return ".jpg";
    case Format::kPng:
      return ".png";
    case Format::kWebp:
      return ".webp";
    case Format::kBmp:
      return ".bmp";
  }
  return ".jpg";
}

// Fills the output pixel by pixel from the source position that belongs there. Values 5 to 8 swap
// width and height; 1 and values outside 1 to 8 return the picture unchanged.
Picture orient(const Picture& in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const std::size_t w = in.size.width, h = in.size.height, c = in.channels;
  const bool turned = orientation >= 5;
  Picture out{turned ? Size{in.size.height, in.size.width} : in.size, in.channels,
              Bytes(in.pixels.size())};
  const std::size_t ow = out.size.width, oh = out.size.height;
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::size_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // For a source 4 wide and 3 high the output is 3 wide and 4 high. Its corner (2, 0) reads
        // source (0, 0), so the top left moves to the top right: a quarter turn clockwise.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(&out.pixels[(y * ow + x) * c], &in.pixels[(sy * w + sx) * c], c);
    }
  }
  return out;
}

// The input must have 4 channels. Full transparency gives 255; a value of 100 at alpha 128 gives
// (12800 + 32385) / 255 = 177.
Picture on_white(const Picture& rgba) {
  const std::size_t n = std::size_t{rgba.size.width} * rgba.size.height;
  Picture out{rgba.size, 3, Bytes(n * 3)};
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = rgba.pixels[i * 4 + 3];
    for (std::size_t k = 0; k < 3; ++k) {
      out.pixels[i * 3 + k] =
          static_cast<std::uint8_t>((rgba.pixels[i * 4 + k] * a + 255 * (255 - a)) / 255);
    }
  }
  return out;
}

std::optional<Bytes> encode_jpeg(const Picture& rgb, int quality) {
  if (!qr::image_codecs()) return std::nullopt;
  if (rgb.channels != 3) return std::nullopt;
  Tj tj(codecs().tjInitCompress());
  if (!tj) return std::nullopt;
  // A null buffer lets the library allocate the output, so it has to go back through tjFree on
  // both paths.
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (codecs().tjCompress2(tj.get(), rgb.pixels.data(), static_cast<int>(rgb.size.width), 0,
                  static_cast<int>(rgb.size.height), TJPF_RGB, &buf, &len, TJSAMP_420, quality,
                  0) != 0) {
    codecs().tjFree(buf);
    return std::nullopt;
  }
  Bytes out(buf, buf + len);
  codecs().tjFree(buf);
  return out;
}

std::optional<Bytes> prepare_with(std::span<const std::uint8_t> bytes, const Encoder& encode) {
  // Read from the original bytes, as the decoded Picture carries no orientation.
  const auto orientation = orientation_of(bytes);
  auto picture = decode(bytes);
  if (!picture) return std::nullopt;
  if (orientation) *picture = orient(*picture, *orientation);
  const Size fit = qr::fit_within(picture->size, kMaxSide);
  if (fit != picture->size) *picture = qr::shrink(*picture, fit);
  // Encoding needs 3 channels, so transparency has to be gone before the first attempt.
  if (picture->channels == 4) *picture = on_white(*picture);
  for (int quality = kFirstQuality;; quality -= kQualityStep) {
    auto jpeg = encode(*picture, quality);
    if (!jpeg) return std::nullopt;
    // Each round encodes the same picture afresh at a lower quality. At kLastQuality or below the
    // result is returned whatever its size, so a caller may receive more than kMaxJpegBytes.
    if (jpeg->size() <= kMaxJpegBytes || quality <= kLastQuality) return jpeg;
  }
}

std::optional<Bytes> prepare(std::span<const std::uint8_t> bytes) {
  return prepare_with(bytes, encode_jpeg);
}

}  // namespace ostrelid::chat::photo
