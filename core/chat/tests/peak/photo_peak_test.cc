// A picture whose header claims a huge size is refused before any pixel
// buffer exists: the peak of the bytes alive is counted while it is read.
#include <gtest/gtest.h>

#include "core/chat/photo.h"
#include "core/qr/testing/pictures.h"
#include "engine/base/testing/peak_memory.h"

namespace ostrelid::chat::photo {
namespace {

TEST(PhotoPeakMemory, HugeClaimedSizesAllocateNoPixels) {
  // The tracker sees the pixel buffers of a picture that is read.
  const auto real = qr::testing::png(qr::testing::canvas(400, 300));
  qn::testing::restart_peak();
  const std::size_t start = qn::testing::live_bytes();
  EXPECT_TRUE(prepare(real));
  EXPECT_GE(qn::testing::peak_bytes() - start, std::size_t{400} * 300 * 3);

  for (const qr::Format format :
       {qr::Format::kPng, qr::Format::kBmp, qr::Format::kJpeg, qr::Format::kWebp}) {
    const std::uint32_t side = format == qr::Format::kJpeg   ? 60000
                               : format == qr::Format::kWebp ? 16000
                                                             : 100000;
    const auto bytes = qr::testing::claiming(format, side, side);
    const std::size_t before = qn::testing::live_bytes();
    qn::testing::restart_peak();
    EXPECT_FALSE(prepare(bytes)) << static_cast<int>(format);
    EXPECT_LT(qn::testing::peak_bytes() - before, std::size_t{64} * 1024)
        << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace ostrelid::chat::photo
