// Deferred delivery's readers on fuzzed input: places read from line texts,
// and envelopes rebuilt from lines made of fuzz bytes (kind, text, time to
// live, forwarded). Nothing may crash, a place read is always in range, and
// every envelope rebuilt encodes to a text that reads back as itself.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/chat/envelope.h"
#include "core/chat/envelope_text.h"
#include "core/chat/resume.h"

namespace {

namespace chat = ostrelid::chat;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const auto place = chat::resume::parse_place(rest);
    if (place) {
      check(std::isfinite(place->lat) && std::isfinite(place->lon));
      check(std::fabs(place->lat) <= 90 && std::fabs(place->lon) <= 180);
    }
    return 0;
  }
  if (rest.size() < 8) return 0;
  std::int64_t ttl = 0;
  std::memcpy(&ttl, rest.data(), sizeof ttl);
  chat::ChatLine line = chat::ChatLine::make("0123456789abcdef", true,
                                             chat::envelope::utf8_lossy(rest.substr(8)), 0);
  line.kind = static_cast<chat::Kind>((data[0] >> 1) % 6);
  line.forwarded = (data[0] & 0x80) != 0;
  // Small times to live as often as huge ones.
  line.ttl_sec = (data[0] & 0x40) ? ttl : ttl % 100000;
  const auto envelope = chat::resume::envelope_for(line);
  if (!envelope) return 0;
  check(chat::envelope::ChatEnvelope::decode(envelope->encode()) == envelope);
  return 0;
}
