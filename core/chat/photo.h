// Photo preparation: a picked picture becomes the small upright JPEG that a
// photo transfer carries and the sender keeps. It runs on a blocking worker;
// it holds no state and writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/qr/picture.h"

namespace ostrelid::chat::photo {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kMaxSide = 1280;
inline constexpr std::size_t kMaxJpegBytes = 160000;
inline constexpr int kFirstQuality = 75;
inline constexpr int kLastQuality = 35;
inline constexpr int kQualityStep = 10;
// What decoding one picture may take, counting the decoder's own buffers.
inline constexpr std::uint64_t kMaxDecodeBytes = std::uint64_t{512} << 20;

// Rgb and Rgba pictures: qr::Pixels of 3 and 4 channels.
using Picture = qr::Pixels;

// An encoder of 8-bit RGB at a quality of 1 to 100; nothing on failure.
using Encoder = std::function<std::optional<Bytes>(const Picture& rgb, int quality)>;

// prepare gives the JPEG to send, or nothing for a picture that is not a
// PNG, JPEG, WebP or BMP, is damaged, or would need more than 512 MiB.
std::optional<Bytes> prepare(std::span<const std::uint8_t> bytes);
// prepare_with does the same with another encoder.
std::optional<Bytes> prepare_with(std::span<const std::uint8_t> bytes, const Encoder& encode);

// on_white lays an RGBA picture over white: c × a + 255 × (255 − a), over 255.
Picture on_white(const Picture& rgba);

// encode_jpeg is the encoder prepare uses.
std::optional<Bytes> encode_jpeg(const Picture& rgb, int quality);

// orientation_of reads the EXIF orientation (1 to 8) a JPEG, PNG or WebP
// states; nothing when it states none or it cannot be read.
std::optional<int> orientation_of(std::span<const std::uint8_t> bytes);

// decode gives the picture as stored, 3 channels, or 4 when it has alpha.
std::optional<Picture> decode(std::span<const std::uint8_t> bytes);

// photo_type gives the format of a JPEG, PNG or WebP whose header and
// every pixel decode, within the same memory budget; nothing for anything
// else, a truncated or damaged picture included. What a peer sends as a
// photo must pass it before it is placed or opened.
std::optional<qr::Format> photo_type(std::span<const std::uint8_t> bytes);
// extension_of is the file ending a picture of the format is stored under.
const char* extension_of(qr::Format format);

// orient turns a picture upright by an EXIF orientation.
Picture orient(const Picture& picture, int orientation);

}  // namespace ostrelid::chat::photo
