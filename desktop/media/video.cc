/*
 * Builds raw I420 frames, either black or a synthetic test picture, and flattens a frame with its
 * metadata into one byte vector. Both makers pass through the size check first, because the chroma
 * planes have half the width and height. Packing copies the planes unchanged behind a fixed
 * header.
 */
#include "desktop/media/video.h"

#include "desktop/crash.h"

namespace ostrelid::media::video {

bool valid_size(std::uint32_t width, std::uint32_t height) {
  auto ok = [](std::uint32_t side) { return side >= 2 && side <= 65534 && side % 2 == 0; };
  return ok(width) && ok(height);
}

std::optional<I420> I420::black(std::uint32_t width, std::uint32_t height) {
  if (!valid_size(width, height)) return std::nullopt;
  const std::uint32_t luma = width * height;  // 65534 * 65534 fits in 32 bits
  I420 frame;
  frame.width = static_cast<std::uint16_t>(width);
  frame.height = static_cast<std::uint16_t>(height);
  // The cast comes before the multiplication because luma * 3 can overflow 32 bits. A 4 x 2 frame
  // gets 12 bytes: 8 of luma, then 2 each of U and V left at 128.
  frame.data.assign(static_cast<std::size_t>(luma) * 3 / 2, 128);
  std::fill(frame.data.begin(), frame.data.begin() + luma, std::uint8_t{16});
  return frame;
}

I420 test_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
  auto frame = I420::black(width, height);
  if (!frame) {
    crash::panic("test pattern of an impossible size");
  }
  std::uint8_t* y = frame->data.data();
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col) {
      // The sum wraps within 16 to 235: d = 219 gives 235, and d = 220 gives 16 + 220 + 36 = 272,
      // which is 16 modulo 256.
      const std::uint64_t d = 4ull * n + col + row;
      *y++ = static_cast<std::uint8_t>((16 + d + 36 * (d / 220)) % 256);
    }
  }
  const std::uint32_t cw = width / 2, ch = height / 2;
  std::uint8_t* u = frame->data.data() + std::size_t{width} * height;
  std::uint8_t* v = u + std::size_t{cw} * ch;
  for (std::uint32_t row = 0; row < ch; ++row) {
    for (std::uint32_t col = 0; col < cw; ++col) {
      // col stays below width / 2, so band runs from 0 to 3 and U takes 64, 104, 144 and 184.
      const std::uint32_t band = 8 * col / width;
      u[row * cw + col] = static_cast<std::uint8_t>(64 + 40 * band);
      v[row * cw + col] = static_cast<std::uint8_t>(192 - 40 * band);
    }
  }
  return std::move(*frame);
}

namespace {
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

std::vector<std::uint8_t> pack_turned(const I420& frame, std::uint32_t sequence,
                                      std::uint64_t captured_us, std::uint8_t turns,
                                      std::uint8_t mirrored) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + frame.data.size());
  put_le(out, frame.width, 2);
  put_le(out, frame.height, 2);
  put_le(out, sequence, 4);
  put_le(out, captured_us, 8);
  out.push_back(turns & 3);
  out.push_back(mirrored);
  // Two zero bytes fill the header up to kHeaderSize: 2 + 2 + 4 + 8 + 1 + 1 + 2 = 20.
  put_le(out, 0, 2);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

std::vector<std::uint8_t> pack(const I420& frame, std::uint32_t sequence,
                               std::uint64_t captured_us) {
  return pack_turned(frame, sequence, captured_us, 0, 0);
}

}  // namespace ostrelid::media::video
