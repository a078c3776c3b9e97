// Reading texts out of the engine's C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qn::text {

using Getter = std::function<std::int32_t(char* buffer, std::int32_t capacity)>;

// read_c_string calls getter with `first` bytes (256 unless given), and once
// more with the whole length when that was too small; nothing when the engine
// reports failure. A getter that computes its text anew on each call (a
// signature, an opened or sealed message) is given room for its whole text
// at once, so the work is done once.
std::optional<std::string> read_c_string(const Getter& getter, std::size_t first = 256);

// utf8_lossy replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// utf8_valid is true when utf8_lossy would change nothing.
bool utf8_valid(std::string_view bytes);

// c_argument returns a NUL-terminated copy, or nothing for a text that holds
// a NUL byte (such a text never reaches the engine).
std::optional<std::string> c_argument(std::string_view text);

}  // namespace qn::text
