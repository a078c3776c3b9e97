/*
 * Tests write_atomically and read_whole against real files in a temporary directory that the
 * fixture supplies. Two tests fork a child that writes under a file size limit or is killed after
 * a random pause, and the parent then judges what the child left on disk. An error_code converts
 * to true on failure, so ASSERT_FALSE around a write means that it succeeded.
 */
#include "core/files/atomic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "core/files/read.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::files {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  // A file that cannot be read gives an empty string, which equals none of the texts the tests
  // expect, so a lost target shows up as a mismatch.
  static std::string read(const fs::path& p) { return read_whole(p.string()).bytes.value_or(""); }
  qn::net::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(AtomicWrite, ReplacesWholeFilePrivately) {
  const std::string target = (dir_ / "f").string();
  ASSERT_FALSE(write_atomically(target, std::string_view("first, longer content")));
  // The second text is shorter than the first, so leftovers of the old content would show in the
  // comparison.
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
  // Here the temporary file is written in full and only the rename fails, so this covers the
  // clean-up after the last step.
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
  // The link points to a file that does not exist; an open that followed it would create that
  // file, which the check on elsewhere would show.
  fs::create_symlink(elsewhere, target.string() + ".tmp");
  EXPECT_TRUE(write_atomically(target.string(), std::string_view("x")));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(AtomicWrite, FileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  const std::string target = (dir_ / "f").string();
  ASSERT_FALSE(write_atomically(target, std::string_view("old")));
  // The limit holds for a whole process, so a child takes it on and the test process keeps its
  // own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A write past the limit fails with EFBIG once the signal is ignored.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // 1000 is far below the 100000 bytes to be written, so the failure comes in the middle of the
    // temporary file, before the rename.
    lim.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const std::error_code ec = write_atomically(target, std::string(100000, 'n'));
    ::_exit(ec == std::errc::file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(AtomicWrite, KilledWriterLeavesTheOldOrTheNewContentWhole) {
  const std::string target = (dir_ / "f").string();
  const std::string old_text = "old";
  // The three texts have 3, 200000 and 300000 bytes, so the size alone tells which one a round
  // found.
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_FALSE(write_atomically(target, old_text));
  std::mt19937 random(18);
  std::set<std::size_t> seen;  // sizes: the kills fell at different points
  // A loaded machine may let no write finish in the first pauses: after
  // forty rounds they grow until the kills have fallen at two points.
  for (int round = 0; round < 40 || (seen.size() < 2 && round < 400); ++round) {
    // Up to round 39 the pause is at most 4000 microseconds; round 40 allows 4000 + 200 * 40 =
    // 12000, and round 399 allows 83800.
    std::uniform_int_distribution<int> pause_us(0, round < 40 ? 4000 : 4000 + 200 * round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        write_atomically(target, a);
        write_atomically(target, b);
      }
    }
    ::usleep(static_cast<useconds_t>(pause_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = read(target);
    EXPECT_TRUE(now == old_text || now == a || now == b)
        << "round " << round << ": " << now.size() << " bytes";
    seen.insert(now.size());
  }
  EXPECT_GE(seen.size(), 2u);
}

// Sizes around the room first made for the content, and what is no file.
TEST_F(AtomicWrite, ReadWholeGivesExactlyTheBytesOfARegularFile) {
  std::mt19937 gen(7);
  // read_whole makes room for size + 1 bytes: for size 0 that is one byte, and the first read
  // already ends the loop.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384},
                           std::size_t{3 * 1024 * 1024 + 5}}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    const fs::path p = dir_ / ("r" + std::to_string(size));
    ASSERT_FALSE(write_atomically(p.string(), bytes));
    const FileBytes read = read_whole(p.string());
    ASSERT_TRUE(read.bytes) << size;
    EXPECT_EQ(*read.bytes, bytes) << size;
  }
  const FileBytes missing = read_whole((dir_ / "none").string());
  EXPECT_TRUE(missing.missing);
  EXPECT_FALSE(missing.bytes);
  const FileBytes directory = read_whole(dir_.string());
  EXPECT_FALSE(directory.missing);
  EXPECT_FALSE(directory.bytes);
}

}  // namespace
}  // namespace ostrelid::files
