// The lenient link parser and the hex parser on arbitrary text: what they
// accept must print and parse back to the same fingerprint.
#include <cstdlib>
#include <string_view>

#include "engine/id/fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qn::id::Fingerprint;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Fingerprint fp, back;
  if (Fingerprint::from_uri(text, fp)) {
    if (!Fingerprint::from_uri(fp.to_uri(), back) || !(back == fp)) std::abort();
    if (fp.to_display().size() != 19 || fp.to_words().empty()) std::abort();
  }
  if (Fingerprint::from_hex(text, fp)) {
    if (!Fingerprint::from_hex(fp.to_hex(), back) || !(back == fp)) std::abort();
  }
  return 0;
}
