/*
 * Turns fragment headers and control messages into bytes and back. The encoders finish their
 * checks before the first byte is written, so a refused message returns 0 and leaves the buffer as
 * it was. The decoders fill a local object and copy it out after the last check, so a failure
 * leaves *out unchanged. Encoder and decoder must keep the same field order, and the size given to
 * each writer must match the fields written through it.
 */
#include "engine/call/video/video_format.h"

#include "engine/base/bytes.h"

namespace qn::call::video {
namespace {

constexpr std::uint8_t kKeyframeBit = 0x01;
constexpr std::uint8_t kRetransmitBit = 0x02;
constexpr int kAuxShift = 2;

// True when the last fragment would carry between 1 and 1170 bytes: a count of 3 fits frames of
// 2341 to 3510 bytes. The count must be at least 1, because count - 1 wraps at 0.
bool frame_length_fits(std::uint32_t count, std::uint32_t frame_bytes) {
  return kFragmentPayloadBytes * (count - 1) < frame_bytes &&
         frame_bytes <= kFragmentPayloadBytes * count;
}

}  // namespace

std::size_t FragmentHeader::encode(std::uint8_t* buffer, std::size_t capacity) const {
  if (buffer == nullptr || capacity < kFragmentHeaderBytes) return 0;
  // Bit 0 is the keyframe, bit 1 the retransmit, bits 2 and 3 the aux bits. A keyframe with
  // aux_bits 2 gives 0x01 | 0x08 = 0x09. The mask keeps a larger aux_bits from spilling into
  // higher bits.
  const auto bits =
      static_cast<std::uint8_t>((keyframe ? kKeyframeBit : 0) | (retransmit ? kRetransmitBit : 0) |
                                ((aux_bits & 0x03) << kAuxShift));
  ByteWriter({buffer, kFragmentHeaderBytes})
      .u8(kVersion)
      .u8(bits)
      .u32(frame_id)
      .u16(index)
      .u16(count)
      .u32(timestamp)
      .u32(frame_bytes);
  return kFragmentHeaderBytes;
}

bool FragmentHeader::decode(const std::uint8_t* bytes, std::size_t length, FragmentHeader* out) {
  if (bytes == nullptr || out == nullptr) return false;
  ByteReader in(bytes, length);
  std::uint8_t version = 0, bits = 0;
  FragmentHeader h;
  if (!in.u8(version) || version != kVersion || !in.u8(bits) || !in.u32(h.frame_id) ||
      !in.u16(h.index) || !in.u16(h.count) || !in.u32(h.timestamp) || !in.u32(h.frame_bytes)) {
    return false;
  }
  h.keyframe = (bits & kKeyframeBit) != 0;
  h.retransmit = (bits & kRetransmitBit) != 0;
  h.aux_bits = (bits >> kAuxShift) & 0x03;
  // This has to come before frame_length_fits(), which relies on a count of at least 1.
  if (h.count < 1 || h.count > kMaxFragments || h.index >= h.count) return false;
  if (h.frame_bytes < 1 || h.frame_bytes > kMaxFrameBytes) return false;
  if (!frame_length_fits(h.count, h.frame_bytes)) return false;
  *out = h;
  return true;
}

// The last fragment takes what the full ones leave: a frame of 3000 bytes in 3 fragments gives
// 1170, 1170 and 660.
std::size_t FragmentHeader::payload_bytes() const {
  if (count == 0 || index >= count) return 0;
  if (index + 1 < count) return kFragmentPayloadBytes;
  std::uint64_t before = std::uint64_t{kFragmentPayloadBytes} * (count - 1);
  // A frame length that the count cannot hold implies nothing sensible.
  if (frame_bytes <= before) return 0;
  return static_cast<std::size_t>(frame_bytes - before);
}

// Sizes include the version and kind bytes, so a Nack of two entries takes 3 + 6 * 2 = 15. A new
// kind needs a case here, or encode() refuses it.
std::size_t Control::size_of(ControlKind kind, std::size_t nack_count) {
  switch (kind) {
    case ControlKind::VideoState:
      return 8;
    case ControlKind::ReceiverReport:
      return 14;
    case ControlKind::KeyframeRequest:
      return 6;
    case ControlKind::Nack:
      return 3 + 6 * nack_count;
    case ControlKind::ShareAsk:
      return 6;
    case ControlKind::ShareAnswer:
      return 7;
    case ControlKind::ShareAck:
      return 7;
  }
  return 0;
}

std::size_t Control::encode(std::uint8_t* buffer, std::size_t capacity) const {
  // The upper bound also keeps the loop below from reading past the nacks array.
  if (kind == ControlKind::Nack && (nack_count == 0 || nack_count > kMaxNackEntries)) return 0;
  if (kind == ControlKind::ShareAck && acked_kind != 5 && acked_kind != 6) return 0;
  std::size_t size = size_of(kind, nack_count);
  if (size == 0 || buffer == nullptr || capacity < size) return 0;
  ByteWriter w({buffer, size});
  w.u8(kVersion).u8(static_cast<std::uint8_t>(kind));
  switch (kind) {
    case ControlKind::VideoState:
      w.u8(flags).zeros(5);  // a pad byte and the two reserved fields
      break;
    case ControlKind::ReceiverReport:
      w.u16(report.loss)
          .u16(report.frames)
          .u16(report.dropped)
          .u32(report.rate_bps)
          .u16(report.interval_ms);
      break;
    case ControlKind::KeyframeRequest:
      w.u32(keyframe_frame_id);
      break;
    case ControlKind::Nack:
      w.u8(nack_count);
      for (std::size_t i = 0; i < nack_count; ++i) w.u32(nacks[i].frame_id).u16(nacks[i].index);
      break;
    case ControlKind::ShareAsk:
      w.u32(request_id);
      break;
    case ControlKind::ShareAnswer:
      // Any nonzero accept goes out as 1, since decode() refuses values above 1.
      w.u32(request_id).u8(accept != 0 ? 1 : 0);
      break;
    case ControlKind::ShareAck:
      w.u8(acked_kind).u32(request_id);
      break;
  }
  return size;
}

bool Control::decode(const std::uint8_t* bytes, std::size_t length, Control* out) {
  if (bytes == nullptr || out == nullptr) return false;
  ByteReader in(bytes, length);  // bytes past the message are ignored
  std::uint8_t version = 0, kind = 0;
  // The range is checked on the raw byte, so the cast below yields a named kind.
  if (!in.u8(version) || version != kVersion || !in.u8(kind) || kind < 1 || kind > 7) {
    return false;
  }
  Control c;
  c.kind = static_cast<ControlKind>(kind);
  bool ok = false;
  switch (c.kind) {
    case ControlKind::VideoState:
      ok = in.u8(c.flags) && in.skip(1) && in.u16(c.reserved_a) && in.u16(c.reserved_b);
      break;
    case ControlKind::ReceiverReport:
      ok = in.u16(c.report.loss) && in.u16(c.report.frames) && in.u16(c.report.dropped) &&
           in.u32(c.report.rate_bps) && in.u16(c.report.interval_ms);
      break;
    case ControlKind::KeyframeRequest:
      ok = in.u32(c.keyframe_frame_id);
      break;
    case ControlKind::Nack:
      // A count outside 1 to 32 clears ok, which stops the loop before it can write past the
      // array.
      ok = in.u8(c.nack_count) && c.nack_count >= 1 && c.nack_count <= kMaxNackEntries;
      for (std::size_t i = 0; ok && i < c.nack_count; ++i) {
        ok = in.u32(c.nacks[i].frame_id) && in.u16(c.nacks[i].index);
      }
      break;
    case ControlKind::ShareAsk:
      ok = in.u32(c.request_id);
      break;
    case ControlKind::ShareAnswer:
      ok = in.u32(c.request_id) && in.u8(c.accept) && c.accept <= 1;
      break;
    case ControlKind::ShareAck:
      ok = in.u8(c.acked_kind) && in.u32(c.request_id) && (c.acked_kind == 5 || c.acked_kind == 6);
      break;
  }
  if (!ok) return false;
  *out = c;
  return true;
}

}  // namespace qn::call::video
