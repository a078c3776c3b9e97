#include "core/files/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrelid::files {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrelid-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesWholeFilePrivately) {
  const std::string target = (dir_ / "f").string();
  ASSERT_FALSE(write_atomically(target, std::string_view("first, longer content")));
  ASSERT_FALSE(write_atomically(target, std::string_view("second")));
  EXPECT_EQ(read(target), "second");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, FailureKeepsOldFileAndLeavesNoTemporary) {
  // Rename onto a non-empty directory fails even for root.
  const fs::path busy = dir_ / "busy";
  fs::create_directories(busy / "inside");
  EXPECT_TRUE(write_atomically(busy.string(), std::string_view("x")));
  EXPECT_FALSE(fs::exists(busy.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(busy / "inside"));

  // A regular file where the parent directory should be.
  const fs::path plain = dir_ / "plain";
  ASSERT_FALSE(write_atomically(plain.string(), std::string_view("old")));
  const std::error_code ec = write_atomically((plain / "child").string(), std::string_view("new"));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_EQ(read(plain), "old");
}

TEST_F(AtomicWrite, RefusesALinkAtTheTemporaryName) {
  const fs::path target = dir_ / "f";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_symlink(elsewhere, target.string() + ".tmp");
  EXPECT_TRUE(write_atomically(target.string(), std::string_view("x")));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace ostrelid::files
