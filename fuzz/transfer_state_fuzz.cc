// The state file of an incoming transfer on arbitrary text: a state that
// reads is consistent and writes back to a text that reads the same.
#include <cstdlib>
#include <string_view>

#include "core/chat/transfer_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ti = ostrelid::chat::transfer_in;
  const auto part = ti::read_state({reinterpret_cast<const char*>(data), size});
  if (!part) return 0;
  if (part->have.size() != part->total || part->count > part->total) std::abort();
  const auto again = ti::read_state(ti::state_text(*part));
  if (!again || !(*again == *part)) std::abort();
  return 0;
}
