// Packet-type numbers of the call datagrams that carry video, taken from the
// call's table: the low nibble of byte 0 (the byte itself is 0x20 | type).
#pragma once

#include <cstdint>

#include "engine/call/packet_type.h"

namespace qn::call::video {

inline constexpr std::uint8_t kPacketVideoFragment =
    static_cast<std::uint8_t>(net::PacketType::VideoFragment);
inline constexpr std::uint8_t kPacketVideoControl =
    static_cast<std::uint8_t>(net::PacketType::VideoControl);

}  // namespace qn::call::video
