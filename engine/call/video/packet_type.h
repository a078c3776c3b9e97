// Packet-type numbers of the call datagrams that carry video: the low nibble
// of byte 0 (the byte itself is 0x20 | type). The call owns the full table;
// these two must match it.
#pragma once

#include <cstdint>

namespace qn::call::video {

inline constexpr std::uint8_t kPacketVideoFragment = 10;
inline constexpr std::uint8_t kPacketVideoControl = 11;

}  // namespace qn::call::video
