/*
 * Exercises the contact store and its atomic file writing on real files. Each test gets its own
 * temporary directory from the fixture, saves or hand-writes a contacts file there, and compares
 * the bytes on disk or the entries read back. The failure tests provoke real system errors with a
 * directory in the way, a symbolic link and a file-size limit, then check the error text or that
 * existing content survived.
 */
#include "engine/id/contacts.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qn::id {
namespace {

namespace fs = std::filesystem;

// Seed 1 gives the bytes 7, 8, up to 38 and seed 2 starts at 14, so the small seeds used here give
// different fingerprints.
Fingerprint fp_of(std::uint8_t seed) {
  std::uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return Fingerprint(b);
}

class ContactsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qn-contacts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "contacts.qn").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  fs::path dir_;
  std::string path_;
};

TEST_F(ContactsFile, MissingFileThenFirstSave) {
  ContactStore store;
  std::string error;
  ASSERT_TRUE(store.load(path_, error));
  EXPECT_EQ(store.count(), 0u);
  ASSERT_TRUE(store.save(path_, error));
  // An empty store still writes its header line.
  EXPECT_EQ(read(path_), "# qorelQorel contacts v1\n");
  store.add({fp_of(1), "Ann", 42, 0, true});
  ASSERT_TRUE(store.save(path_, error));
  // The flag is the last member in the initializer but the second field in the file, right after
  // the link.
  EXPECT_EQ(read(path_), "# qorelQorel contacts v1\n" + fp_of(1).to_uri() + "\t1\t42\t0\tAnn\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits: only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(pending_identity_path(path_)));
}

TEST_F(ContactsFile, LenientReading) {
  const std::string a = fp_of(1).to_uri(), b = fp_of(2).to_uri(), c = fp_of(3).to_uri();
  std::string bad = fp_of(4).to_uri();
  // Index 10 lies beyond the five characters of the prefix, so the damage hits the code itself,
  // and '!' is no base-32 symbol.
  bad[10] = '!';
  struct Want {
    std::string name;
    bool verified;
    std::uint64_t paired, last;
  };
  // The rows fix how loose the reader is. Missing fields become an empty name or 0, and only the
  // exact text 1 means verified. Stamps stop at the first non-digit, so 12abc is 12, and a number
  // too large for 64 bits becomes UINT64_MAX. A line with a bad link is dropped without failing
  // the load.
  const struct {
    const char* what;
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"carriage returns",
       "# qorelQorel contacts v1\r\n" + a + "\t1\t5\t6\tAnn\r\n",
       {{"Ann", true, 5, 6}}},
      {"no final line feed", a + "\t0\t5\t6\tAnn", {{"Ann", false, 5, 6}}},
      {"only a verified field", a + "\t1\n", {{"", true, 0, 0}}},
      {"true and 01 are not verified",
       a + "\ttrue\t1\t1\tx\n" + b + "\t01\t1\t1\ty\n",
       {{"x", false, 1, 1}, {"y", false, 1, 1}}},
      {"stamps as strtoull",
       a + "\t1\t12abc\t  7\tz\n" + b + "\t1\t99999999999999999999999\t\tw\n",
       {{"z", true, 12, 7}, {"w", true, UINT64_MAX, 0}}},
      {"bad link and comments skipped",
       "#x\n\n" + bad + "\t1\t1\t1\tno\n" + c + "\t0\t1\t2\tyes\n",
       {{"yes", false, 1, 2}}},
      {"after a fifth tab ignored", a + "\t0\t1\t2\tname\textra\tmore\n", {{"name", false, 1, 2}}},
      {"lower-case link with dashes",
       "qn://" +
           [&] {
             // Takes the code without its prefix, lower-cases it and puts a dash after 20 symbols;
             // it must still read as the same link.
             std::string s = a.substr(5);
             for (auto& ch : s) ch = static_cast<char>(std::tolower(ch));
             return s.substr(0, 20) + "-" + s.substr(20);
           }() +
           "\t0\t0\t0\tlc\n",
       {{"lc", false, 0, 0}}},
  };
  for (const auto& tc : cases) {
    write(tc.text);
    ContactStore store;
    std::string error;
    ASSERT_TRUE(store.load(path_, error)) << tc.what;
    // Stops the test on a wrong count, since the loop below indexes the store by the expected
    // size.
    ASSERT_EQ(store.count(), tc.want.size()) << tc.what;
    for (std::size_t i = 0; i < tc.want.size(); ++i) {
      EXPECT_EQ(store.at(i).name, tc.want[i].name) << tc.what;
      EXPECT_EQ(store.at(i).verified, tc.want[i].verified) << tc.what;
      EXPECT_EQ(store.at(i).paired_at_ms, tc.want[i].paired) << tc.what;
      EXPECT_EQ(store.at(i).last_call_ms, tc.want[i].last) << tc.what;
    }
  }
}

// Tab separates fields and line feed ends a record, so either one kept in a name would break the
// file. Each such character comes back as a space.
TEST_F(ContactsFile, NamesWithControlCharactersStayOnOneLine) {
  ContactStore store;
  std::string error;
  store.add({fp_of(1), "A\tB\nC\rD", 1, 0, false});
  ASSERT_TRUE(store.save(path_, error));
  ContactStore back;
  ASSERT_TRUE(back.load(path_, error));
  ASSERT_EQ(back.count(), 1u);
  EXPECT_EQ(back.at(0).name, "A B C D");
}

TEST_F(ContactsFile, AddUpdatesRemoveTakesFirst) {
  ContactStore store;
  store.add({fp_of(1), "Ann", 1, 0, true});
  store.add({fp_of(2), "Bob", 2, 0, false});
  // Adding a known fingerprint updates the entry in place: name and stamp change, the position
  // stays 0, and the false flag does not undo the earlier true.
  store.add({fp_of(1), "Anna", 9, 0, false});
  ASSERT_EQ(store.count(), 2u);
  EXPECT_EQ(store.at(0).name, "Anna");
  EXPECT_EQ(store.at(0).paired_at_ms, 9u);
  EXPECT_TRUE(store.at(0).verified);  // once verified, stays verified
  EXPECT_TRUE(store.mark_verified(fp_of(2)));
  EXPECT_FALSE(store.mark_verified(fp_of(3)));
  EXPECT_FALSE(store.remove(fp_of(3)));

  // A file holding one fingerprint twice lists both; remove takes the first.
  const std::string a = fp_of(1).to_uri();
  write(a + "\t0\t1\t0\tfirst\n" + a + "\t0\t2\t0\tsecond\n");
  std::string error;
  // The store still held Anna and Bob; a count of 2 afterwards shows that load replaces the
  // entries and does not append.
  ASSERT_TRUE(store.load(path_, error));
  ASSERT_EQ(store.count(), 2u);
  EXPECT_TRUE(store.remove(fp_of(1)));
  ASSERT_EQ(store.count(), 1u);
  EXPECT_EQ(store.at(0).name, "second");
}

TEST_F(ContactsFile, FailedRenameKeepsOldFile) {
  ContactStore store;
  std::string error;
  store.add({fp_of(1), "Old", 1, 0, false});
  // The target is a non-empty directory: the rename must fail.
  fs::create_directory(path_);
  std::ofstream(path_ + "/keep") << "x";
  // The temporary file can be written, and only the last step fails. save must then report that
  // step and delete its temporary file.
  EXPECT_FALSE(store.save(path_, error));
  EXPECT_EQ(error, "could not move " + path_ + ".tmp into place");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(read(path_ + "/keep"), "x");
}

TEST_F(ContactsFile, OpenAndWriteFailures) {
  std::string error;
  // Directory part is a regular file: nothing can be created under it.
  write("plain file");
  const std::string under = path_ + "/contacts.qn";
  EXPECT_FALSE(write_file_atomically(under, "data", error));
  EXPECT_EQ(error, "could not open " + under + ".tmp for writing");
  ContactStore store;
  // A missing file loads as an empty store, but this error must not, or unreadable contacts would
  // look like none.
  EXPECT_FALSE(store.load(under, error));  // exists-or-not cannot even be told: ENOTDIR

  // A planted link at the temporary path is not followed.
  const std::string target = (dir_ / "victim").string();
  std::ofstream(target) << "untouched";
  // The name is the target plus .tmp, exactly where the writer puts its temporary file.
  fs::create_symlink(target, (dir_ / "c2.tmp").string());
  EXPECT_FALSE(write_file_atomically((dir_ / "c2").string(), "data", error));
  EXPECT_EQ(read(target), "untouched");
}

TEST_F(ContactsFile, ShortWriteIsReportedAndOldFileKept) {
  write("old content\n");
  // A child with a tiny file-size limit: the write to the temporary file fails.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the limit raises SIGXFSZ, which would end the child. With the signal ignored, the
    // write reports an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4, 4
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string error;
    const bool ok = write_file_atomically(path_, "more than four bytes", error);
    // The exit status carries the verdict to the parent. _exit leaves without running the exit
    // handlers inherited from the test runner.
    _exit(!ok && error == "short write to " + path_ + ".tmp" ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(path_), "old content\n");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

}  // namespace
}  // namespace qn::id
