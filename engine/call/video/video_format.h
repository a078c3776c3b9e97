// Bodies of the two video packets: the fragment header in front of a piece of
// an encoded frame, and the control messages (state, feedback, share
// negotiation). Encoders and decoders work in place and never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qn::call::video {

inline constexpr std::size_t kFragmentHeaderBytes = 18;
inline constexpr std::size_t kFragmentPayloadBytes = 1170;
inline constexpr std::uint16_t kMaxFragments = 449;
inline constexpr std::uint32_t kMaxFrameBytes = 524288;
inline constexpr std::size_t kMaxBodyBytes = kFragmentHeaderBytes + kFragmentPayloadBytes;
inline constexpr std::uint16_t kNackWholeFrame = 0xFFFF;
inline constexpr std::size_t kMaxNackEntries = 32;
inline constexpr std::uint8_t kVersion = 1;

// Video flags byte announced in a VideoState.
inline constexpr std::uint8_t kFlagCapable = 0x01;
inline constexpr std::uint8_t kFlagAllowed = 0x02;
inline constexpr std::uint8_t kFlagSending = 0x04;
inline constexpr std::uint8_t kFlagPresent = 0x08;

// Fragments a frame of `frame_bytes` is cut into.
constexpr std::uint32_t fragment_count(std::uint32_t frame_bytes) {
  return (frame_bytes + kFragmentPayloadBytes - 1) / kFragmentPayloadBytes;
}

struct FragmentHeader {
  bool keyframe = false;
  bool retransmit = false;
  std::uint8_t aux_bits = 0;  // two bits carried unchanged between the applications
  std::uint32_t frame_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t frame_bytes = 0;

  // Writes the 18 header bytes; returns 18, or 0 when `buffer` is null or
  // `capacity` is under 18.
  std::size_t encode(std::uint8_t* buffer, std::size_t capacity) const;
  // True when `bytes` hold a well-formed header of version 1 whose count,
  // index and frame length agree.
  static bool decode(const std::uint8_t* bytes, std::size_t length, FragmentHeader* out);
  // Payload length this header implies; 0 when count is 0, index is out of
  // range, or the frame length is too short for the count.
  std::size_t payload_bytes() const;
};

struct NackEntry {
  std::uint32_t frame_id = 0;
  std::uint16_t index = 0;  // kNackWholeFrame: every fragment of the frame
  bool operator==(const NackEntry&) const = default;
};

struct FrameInfo {
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t keyframe = 0;
  std::uint8_t aux_bits = 0;
};

enum class ControlKind : std::uint8_t {
  VideoState = 1,
  ReceiverReport = 2,
  KeyframeRequest = 3,
  Nack = 4,
  ShareAsk = 5,
  ShareAnswer = 6,
  ShareAck = 7,
};

struct ReceiverReport {
  std::uint16_t loss = 0;  // per mille
  std::uint16_t frames = 0;
  std::uint16_t dropped = 0;
  std::uint32_t rate_bps = 0;
  std::uint16_t interval_ms = 0;
};

struct Control {
  ControlKind kind{};
  // VideoState
  std::uint8_t flags = 0;
  std::uint16_t reserved_a = 0;  // read and ignored; sent as 0
  std::uint16_t reserved_b = 0;
  // ReceiverReport
  ReceiverReport report;
  // KeyframeRequest
  std::uint32_t keyframe_frame_id = 0;
  // Nack
  std::uint8_t nack_count = 0;
  std::array<NackEntry, kMaxNackEntries> nacks{};
  // ShareAsk, ShareAnswer, ShareAck
  std::uint32_t request_id = 0;
  std::uint8_t accept = 0;
  std::uint8_t acked_kind = 0;

  // Bytes a message of this kind takes (with `nack_count` entries for a
  // Nack); 0 for an unknown kind.
  static std::size_t size_of(ControlKind kind, std::size_t nack_count);
  // Writes the message; returns its length, or 0 for an unknown kind, a Nack
  // of 0 or more than 32 entries, a ShareAck not acking 5 or 6, or a short
  // or missing buffer.
  std::size_t encode(std::uint8_t* buffer, std::size_t capacity) const;
  // True for version 1, a known kind and enough bytes for it; bytes past
  // the kind's size are ignored.
  static bool decode(const std::uint8_t* bytes, std::size_t length, Control* out);
};

}  // namespace qn::call::video
