// Packet types and fixed sizes of call datagrams, shared by the handshake,
// the media loop and the per-call components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qn::net {

// Low nibble of byte 0 of every call datagram; the high nibble is always 2.
enum class PacketType : std::uint8_t {
  Hello = 1,
  KeyOffer = 2,
  KeyConfirm = 3,
  Voice = 4,
  Bye = 5,
  Text = 6,
  TextAck = 7,
  WideVoice = 8,
  QualityReport = 9,  // an empty body confirms the post-quantum rekey
  VideoFragment = 10,
  VideoControl = 11,
  PqOffer = 12,
  PqAnswer = 13,
};

inline constexpr std::uint8_t kPacketTypeHighNibble = 0x20;

// type_byte gives byte 0 of a datagram of type t.
constexpr std::uint8_t type_byte(PacketType t) {
  return static_cast<std::uint8_t>(kPacketTypeHighNibble | static_cast<std::uint8_t>(t));
}

// packet_type_of reads byte 0 of a datagram; none when its high nibble is not
// 2 or the low nibble is an unused value (0, 14, 15).
constexpr std::optional<PacketType> packet_type_of(std::uint8_t byte0) {
  if ((byte0 & 0xF0) != kPacketTypeHighNibble) return std::nullopt;
  std::uint8_t low = byte0 & 0x0F;
  if (low < static_cast<std::uint8_t>(PacketType::Hello) ||
      low > static_cast<std::uint8_t>(PacketType::PqAnswer)) {
    return std::nullopt;
  }
  return static_cast<PacketType>(low);
}

}  // namespace qn::net

namespace qn::call {

inline constexpr std::size_t kMaxDatagram = 1400;     // largest datagram a transport carries
inline constexpr std::size_t kSealOverhead = 12;      // type byte, 24-bit counter, 8-byte tag
inline constexpr std::size_t kNarrowFrameBytes = 33;  // one 20 ms narrowband frame
inline constexpr std::size_t kWideFrameBytes = 160;   // one 20 ms wideband frame
inline constexpr int kMaxFramesPerPacket = 10;        // narrowband frames in one Voice packet
inline constexpr std::size_t kMaxTextBytes = 928;     // text of one Text packet
inline constexpr std::size_t kTextHeaderBytes = 16;   // id and time before the text
inline constexpr std::size_t kTextAckBytes = 8;       // the acknowledged id
inline constexpr std::size_t kQualityReportBytes = 12;
inline constexpr std::uint32_t kFrameMs = 20;  // one speech frame of playout

}  // namespace qn::call
