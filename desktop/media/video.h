// Planar I420 frames and the frame message that the interface's video view
// reads. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrelid::media::video {

struct I420 {
  std::vector<std::uint8_t> data;  // Y plane, then U, then V
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  // black answers a video-range black frame, or none when the size is not
  // even and within 2..65534 on both sides.
  static std::optional<I420> black(std::uint32_t width, std::uint32_t height);
};

// valid_size says whether width and height make an I420 frame; it allocates
// nothing, so a hostile size costs nothing to refuse.
bool valid_size(std::uint32_t width, std::uint32_t height);

// test_pattern is a moving diagonal ramp over four colour bands. An invalid
// size is a programming error and aborts.
I420 test_pattern(std::uint32_t width, std::uint32_t height, std::uint32_t frame);

inline constexpr std::size_t kHeaderSize = 20;

// pack_turned writes the 20-byte little-endian header and the planes.
std::vector<std::uint8_t> pack_turned(const I420& frame, std::uint32_t sequence,
                                      std::uint64_t captured_us, std::uint8_t turns,
                                      std::uint8_t mirrored);
std::vector<std::uint8_t> pack(const I420& frame, std::uint32_t sequence,
                               std::uint64_t captured_us);

}  // namespace ostrelid::media::video
