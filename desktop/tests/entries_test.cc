// The autostart entry and the application's entry for "qn" links: where
// they land, how Exec holds any path, and what a link at their name does.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/entries.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::entries {
namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Exec split as desktop entries are read: the string value, then quoted
// arguments, then "%%" as "%".
std::vector<std::string> exec_of(const std::string& entry) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) {
        std::string arg(*a);
        for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at)
          arg.erase(at, 1);
        out.push_back(arg);
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(keys);
  return out;
}

bool validates(const std::string& entry) {
  return std::system(("desktop-file-validate '" + entry + "' >/dev/null 2>&1").c_str()) == 0;
}

class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME", "APPIMAGE"})
      unsetenv(name);
  }
  testing::TestDir dir;
};

TEST_F(Entries, AutostartFolderComesFromTheEnvironment) {
  const std::string home = dir.path() + "/home", xdg = dir.path() + "/xdg";
  struct Row {
    std::optional<std::string> config, home;
    std::optional<std::string> want;  // the entry's path, none for "no home folder"
  };
  const std::vector<Row> rows = {
      {xdg, home, xdg + "/autostart/ostrelid.desktop"},
      {"", home, home + "/.config/autostart/ostrelid.desktop"},
      {"relative/dir", home, home + "/.config/autostart/ostrelid.desktop"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    row.config ? setenv("XDG_CONFIG_HOME", row.config->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    row.home ? setenv("HOME", row.home->c_str(), 1) : unsetenv("HOME");
    const auto on = autostart::platform::set(true, "/opt/ostrelid/ostrelid");
    if (!row.want) {
      EXPECT_EQ(on, "no home folder");
      EXPECT_EQ(autostart::platform::set(false, "/opt/ostrelid/ostrelid"), "no home folder");
      continue;
    }
    ASSERT_EQ(on, std::nullopt);
    EXPECT_EQ(read(*row.want),
              "[Desktop Entry]\nType=Application\nName=Ostrelid\n"
              "Exec=\"/opt/ostrelid/ostrelid\" --hidden\nX-GNOME-Autostart-enabled=true\n"
              "NoDisplay=false\nTerminal=false\n");
    EXPECT_EQ(mode_of(*row.want), 0644u);
    EXPECT_EQ(mode_of(fs::path(*row.want).parent_path()), 0700u);
    EXPECT_TRUE(validates(*row.want));
    // Off twice: both succeed, and the entry is gone.
    EXPECT_EQ(autostart::platform::set(false, "x"), std::nullopt);
    EXPECT_EQ(autostart::platform::set(false, "x"), std::nullopt);
    EXPECT_FALSE(fs::exists(*row.want));
  }
}

TEST_F(Entries, ExecGivesBackAnyPathExactly) {
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const std::string entry = dir.path() + "/autostart/ostrelid.desktop";
  for (const std::string path :
       {"/opt/my apps/ostrelid", "/opt/a\"quote/ostrelid", "/opt/back\\slash/ostrelid",
        "/opt/tick`uname`/ostrelid", "/opt/$HOME/ostrelid", "/opt/100%u/ostrelid",
        "/opt/all \"`$\\% of it/ostrelid"}) {
    ASSERT_EQ(autostart::platform::set(true, path), std::nullopt) << path;
    EXPECT_TRUE(validates(entry)) << read(entry);
    EXPECT_EQ(exec_of(entry), (std::vector<std::string>{path, "--hidden"})) << read(entry);
  }
  setenv("APPIMAGE", "/home/u/Ostrelid x.AppImage", 1);
  ASSERT_EQ(autostart::platform::set(true, "/tmp/.mount_x/ostrelid"), std::nullopt);
  EXPECT_EQ(exec_of(entry),
            (std::vector<std::string>{"/home/u/Ostrelid x.AppImage", "--hidden"}));
}

TEST_F(Entries, ControlCharactersAndLinksAreRefused) {
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const std::string entry = dir.path() + "/autostart/ostrelid.desktop";
  EXPECT_EQ(autostart::platform::set(true, "/opt/x\nExec=/bin/evil"),
            "the program path holds a control character");
  EXPECT_FALSE(fs::exists(entry));
  // A link at the entry's name is replaced; its target stays untouched.
  fs::create_directories(dir.path() + "/autostart");
  const std::string target = dir.path() + "/target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, entry);
  ASSERT_EQ(autostart::platform::set(true, "/opt/ostrelid"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_EQ(read(target), "keep");
}

TEST_F(Entries, SchemeEntryAndHandler) {
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  const std::string list = dir.path() + "/config/mimeapps.list";
  fs::create_directories(dir.path() + "/config");
  std::ofstream(list) << "[Default Applications]\ntext/html=browser.desktop\n";
  ASSERT_EQ(register_scheme("/opt/my apps/ostrelid"), std::nullopt);
  const std::string entry = dir.path() + "/data/applications/app.ostrelid.desktop.desktop";
  EXPECT_EQ(mode_of(entry), 0644u);
  EXPECT_TRUE(validates(entry)) << read(entry);
  EXPECT_EQ(exec_of(entry), (std::vector<std::string>{"/opt/my apps/ostrelid", "%u"}));
  EXPECT_NE(read(entry).find("MimeType=x-scheme-handler/qn;\n"), std::string::npos);
  const std::string handlers = read(list);
  EXPECT_NE(handlers.find("text/html=browser.desktop"), std::string::npos);
  EXPECT_NE(handlers.find("x-scheme-handler/qn=app.ostrelid.desktop.desktop"), std::string::npos);
  // Unchanged, nothing is written again.
  struct stat before {}, after {};
  stat(entry.c_str(), &before);
  ASSERT_EQ(register_scheme("/opt/my apps/ostrelid"), std::nullopt);
  stat(entry.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A new user has no list, nor its folder: both are made.
  setenv("XDG_CONFIG_HOME", (dir.path() + "/fresh").c_str(), 1);
  ASSERT_EQ(register_scheme("/opt/my apps/ostrelid"), std::nullopt);
  EXPECT_EQ(read(dir.path() + "/fresh/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/qn=app.ostrelid.desktop.desktop\n");
}

// The user's associations are theirs: a line GLib cannot parse, other
// groups, comments, blanks and carriage returns all stay byte for byte; only
// our key changes, or is added to its group.
TEST_F(Entries, MimeappsListChangesOnlyOurKey) {
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  fs::create_directories(dir.path() + "/config");
  const std::string list = dir.path() + "/config/mimeapps.list";
  const std::string ours = "x-scheme-handler/qn=app.ostrelid.desktop.desktop";
  const std::string head = "# kept by hand\n[Default Applications]\ntext/html=browser.desktop\n";
  const std::string tail =
      "this line is no key\n\n[Added Associations]\r\nimage/png=viewer.desktop;\n"
      "[Removed Associations]\nvideo/mp4=old.desktop;";
  struct Case {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"an older handler", head + "x-scheme-handler/qn = other.desktop\r\n" + tail,
       head + ours + "\r\n" + tail},
      {"no handler yet", head + tail,
       "# kept by hand\n[Default Applications]\n" + ours + "\ntext/html=browser.desktop\n" + tail},
      {"no group", "[Added Associations]\nimage/png=viewer.desktop;",
       "[Added Associations]\nimage/png=viewer.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"a group header last", "[Default Applications]", "[Default Applications]\n" + ours + "\n"},
      {"ours already, in a later copy of the group",
       head + tail + "\n[Default Applications]\n" + ours + "\n",
       head + tail + "\n[Default Applications]\n" + ours + "\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(list, std::ios::binary | std::ios::trunc) << c.before;
    fs::permissions(list, fs::perms(0600));
    ASSERT_EQ(register_scheme("/opt/ostrelid"), std::nullopt) << c.what;
    EXPECT_EQ(read(list), c.after) << c.what;
    EXPECT_EQ(mode_of(list), 0600u) << c.what;
  }
  // A list kept elsewhere behind a link is written through the link.
  const std::string kept = dir.path() + "/dotfiles-mimeapps.list";
  std::ofstream(kept) << head;
  fs::remove(list);
  fs::create_symlink(kept, list);
  ASSERT_EQ(register_scheme("/opt/ostrelid"), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(read(kept),
            "# kept by hand\n[Default Applications]\n" + ours + "\ntext/html=browser.desktop\n");
}

// A list that cannot be read whole is not replaced by what could be made of
// it.
TEST_F(Entries, MimeappsListThatCannotBeReadIsLeftAlone) {
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  const std::string list = dir.path() + "/config/mimeapps.list";
  fs::create_directories(list);
  std::ofstream(list + "/inside") << "x";
  EXPECT_NE(register_scheme("/opt/ostrelid"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(list));
  EXPECT_EQ(read(list + "/inside"), "x");
  EXPECT_FALSE(fs::exists(list + ".tmp"));
  // A pipe in its place is not waited on either.
  fs::remove_all(list);
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  EXPECT_NE(register_scheme("/opt/ostrelid"), std::nullopt);
  EXPECT_TRUE(fs::is_fifo(list));
}

}  // namespace
}  // namespace ostrelid::entries
