// The program in the tray, end to end: a private desktop with a fake
// status-notifier watcher and dbusmock's notification server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "desktop/e2e/bus_lab.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"

namespace ostrelid::e2e {
namespace {

constexpr int kSlow = 30000;
constexpr const char* kItem = "org.kde.StatusNotifierItem";

class InTray : public DesktopTest {
 protected:
  static std::string address() { return desktop->env().at("DBUS_SESSION_BUS_ADDRESS"); }

  // The output of an X tool run on the test's display.
  static std::string x(const std::string& command) {
    const std::string line = "DISPLAY=" + desktop->env().at("DISPLAY") + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(line.c_str(), "r")) {
      char chunk[512];
      for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
      pclose(pipe);
    }
    return out;
  }
  // The window titled exactly "Ostrelid" (GDK's hidden leader window is
  // named after the program, in lower case).
  static std::string window() {
    const std::string tree = x("xwininfo -root -tree");
    const auto at = tree.find("\"Ostrelid\":");
    if (at == std::string::npos) return "";
    const auto start = tree.rfind("0x", at);
    return tree.substr(start, tree.find(' ', start) - start);
  }
};

TEST_F(InTray, HiddenStartTrayOpensClosesAndQuits) {
  FakeWatcher watcher(address());
  ASSERT_TRUE(watcher.owned());
  // The identity's key needs a keyring, or the page stops at its gate.
  Child secrets = keyring(desktop->env(), desktop->root() + "/keyring.log");
  Child program({OSTRELID_BINARY, "--hidden"}, desktop->home("hidden"),
                desktop->root() + "/hidden.log");
  ASSERT_TRUE(pump_until([&] { return !watcher.registered().empty(); }, kSlow));
  const std::string owner = watcher.registered()[0].first;
  EXPECT_EQ(window(), "");  // no window titled "Ostrelid" in the X tree

  BusClient client(address());
  EXPECT_EQ(printed(client.property(owner, "/StatusNotifierItem", kItem, "Title")), "'Ostrelid'");
  EXPECT_EQ(printed(client.property(owner, "/StatusNotifierItem", kItem, "ToolTip")),
            "('', [], 'Ostrelid', '')");
  const auto entries = client.menu(owner, "/MenuBar");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "Open Ostrelid");
  EXPECT_EQ(entries[1].first, "-");
  EXPECT_EQ(entries[2].first, "Quit Ostrelid");

  // A left click builds the window.
  printed(client.call(owner, "/StatusNotifierItem", kItem, "Activate", g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(pump_until([&] { return !window().empty(); }, kSlow));
  const std::string first = window();
  EXPECT_NE(x("xdotool getwindowgeometry " + first).find("Geometry: 960x680"), std::string::npos);

  // Closed, the program stays in the tray.
  ASSERT_TRUE(close_window(desktop->env().at("DISPLAY"), first));
  ASSERT_TRUE(pump_until([&] { return window().empty(); }, kSlow));
  EXPECT_EQ(program.wait(500), std::nullopt);

  // The menu's "open" brings a new window; "quit" ends with status 0.
  client.click(owner, "/MenuBar", entries[0].second);
  ASSERT_TRUE(pump_until([&] { return !window().empty(); }, kSlow));
  client.click(owner, "/MenuBar", entries[2].second);
  EXPECT_EQ(program.wait(kSlow), 0);
}

TEST_F(InTray, PageNotificationsAreGrantedAndEscaped) {
  NotificationDaemon daemon(desktop->env(), "body body-markup", desktop->root() + "/notes.log");
  ASSERT_TRUE(daemon.ready());
  WebDriver driver(desktop->home("page"), desktop->root() + "/driver.log");
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.open(OSTRELID_BINARY));
  ASSERT_TRUE(driver.wait_script("document.readyState === 'complete'", kSlow));
  EXPECT_EQ(driver.script("return Notification.permission"), "granted");
  driver.script(R"(new Notification('Ana', {body: '<b>hi</b> <img src="x.png"> &'}); return 1)");
  ASSERT_TRUE(pump_until([&] { return !daemon.notes().empty(); }, kSlow));
  const auto notes = daemon.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Ana");
  EXPECT_EQ(notes[0].second, "&lt;b&gt;hi&lt;/b&gt; &lt;img src=&quot;x.png&quot;&gt; &amp;");
  driver.close();
}

// A tray that cannot be built stops start-up.
TEST_F(InTray, NoTrayNoStart) {
  const std::string log = desktop->root() + "/nobus.log";
  Child program({OSTRELID_BINARY, "--hidden"},
                desktop->home("nobus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}),
                log);
  EXPECT_EQ(program.wait(kSlow), 101);
  std::ifstream in(log);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("Failed to setup app: no session bus for the tray"), std::string::npos)
      << text;
}

// The program's entry makes "qn" links opened elsewhere reach its page.
TEST_F(InTray, QnLinksOpenedByOtherProgramsReachThePage) {
  const Env env = desktop->home("scheme", {{"LANGUAGE", "en"}});
  Child secrets = keyring(env, desktop->root() + "/keyring.log");
  WebDriver driver(env, desktop->root() + "/scheme-driver.log");
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.open(OSTRELID_BINARY));
  ASSERT_TRUE(driver.wait_script("document.querySelector('#tab-chats') !== null", kSlow));
  const std::string entry = env.at("XDG_DATA_HOME") + "/applications/app.ostrelid.desktop.desktop";
  struct stat info {};
  ASSERT_EQ(stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  std::string prefix;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR", "DISPLAY"})
    prefix += std::string(name) + "='" + env.at(name) + "' ";
  EXPECT_EQ(x(prefix + "xdg-mime query default x-scheme-handler/qn"),
            "app.ostrelid.desktop.desktop\n");
  Child opener({"sh", "-c", prefix + "exec gio open qn://abcdefgh"}, env,
               desktop->root() + "/gio.log");
  EXPECT_EQ(opener.wait(kSlow), 0);
  EXPECT_TRUE(
      driver.wait_script("document.querySelector('#tab-people').ariaSelected === 'true'", kSlow));
  // The link waits in the open add form; nothing is added until Add.
  EXPECT_TRUE(driver.wait_script(
      "document.querySelector('.add input[name=code]')?.value === 'qn://abcdefgh' && "
      "document.querySelector('.add-head').ariaExpanded === 'true'",
      kSlow));
  driver.close();
}

}  // namespace
}  // namespace ostrelid::e2e
