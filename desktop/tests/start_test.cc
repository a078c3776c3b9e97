// Display choice, launch links, the shell's texts and the crash log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/crash.h"
#include "desktop/display.h"
#include "desktop/links.h"
#include "desktop/tests/test_dir.h"
#include "desktop/words.h"

namespace ostrelid {
namespace {

using testing::TestDir;

// Checks what the shell settles as it starts: display backend and painting, links on the command
// line, interface language and crash log. Plain functions are run through tables of inputs and
// expected answers, while the words and crash tests write real files in a TestDir and look at
// their bytes and modes. The language and the log path are process-wide, so those tests set them
// up before asking for anything. The read helper gives an empty string for a file that cannot be
// opened.
std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Display, WantsX11) {
  using O = std::optional<std::string>;
  // O{} stands for a value that is not set, O{""} for one set to nothing. An empty wsl does not
  // count as WSL and an empty gdk does not count as a choice, whereas "wayland" overrides the WSL
  // kernel in the first row. The kernel name matches in either case, as "MicroSoft" shows.
  struct Case {
    const char* release;
    O wsl, gdk;
    bool x11;
  } cases[] = {
      {"5.15.90.1-microsoft-standard-WSL2", O{}, O{"wayland"}, false},
      {"6.1.0", O{"Ubuntu"}, O{""}, true},
      {"5.10.16.3-MicroSoft-standard", O{}, O{}, true},
      {"", O{}, O{}, false},
      {"6.1.0-13-amd64", O{""}, O{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display::wants_x11(c.release, c.wsl, c.gdk), c.x11) << c.release;
}

TEST(Display, PaintsOnCpuWithoutAGraphicsDevice) {
  using O = std::optional<std::string>;
  // The user's choice outranks the other two inputs: both last rows would paint on the CPU without
  // it.
  struct Case {
    bool render_node;
    O software_gl;
    bool user_chose, cpu;
  } cases[] = {
      {false, O{}, false, true},         // no device: GL would be software
      {true, O{}, false, false},         // a device: the toolkit's own choice
      {true, O{"1"}, false, true},       // software GL asked for
      {true, O{"0"}, false, false},      // ... or explicitly not
      {true, O{"false"}, false, false},  // a false word
      {true, O{""}, false, false},       // empty
      {false, O{}, true, false},         // the user's own setting stands
      {true, O{"true"}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display::paints_on_cpu(c.render_node, c.software_gl, c.user_chose), c.cpu)
        << c.render_node << " " << c.software_gl.value_or("-") << " " << c.user_chose;
  }
}

TEST(Display, AllocatorTunablesKeepTheUsersOwn) {
  using O = std::optional<std::string>;
  const std::string ours = "glibc.malloc.mmap_threshold=1048576";
  EXPECT_EQ(display::allocator_tunables(O{}), ours);
  // An empty value is treated like none, so no stray colon is put in front.
  EXPECT_EQ(display::allocator_tunables(O{""}), ours);
  // Tunables form a list separated by colons, and ours is added after the user's.
  EXPECT_EQ(display::allocator_tunables(O{"glibc.malloc.arena_max=2"}), "glibc.malloc.arena_max=2:" + ours);
  // A threshold of the user's own stands.
  EXPECT_EQ(display::allocator_tunables(O{"glibc.malloc.mmap_threshold=65536"}),
            "glibc.malloc.mmap_threshold=65536");
}

TEST(Display, NonUtf8EnvironmentCountsAsUnset) {
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8.
  setenv("OSTRELID_TEST_TEXT", "\xff\xfe", 1);
  EXPECT_FALSE(display::env_text("OSTRELID_TEST_TEXT"));
  setenv("OSTRELID_TEST_TEXT", "caf\xc3\xa9", 1);
  EXPECT_EQ(display::env_text("OSTRELID_TEST_TEXT"), "caf\xc3\xa9");
  // These two bytes would spell U+0000, which must take one byte; the next case would decode to
  // U+D800.
  EXPECT_FALSE(display::valid_utf8("\xc0\x80"));      // overlong
  EXPECT_FALSE(display::valid_utf8("\xed\xa0\x80"));  // surrogate
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("OSTRELID_TEST_TEXT");
}

TEST(Links, LinkIn) {
  using Args = std::vector<std::string>;
  // The first argument is the program and is skipped. The scheme matches in either case but the
  // link is returned as typed, without surrounding spaces and quotes, and the first match wins.
  // "qn:/short" lacks the second slash.
  struct Case {
    Args args;
    std::optional<std::string> link;
  } cases[] = {
      {{"qn://program-path-is-skipped"}, std::nullopt},
      {{"ostrelid", "--hidden", "qn://abc"}, "qn://abc"},
      {{"ostrelid", "QN://ABC"}, "QN://ABC"},
      {{"ostrelid", "  \"qn://abc\"  "}, "qn://abc"},
      {{"ostrelid", "https://x", "Qn://first", "qn://second"}, "Qn://first"},
      {{"ostrelid", "qn:/short"}, std::nullopt},
      {{"ostrelid"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(links::link_in(c.args), c.link) << c.args.back();
}

TEST(Links, HiddenAndSingleUrl) {
  // The flag may stand anywhere, but only in its exact spelling.
  EXPECT_TRUE(links::hidden_start({"ostrelid", "qn://x", "--hidden"}));
  EXPECT_FALSE(links::hidden_start({"ostrelid", "--Hidden", "--hidden=1"}));
  EXPECT_EQ(links::single_url({"ostrelid", "qn://abc"}), "qn://abc");
  // One argument more, even a known flag, and the call no longer counts as a single URL.
  EXPECT_FALSE(links::single_url({"ostrelid", "--hidden", "qn://abc"}));
  EXPECT_FALSE(links::single_url({"ostrelid", "https://abc"}));
}

TEST(Links, OpenedLinkIsTakenOnce) {
  auto opened = links::OpenedLink::from_launch({"ostrelid", "--hidden", "qn://abc"});
  EXPECT_EQ(opened->take(), "qn://abc");
  EXPECT_EQ(opened->take(), std::nullopt);
}

TEST(Words, StartPrefersTheSettingsThenTheFile) {
  TestDir dir;
  std::ofstream(dir.path() + "/window-language") << "  ru \n";
  // A setting that is present but unknown gives English without asking the file: "de" with "ru" on
  // disk yields "en". File text is trimmed, and nullptr means that there is no file.
  struct Case {
    std::optional<std::string> setting;
    const char* file;
    const char* language;
  } cases[] = {{"fr", "ru", "fr"},
               {std::nullopt, " ru \n", "ru"},
               {std::nullopt, "xx", "en"},
               {"de", "ru", "en"},
               {std::nullopt, nullptr, "en"}};
  for (const auto& c : cases) {
    // Without this the last row would find the file of the row before it.
    std::filesystem::remove(dir.path() + "/window-language");
    if (c.file) std::ofstream(dir.path() + "/window-language") << c.file;
    words::start(dir.path(), c.setting);
    EXPECT_EQ(words::language(), c.language) << (c.file ? c.file : "(no file)");
  }
}

TEST(Words, SetAcceptsKnownCodesOnly) {
  TestDir dir;
  words::start(dir.path(), std::nullopt);
  EXPECT_FALSE(words::set(dir.path(), "de"));
  // A refused code must change neither the file nor the current language.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/window-language"));
  EXPECT_EQ(words::language(), "en");
  EXPECT_TRUE(words::set(dir.path(), "ar"));
  // The bare code is stored, with no newline.
  EXPECT_EQ(read(dir.path() + "/window-language"), "ar");
  EXPECT_EQ(words::language(), "ar");
  struct stat info {};
  ASSERT_EQ(stat((dir.path() + "/window-language").c_str(), &info), 0);
  // The mask drops the file type from st_mode and leaves the permissions: owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Words, LookupFallsBackAndFillsTheArgument) {
  TestDir dir;
  ASSERT_TRUE(words::set(dir.path(), "hy"));
  EXPECT_EQ(words::t("desktop_tray_unread", "3"), "Unread: 3");  // English only
  // With no text in either the chosen language or English, the key itself comes back.
  EXPECT_EQ(words::t("no_such_key_anywhere"), "no_such_key_anywhere");
  EXPECT_EQ(words::t("notif_missed_from", "Ada"), "Բաց թողնված զանգ Ada-ից");
  ASSERT_TRUE(words::set(dir.path(), "en"));
  EXPECT_EQ(words::t("desktop_tray_open"), "Open Ostrelid");
  // Without an argument the placeholder stays in the text.
  EXPECT_EQ(words::t("notif_missed_from"), "Missed call from %1$s");
  // The second pass also acts inside the inserted argument.
  EXPECT_EQ(words::t("notif_missed_from", "a%sb"), "Missed call from aa%sbb");
  for (auto code : words::kCodes) {
    ASSERT_NE(words::table(code), nullptr) << code;
    EXPECT_FALSE(words::table(code)->empty()) << code;
  }
  EXPECT_EQ(words::table("de"), nullptr);
}

TEST(Crash, Timestamp) {
  EXPECT_EQ(crash::timestamp(0), "1970-01-01T00:00:00Z");
  // Times before 1970 are held at zero.
  EXPECT_EQ(crash::timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(crash::timestamp(1741338302), "2025-03-07T09:05:02Z");
  // 2000 is divisible by 400, so it has a leap day although it is a century year.
  EXPECT_EQ(crash::timestamp(951782400), "2000-02-29T00:00:00Z");
}

// One process-wide log path: these cases share one data directory.
TEST(Crash, NotesRotateAndTheLastEntryIsRead) {
  // Static, so the directory stays until the process ends and the installed path remains usable.
  static TestDir dir;
  crash::install(dir.path(), "0.1.0");
  const std::filesystem::path log = std::filesystem::path(dir.path()) / "logs" / "crash.log";
  EXPECT_EQ(crash::last(dir.path()), std::nullopt);

  crash::note("first note\n\n\n");
  const std::string one = read(log);
  // The timestamp takes 20 characters. The three newlines of the note are cut and replaced by
  // exactly two, the gap that parts entries.
  EXPECT_EQ(one.substr(20), " first note\n\n");
  struct stat info {};
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(log.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The backtrace is written too, but last returns only the first line of the entry.
  crash::note(crash::panic_text("0.1.0", "worker", "desktop/probe.cc", 12, "boom") +
              "\nstack backtrace:\n  0: here");
  EXPECT_EQ(crash::last(dir.path())->substr(20),
            " ostrelid 0.1.0 panicked in thread 'worker' at desktop/probe.cc:12: boom");

  // Exactly 512 KiB stays; one byte more rotates on the next note.
  std::filesystem::resize_file(log, crash::kRotateAbove);
  crash::note("kept");
  EXPECT_FALSE(std::filesystem::exists(log.string() + ".old"));
  std::filesystem::resize_file(log, 600 * 1024);
  crash::note("after rotation");
  // The old file is moved whole, without the new note, which opens a fresh log.
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".old"), 600u * 1024);
  EXPECT_EQ(read(log).substr(20), " after rotation\n\n");
}

TEST(Crash, LastOfOddFiles) {
  TestDir dir;
  std::filesystem::create_directories(dir.path() + "/logs");
  const std::string log = dir.path() + "/logs/crash.log";
  std::ofstream(log) << " \n\t\n";
  EXPECT_EQ(crash::last(dir.path()), std::nullopt);
  // A blank line parts entries, so the last one is "b line" and "more"; its first line is returned
  // without the carriage return.
  std::ofstream(log) << "a\n\nb line\r\nmore\n\n";
  EXPECT_EQ(crash::last(dir.path()), "b line");
  // An entry that is not valid UTF-8 counts as no entry.
  std::ofstream(log) << "only\xff";
  EXPECT_EQ(crash::last(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace ostrelid
