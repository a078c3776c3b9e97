// Ranges of missing transfer pieces and their text, "0-4,9": what a
// receiver asks for in the "g" field of an fneed envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelid::chat::ranges {

// Pieces start..end, both included; start <= end.
struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const Range&) const = default;
};

// encode writes the ranges in the given order, "a" for a single piece and
// "a-b" otherwise, joined by ","; nothing is checked or merged.
std::string encode(const std::vector<Range>& ranges);

// decode reads a range list for a transfer of `total` pieces, at most `max`
// items as written (before merging). Every item must be valid and end below
// total; otherwise, and for an empty text or a total of 0, nothing. The
// result is sorted and merged.
std::optional<std::vector<Range>> decode(std::string_view text, std::uint32_t total,
                                         std::size_t max);

// merged sorts by start (then end) and joins overlapping or adjacent ranges.
std::vector<Range> merged(std::vector<Range> list);

// number reads 1 to 9 ASCII digits (leading zeros allowed).
std::optional<std::uint32_t> number(std::string_view text);

}  // namespace ostrelid::chat::ranges
