// Reading texts out of the engine's C interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qn::text {

using Getter = std::function<std::int32_t(char* buffer, std::int32_t capacity)>;

// read_c_string calls getter with 256 bytes, and once more with the whole
// length when that was too small; nothing when the engine reports failure.
std::optional<std::string> read_c_string(const Getter& getter);

// utf8_lossy replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// utf8_valid is true when utf8_lossy would change nothing.
bool utf8_valid(std::string_view bytes);

// c_argument returns a NUL-terminated copy, or nothing for a text that holds
// a NUL byte (such a text never reaches the engine).
std::optional<std::string> c_argument(std::string_view text);

}  // namespace qn::text
