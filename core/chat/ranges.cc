/*
 * Writes lists of piece ranges as compact text and reads them back under limits set by the caller.
 * Reading runs in one direction: decode bounds the item count, split cuts the text, item and
 * number check each part, and merged puts the result in order. One bad item refuses the whole
 * text, so a caller gets no partial list.
 */
#include "core/chat/ranges.h"

#include <algorithm>

namespace ostrelid::chat::ranges {
namespace {

// split cuts at every separator; empty parts count.
std::vector<std::string_view> split(std::string_view text, char sep) {
  // There is at least one part, even for an empty text, so item may use front and back unchecked.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<Range> item(std::string_view text, std::uint32_t total) {
  const auto parts = split(text, '-');
  if (parts.size() > 2) return std::nullopt;
  // A lone "9" is both front and back and becomes 9 to 9; "5-" has an empty back half, which
  // number refuses.
  const auto a = number(parts.front());
  const auto b = number(parts.back());
  // Ends are inclusive: with a total of 10, "0-9" passes and "0-10" does not.
  if (!a || !b || *a > *b || *b >= total) return std::nullopt;
  return Range{*a, *b};
}

}  // namespace

std::string encode(const std::vector<Range>& ranges) {
  std::string text;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ranges[i].start);
    if (ranges[i].end != ranges[i].start) {
      text += '-';
      text += std::to_string(ranges[i].end);
    }
  }
  return text;
}

std::optional<std::vector<Range>> decode(std::string_view text, std::uint32_t total,
                                         std::size_t max) {
  if (text.empty() || total == 0) return std::nullopt;
  // Count before splitting, so that a flood of commas costs nothing.
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) >= max) {
    // Two commas mean three items, so a max of 3 admits two commas and refuses three.
    return std::nullopt;
  }
  std::vector<Range> list;
  for (std::string_view part : split(text, ',')) {
    const auto r = item(part, total);
    if (!r) return std::nullopt;
    list.push_back(*r);
  }
  return merged(std::move(list));
}

std::vector<Range> merged(std::vector<Range> list) {
  std::stable_sort(list.begin(), list.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Range> out;
  for (const Range& r : list) {
    // The 64-bit sum cannot wrap. After 0-4, a start of 5 joins and a start of 6 opens a new
    // range.
    if (!out.empty() && std::uint64_t{r.start} <= std::uint64_t{out.back().end} + 1) {
      // A later range may lie inside the last: 0-9 then 2-3 must keep 9.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::optional<std::uint32_t> number(std::string_view text) {
  // Nine digits reach at most 999999999, so the 32-bit sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace ostrelid::chat::ranges
