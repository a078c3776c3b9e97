// The chat envelope reader on arbitrary text: it must never crash, and what
// it reads, written again, must read back the same (locations come back as
// their five-digit form, which then stays put). The same text also goes
// through the other readers of peer text: message pieces and file names.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chat/envelope.h"

namespace {

using ostrelid::chat::envelope::ChatEnvelope;
namespace env = ostrelid::chat::envelope;

// As the written text reads back: places at five fraction digits.
ChatEnvelope as_written(const ChatEnvelope& e) {
  const env::Loc* loc = e.get<env::Loc>();
  if (!loc) return e;
  env::Loc copy = *loc;
  copy.lat = *env::java_double(env::fixed(loc->lat));
  copy.lon = *env::java_double(env::fixed(loc->lon));
  return copy;
}

void check_pieces(std::string_view text) {
  std::string joined;
  for (std::string_view piece : env::text_pieces(text)) {
    if (piece.size() > env::kPieceBytes || piece.empty()) std::abort();
    joined += piece;
  }
  if (joined != text) std::abort();
  const std::string name = env::safe_file_name(text);
  if (name.empty() || env::utf16_len(name) > 200) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0) check_pieces(text);
  const auto first = ChatEnvelope::decode(text);
  if (!first) return 0;
  const std::string written = first->encode();
  const auto again = ChatEnvelope::decode(written);
  if (!again || !(*again == as_written(*first))) std::abort();
  if (again->encode() != written) std::abort();
  return 0;
}
