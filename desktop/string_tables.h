// The 11 string tables as JSON text, embedded at build time from
// web/strings/ (the interface carries the same files).
#pragma once

#include <span>
#include <string_view>

namespace ostrelid::words {

struct Document {
  std::string_view code;
  std::string_view text;
};

// string_tables answers the documents in the order of kCodes.
std::span<const Document> string_tables();

}  // namespace ostrelid::words
