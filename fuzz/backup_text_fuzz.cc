// The backup text reader on arbitrary text: it must never crash, and what it
// reads must write and read back the same (the written "atus" being the
// line's stamp).
#include <cstdlib>
#include <string_view>

#include "core/backup/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace backup = ostrelid::backup;
  auto first = backup::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  for (auto& m : first->messages) {
    m.line.at_us = backup::encoded_stamp(m.line);
    if (m.image_id && !backup::safe_image_id(*m.image_id)) std::abort();
    if (backup::thread_key(m.thread) != m.thread) std::abort();
  }
  const auto again = backup::decode(backup::encode(*first));
  if (!again || !(*again == *first)) std::abort();
  return 0;
}
