// The interface's files, embedded Brotli-compressed at build time and
// decompressed when the page asks for one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrelid::assets {

struct Asset {
  std::string_view path;                 // "/index.html", "/assets/index-….js"
  std::span<const std::uint8_t> brotli;  // stored bytes
  std::size_t size;                      // content bytes
};

std::span<const Asset> table();

// script_digest is the SHA-256 of the script bundle as a policy source
// ("'sha256-…'").
std::string_view script_digest();

struct File {
  std::string content;
  std::string_view mime;
};

// find answers the decompressed file at path ("/" means "/index.html"), or
// none when the table has no such path or its bytes do not decompress.
std::optional<File> find(std::string_view path);

// decode_script_ahead decodes the script bundle on a thread of its own;
// the next find of it takes that copy (waiting for it if need be) instead
// of decoding on the caller's thread, the page's main loop.
void decode_script_ahead();

// mime_type answers the content type for a path's extension.
std::string_view mime_type(std::string_view path);

}  // namespace ostrelid::assets
