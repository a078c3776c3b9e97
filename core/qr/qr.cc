#include "core/qr/qr.h"

#include <qrencode.h>
#include <zbar.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/base/loaded_library.h"

namespace ostrelid::qr {

// In C++ the decoder's C interface sits in a namespace of its own.
using namespace zbar;

namespace {

// The encoder, likewise, is loaded when the first code is drawn.
#define OSTRELID_QRENCODE_CALLS(X) X(QRcode_encodeString) X(QRcode_free)

struct Qrencode {
  OSTRELID_QRENCODE_CALLS(QN_LOADED_MEMBER)
};

// The loaded encoder; none when it cannot be loaded.
const Qrencode* encoder() {
  static const Qrencode* loaded = []() -> const Qrencode* {
    static Qrencode table;
    qn::base::LoadedLibraries libs{"libqrencode.so.4"};
#define OSTRELID_QRENCODE_FIND(name) QN_LOADED_FIND_IN(libs, table, name)
    OSTRELID_QRENCODE_CALLS(OSTRELID_QRENCODE_FIND)
#undef OSTRELID_QRENCODE_FIND
    return libs.ok() ? &table : nullptr;
  }();
  return loaded;
}

struct QrcodeFree {
  void operator()(QRcode* code) const { encoder()->QRcode_free(code); }
};
// The decoder is loaded on the first scan: it and the camera libraries it
// brings cost every start of the program some milliseconds of loading.
#define OSTRELID_ZBAR_CALLS(X)                                                             \
  X(zbar_image_scanner_create) X(zbar_image_scanner_destroy) X(zbar_image_create)          \
  X(zbar_image_destroy) X(zbar_image_scanner_set_config) X(zbar_image_set_format)          \
  X(zbar_image_set_size) X(zbar_image_set_data) X(zbar_scan_image)                         \
  X(zbar_image_first_symbol) X(zbar_symbol_next) X(zbar_symbol_get_type)                   \
  X(zbar_symbol_get_data) X(zbar_symbol_get_data_length)
#define OSTRELID_ZBAR_MEMBER(name) decltype(&zbar::name) name = nullptr;

struct Zbar {
  OSTRELID_ZBAR_CALLS(OSTRELID_ZBAR_MEMBER)
};

// The loaded decoder; none when it cannot be loaded.
const Zbar* decoder() {
  static const Zbar* loaded = []() -> const Zbar* {
    static Zbar table;
    qn::base::LoadedLibraries libs{"libzbar.so.0"};
#define OSTRELID_ZBAR_FIND(name) QN_LOADED_FIND_IN(libs, table, name)
    OSTRELID_ZBAR_CALLS(OSTRELID_ZBAR_FIND)
#undef OSTRELID_ZBAR_FIND
    return libs.ok() ? &table : nullptr;
  }();
  return loaded;
}

// Only reached after decoder() answered one.
const Zbar& lib() { return *decoder(); }

struct ScannerFree {
  void operator()(zbar_image_scanner_t* s) const { lib().zbar_image_scanner_destroy(s); }
};
struct ImageFree {
  void operator()(zbar_image_t* i) const { lib().zbar_image_destroy(i); }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const QrModules& modules) {
  j = nlohmann::ordered_json::object();
  j["size"] = modules.size;
  j["dark"] = modules.dark;
}

std::optional<QrModules> encode(std::string_view text) {
  const std::string nul_ended(text);
  if (nul_ended.size() != std::strlen(nul_ended.c_str()) || encoder() == nullptr) {
    return std::nullopt;
  }
  // Version 0 asks for the smallest version that holds the text; the text
  // is split into the shortest run of segments, case kept.
  std::unique_ptr<QRcode, QrcodeFree> code(
      encoder()->QRcode_encodeString(nul_ended.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return std::nullopt;
  QrModules out;
  out.size = static_cast<std::uint32_t>(code->width);
  out.dark.resize(std::size_t{out.size} * out.size);
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  return out;
}

const char* name(QrImageError error) {
  switch (error) {
    case QrImageError::kNotAnImage:
      return "NotAnImage";
    case QrImageError::kNoQrCode:
      return "NoQrCode";
  }
  return "";
}

std::optional<Grey> prepare(std::span<const std::uint8_t> bytes) {
  auto picture = load_grey(bytes);
  if (!picture) return std::nullopt;
  const Size to = fit_within(picture->size, kSearchBound);
  if (to == picture->size) return picture;
  return shrink(*picture, to);
}

std::optional<std::string> scan(const Grey& picture) {
  // Without its decoder no code can be read.
  if (decoder() == nullptr) return std::nullopt;
  std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(lib().zbar_image_scanner_create());
  std::unique_ptr<zbar_image_t, ImageFree> image(lib().zbar_image_create());
  if (!scanner || !image) return std::nullopt;
  lib().zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  lib().zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  lib().zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
  lib().zbar_image_set_size(image.get(), picture.size.width, picture.size.height);
  // The scanner only reads the plane; no cleanup handler, the vector owns it.
  lib().zbar_image_set_data(image.get(), picture.pixels.data(), picture.pixels.size(), nullptr);
  if (lib().zbar_scan_image(scanner.get(), image.get()) <= 0) return std::nullopt;
  for (const zbar_symbol_t* s = lib().zbar_image_first_symbol(image.get()); s != nullptr;
       s = lib().zbar_symbol_next(s)) {
    if (lib().zbar_symbol_get_type(s) != ZBAR_QRCODE || lib().zbar_symbol_get_data(s) == nullptr) continue;
    return std::string(lib().zbar_symbol_get_data(s), lib().zbar_symbol_get_data_length(s));
  }
  return std::nullopt;
}

qn::Result<std::string, QrImageError> read_qr(std::span<const std::uint8_t> bytes) {
  auto picture = prepare(bytes);
  if (!picture) return qn::fail(QrImageError::kNotAnImage);
  auto text = scan(*picture);
  if (!text) return qn::fail(QrImageError::kNoQrCode);
  return std::move(*text);
}

}  // namespace ostrelid::qr
