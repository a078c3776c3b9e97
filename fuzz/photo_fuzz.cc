// Photo preparation on arbitrary bytes: never a crash, and what comes out is
// a JPEG within 1280 × 1280.
#include <cstdlib>
#include <span>

#include "core/chat/photo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace photo = ostrelid::chat::photo;
  const auto jpeg = photo::prepare(std::span<const std::uint8_t>(data, size));
  if (!jpeg) return 0;
  const auto header = ostrelid::qr::header_size(*jpeg);
  if (!header || header->width > photo::kMaxSide || header->height > photo::kMaxSide) std::abort();
  return 0;
}
