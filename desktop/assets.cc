#include "desktop/assets.h"

#include <brotli/decode.h>

namespace ostrelid::assets {

std::string_view mime_type(std::string_view path) {
  struct Row {
    std::string_view extension, mime;
  };
  static constexpr Row kTypes[] = {
      // Bare types: WebKit compares the whole text under nosniff.
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
      {".json", "application/json"},
  };
  for (const auto& row : kTypes) {
    if (path.size() >= row.extension.size() &&
        path.substr(path.size() - row.extension.size()) == row.extension) {
      return row.mime;
    }
  }
  return "application/octet-stream";
}

std::optional<File> find(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : table()) {
    if (asset.path != path) continue;
    std::string content(asset.size, '\0');
    std::size_t size = content.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                reinterpret_cast<std::uint8_t*>(content.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
    return File{std::move(content), mime_type(path)};
  }
  return std::nullopt;
}

}  // namespace ostrelid::assets
