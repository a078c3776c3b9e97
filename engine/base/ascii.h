// ASCII case folding for protocol texts (hex digits, fingerprint URIs,
// header names): only A-Z change, every other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace qn {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qn
