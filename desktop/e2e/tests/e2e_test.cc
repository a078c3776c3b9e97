// The program end to end, driven through WebKitWebDriver in a private
// desktop.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "engine_binding/engine_info.h"

namespace ostrelid::e2e {
namespace {

constexpr int kSlow = 30000;  // ms for a page to come up in a sanitizer build

nlohmann::json table(const std::string& code) {
  std::ifstream file(std::string(OSTRELID_STRINGS) + "/" + code + ".json");
  return nlohmann::json::parse(file);
}

std::string text_of(const nlohmann::json& table, const std::string& key) {
  return table.contains(key) ? table[key].get<std::string>()
                             : e2e::table("en")[key].get<std::string>();
}

const char* kHome = "document.querySelector('main.app #tab-chats') !== null";

class EndToEnd : public DesktopTest {
 protected:
  // A driver and a session on the program with its own HOME.
  // The identity's key needs a keyring: the page stops at its start gate
  // without one.
  std::unique_ptr<WebDriver> start(const Env& env) {
    if (!secrets_owned(env)) keyring_ = keyring(env, desktop->root() + "/keyring.log");
    auto driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    EXPECT_TRUE(driver->ready());
    EXPECT_TRUE(driver->open(OSTRELID_BINARY));
    EXPECT_TRUE(driver->wait_script(kHome, kSlow));
    return driver;
  }

  static void open_settings(WebDriver& driver) {
    ASSERT_TRUE(driver.click(".brand button.icon-btn:not(.me)"));
    ASSERT_TRUE(driver.wait_script("document.querySelector('.version') !== null", kSlow));
  }

  Child keyring_;
};

TEST_F(EndToEnd, LanguagesPickedInTheSettingsAndKeptAcrossARestart) {
  const Env env = desktop->home("languages", {{"LANGUAGE", "en"}});
  auto driver = start(env);
  for (const char* code : {"en", "ar", "bn", "es", "fr", "hi", "hy", "pt", "ru", "ur", "zh"}) {
    SCOPED_TRACE(code);
    open_settings(*driver);
    // The page reloads in the chosen language; the mark tells the new page
    // from the old one, which may already show that language.
    driver->script("window.beforeTheChoice = true;");
    ASSERT_TRUE(driver->click(std::string("[data-language='") + code + "']"));
    ASSERT_TRUE(driver->wait_script(std::string("window.beforeTheChoice === undefined && ") +
                                        "document.documentElement.lang === '" + code + "' && " +
                                        kHome,
                                    kSlow));
    const auto strings = table(code);
    const bool rtl = std::string(code) == "ar" || std::string(code) == "ur";
    EXPECT_EQ(driver->script("return document.documentElement.dir;"), rtl ? "rtl" : "ltr");
    EXPECT_EQ(driver->script("return document.querySelector('#tab-chats').textContent.trim();"),
              text_of(strings, "home_tab_chats"));
    open_settings(*driver);
    std::string version = text_of(strings, "version_label");
    version.replace(version.find("%1$s"), 4, "0.1.0");
    EXPECT_EQ(driver->script("return document.querySelector('.version').textContent;"), version);
  }
  // Local storage lives under the data directory: the choice survives.
  ASSERT_TRUE(driver->close());
  ASSERT_TRUE(driver->open(OSTRELID_BINARY));
  EXPECT_TRUE(driver->wait_script(std::string("document.documentElement.lang === 'zh' && ") + kHome,
                                  kSlow));
  std::ifstream chosen(env.at("XDG_DATA_HOME") + "/app.ostrelid.desktop/window-language");
  std::string shell_language;
  chosen >> shell_language;
  EXPECT_EQ(shell_language, "zh");
}

TEST_F(EndToEnd, ProcessLocaleAloneGivesRightToLeft) {
  auto driver = start(desktop->home("arabic", {{"LANGUAGE", "ar"}, {"LANG", "C.UTF-8"}}));
  EXPECT_EQ(driver->script("return document.documentElement.lang;"), "ar");
  EXPECT_EQ(driver->script("return document.documentElement.dir;"), "rtl");
  // No test variable, no stand-in camera: this machine has none.
  const char* kCamera =
      "const done = arguments[arguments.length - 1];"
      "navigator.mediaDevices.getUserMedia({video: true}).then(() => done('camera'), e => done(e.name));";
  EXPECT_NE(driver->script(kCamera, true), "camera");
}

TEST_F(EndToEnd, HomeAboutCoreInfoAndThePolicy) {
  const Env env = desktop->home("home", {{"LANGUAGE", "en"}, {"OSTRELID_TEST_MOCK_CAMERA", "1"}});
  auto driver = start(env);
  // The stylesheet and the fonts come from the embedded files.
  EXPECT_EQ(driver->script("return getComputedStyle(document.body).backgroundColor;"),
            "rgb(242, 248, 252)");
  EXPECT_TRUE(driver->wait_script("document.fonts.check('15px \"Inter Variable\"')", kSlow));
  open_settings(*driver);
  EXPECT_EQ(driver->script("return document.querySelector('.version').textContent;"),
            "Version 0.1.0");

  // Names go as the page's bridge sends them, percent-encoded whole: only
  // the exact name runs, and a miss (an unknown command, or a name that
  // is not whole) names the command as it was sent.
  const char* kNames =
      "const done = arguments[arguments.length - 1];"
      "const names = ['core_info', 'no_such_command', 'core_info ', ' core_info', 'Core_info',"
      "  'core_info?x', 'core_info#x', 'core%5Finfo', 'core_info/x', '', 'c\u00f4re_info',"
      "  '\u6838\u5fc3'];"
      "Promise.all(names.map(n => fetch('ostrelid-ipc://localhost/' + encodeURIComponent(n),"
      "  {method: 'POST', body: '{}', headers: {'x-ostrelid-payload': 'json'}})"
      "  .then(r => r.json().then(v => [n, r.status, v]))))"
      "  .then(done, e => done(String(e)));";
  const auto answers = driver->script(kNames, true);
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  ASSERT_EQ(answers.size(), 12u);
  EXPECT_EQ(answers[0][1], 200);
  // The counts after "so far" are the program's own: its core is up and
  // has used its identity.
  const auto library = [](const std::string& text) { return text.substr(0, text.find(" so far")); };
  EXPECT_EQ(library(answers[0][2]["crypto"].get<std::string>()), library(qn::crypto_description()));
  EXPECT_EQ(answers[0][2]["apiVersion"], qn::api_version());
  EXPECT_EQ(answers[0][2]["version"], "0.1.0");
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const std::string name = answers[i][0];
    EXPECT_EQ(answers[i][1], 404) << name;
    EXPECT_EQ(answers[i][2], "Command " + name + " not found");
  }

  // The policy lets the page connect to the bridge only, not its own origin.
  const char* kOwnOrigin =
      "const done = arguments[arguments.length - 1];"
      "fetch('ostrelid://localhost/index.html').then(() => done('allowed'), () => "
      "done('blocked'));";
  EXPECT_EQ(driver->script(kOwnOrigin, true), "blocked");

  // New windows and permission requests are refused, but notifications for
  // our own page; navigation stays home.
  EXPECT_EQ(driver->script("return window.open('ostrelid://localhost/') === null;"), true);
  const char* kPermission =
      "const done = arguments[arguments.length - 1];"
      "Notification.requestPermission().then(done, e => done(String(e)));";
  EXPECT_EQ(driver->script(kPermission, true), "granted");
  const char* kLocation =
      "const done = arguments[arguments.length - 1];"
      "navigator.geolocation.getCurrentPosition(() => done('allowed'), e => done(e.code));";
  EXPECT_EQ(driver->script(kLocation, true), 1);  // PERMISSION_DENIED
  // Media streams are on, and the stand-in camera is there because this
  // test asked for it. (A view under automation has its capture requests
  // granted by WebKit itself, so the refusal of sound is not seen here.)
  const char* kCamera =
      "const done = arguments[arguments.length - 1];"
      "navigator.mediaDevices.getUserMedia({video: true}).then("
      "  s => { const n = s.getVideoTracks().length; s.getTracks().forEach(t => t.stop()); done(n); },"
      "  e => done(e.name));";
  EXPECT_EQ(driver->script(kCamera, true), 1);
  for (const char* away : {"file:///etc/hostname", "http://127.0.0.1:9/", "about:blank"}) {
    // A page that navigated away could not answer from the old document.
    const std::string attempt =
        "const done = arguments[arguments.length - 1];"
        "window.stay = 1; location.href = '" +
        std::string(away) +
        "';"
        "setTimeout(() => done(location.href + ' ' + window.stay), 700);";
    EXPECT_EQ(driver->script(attempt, true), "ostrelid://localhost/ 1") << away;
  }

  // Below 840 px one pane shows at a time: the own card leads back to the
  // side pane.
  ASSERT_TRUE(driver->click(".settings header .icon-btn"));  // the settings, still open
  ASSERT_TRUE(driver->resize(700, 700));
  ASSERT_TRUE(driver->wait_script("window.innerWidth < 840 && !document.querySelector('.wide')",
                                  kSlow));
  for (const char* opener : {".brand button.icon-btn.me"}) {
    SCOPED_TRACE(opener);
    ASSERT_TRUE(driver->click(opener));
    ASSERT_TRUE(driver->wait_script(
        "document.querySelector('.side') === null && document.querySelector('.me-screen > .back')",
        kSlow));
    ASSERT_TRUE(driver->click(".me-screen > .back"));
    EXPECT_TRUE(driver->wait_script(
        "document.querySelector('.side') !== null && document.querySelector('.detail') === null",
        kSlow));
  }
}

TEST_F(EndToEnd, SecondLaunchWithALinkSelectsPeople) {
  const Env env = desktop->home("link", {{"LANGUAGE", "en"}});
  auto driver = start(env);
  EXPECT_EQ(driver->script("return document.querySelector('#tab-chats').ariaSelected;"), "true");
  Child second({OSTRELID_BINARY, "qn://abcdefgh"}, env, desktop->root() + "/second.log");
  EXPECT_EQ(second.wait(kSlow), 0);
  EXPECT_TRUE(
      driver->wait_script("document.querySelector('#tab-people').ariaSelected === 'true'", kSlow));
  // The link waits in the open add form; nothing is added until Add.
  EXPECT_TRUE(driver->wait_script(
      "document.querySelector('.add input[name=code]')?.value === 'qn://abcdefgh' && "
      "document.querySelector('.add-head').ariaExpanded === 'true'",
      kSlow));
  // Nobody nearby on a bare loopback.
  EXPECT_TRUE(driver->wait_script(
      "document.querySelector('.people .empty h2')?.textContent === 'Nobody here yet'", kSlow));

  // contact_address from the page: any 64-hex key has an address, 63 digits none.
  const char* kAddress =
      "const done = arguments[arguments.length - 1];"
      "Promise.all(['ab'.repeat(32), '0'.repeat(63)].map(key =>"
      "  fetch('ostrelid-ipc://localhost/contact_address', {method: 'POST',"
      "    headers: {'x-ostrelid-payload': 'json'}, body: JSON.stringify({key})})"
      "  .then(async r => [r.ok, await r.json()])))"
      ".then(done, e => done(String(e)));";
  const auto answers = driver->script(kAddress, true);
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  EXPECT_EQ(answers[0][0], true);
  const std::string uri = answers[0][1].value("uri", "");
  EXPECT_EQ(uri.rfind("qn://", 0), 0u) << uri;
  EXPECT_EQ(uri.size(), 5u + 52u);
  EXPECT_EQ(answers[0][1].value("code", "").size(), 52u + 12u);
  EXPECT_EQ(answers[1], nlohmann::json::parse(R"([false, {"kind": "NotALink"}])"));
}

// A running instance that quits while a new one starts holds the bus name
// but answers nothing; the new one keeps trying and then runs.
TEST_F(DesktopTest, StartsWhenTheLeavingInstanceDoesNotAnswer) {
  const Env env = desktop->home("race", {{"LANGUAGE", "en"}});
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      env.at("DBUS_SESSION_BUS_ADDRESS").c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "app.ostrelid.desktop", 4u /* do not queue */), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  Child program({OSTRELID_BINARY}, env, desktop->root() + "/race.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  g_dbus_connection_close_sync(bus, nullptr, nullptr);  // the old instance is gone
  g_object_unref(bus);
  EXPECT_EQ(program.wait(3000), std::nullopt);  // still running: it became the instance
  // Its setup makes the data folder; on a loaded machine that can come later.
  const std::string data = env.at("XDG_DATA_HOME") + "/app.ostrelid.desktop";
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlow);
  while (!std::filesystem::is_directory(data) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(program.wait(0), std::nullopt);
  program.stop();
}

using Probe = DesktopTest;

TEST_F(Probe, StreamsSixtyFramesAndWritesTheReport) {
  const std::string out = desktop->root() + "/report.json";
  Child program({OSTRELID_BINARY},
                desktop->home("probe", {{"OSTRELID_PROBE", "video:320x240@30:2"},
                                        {"OSTRELID_PROBE_OUT", out}}),
                desktop->root() + "/probe.log");
  ASSERT_EQ(program.wait(kSlow), 0);
  std::ifstream file(out);
  const auto report = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["probe"],
            nlohmann::json::parse(R"({"width":320,"height":240,"fps":30,"seconds":2})"));
  // Every frame sent arrives within the second the report waits past the
  // stream's end, in order: a page that falls behind slows the stream, it
  // never loses frames.
  EXPECT_EQ(report["sent"], 60);
  EXPECT_EQ(report["received"], 60);
  EXPECT_EQ(report["missing"], 0);
  EXPECT_GT(report["drawn"].get<int>(), 0);
  EXPECT_EQ(report["arrivalLatency"]["count"], 60);
  EXPECT_TRUE(report["renderer"] == "webgl2" || report["renderer"] == "cpu") << report["renderer"];
}

TEST_F(Probe, AnUnwritableReportLeavesTheProgramRunning) {
  const std::string blocker = desktop->root() + "/not-a-directory";
  std::ofstream(blocker) << "x";
  const Env env =
      desktop->home("probe-unwritable", {{"OSTRELID_PROBE", "video:64x48@10:1"},
                                         {"OSTRELID_PROBE_OUT", blocker + "/report.json"}});
  WebDriver driver(env, desktop->root() + "/probe-unwritable.log");
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.open(OSTRELID_BINARY));
  // The report is due 2 s after the page starts; the probe ran (ten frames
  // sent, ten received), the write failed, and the program goes on.
  const char* kStatus = "document.querySelector('[data-status]')";
  ASSERT_TRUE(driver.wait_script(std::string(kStatus) +
                                     "?.textContent.startsWith('report not written: ')",
                                 kSlow));
  EXPECT_EQ(driver.script(std::string("return ") + kStatus + ".textContent;"),
            "report not written: Not a directory: " + blocker + "/report.json");
  EXPECT_EQ(driver.script(std::string("return ") + kStatus + ".dataset.sent;"), "10");
  EXPECT_EQ(driver.script(std::string("return ") + kStatus + ".dataset.received;"), "10");
  EXPECT_EQ(driver.script("return 40 + 2;"), 42);  // still running and answering
  EXPECT_TRUE(driver.close());
}

}  // namespace
}  // namespace ostrelid::e2e
