/*
 * Runs the byte reader and writer over short arrays to pin down byte order, length prefixes and
 * the two failure rules: a failed read consumes nothing, and a failed writer stays failed.
 */
#include "engine/base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qn {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReader, ReadsBigEndianAndStaysPutOnFailure) {
  const Bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
  ByteReader r(in);
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0, d = 0;
  ASSERT_TRUE(r.u8(a));
  ASSERT_TRUE(r.u16(b));
  ASSERT_TRUE(r.u24(c));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x040506u);
  std::uint64_t e = 0;
  // Six of the ten bytes are read, so eight do not fit; the u32 below still gets the last four.
  EXPECT_FALSE(r.u64(e));  // 4 left
  EXPECT_EQ(r.remaining(), 4u);
  ASSERT_TRUE(r.u32(d));
  EXPECT_EQ(d, 0x0708090au);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(a));
  EXPECT_EQ(a, 0x01);  // untouched by the failed read
}

TEST(ByteReader, LengthPrefixedFields) {
  struct Case {
    Bytes in;
    int width;
    bool ok;
    std::size_t body, left;
  };
  // In the first row the prefix 2 takes aa bb and leaves cc. In the third, four zero bytes are a
  // valid length of an empty body.
  const Case cases[] = {
      {{0x02, 0xaa, 0xbb, 0xcc}, 1, true, 2, 1},
      {{0x00, 0x03, 0xaa, 0xbb, 0xcc}, 2, true, 3, 0},
      {{0x00, 0x00, 0x00, 0x00}, 4, true, 0, 0},
      {{0x03, 0xaa, 0xbb}, 1, false, 0, 3},  // body short: nothing consumed
      {{0x00}, 2, false, 0, 1},              // prefix short
      {{}, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " size " << c.in.size());
    ByteReader r(c.in);
    ByteReader body;
    const bool ok = c.width == 1   ? r.u8_prefixed(body)
                    : c.width == 2 ? r.u16_prefixed(body)
                                   : r.u32_prefixed(body);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(body.remaining(), c.body);
    }
    // Checked after failures too: in the fourth row all three bytes must remain, the prefix among
    // them.
    EXPECT_EQ(r.remaining(), c.left);
  }
}

TEST(ByteReader, BytesCopySkipSub) {
  const Bytes in = {1, 2, 3, 4, 5};
  ByteReader r(in);
  std::span<const std::uint8_t> s;
  ASSERT_TRUE(r.bytes(2, s));
  EXPECT_EQ(s[1], 2);
  std::array<std::uint8_t, 4> big{};
  // Three bytes are left, so filling four fails; the one-byte copy that follows must still find
  // the 3.
  EXPECT_FALSE(r.copy(big));
  std::array<std::uint8_t, 1> one{};
  ASSERT_TRUE(r.copy(one));
  EXPECT_EQ(one[0], 3);
  EXPECT_FALSE(r.skip(3));
  ByteReader sub;
  ASSERT_TRUE(r.sub(2, sub));
  EXPECT_EQ(sub.rest()[0], 4);
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriter, AppendsAfterExistingBytesWithPrefixes) {
  Bytes out = {0xee};
  ByteWriter w(out);
  w.u8(1).u16(0x0203).u24(0x040506).u32(0x0708090a).u64(0x0b0c0d0e0f101112ull);
  // The mark counts from where the writer began: 1+2+3+4+8 = 18, which is out[19] behind the 0xee.
  // Closing it writes 0, 3 there for "hi" and the zero.
  const std::size_t mark = w.open_u16();
  w.text("hi").zeros(1);
  w.close_u16(mark);
  ASSERT_TRUE(w.ok());
  const Bytes want = {0xee, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                      16,   17, 18, 0, 3, 'h', 'i', 0};
  EXPECT_EQ(out, want);
  EXPECT_EQ(w.size(), want.size() - 1);
}

TEST(ByteWriter, FailsWhenFullOrPrefixOverflows) {
  std::array<std::uint8_t, 3> buf{};
  ByteWriter w{std::span<std::uint8_t>(buf)};
  w.u16(0xabcd);
  EXPECT_TRUE(w.ok());
  w.u16(1);  // one byte left
  EXPECT_FALSE(w.ok());
  // One byte would still fit, so the untouched buf[2] shows that the earlier failure blocks it.
  w.u8(7);  // stays failed, writes nothing
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(w.size(), 2u);

  Bytes out;
  ByteWriter p(out);
  const std::size_t mark = p.open_u8();
  // 255 is the most a one-byte prefix can hold, so only the close fails, not the put.
  p.zeros(256);
  p.close_u8(mark);
  EXPECT_FALSE(p.ok());

  Bytes o2;
  ByteWriter q(o2);
  // One past the largest 24-bit value: it is refused rather than cut to zero.
  q.u24(0x1000000);
  EXPECT_FALSE(q.ok());
}

}  // namespace
}  // namespace qn
