// Files between the program and the user's computer: the user's folders,
// the writer, copies into Downloads, the opener's guard and uploads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <cmath>

#include "desktop/commands/files.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::attachments {
namespace {

namespace fs = std::filesystem;
using conversations::ChatFailure;

using ostrelid::testing::put;
using ostrelid::testing::slurp;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A HOME of its own whose user-dirs.dirs says what the test writes.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void dirs(const std::string& text) { put(fs::path(home_.path()) / ".config/user-dirs.dirs", text); }
  fs::path downloads() const { return fs::path(home_.path()) / "Downloads"; }
  void with_downloads() { dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"); }

  ostrelid::testing::TestDir home_;
  ostrelid::testing::TestDir other_;
};

TEST_F(Home, UserFoldersFromTheUserDirsFile) {
  EXPECT_FALSE(user_folder(UserFolder::kDownloads));  // no file at all
  dirs("# written by the desktop\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n"
       "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(user_folder(UserFolder::kDownloads), fs::path(home_.path()) / "Down loads");
  EXPECT_EQ(user_folder(UserFolder::kDocuments), fs::path("/srv/docs"));
  dirs("XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"relative/dir\"\n");
  EXPECT_FALSE(user_folder(UserFolder::kDownloads));
  EXPECT_FALSE(user_folder(UserFolder::kDocuments));  // HOME itself is no folder
  // XDG_CONFIG_HOME names the configuration folder when set.
  put(fs::path(other_.path()) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/x/dl\"\n");
  setenv("XDG_CONFIG_HOME", other_.path().c_str(), 1);
  EXPECT_EQ(user_folder(UserFolder::kDownloads), fs::path("/x/dl"));
}

TEST_F(Home, SavesTakeTheNextFreeName) {
  with_downloads();
  const fs::path source = fs::path(other_.path()) / "stored";
  put(source, "the bytes");
  struct Row {
    std::string wanted;
    std::string written;
  } rows[] = {
      {"report.pdf", "report.pdf"},       {"report.pdf", "report (2).pdf"},
      {"report.pdf", "report (3).pdf"},   {"../../.bashrc", ".bashrc"},
      {"../../.bashrc", ".bashrc (2)"},   {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (2).gz"}, {"notes", "notes"},
      {"notes", "notes (2)"},             {"a:b*c?.txt", "abc.txt"},
  };
  for (const auto& row : rows) {
    auto written = save_to_downloads(source, row.wanted);
    ASSERT_TRUE(written) << row.wanted << ": " << written.error().text();
    EXPECT_EQ(*written, downloads() / row.written);
    EXPECT_EQ(slurp(*written), "the bytes");
    EXPECT_EQ(mode_of(*written), 0600u);
  }
  EXPECT_EQ(mode_of(downloads()), 0700u);  // made by the first save
}

TEST_F(Home, SavesNeverFollowOrReplaceWhatIsThere) {
  with_downloads();
  fs::create_directories(downloads());
  const fs::path source = fs::path(other_.path()) / "stored";
  put(source, "new");
  // A planted link to a file outside and a dangling one: both taken, their
  // targets untouched and not created.
  const fs::path victim = fs::path(other_.path()) / "victim";
  put(victim, "precious");
  fs::create_symlink(victim, downloads() / "a.txt");
  fs::create_symlink(fs::path(other_.path()) / "nothing", downloads() / "a (2).txt");
  auto written = save_to_downloads(source, "a.txt");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, downloads() / "a (3).txt");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::path(other_.path()) / "nothing"));

  // With (2) to (9999) taken as well: no name, nothing replaced.
  put(downloads() / "full", "");
  for (int n = 2; n <= 9999; ++n) put(downloads() / ("full (" + std::to_string(n) + ")"), "");
  auto full = save_to_downloads(source, "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ChatFailure::store("no free name in the Downloads folder"));
  EXPECT_EQ(slurp(downloads() / "full (9999)"), "");
}

TEST_F(Home, TwoSavesAtOnceWriteTwoFiles) {
  with_downloads();
  const fs::path source = fs::path(other_.path()) / "stored";
  put(source, std::string(1 << 20, 'x'));
  for (int round = 0; round < 5; ++round) {
    auto one = std::async(std::launch::async, [&] { return save_to_downloads(source, "same.bin"); });
    auto two = std::async(std::launch::async, [&] { return save_to_downloads(source, "same.bin"); });
    auto a = one.get();
    auto b = two.get();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(fs::file_size(*a), 1u << 20);
    EXPECT_EQ(fs::file_size(*b), 1u << 20);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 10);
}

TEST_F(Home, LongNamesFitAFileName) {
  with_downloads();
  const fs::path source = fs::path(other_.path()) / "stored";
  put(source, "x");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "\xe4\xb8\xad";  // 200 × U+4E2D, 600 bytes
  for (int copy = 0; copy < 2; ++copy) {
    auto written = save_to_downloads(source, chinese + ".txt");
    ASSERT_TRUE(written) << written.error().text();
    const std::string name = written->filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(copy == 0 ? ".txt" : " (2).txt")) << name;
    EXPECT_EQ(name.substr(0, 3), "\xe4\xb8\xad");
    EXPECT_EQ((name.size() - (copy == 0 ? 4 : 8)) % 3, 0u);  // whole characters
  }
}

TEST_F(Home, SaveFailures) {
  const fs::path source = fs::path(other_.path()) / "stored";
  put(source, "x");
  auto none = save_to_downloads(source, "a.txt");  // no user-dirs.dirs
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ChatFailure::store("unknown path"));
  dirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  EXPECT_EQ(save_to_downloads(source, "a.txt").error(), ChatFailure::store("unknown path"));
  // A Downloads folder that cannot be made: the system's words.
  put(fs::path(home_.path()) / "plain-file", "");
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/plain-file/Downloads\"\n");
  auto blocked = save_to_downloads(source, "a.txt");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ChatFailure::Kind::kStore);
  EXPECT_NE(blocked.error().detail, "unknown path");
  // A source that is gone leaves nothing behind.
  with_downloads();
  EXPECT_EQ(save_to_downloads(fs::path(other_.path()) / "gone", "a.txt").error().kind,
            ChatFailure::Kind::kStore);
  EXPECT_FALSE(fs::exists(downloads() / "a.txt"));
}

TEST(FreeName, TheExportRule) {
  const auto rule = free_name("export", "zip");
  const std::pair<int, const char*> rows[] = {{0, "export.zip"}, {1, "export-2.zip"},
                                              {2, "export-3.zip"}, {99999, "export-100000.zip"}};
  for (const auto& [n, want] : rows) EXPECT_EQ(rule(n), want) << n;
}

TEST(WriteNew, TakenNamesAndFailedWrites) {
  ostrelid::testing::TestDir dir, outside;
  const fs::path d(dir.path());
  // A dangling link at the free name is taken: left alone, its target not made.
  const fs::path target = fs::path(outside.path()) / "planted";
  fs::create_symlink(target, d / "x.zip");
  const std::string bytes = "sealed";
  auto fill = [&](int fd) {
    return write_all(fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  auto written = write_new(d, free_name("x", "zip"), fill);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, d / "x-2.zip");
  EXPECT_EQ(slurp(*written), "sealed");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(d / "x.zip"));
  // A write that fails leaves nothing under any name.
  auto failed = write_new(d, free_name("y", "zip"),
                          [](int) { return std::make_error_code(std::errc::no_space_on_device); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_FALSE(fs::exists(d / "y.zip"));
  // A folder that is missing is not made.
  EXPECT_FALSE(write_new(d / "gone", free_name("z", "zip"), fill));
  EXPECT_FALSE(fs::exists(d / "gone"));
}

TEST(Runs, Extensions) {
  const std::pair<std::string, bool> rows[] = {
      {"setup.EXE", true},      {"Setup.EXE ", true},  {"Setup.MSI", true},
      {"install.sh", true},     {"app.AppImage", true}, {"x.appref-ms", true},
      {".bashrc.sh", true},     {".sh", true},          {"tool.exe\t ", true},
      {"file.exe.txt", false},  {"file", false},        {"name.", false},
      {"archive.tar.gz", false}, {"photo.jpg", false},  {"README", false},
      {"page.html", false},
  };
  for (const auto& [name, want] : rows) EXPECT_EQ(runs(name), want) << name;
}

TEST(WouldRun, NamesAndContent) {
  ostrelid::testing::TestDir dir;
  const fs::path d(dir.path());
  const std::string elf("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20);
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  struct Row {
    std::string stored;  // the stored file's own name
    std::string bytes;
    std::string name;  // the line's name
    bool want;
  } rows[] = {
      {"1-notes", elf + std::string(200, '\0'), "notes", true},
      {"2-notes", "#!/bin/sh\nrm -rf \"$HOME\"\n", "notes", true},
      {"3-launcher", "[Desktop Entry]\nType=Application\nExec=sh -c x\nName=x\n", "launcher",
       true},
      {"4-page.html", "<p>hi</p>", "page.html", true},
      {"5-notes", "<!DOCTYPE html>\n<html><head><script>x()</script></head></html>\n", "notes",
       true},
      {"6-app.flatpakref", "[Flatpak Ref]\nName=x\n", "app.flatpakref", true},
      {"7-photo.jpg", png, "photo.jpg", false},
      {"8-notes.txt", "just words\n", "notes.txt", false},
      {"9-archive", "plain words without a name\n", "archive", false},
      {"10-Setup.EXE ", "MZ", "Setup.EXE ", true},
      {"11-x.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "drawing", true},
      {"12-report.pdf", elf + std::string(200, '\0'), "report.pdf", true},
      {"00000000000000d1.img", "just words\n", "notes.txt", true},  // as restores stored it
  };
  for (const auto& row : rows) {
    put(d / row.stored, row.bytes);
    EXPECT_EQ(would_run(d / row.stored, row.name), row.want) << row.stored;
  }
}

commands::Call raw_call(std::map<std::string, std::string> headers, std::string body) {
  commands::RawBody raw;
  raw.bytes.assign(body.begin(), body.end());
  raw.headers = std::move(headers);
  return commands::Call{"chat_send_file", std::move(raw), {}};
}

TEST(Upload, HeadersAndBodies) {
  const std::string key(64, 'a');
  struct Row {
    commands::Call call;
    std::optional<std::string> name;  // when it succeeds
    std::optional<ChatFailure> failure;
  } rows[] = {
      {raw_call({{"x-key", key}, {"x-name", "%E6%97%A5.txt"}}, "b"), "\xe6\x97\xa5.txt", {}},
      {raw_call({{"x-key", key}, {"x-name", "50%.txt"}}, "b"), "50%.txt", {}},
      {raw_call({{"x-key", key}, {"x-name", "a%20b.txt"}}, "b"), "a b.txt", {}},
      {raw_call({{"x-key", key}, {"x-name", "%FF%FEx"}}, "b"), "\xEF\xBF\xBD\xEF\xBF\xBDx", {}},
      {raw_call({{"x-key", key}, {"x-name", "%+1x"}}, "b"), "%+1x", {}},
      {raw_call({{"x-key", key}, {"x-name", ""}}, "b"), "", {}},
      {raw_call({{"x-key", key}, {"x-name", "caf\xe9"}}, "b"), std::nullopt, {}},
      {raw_call({{"x-key", key}}, "b"), std::nullopt, {}},
      {raw_call({{"x-name", "a.txt"}}, "b"), {}, ChatFailure::no_such_person()},
      {raw_call({{"x-key", "k\xe9y"}}, "b"), {}, ChatFailure::no_such_person()},
      {commands::Call{"chat_send_file", nlohmann::json::object(), {{"x-key", key}}}, {},
       ChatFailure::empty()},
      {commands::Call{"chat_send_file", nlohmann::json::object(), {}}, {},
       ChatFailure::no_such_person()},
  };
  for (const auto& row : rows) {
    auto got = upload(row.call);
    if (row.failure) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.failure);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->key, key);
    EXPECT_EQ(got->name, row.name);
    EXPECT_EQ(got->bytes, std::vector<std::uint8_t>{'b'});
  }
}

}  // namespace
}  // namespace ostrelid::attachments

namespace ostrelid::attachments {
namespace {

// The opener's one argument, recorded by a stand-in first on PATH.
class Opener : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    const fs::path bin = fs::path(other_.path()) / "bin";
    put(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.arg\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    record_ = bin / "xdg-open.arg";
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  std::optional<std::string> argument() {
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!fs::exists(record_)) return std::nullopt;
    std::string arg = slurp(record_);
    fs::remove(record_);
    return arg;
  }
  fs::path record_;
};

TEST_F(Opener, LocationLinks) {
  const std::string page = OSTRELID_MAP_PAGE_FOR_TESTS;
  EXPECT_EQ(location_link(90, -180),
            page + "?mlat=90.00000&mlon=-180.00000#map=16/90.00000/-180.00000");
  EXPECT_EQ(location_link(48.8583701, 2.2944813),
            page + "?mlat=48.85837&mlon=2.29448#map=16/48.85837/2.29448");
  EXPECT_FALSE(location_link(90.000001, 0));
  EXPECT_FALSE(location_link(0, -180.0001));
  EXPECT_FALSE(location_link(0, std::nan("")));
  EXPECT_FALSE(chat_location_open(-91, 0));
  ASSERT_TRUE(chat_location_open(-33.5, 151.25));
  EXPECT_EQ(argument(), page + "?mlat=-33.50000&mlon=151.25000#map=16/-33.50000/151.25000");
}

TEST_F(Opener, TheDownloadsFolderAsItsBytesStand) {
  EXPECT_FALSE(chat_show_downloads());  // none configured
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/T\xe9l\xe9" "chargements\"\n");
  ASSERT_TRUE(chat_show_downloads());  // not made: handed over as named
  EXPECT_EQ(argument(), home_.path() + "/T\xe9l\xe9" "chargements");
}

}  // namespace
}  // namespace ostrelid::attachments
