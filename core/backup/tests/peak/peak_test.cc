// Reading a hostile archive must stay within a bounded peak of memory:
// the bytes alive and their peak are counted (engine/base/testing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/backup/archive.h"
#include "core/backup/tests/crafted.h"
#include "engine/base/testing/peak_memory.h"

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
    const std::size_t before = qn::testing::live_bytes();
    qn::testing::restart_peak();
    std::size_t photos = 0;
    {
      const auto got = unarchive(crafted);
      ASSERT_TRUE(got) << c.what;
      photos = got->photos.size();
    }
    const std::size_t peak = qn::testing::peak_bytes() - before;
    // The photos held, one photo being read, and the list of names.
    const std::size_t bound = crafted.size() + kPhotoHeadroomBytes + kMaxPhotoBytes + 4 * kMiB;
    std::printf("%s: archive %zu KiB, %zu photos kept, peak %zu MiB (bound %zu MiB)\n", c.what,
                crafted.size() / 1024, photos, peak / kMiB, bound / kMiB);
    EXPECT_LE(peak, bound) << c.what;
    EXPECT_GT(photos, 0u) << c.what;
    EXPECT_EQ(qn::testing::live_bytes(), before) << c.what;
  }
}

}  // namespace
}  // namespace ostrelid::backup
