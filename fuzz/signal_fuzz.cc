// The signalling text reader on arbitrary bytes: it must never crash, what
// it gives must meet its kind's requirements, and writing it out must read
// back as the same message while the written text keeps within the limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/chat/envelope_text.h"
#include "core/signal/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sg = ostrelid::signal;
  using ostrelid::chat::envelope::utf16_len;
  auto m = sg::SignalMessage::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  if (m->from.empty() || m->candidates.size() > sg::kMaxCandidates) std::abort();
  if ((m->call && !sg::looks_like_call_id(*m->call)) ||
      (m->resume && !sg::looks_like_call_id(*m->resume))) {
    std::abort();
  }
  const std::string text = m->encode();
  // Replacement characters can make a body longer than it came in.
  const std::size_t body_at = text.rfind("\nbody=");
  const bool fits = utf16_len(text) <= sg::kMaxTextUnits &&
                    (!m->body || text.size() - body_at - 7 <= sg::kMaxBodyUnits);
  if (!fits) return 0;
  auto again = sg::SignalMessage::decode(text);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
