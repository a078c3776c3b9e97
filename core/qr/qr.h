// QR codes: the modules of a text's symbol for the interface to draw, and
// the text of the first code found in a picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/qr/picture.h"
#include "engine/base/result.h"

namespace ostrelid::qr {

// QrModules: the symbol without its quiet zone, size × size modules row by
// row from the top left, true for dark.
struct QrModules {
  std::uint32_t size = 0;
  std::vector<bool> dark;
};

// The interface's JSON: {"size": n, "dark": [booleans]}.
void to_json(nlohmann::ordered_json& j, const QrModules& modules);

// encode makes the smallest symbol at error correction level M, in the
// shortest mix of numeric, alphanumeric and byte segments, with the mask the
// penalty rules score best; nothing when the text does not fit a symbol.
std::optional<QrModules> encode(std::string_view text);

enum class QrImageError { kNotAnImage, kNoQrCode };
const char* name(QrImageError error);

// Pictures are searched at no more than this many pixels along either side.
inline constexpr std::uint32_t kSearchBound = 1600;

// prepare gives the grey plane that read_qr searches: the picture loaded,
// shrunk to fit within kSearchBound × kSearchBound when larger.
std::optional<Grey> prepare(std::span<const std::uint8_t> bytes);
// scan gives the text of the first grid that decodes, or nothing.
std::optional<std::string> scan(const Grey& picture);

// read_qr gives the text of the first QR code found in a picture (JPEG,
// PNG, WebP or BMP), as the code holds it: whether it is a link is for the
// caller to judge.
qn::Result<std::string, QrImageError> read_qr(std::span<const std::uint8_t> bytes);

}  // namespace ostrelid::qr
