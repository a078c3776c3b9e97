// Pictures from outside on arbitrary bytes: loading, shrinking and searching
// for a code must never crash, and a picture is loaded only within the size
// limits that its header states.
#include <cstdlib>
#include <span>

#include "core/qr/qr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qr = ostrelid::qr;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = qr::header_size(bytes);
  const auto picture = qr::prepare(bytes);
  if (picture) {
    if (!header || !qr::accepted(*header)) std::abort();
    if (picture->size.width > qr::kSearchBound || picture->size.height > qr::kSearchBound) {
      std::abort();
    }
    if (picture->pixels.size() != std::size_t{picture->size.width} * picture->size.height) {
      std::abort();
    }
    qr::scan(*picture);
  }
  return 0;
}
