/*
 * Checks the byte layout of fragment headers and control messages against hand-written hex. The
 * decode tables feed each byte string to decode(), then encode the accepted ones again, so both
 * directions must agree on field order and size. Numbers are big-endian, and version 1 is the one
 * accepted. Further tests cover output buffers that are too small and field values that encode()
 * or payload_bytes() must refuse.
 */
#include "engine/call/video/video_format.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/crypto/tests/test_util.h"

namespace qn::call::video {
namespace {

// The expected header and payload size matter only for accepted input; refused rows leave them
// empty.
struct HeaderCase {
  const char* name;
  const char* bytes;
  bool ok;
  FragmentHeader want;  // checked when ok
  std::size_t payload;
};

// In the flag byte, bit 0 marks a keyframe, bit 1 a retransmission, and bits 2 and 3 hold
// aux_bits, so 0x0D is a keyframe with aux 3. The count must be exactly the frame size divided by
// 1170, rounded up: 1170 bytes need one fragment and 1171 need two. The largest frame, 524288
// bytes, needs 449, and its last fragment carries 524288 - 448 * 1170 = 128 bytes.
TEST(FragmentHeaderTest, DecodeTable) {
  const HeaderCase cases[] = {
      {"single keyframe",
       "01 01 00000007 0000 0001 0000000A 00000064",
       true,
       {true, false, 0, 7, 0, 1, 10, 100},
       100},
      {"aux bits 3",
       "01 0D 00000007 0000 0001 0000000A 00000064",
       true,
       {true, false, 3, 7, 0, 1, 10, 100},
       100},
      {"retransmit, high bits ignored",
       "01 F2 FFFFFFFF 0001 0002 FFFFFFFF 00000493",
       true,
       {false, true, 0, 0xFFFFFFFF, 1, 2, 0xFFFFFFFF, 1171},
       1},
      {"largest frame, last fragment",
       "01 00 00000001 01C0 01C1 00000000 00080000",
       true,
       {false, false, 0, 1, 448, 449, 0, 524288},
       128},
      {"largest frame, first fragment",
       "01 00 00000001 0000 01C1 00000000 00080000",
       true,
       {false, false, 0, 1, 0, 449, 0, 524288},
       1170},
      {"17 bytes", "01 00 00000001 0000 0001 00000000 000001", false, {}, 0},
      {"version 2", "02 00 00000001 0000 0001 00000000 00000001", false, {}, 0},
      {"count 0", "01 00 00000001 0000 0000 00000000 00000001", false, {}, 0},
      {"count 450", "01 00 00000001 0000 01C2 00000000 00080000", false, {}, 0},
      {"index = count", "01 00 00000001 0001 0001 00000000 00000001", false, {}, 0},
      {"frame bytes 0", "01 00 00000001 0000 0001 00000000 00000000", false, {}, 0},
      {"frame bytes 524289", "01 00 00000001 0000 01C1 00000000 00080001", false, {}, 0},
      {"2 fragments for 1170 bytes", "01 00 00000001 0000 0002 00000000 00000492", false, {}, 0},
      {"1 fragment for 1171 bytes", "01 00 00000001 0000 0001 00000000 00000493", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = qn::test::unhex(c.bytes);
    FragmentHeader h;
    // ASSERT, not EXPECT: after a wrong refusal the header fields below would mean nothing.
    ASSERT_EQ(FragmentHeader::decode(bytes.data(), bytes.size(), &h), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h.keyframe, c.want.keyframe);
    EXPECT_EQ(h.retransmit, c.want.retransmit);
    EXPECT_EQ(h.aux_bits, c.want.aux_bits);
    EXPECT_EQ(h.frame_id, c.want.frame_id);
    EXPECT_EQ(h.index, c.want.index);
    EXPECT_EQ(h.count, c.want.count);
    EXPECT_EQ(h.timestamp, c.want.timestamp);
    EXPECT_EQ(h.frame_bytes, c.want.frame_bytes);
    EXPECT_EQ(h.payload_bytes(), c.payload);
    // Encoding gives back the bytes, less the flag bits that are ignored.
    std::uint8_t out[18];
    ASSERT_EQ(h.encode(out, sizeof out), 18u);
    // The decoder drops the upper four flag bits, so 0xF2 comes back as 0x02.
    bytes[1] &= 0x0F;
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 18), bytes);
  }
}

// A null buffer or one byte too few yields 0, which is how encode() reports that it wrote no
// header.
TEST(FragmentHeaderTest, EncodeNeedsEighteenBytes) {
  FragmentHeader h{true, false, 1, 5, 0, 1, 0, 10};
  std::uint8_t out[18];
  EXPECT_EQ(h.encode(nullptr, 18), 0u);
  EXPECT_EQ(h.encode(out, 17), 0u);
  EXPECT_EQ(h.encode(out, 18), 18u);
}

// Headers built by hand skip the checks in decode(), so payload_bytes() has to cope with a count
// of 0 and an index equal to the count. In the last case index 4 would start at byte 4680 of a
// 10-byte frame, and a plain unsigned subtraction would wrap to a huge size.
TEST(FragmentHeaderTest, PayloadOfImpossibleHeadersIsZero) {
  EXPECT_EQ((FragmentHeader{false, false, 0, 1, 0, 0, 0, 10}.payload_bytes()), 0u);
  EXPECT_EQ((FragmentHeader{false, false, 0, 1, 2, 2, 0, 2000}.payload_bytes()), 0u);
  // Last fragment of a frame too short for its count: no underflow.
  EXPECT_EQ((FragmentHeader{false, false, 0, 1, 4, 5, 0, 10}.payload_bytes()), 0u);
}

// Input that decodes may still differ from what encoding gives back, because reserved fields and
// trailing bytes are not kept.
struct ControlCase {
  const char* name;
  const char* bytes;
  bool ok;
  const char* canonical;  // what encoding the decoded message gives; null: the bytes themselves
};

// Each kind has a minimum length and extra bytes after it are ignored, while a body one byte short
// is refused. An answer must be 0 or 1, an acknowledgement must name kind 5 or 6, and a nack holds
// 1 to 32 entries.
TEST(ControlTest, DecodeTable) {
  const ControlCase cases[] = {
      {"video state", "01 01 0F 00 0000 0000", true, nullptr},
      {"video state, reserved ignored", "01 01 0B 55 1234 5678", true, "01 01 0B 00 0000 0000"},
      {"receiver report", "01 02 0064 001E 0002 000493E0 03E8", true, nullptr},
      {"keyframe request", "01 03 0000000A", true, nullptr},
      {"nack of two", "01 04 02 00000005 FFFF 00000006 0003", true, nullptr},
      {"share ask", "01 05 00000001", true, nullptr},
      {"share answer yes", "01 06 00000001 01", true, nullptr},
      {"share answer no", "01 06 00000002 00", true, nullptr},
      {"share ack of ask", "01 07 05 00000001", true, nullptr},
      {"share ack of answer", "01 07 06 00000009", true, nullptr},
      {"longer body", "01 05 00000001 FFFF", true, "01 05 00000001"},
      {"version 2", "02 05 00000001", false, nullptr},
      {"kind 0", "01 00 00000001", false, nullptr},
      {"kind 8", "01 08 00000001", false, nullptr},
      {"one byte", "01", false, nullptr},
      {"short video state", "01 01 0F 00 0000 00", false, nullptr},
      {"short report", "01 02 0064 001E 0002 000493E0 03", false, nullptr},
      {"answer accept 2", "01 06 00000001 02", false, nullptr},
      {"ack of kind 7", "01 07 07 00000001", false, nullptr},
      {"nack of none", "01 04 00", false, nullptr},
      {"nack of 33", "01 04 21 00000005 FFFF", false, nullptr},
      {"nack short for its count", "01 04 02 00000005 FFFF 00000006 00", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = qn::test::unhex(c.bytes);
    Control m;
    ASSERT_EQ(Control::decode(bytes.data(), bytes.size(), &m), c.ok);
    if (!c.ok) continue;
    std::uint8_t out[256];
    std::size_t n = m.encode(out, sizeof out);
    // If encoding fails, n is 0 and the empty vector cannot match, so a refusal shows up here as
    // well.
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n),
              c.canonical ? qn::test::unhex(c.canonical) : bytes);
  }
}

// The round trip above would miss two fields swapped alike in both directions, so this checks the
// decoded values by name.
TEST(ControlTest, DecodedFields) {
  auto report = qn::test::unhex("01 02 0064 001E 0002 000493E0 03E8");
  Control m;
  ASSERT_TRUE(Control::decode(report.data(), report.size(), &m));
  EXPECT_EQ(m.kind, ControlKind::ReceiverReport);
  EXPECT_EQ(m.report.loss, 100);
  EXPECT_EQ(m.report.frames, 30);
  EXPECT_EQ(m.report.dropped, 2);
  EXPECT_EQ(m.report.rate_bps, 300000u);
  EXPECT_EQ(m.report.interval_ms, 1000);

  auto nack = qn::test::unhex("01 04 02 00000005 FFFF 00000006 0003");
  ASSERT_TRUE(Control::decode(nack.data(), nack.size(), &m));
  ASSERT_EQ(m.nack_count, 2);
  // On the wire, fragment index FFFF asks for the whole frame instead of a single fragment.
  EXPECT_EQ(m.nacks[0], (NackEntry{5, kNackWholeFrame}));
  EXPECT_EQ(m.nacks[1], (NackEntry{6, 3}));
}

TEST(ControlTest, EncodeRefusals) {
  std::uint8_t out[256];
  Control m;
  m.kind = ControlKind::Nack;
  m.nack_count = 0;
  EXPECT_EQ(m.encode(out, sizeof out), 0u);
  m.nack_count = 33;
  EXPECT_EQ(m.encode(out, sizeof out), 0u);
  m.nack_count = 32;
  // Three leading bytes (version, kind, count) and six per entry (frame id and index) make 195 for
  // a full nack; a buffer of 194 is refused.
  EXPECT_EQ(m.encode(out, sizeof out), 3u + 6 * 32);
  EXPECT_EQ(m.encode(out, 3 + 6 * 32 - 1), 0u);

  Control ack;
  ack.kind = ControlKind::ShareAck;
  // Only asks (5) and answers (6) are acknowledged, so encode() refuses the same value that
  // decode() does.
  ack.acked_kind = 7;
  EXPECT_EQ(ack.encode(out, sizeof out), 0u);
  ack.acked_kind = 6;
  EXPECT_EQ(ack.encode(out, sizeof out), 7u);
  EXPECT_EQ(ack.encode(nullptr, 7), 0u);

  Control bad;
  // Valid kinds run from 1 to 7, so 0 and 8 test the values just outside each end.
  bad.kind = static_cast<ControlKind>(0);
  EXPECT_EQ(bad.encode(out, sizeof out), 0u);
  bad.kind = static_cast<ControlKind>(8);
  EXPECT_EQ(bad.encode(out, sizeof out), 0u);
}

}  // namespace
}  // namespace qn::call::video
