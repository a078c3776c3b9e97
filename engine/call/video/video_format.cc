#include "engine/call/video/video_format.h"

namespace qn::call::video {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(get16(p)) << 16) | get16(p + 2);
}

constexpr std::uint8_t kKeyframeBit = 0x01;
constexpr std::uint8_t kRetransmitBit = 0x02;
constexpr int kAuxShift = 2;

bool frame_length_fits(std::uint32_t count, std::uint32_t frame_bytes) {
  return kFragmentPayloadBytes * (count - 1) < frame_bytes &&
         frame_bytes <= kFragmentPayloadBytes * count;
}

}  // namespace

std::size_t FragmentHeader::encode(std::uint8_t* buffer, std::size_t capacity) const {
  if (buffer == nullptr || capacity < kFragmentHeaderBytes) return 0;
  buffer[0] = kVersion;
  buffer[1] =
      static_cast<std::uint8_t>((keyframe ? kKeyframeBit : 0) | (retransmit ? kRetransmitBit : 0) |
                                ((aux_bits & 0x03) << kAuxShift));
  put32(buffer + 2, frame_id);
  put16(buffer + 6, index);
  put16(buffer + 8, count);
  put32(buffer + 10, timestamp);
  put32(buffer + 14, frame_bytes);
  return kFragmentHeaderBytes;
}

bool FragmentHeader::decode(const std::uint8_t* bytes, std::size_t length, FragmentHeader* out) {
  if (bytes == nullptr || out == nullptr || length < kFragmentHeaderBytes) return false;
  if (bytes[0] != kVersion) return false;
  FragmentHeader h;
  h.keyframe = (bytes[1] & kKeyframeBit) != 0;
  h.retransmit = (bytes[1] & kRetransmitBit) != 0;
  h.aux_bits = (bytes[1] >> kAuxShift) & 0x03;
  h.frame_id = get32(bytes + 2);
  h.index = get16(bytes + 6);
  h.count = get16(bytes + 8);
  h.timestamp = get32(bytes + 10);
  h.frame_bytes = get32(bytes + 14);
  if (h.count < 1 || h.count > kMaxFragments || h.index >= h.count) return false;
  if (h.frame_bytes < 1 || h.frame_bytes > kMaxFrameBytes) return false;
  if (!frame_length_fits(h.count, h.frame_bytes)) return false;
  *out = h;
  return true;
}

std::size_t FragmentHeader::payload_bytes() const {
  if (count == 0 || index >= count) return 0;
  if (index + 1 < count) return kFragmentPayloadBytes;
  std::uint64_t before = std::uint64_t{kFragmentPayloadBytes} * (count - 1);
  // A frame length that the count cannot hold implies nothing sensible.
  if (frame_bytes <= before) return 0;
  return static_cast<std::size_t>(frame_bytes - before);
}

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
  if (kind == ControlKind::Nack && (nack_count == 0 || nack_count > kMaxNackEntries)) return 0;
  if (kind == ControlKind::ShareAck && acked_kind != 5 && acked_kind != 6) return 0;
  std::size_t size = size_of(kind, nack_count);
  if (size == 0 || buffer == nullptr || capacity < size) return 0;
  buffer[0] = kVersion;
  buffer[1] = static_cast<std::uint8_t>(kind);
  std::uint8_t* p = buffer + 2;
  switch (kind) {
    case ControlKind::VideoState:
      p[0] = flags;
      for (int i = 1; i < 6; ++i) p[i] = 0;
      break;
    case ControlKind::ReceiverReport:
      put16(p, report.loss);
      put16(p + 2, report.frames);
      put16(p + 4, report.dropped);
      put32(p + 6, report.rate_bps);
      put16(p + 10, report.interval_ms);
      break;
    case ControlKind::KeyframeRequest:
      put32(p, keyframe_frame_id);
      break;
    case ControlKind::Nack:
      p[0] = nack_count;
      for (std::size_t i = 0; i < nack_count; ++i) {
        put32(p + 1 + 6 * i, nacks[i].frame_id);
        put16(p + 5 + 6 * i, nacks[i].index);
      }
      break;
    case ControlKind::ShareAsk:
      put32(p, request_id);
      break;
    case ControlKind::ShareAnswer:
      put32(p, request_id);
      p[4] = accept != 0 ? 1 : 0;
      break;
    case ControlKind::ShareAck:
      p[0] = acked_kind;
      put32(p + 1, request_id);
      break;
  }
  return size;
}

bool Control::decode(const std::uint8_t* bytes, std::size_t length, Control* out) {
  if (bytes == nullptr || out == nullptr || length < 2 || bytes[0] != kVersion) return false;
  if (bytes[1] < 1 || bytes[1] > 7) return false;
  Control c;
  c.kind = static_cast<ControlKind>(bytes[1]);
  std::size_t n = 0;
  if (c.kind == ControlKind::Nack) {
    if (length < 3) return false;
    n = bytes[2];
    if (n < 1 || n > kMaxNackEntries) return false;
  }
  if (length < size_of(c.kind, n)) return false;
  const std::uint8_t* p = bytes + 2;
  switch (c.kind) {
    case ControlKind::VideoState:
      c.flags = p[0];
      c.reserved_a = get16(p + 2);
      c.reserved_b = get16(p + 4);
      break;
    case ControlKind::ReceiverReport:
      c.report.loss = get16(p);
      c.report.frames = get16(p + 2);
      c.report.dropped = get16(p + 4);
      c.report.rate_bps = get32(p + 6);
      c.report.interval_ms = get16(p + 10);
      break;
    case ControlKind::KeyframeRequest:
      c.keyframe_frame_id = get32(p);
      break;
    case ControlKind::Nack:
      c.nack_count = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        c.nacks[i] = NackEntry{get32(p + 1 + 6 * i), get16(p + 5 + 6 * i)};
      }
      break;
    case ControlKind::ShareAsk:
      c.request_id = get32(p);
      break;
    case ControlKind::ShareAnswer:
      c.request_id = get32(p);
      c.accept = p[4];
      if (c.accept > 1) return false;
      break;
    case ControlKind::ShareAck:
      c.acked_kind = p[0];
      c.request_id = get32(p + 1);
      if (c.acked_kind != 5 && c.acked_kind != 6) return false;
      break;
  }
  *out = c;
  return true;
}

}  // namespace qn::call::video
