// A picture whose header claims a huge size must be refused before any
// pixel buffer exists: global operator new is replaced to track the peak of
// the bytes alive while such pictures are read.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/qr/qr.h"
#include "core/qr/testing/pictures.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void untrack(void* p) {
  if (p != nullptr) g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return track(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return track(std::malloc(n ? n : 1)); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new above is malloc too
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }
#pragma GCC diagnostic pop

namespace ostrelid::qr {
namespace {

TEST(QrPeakMemory, HugeClaimedSizesAllocateNoPixels) {
  // The tracker sees the pixel buffers of a picture that is read.
  const auto real = testing::png(testing::canvas(400, 300));
  g_peak = g_live.load();
  const std::size_t start = g_live.load();
  EXPECT_FALSE(read_qr(real).ok());
  EXPECT_GE(g_peak.load() - start, std::size_t{400} * 300);

  for (const Format format : {Format::kPng, Format::kBmp, Format::kJpeg, Format::kWebp}) {
    const std::uint32_t side = format == Format::kJpeg   ? 60000
                               : format == Format::kWebp ? 16000
                                                         : 100000;
    const auto bytes = testing::claiming(format, side, side);
    const std::size_t before = g_live.load();
    g_peak = before;
    auto text = read_qr(bytes);
    const std::size_t peak = g_peak.load() - before;
    std::printf("format %d, %u x %u claimed: peak %zu bytes\n", static_cast<int>(format), side,
                side, peak);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), QrImageError::kNotAnImage);
    EXPECT_LT(peak, std::size_t{64} * 1024) << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace ostrelid::qr
