// Reading a hostile archive must stay within a bounded peak of memory:
// global operator new is replaced to track the bytes alive and their peak.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/backup/archive.h"
#include "core/backup/tests/crafted.h"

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

namespace ostrelid::backup {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(BackupPeakMemory, ThousandsOfLargeEntriesStayBounded) {
  struct Case {
    const char* what;
    bool deflated;
  };
  // 3,000 entries of 20 MiB each would ask for 60,000 MiB.
  for (const Case c : {Case{"stored, one data for all", false}, Case{"deflate bomb", true}}) {
    const std::vector<std::uint8_t> photo(kMaxPhotoBytes, 0);
    std::vector<std::uint8_t> crafted =
        testing::shared_data_archive("ostrelid-backup v=1\n", photo, 3000, c.deflated);
    const std::size_t before = g_live.load();
    g_peak = before;
    std::size_t photos = 0;
    {
      const auto got = unarchive(crafted);
      ASSERT_TRUE(got) << c.what;
      photos = got->photos.size();
    }
    const std::size_t peak = g_peak.load() - before;
    // The photos held, one photo being read, and the list of names.
    const std::size_t bound = crafted.size() + kPhotoHeadroomBytes + kMaxPhotoBytes + 4 * kMiB;
    std::printf("%s: archive %zu KiB, %zu photos kept, peak %zu MiB (bound %zu MiB)\n", c.what,
                crafted.size() / 1024, photos, peak / kMiB, bound / kMiB);
    EXPECT_LE(peak, bound) << c.what;
    EXPECT_GT(photos, 0u) << c.what;
    EXPECT_EQ(g_live.load(), before) << c.what;
  }
}

}  // namespace
}  // namespace ostrelid::backup
