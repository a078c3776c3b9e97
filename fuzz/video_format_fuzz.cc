// Feeds arbitrary bytes to the video packet readers. A body that decodes
// must encode back to the same bytes (less the bits and bytes that are
// ignored) and decode again to the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/call/video/video_format.h"

using namespace qn::call::video;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fragment(const std::uint8_t* data, std::size_t size) {
  FragmentHeader h;
  if (!FragmentHeader::decode(data, size, &h)) return;
  check(h.payload_bytes() >= 1 && h.payload_bytes() <= kFragmentPayloadBytes);
  std::uint8_t out[kFragmentHeaderBytes];
  check(h.encode(out, sizeof out) == kFragmentHeaderBytes);
  check(out[1] == (data[1] & 0x0F));
  check(out[0] == data[0] && std::memcmp(out + 2, data + 2, kFragmentHeaderBytes - 2) == 0);
  FragmentHeader again;
  check(FragmentHeader::decode(out, sizeof out, &again));
  check(again.keyframe == h.keyframe && again.retransmit == h.retransmit &&
        again.aux_bits == h.aux_bits && again.frame_id == h.frame_id && again.index == h.index &&
        again.count == h.count && again.timestamp == h.timestamp &&
        again.frame_bytes == h.frame_bytes);
}

void control(const std::uint8_t* data, std::size_t size) {
  Control c;
  if (!Control::decode(data, size, &c)) return;
  std::uint8_t out[3 + 6 * kMaxNackEntries];
  std::size_t n = c.encode(out, sizeof out);
  check(n > 0 && n <= size && n == Control::size_of(c.kind, c.nack_count));
  std::uint8_t want[sizeof out];
  std::memcpy(want, data, n);
  if (c.kind == ControlKind::VideoState) std::memset(want + 3, 0, 5);  // sent as 0, ignored
  check(std::memcmp(out, want, n) == 0);
  Control again;
  check(Control::decode(out, n, &again));
  std::uint8_t twice[sizeof out];
  check(again.encode(twice, sizeof twice) == n && std::memcmp(twice, out, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fragment(data, size);
  control(data, size);
  return 0;
}
