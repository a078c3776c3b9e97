/*
 * Checks the block list at two levels: decode and encode as plain text functions, then BlockList
 * on real files in a temporary directory. The file tests compare exact bytes after each change and
 * look at the list in memory as well, because a change has to reach both or neither. Failures are
 * provoked by putting the wrong kind of object at a path, such as a file in place of a directory.
 */
#include "core/session/block_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/files/read.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::session {
namespace {

namespace fs = std::filesystem;

// The three keys are 64 characters each and differ in their first letter, so their ascending order
// is kA, kB, kC. kB and kC mix digits with letters.
const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "0";
const std::string kC = "c" + std::string(62, '0') + "9";
// Lower-cased, this is exactly kB; the final 0 has no case.
const std::string kUpperB = std::string(63, 'B') + "0";
const std::string kHeaderLine = "ostrelid-blocked v1\n";

struct DecodeCase {
  const char* name;
  std::string text;
  std::vector<std::string> keys;  // ascending
};

// What reading a block list file keeps, from the file's text.
TEST(BlockListDecode, Cases) {
  // Several lines have the right length and still must go: "0x" plus 62 digits makes 64
  // characters, and so does 32 digits, "-" and 31 more. The line with a space inside has 65
  // characters, and must not be joined into a key.
  const std::vector<DecodeCase> cases = {
      {"empty text", "", {}},
      {"header alone", kHeaderLine, {}},
      {"written form", kHeaderLine + kA + "\n" + kB + "\n", {kA, kB}},
      {"out of order, header missing", kC + "\n" + kA + "\n" + kB + "\n", {kA, kB, kC}},
      {"other header", "blocked v9\n" + kA + "\n", {kA}},
      {"last line without LF", kHeaderLine + kA, {kA}},
      {"CRLF, upper case, duplicates",
       kHeaderLine + kUpperB + "\r\n" + kB + "\r\n" + kA + "\r\n",
       {kA, kB}},
      {"spaces and tabs around keys", " \t" + kA + "  \n\t" + kB + "\t\n", {kA, kB}},
      {"Unicode white space around a key",
       "\xC2\xA0" + kA + "\xE3\x80\x80\n\xE2\x80\xA8" + kB + "\xC2\x85\n",
       {kA, kB}},
      {"63 and 65 digits, 0x prefix skipped",
       kA.substr(1) + "\n" + kA + "a\n0x" + kB.substr(2) + "\n" + kC + "\n",
       {kC}},
      {"blank lines, comments, stray characters",
       kHeaderLine + "\n# " + kA + "\n" + kA.substr(0, 32) + "-" + kA.substr(33) + "\n\n" + kB +
           "\n",
       {kB}},
      {"white space inside a key", kA.substr(0, 32) + " " + kA.substr(32) + "\n", {}},
      {"full-width look-alike digits",
       kA.substr(2) + "\xEF\xBC\x91\n",  // U+FF11 FULLWIDTH DIGIT ONE
       {}},
      {"letters past f", std::string(64, 'g') + "\n", {}},
  };
  for (const DecodeCase& c : cases) {
    const block_list::Keys got = block_list::decode(c.text);
    // Copying the set into a vector compares order and count too, so a duplicate or a misplaced
    // key would show.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.keys) << c.name;
  }
}

// The keys are passed in as C, A, B and come out sorted. encode does not repair its input: kUpperB
// is left out, not lower-cased to kB.
TEST(BlockListEncode, HeaderThenWellFormedKeysInOrder) {
  EXPECT_EQ(block_list::encode({}), kHeaderLine);
  EXPECT_EQ(block_list::encode({kC, kA, kB}), kHeaderLine + kA + "\n" + kB + "\n" + kC + "\n");
  // Members that are not keys stay out of the file.
  EXPECT_EQ(block_list::encode({kA, kUpperB, "short", ""}), kHeaderLine + kA + "\n");
}

class BlockListFile : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next step.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // A file that cannot be read gives "" just as an empty one does; tests that care about the
  // difference check for existence separately.
  std::string read() { return files::read_whole(path_).bytes.value_or(""); }
  // Puts a regular file where the list's directory was: every write fails.
  void break_directory() {
    // The directory is moved, not deleted, so the list's file survives for restore_directory.
    fs::rename(dir_, dir_.string() + ".moved");
    std::ofstream(dir_.string()) << "not a directory";
  }
  void restore_directory() {
    fs::remove(dir_);
    fs::rename(dir_.string() + ".moved", dir_);
  }

  qn::net::testing::TempDir tmp_;
  // Members are initialised in declaration order: dir_ needs tmp_, and path_ needs dir_.
  const fs::path dir_ = tmp_.path();
  const std::string path_ = (dir_ / "blocked.qn").string();
};

TEST_F(BlockListFile, UnreadableFilesOpenEmptyAndStayAsTheyAre) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  };
  // The last case contains a well-formed kA, so an empty result shows that bad UTF-8 rejects the
  // whole file and not just the line it is on.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"header alone", kHeaderLine},
      {"not UTF-8", kHeaderLine + kA + "\n\xFF\xFE\n"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file; removing a missing one is no error.
    fs::remove(path_);
    if (c.content) write(*c.content);
    const BlockList list = BlockList::open(path_);
    EXPECT_FALSE(list.contains(kA)) << c.name;
    // Opening must not create the file either, which the "missing" case checks.
    EXPECT_EQ(fs::exists(path_), c.content.has_value()) << c.name;
    if (c.content) {
      EXPECT_EQ(read(), *c.content) << c.name;
    }
  }
  fs::remove(path_);
  fs::create_directory(path_);  // a directory where the file should be
  EXPECT_FALSE(BlockList::open(path_).contains(kA));
  fs::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);  // a pipe: refused, not waited on
  EXPECT_FALSE(BlockList::open(path_).contains(kA));
}

TEST_F(BlockListFile, BlockWritesTheSortedFile) {
  BlockList list = BlockList::open(path_);
  // kB goes in before kA, so the expected file shows sorting and not the order of the calls.
  EXPECT_TRUE(list.block(kB));
  EXPECT_EQ(read(), kHeaderLine + kB + "\n");
  EXPECT_TRUE(list.block(kA));
  EXPECT_TRUE(list.block(kC));
  EXPECT_EQ(read(), kHeaderLine + kA + "\n" + kB + "\n" + kC + "\n");
  // A second list opened on the same path shows that the key comes back from the file, not from
  // memory.
  EXPECT_TRUE(BlockList::open(path_).contains(kC));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BlockListFile, UpperCaseKeysAreStoredAndFoundInLowerCase) {
  BlockList list = BlockList::open(path_);
  EXPECT_TRUE(list.block(kUpperB));
  EXPECT_EQ(read(), kHeaderLine + kB + "\n");
  EXPECT_TRUE(list.contains(kB));
  // contains lower-cases its argument, so both spellings find the one stored key.
  EXPECT_TRUE(list.contains(kUpperB));
  EXPECT_TRUE(list.unblock(kUpperB));
  EXPECT_FALSE(list.contains(kB));
  EXPECT_EQ(read(), kHeaderLine);  // the last key gone: the header alone
}

TEST_F(BlockListFile, RefusalsLeaveTheFileUntouched) {
  BlockList list = BlockList::open(path_);
  ASSERT_TRUE(list.block(kA));
  // Back-date the file, so that a rewrite would show in its time.
  const timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(path_.c_str(), old_times), 0);
  EXPECT_FALSE(list.block(kA));                    // already there
  EXPECT_FALSE(list.block(kA.substr(1)));          // 63 digits
  EXPECT_FALSE(list.block(" " + kB));              // not trimmed here
  EXPECT_FALSE(list.block(std::string(64, 'g')));  // not hex
  EXPECT_FALSE(list.unblock(kB));                  // not there
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The content alone would not reveal a rewrite, since writing the same list again gives the same
  // bytes; the unchanged time does.
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(read(), kHeaderLine + kA + "\n");
}

TEST_F(BlockListFile, FailedWritesChangeNothing) {
  BlockList list = BlockList::open(path_);
  ASSERT_TRUE(list.block(kA));
  break_directory();
  // Both directions are tried while writing is impossible: the key that failed to be added must be
  // absent, and the one that failed to be removed must still be there.
  EXPECT_FALSE(list.block(kB));
  EXPECT_FALSE(list.contains(kB));
  EXPECT_FALSE(list.unblock(kA));
  EXPECT_TRUE(list.contains(kA));
  restore_directory();
  // With the directory back in place, the file still holds what the last successful write put
  // there.
  EXPECT_EQ(read(), kHeaderLine + kA + "\n");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_TRUE(list.block(kB));  // writable again: the list goes on
  EXPECT_EQ(read(), kHeaderLine + kA + "\n" + kB + "\n");

  // A rename that fails after the temporary file was written: a non-empty
  // directory where the file should be.
  fs::remove(path_);
  // The entry inside keeps the directory from being empty, so it cannot simply be replaced by the
  // file.
  fs::create_directories(fs::path(path_) / "inside");
  // Opening on a directory gives an empty list, so kC is new to it and block gets as far as
  // writing.
  BlockList blocked_by_dir = BlockList::open(path_);
  EXPECT_FALSE(blocked_by_dir.block(kC));
  EXPECT_FALSE(blocked_by_dir.contains(kC));
  // The temporary file must be cleaned up after the failed rename.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

}  // namespace
}  // namespace ostrelid::session
