#include "desktop/assets.h"

#include <brotli/decode.h>

#include <future>
#include <mutex>
#include <system_error>

namespace ostrelid::assets {

namespace {

std::optional<File> decode(std::string_view path) {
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

// One file decoded ahead, handed to the first find of its path.
struct Ahead {
  std::mutex mutex;
  std::string_view path;
  std::future<std::optional<File>> file;
};

Ahead& ahead() {
  static Ahead one;
  return one;
}

}  // namespace

void decode_script_ahead() {
  for (const auto& asset : table()) {
    if (!asset.path.ends_with(".js")) continue;
    auto& one = ahead();
    const std::lock_guard lock(one.mutex);
    try {
      one.file = std::async(std::launch::async, [path = asset.path] { return decode(path); });
      one.path = asset.path;
    } catch (const std::system_error&) {
      // No thread: the request decodes it, as any other file.
    }
    return;
  }
}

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
  std::future<std::optional<File>> decoded;
  {
    auto& one = ahead();
    const std::lock_guard lock(one.mutex);
    if (one.file.valid() && one.path == path) {
      decoded = std::move(one.file);
      one.path = {};
    }
  }
  if (decoded.valid()) return decoded.get();
  return decode(path);
}

}  // namespace ostrelid::assets
