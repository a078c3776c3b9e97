// The report's redaction on arbitrary text: it never crashes, and a dotted
// quad set into the text between separators never comes out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  static constexpr std::string_view kSeparators = " ,;()\"'=/[]@#<>";
  // Four parts of 1 to 3 digits, two separators, and where it goes.
  std::string quad;
  for (int i = 0; i < 4; ++i) {
    if (i) quad += '.';
    quad += std::to_string(data[i] % 2 ? data[i] : data[i] * 3u % 1000u);
  }
  const char left = kSeparators[data[4] % kSeparators.size()];
  const char right = kSeparators[data[5] % kSeparators.size()];
  std::string text(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::size_t at = text.empty() ? 0 : (data[6] | data[7] << 8) % (text.size() + 1);
  const std::string needle = std::string(1, left) + quad + right;
  text.insert(at, needle);

  const std::string out = ostrelid::diagnostics::redact(text);
  if (out.find(needle) != std::string::npos) std::abort();
  return 0;
}
