/*
 * Pins packet type bytes on the wire, high nibble 2 over a type number from 1 to 13, by converting
 * in both directions.
 */
#include "engine/call/packet_type.h"

#include <gtest/gtest.h>

#include "engine/call/video/packet_type.h"

namespace qn::net {
namespace {

TEST(PacketType, TypeByte) {
  EXPECT_EQ(type_byte(PacketType::Hello), 0x21);
  EXPECT_EQ(type_byte(PacketType::Text), 0x26);
  EXPECT_EQ(type_byte(PacketType::PqAnswer), 0x2D);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    auto t = packet_type_of(static_cast<std::uint8_t>(b));
    // 0x2D is type 13, while 0x20, 0x2E and 0x31 must give no type.
    bool known = (b >> 4) == 2 && (b & 15) >= 1 && (b & 15) <= 13;
    ASSERT_EQ(t.has_value(), known);
    if (known) {
      EXPECT_EQ(type_byte(*t), b);
    }
  }
  // The numbers the video channel sends under.
  EXPECT_EQ(qn::call::video::kPacketVideoFragment, 10);
  EXPECT_EQ(qn::call::video::kPacketVideoControl, 11);
}

}  // namespace
}  // namespace qn::net
