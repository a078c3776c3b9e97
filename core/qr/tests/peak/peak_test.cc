// A picture whose header claims a huge size must be refused before any
// pixel buffer exists: the peak of the bytes alive is counted while such
// pictures are read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/qr/qr.h"
#include "core/qr/testing/pictures.h"
#include "engine/base/testing/peak_memory.h"

namespace ostrelid::qr {
namespace {

TEST(QrPeakMemory, HugeClaimedSizesAllocateNoPixels) {
  // The tracker sees the pixel buffers of a picture that is read.
  const auto real = testing::png(testing::canvas(400, 300));
  qn::testing::restart_peak();
  const std::size_t start = qn::testing::live_bytes();
  EXPECT_FALSE(read_qr(real).ok());
  EXPECT_GE(qn::testing::peak_bytes() - start, std::size_t{400} * 300);

  for (const Format format : {Format::kPng, Format::kBmp, Format::kJpeg, Format::kWebp}) {
    const std::uint32_t side = format == Format::kJpeg   ? 60000
                               : format == Format::kWebp ? 16000
                                                         : 100000;
    const auto bytes = testing::claiming(format, side, side);
    const std::size_t before = qn::testing::live_bytes();
    qn::testing::restart_peak();
    auto text = read_qr(bytes);
    const std::size_t peak = qn::testing::peak_bytes() - before;
    std::printf("format %d, %u x %u claimed: peak %zu bytes\n", static_cast<int>(format), side,
                side, peak);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), QrImageError::kNotAnImage);
    EXPECT_LT(peak, std::size_t{64} * 1024) << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace ostrelid::qr
