// The settings screen and the platform commands end to end: clicks in the
// real program, the settings file on disk, the clipboard read by xclip.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the real program through a WebDriver and checks each effect in more than one place: the
// page, the command bridge, the files under the test's home and the X clipboard. A test fills env
// first and then calls start(), which brings up whatever is still needed and leaves the settings
// screen open. The env, and with it the home and its files, stays the same for the whole test, so
// closing the program and starting it again shows what was really kept.
constexpr int kSlow = 30000;
const char* kHome = "document.querySelector('main.app #tab-chats') !== null";

using ostrelid::testing::slurp;


class SettingsEndToEnd : public DesktopTest {
 protected:

  // The identity's key needs a keyring: the page stops at its start gate
  // without one.
  void start() {
    // A second start() within a test finds the first keyring still on the bus and keeps it. A test
    // that runs its own keyring is served the same way, so two daemons never compete for the name
    // here.
    if (!secrets_owned(env)) keyring_ = keyring(env, desktop->root() + "/keyring.log");
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
    // Clicks before the home page is there would find no button, hence the wait above. The wait
    // below does the same for the callers, which query the sections at once.
    ASSERT_TRUE(driver->click(".brand button.icon-btn:not(.me)"));
    ASSERT_TRUE(driver->wait_script("document.querySelector('[data-section=privacy]') !== null", kSlow));
  }
  // A command sent by script: {status, body}.
  json command(const std::string& name, const json& args = json::object()) {
    // The last argument of an asynchronous script is the callback that ends it. The arguments go
    // in as a JSON dump, which is also a valid JavaScript literal. When the fetch itself is
    // rejected the result is a plain string, not an object with a status.
    return driver->script(
        "const done = arguments[arguments.length - 1];"
        "fetch('ostrelid-ipc://localhost/" + name + "', {method: 'POST', body: JSON.stringify(" +
            args.dump() +
            "), headers: {'x-ostrelid-payload': 'json'}})"
            ".then(async r => done({status: r.status, body: await r.json()}), e => done(String(e)));",
        true);
  }
  // A missing element gives null here, which is not "true", so it counts as unchecked.
  bool checked(const std::string& css) {
    return driver->script("return document.querySelector(\"" + css + "\")?.getAttribute('aria-checked');") ==
           "true";
  }
  fs::path data() const { return fs::path(env.at("XDG_DATA_HOME")) / "app.ostrelid.desktop"; }
  // The time limit keeps a selection owner that does not answer from hanging the test, and errors
  // from xclip are kept out of the returned text.
  std::string clipboard(const std::string& selection, const std::string& target) {
    return output_of("DISPLAY=" + desktop->env().at("DISPLAY") + " timeout 5 xclip -o -selection " + selection +
                     " -t " + target + " 2>/dev/null");
  }

  // Members are destroyed in reverse order, so the driver goes before the keyring that its program
  // uses.
  Env env;
  Child keyring_;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(SettingsEndToEnd, ChoicesReachTheFileTheProgramAndTheNextStart) {
  env = desktop->home("settings", {{"LANGUAGE", "en"}});
  start();
  EXPECT_EQ(driver->script("return [...document.querySelectorAll('.column > section')]"
                           ".map(s => s.dataset.section).join(' ');"),
            "quality appearance sounds notifications privacy blocked computer help proxy language data");

  // Leaf green repaints at once and is written whole, privately.
  ASSERT_TRUE(driver->click("[data-skin='leaf']"));
  EXPECT_EQ(driver->script("return document.documentElement.style.getPropertyValue('--brand');"),
            "#008069");
  ASSERT_TRUE(driver->wait_script("document.querySelector(\"[data-skin='leaf']\").ariaChecked === 'true'", kSlow));
  ASSERT_TRUE(driver->click("[data-key='readReceipts'] input"));
  // A condition that is never true makes wait_script a plain pause of 50 ms, so this polls the
  // file for about 5 s at most.
  for (int i = 0; i < 100 && slurp(data() / "settings.json").find("\"readReceipts\": false") ==
                                 std::string::npos;
       ++i) {
    driver->wait_script("false", 50);
  }
  // Both choices must be in the one file: the write for the second click has to keep the skin from
  // the first.
  const std::string file = slurp(data() / "settings.json");
  EXPECT_NE(file.find("\"skin\": \"leaf\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"readReceipts\": false"), std::string::npos) << file;
  struct stat info {};
  ASSERT_EQ(stat((data() / "settings.json").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: 0600 for the file and
  // 0700 for its directory.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(data().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // "Open at login" writes the autostart entry and takes it away again.
  const fs::path entry = fs::path(env.at("XDG_CONFIG_HOME")) / "autostart" / "ostrelid.desktop";
  // The starting state is read, not assumed. If the entry is absent the loop wants true and then
  // false; if present, false and then true. Either way both directions are covered and the switch
  // ends as it began.
  const bool at_start = fs::exists(entry);
  for (const bool want : {!at_start, at_start}) {
    ASSERT_TRUE(driver->click("[data-key='startAtLogin'] input"));
    for (int i = 0; i < 100 && fs::exists(entry) != want; ++i) driver->wait_script("false", 50);
    ASSERT_EQ(fs::exists(entry), want);
    if (want) {
      ASSERT_EQ(stat(entry.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u);
      EXPECT_NE(slurp(entry).find("--hidden"), std::string::npos) << slurp(entry);
    }
  }
  const json got = command("settings_get");
  EXPECT_EQ(got["status"], 200);
  EXPECT_EQ(got["body"]["readReceipts"], false);
  EXPECT_EQ(got["body"]["skin"], "leaf");

  // The app lock cannot be offered here.
  EXPECT_EQ(driver->script("const i = document.querySelector(\"[data-key='appLock'] input\");"
                           "return [i.disabled, i.checked].join();"),
            "true,false");
  EXPECT_EQ(driver->script("return document.querySelector(\"[data-key='appLock'] .body\").textContent;"),
            "This computer has no way to confirm who is using it, so the app lock cannot be turned on.");
  EXPECT_EQ(driver->script("return document.querySelector(\"[data-key='appLockTimeout']\") === null;"), true);

  // A record stored by script reaches the page as "settings-change".
  json next = got["body"];
  // settings_set takes a whole record, so one key is changed in a full copy of the stored one. No
  // click is involved, so the mark can only move because the page heard of the change.
  next["night"] = "night";
  EXPECT_EQ(command("settings_set", {{"next", next}})["status"], 200);
  EXPECT_TRUE(driver->wait_script("document.querySelector(\"[data-night='night']\").ariaChecked === 'true'", kSlow));
  // Back to "system", which gives the failing write below a known mark to return to.
  next["night"] = "system";
  EXPECT_EQ(command("settings_set", {{"next", next}})["status"], 200);
  EXPECT_TRUE(driver->wait_script("document.querySelector(\"[data-night='system']\").ariaChecked === 'true'", kSlow));

  // A write that fails: the alert, the mark springs back, nothing changes.
  fs::create_directories(data() / "settings.json.tmp");
  // The directory now standing at the temporary file's name cannot be opened for writing, and the
  // system's own message for that is what the alert shows.
  ASSERT_TRUE(driver->click("[data-night='night']"));
  ASSERT_TRUE(driver->wait_script("document.querySelector('.column > .alert')?.textContent === 'Is a directory'", kSlow));
  EXPECT_TRUE(checked("[data-night='system']"));
  EXPECT_EQ(command("settings_get")["body"], next);
  // Removed again, or the later writes would fail for the same reason.
  fs::remove(data() / "settings.json.tmp");

  // Bad records as the command answers them: nothing stored.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"ringVolume", 256}, {"ringVolume", -1}, {"skin", "pink"}, {"messagePreview", "yes"}}) {
    // Each round spoils one key of a good record, so the refusal can only be due to that key. The
    // volumes 256 and -1 lie just outside 0 to 255.
    json bad = next;
    bad[key] = value;
    const json answer = command("settings_set", {{"next", bad}});
    EXPECT_EQ(answer["status"], 400) << key;
    // rfind with position 0 is a "starts with" test; the rest of the message differs with the bad
    // value.
    EXPECT_EQ(answer["body"].get<std::string>().rfind("invalid args `next` for command `settings_set`: ", 0), 0u)
        << answer.dump();
  }
  EXPECT_EQ(command("settings_get")["body"], next);

  // The next start shows the choices; a stored app lock stays off here.
  ASSERT_TRUE(driver->close());
  std::string stored = slurp(data() / "settings.json");
  // The text "appLock": false is 16 characters long with its quotes, colon and space. The edit
  // comes after close(), so the running program cannot write over it and the next start reads it.
  stored.replace(stored.find("\"appLock\": false"), 16, "\"appLock\": true");
  std::ofstream(data() / "settings.json", std::ios::trunc) << stored;
  start();
  EXPECT_TRUE(checked("[data-skin='leaf']"));
  EXPECT_EQ(driver->script("const i = document.querySelector(\"[data-key='appLock'] input\");"
                           "return [i.disabled, i.checked].join();"),
            "true,false");
  EXPECT_EQ(driver->script("return document.querySelector(\"[data-key='appLockTimeout']\") === null;"), true);
  EXPECT_EQ(driver->script("return document.querySelector('.lock-screen') === null;"), true);
}

TEST_F(SettingsEndToEnd, PlatformCommandsAndThePrivateClipboard) {
  env = desktop->home("platform", {{"LANGUAGE", "en"}});
  start();
  // The shape is checked first because a rejected fetch comes back as a string, which has no
  // "status" to look up.
  const auto expect = [&](const std::string& name, const json& args, int status, const json& body) {
    const json answer = command(name, args);
    ASSERT_TRUE(answer.is_object() && answer.contains("status")) << name << args << answer;
    EXPECT_EQ(answer["status"], status) << name << args;
    EXPECT_EQ(answer["body"], body) << name << args;
  };
  expect("location_here", json::object(), 400, "Unavailable");
  expect("app_lock_available", json::object(), 200, false);
  expect("app_unlock", {{"reason", "why"}}, 400, "no way to check who is at this computer");
  // An empty reason gets the same answer as a real one.
  expect("app_unlock", {{"reason", ""}}, 400, "no way to check who is at this computer");
  expect("secure_window", {{"on", true}}, 400, "this desktop cannot keep windows out of screenshots");
  expect("secure_window", {{"on", false}}, 200, nullptr);

  // Read beforehand so that the last check can show the copy left the primary selection alone,
  // whatever it held.
  const std::string primary_before = clipboard("primary", "UTF8_STRING");
  expect("copy_secret", {{"text", "ABCD-EFGH-JKMN-PQRS-TVWX"}}, 200, nullptr);
  EXPECT_EQ(clipboard("clipboard", "UTF8_STRING"), "ABCD-EFGH-JKMN-PQRS-TVWX");
  // Clipboard managers that know this target keep an entry marked "secret" out of their history.
  // It must also be listed in TARGETS, where they look for it.
  EXPECT_EQ(clipboard("clipboard", "x-kde-passwordManagerHint"), "secret");
  EXPECT_NE(clipboard("clipboard", "TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(clipboard("primary", "UTF8_STRING"), primary_before);
}

// A keyring that does not answer at start: the page waits at its keyring
// screen (the identity's key is in the same keyring); once the keyring
// answers, "Try again" reaches home, a change is stored and the proxy
// password kept in the keyring is there, also after a restart.
TEST_F(SettingsEndToEnd, PausedKeyringAtStartWaitsAtTheKeyringScreen) {
  env = desktop->home("keyring", {{"LANGUAGE", "en"}});
  // Held by the test itself because its pid is needed below; start() sees the name owned and
  // starts no other.
  Child keyring = e2e::keyring(env, desktop->root() + "/keyring.log");
  ASSERT_TRUE(secrets_owned(env));

  start();
  json record = command("settings_get")["body"];
  record["proxy"] = {{"kind", "http"}, {"host", "proxy.test"}, {"port", 3128}, {"username", "me"},
                     {"password", "pw"}};
  ASSERT_EQ(command("settings_set", {{"next", record}})["status"], 200);
  ASSERT_TRUE(driver->close());

  // A negative pid signals the whole process group. A stopped daemon keeps its place on the bus
  // but answers nothing, so calls to it hang instead of failing at once.
  ASSERT_EQ(kill(-keyring.pid(), SIGSTOP), 0);
  // start() would not do here, since it waits for the home page, which cannot come while the
  // keyring is stopped.
  driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
  ASSERT_TRUE(driver->ready());
  ASSERT_TRUE(driver->open(OSTRELID_BINARY));
  // The gate gives the keyring 20 s before it shows its screen.
  ASSERT_TRUE(driver->wait_script("document.querySelector('main.keyring button') !== null", 2 * kSlow));
  // The daemon must run again before the click, or the new attempt would wait as the first did.
  ASSERT_EQ(kill(-keyring.pid(), SIGCONT), 0);
  ASSERT_TRUE(driver->click("main.keyring button"));
  ASSERT_TRUE(driver->wait_script(kHome, kSlow));
  ASSERT_TRUE(driver->click(".brand button.icon-btn:not(.me)"));
  ASSERT_TRUE(driver->wait_script("document.querySelector('[data-section=privacy]') !== null", kSlow));
  ASSERT_TRUE(driver->click("[data-skin='leaf']"));
  EXPECT_EQ(driver->script("return document.documentElement.style.getPropertyValue('--brand');"),
            "#008069");
  ASSERT_TRUE(driver->wait_script(
      "document.querySelector(\"[data-skin='leaf']\").ariaChecked === 'true'", kSlow));
  // Asks the program for its record instead of relying on the page's mark, for up to 200 rounds of
  // 50 ms.
  for (int i = 0; i < 200 && command("settings_get")["body"]["skin"] != "leaf"; ++i) usleep(50000);
  const json got = command("settings_get")["body"];
  EXPECT_EQ(got["skin"], "leaf");
  EXPECT_EQ(got["proxy"]["password"], "pw");
  // The command returns the password but the file must not hold it. The quotes make the search
  // match a whole JSON string.
  EXPECT_EQ(slurp(data() / "settings.json").find("\"pw\""), std::string::npos);
  ASSERT_TRUE(driver->close());
  start();
  EXPECT_EQ(command("settings_get")["body"]["proxy"]["password"], "pw");
}

}  // namespace
}  // namespace ostrelid::e2e
