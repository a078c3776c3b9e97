// The own card, the identity move and the keyring and recovery screens end
// to end: the real program over a keyring daemon on the private bus, the
// files it writes in the user's folders, its restart in place read from the
// bus, and the QR picture read back from the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/keyring/keyring.h"
#include "core/qr/qr.h"
#include "core/transfer/transfer.h"
#include "desktop/app_context.h"
#include "desktop/commands/files.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the real program under WebDriver in a home of its own and checks it three ways: through the
// page, through commands fetched from inside the page, and through files, the bus and /proc.
// start() brings up a keyring if none answers and then calls open(), which launches the program;
// both work from the fixture's env, so env must be set first. The restart checks need the name's
// owner, the pid and the start time taken before the restart is triggered, and compared after it.
// stop() then ends that process so that open() can look at the result in a fresh session.
constexpr int kSlow = 30000;
const char* kHome = "document.querySelector('main.app #tab-chats') !== null";
const char* kNeedLock =
    "Set up Windows Hello first (a PIN is enough). Your identity moves only behind this "
    "computer's own sign-in.";

using ostrelid::testing::slurp;


// A zombie counts as dead, since its /proc entry stays until the parent reaps it and stop() would
// otherwise wait for nothing.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself hold spaces or a ')', so the last one is
  // taken. In "71 (a) b) S 1" it is the one after b, and the state letter S stands two characters
  // further on.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

class IdentityEndToEnd : public DesktopTest {
 protected:
  // driver is null after stop() or when a test failed before open(), hence the check.
  void TearDown() override {
    if (driver) driver->close();
  }

  void start(const Env& e) {
    env = e;
    // A keyring that already owns the secrets name on this bus is kept, so only the first start on
    // a bus launches one.
    if (!secrets_owned(env)) keyring_ = keyring(env, desktop->root() + "/keyring.log");
    open();
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
  }
  void open() {
    // The old session is closed by hand because make_unique builds the new WebDriver before the
    // assignment destroys the old one.
    if (driver) driver->close();
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
  }

  // A command as the page sends it: {status, body}.
  json command(const std::string& name, const json& args = json::object()) {
    // The dumped JSON is pasted into the script as a JavaScript literal, and the page turns it
    // back into text for the request body.
    return send(name, "JSON.stringify(" + args.dump() + ")", "json", json::object());
  }
  json raw(const std::string& name, const std::string& bytes,
           const json& headers = json::object()) {
    // The bytes travel as a list of numbers, "AB" as [65,66], because a JSON string must be valid
    // UTF-8 and dump() throws on arbitrary file bytes.
    const std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    return send(name, "new Uint8Array(" + json(v).dump() + ")", "bytes", headers);
  }
  json send(const std::string& name, const std::string& body, const std::string& payload,
            json headers) {
    headers["x-ostrelid-payload"] = payload;
    // The last argument is the callback WebDriver adds to an asynchronous script. A fetch that
    // fails answers with a plain string instead of the {status, body} object.
    return driver->script(
        "const done = arguments[arguments.length - 1];"
        "fetch('ostrelid-ipc://localhost/" +
            name + "', {method: 'POST', body: " + body + ", headers: " + headers.dump() +
            "}).then(async r => done({status: r.status, body: await r.json()}), e => "
            "done(String(e)));",
        true);
  }
  // A command whose answer never comes: sent, not awaited.
  void fire(const std::string& name) {
    // The script returns 1 at once without waiting for the fetch, so a program that restarts
    // before answering does not hold up the test.
    driver->script(
        "fetch('ostrelid-ipc://localhost/" + name +
        "', {method: 'POST', body: '{}', headers: {'x-ostrelid-payload': 'json'}}); return 1;");
  }
  // A file chosen in the page's file input, as the chooser hands it over.
  void choose(const std::string& input) {
    // Script can fill a file input only with a FileList, which the DataTransfer provides.
    // Assigning it raises no event, so the change event is sent by hand.
    driver->script(
        "const i = document.querySelector('" + input +
        "');"
        "const d = new DataTransfer();"
        "d.items.add(new File([new Uint8Array([80, 75, 3, 4])], 'x.zip', {type: "
        "'application/zip'}));"
        "i.files = d.files; i.dispatchEvent(new Event('change', {bubbles: true})); return 1;");
  }
  std::string text(const std::string& css) {
    // The selector is placed between double quotes, so it may hold only single ones. A missing
    // element gives "(none)", which differs from the "" of an empty element and lets a test assert
    // absence.
    const json t = driver->script("return document.querySelector(\"" + css +
                                  "\")?.textContent.trim() ?? null;");
    return t.is_string() ? t.get<std::string>() : "(none)";
  }
  bool shows(const std::string& css, const std::string& wanted, int ms = kSlow) {
    // The wanted text is quoted by the JSON dump, so apostrophes such as those in kNeedLock cannot
    // break the script. A missing element yields undefined and never matches, not even "".
    return driver->wait_script(
        "document.querySelector(\"" + css + "\")?.textContent.trim() === " + json(wanted).dump(),
        ms);
  }

  void dirs(const std::string& lines) {
    // Each call replaces the whole file, so folders named by an earlier call are gone.
    std::ofstream(env.at("XDG_CONFIG_HOME") + "/user-dirs.dirs", std::ios::trunc) << lines;
  }
  fs::path home() const { return env.at("HOME"); }
  fs::path data() const {
    return fs::path(env.at("XDG_DATA_HOME")) / std::string(app::kIdentifier);
  }

  std::string bus(const std::string& method, const std::string& arg) {
    return output_of("DBUS_SESSION_BUS_ADDRESS=" + env.at("DBUS_SESSION_BUS_ADDRESS") +
                     " gdbus call --session --dest org.freedesktop.DBus --object-path "
                     "/org/freedesktop/DBus --method org.freedesktop.DBus." +
                     method + " " + arg + " 2>/dev/null");
  }
  // The single-instance name's owner, "(':1.7',)", or "exit N" while none.
  std::string owner() { return bus("GetNameOwner", std::string(app::kIdentifier)); }
  // The program running on this HOME, found by its image and environment.
  pid_t program_pid() {
    // /proc/PID/exe points at the resolved path, so the binary's path must be resolved too or a
    // symlink in it would prevent a match.
    const fs::path binary = fs::canonical(OSTRELID_BINARY);
    const std::string wanted = "HOME=" + env.at("HOME");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const pid_t pid = std::atoi(entry.path().filename().c_str());
      std::error_code ec;
      // Names that are not numbers, such as "self", become 0 and are skipped. The error code keeps
      // a process that has ended or may not be read from throwing.
      if (pid <= 0 || fs::read_symlink(entry.path() / "exe", ec) != binary || ec) continue;
      const std::string environ = slurp(entry.path() / "environ");
      for (std::size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
        // Entries are compared from their start and with their closing NUL, so HOME=/t/a matches
        // neither HOME=/t/ab nor OLDHOME=/t/a.
        if (environ.compare(at, wanted.size() + 1, wanted + '\0') == 0 && alive(pid)) return pid;
        // Without this break a last entry lacking its NUL would loop for ever: find gives npos,
        // and npos + 1 wraps to 0.
        if (environ.find('\0', at) == std::string::npos) break;
      }
    }
    // Callers must check for -1 before stop(), because kill(-1, SIGTERM) signals every process the
    // user may signal.
    return -1;
  }
  // When the process began, in clock ticks since boot: a new process under
  // a reused id differs.
  static std::string started(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // What follows the ')' begins with field 3, the state, so twenty reads, from 3 to 22, end on
    // field 22, the start time.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return field;
  }
  // Waits for the restarted image: a new owner of the name while the same
  // process runs on.
  void expect_restarted_in_place(const std::string& before, pid_t pid, const std::string& since) {
    std::string now = before;
    // Polls for up to 600 x 50 ms, about 30 s. "exit N" differs from the old owner too, but only
    // means that the name is free between the two images, so the wait goes on.
    for (int i = 0; i < 600 && (now == before || now.rfind("exit", 0) == 0); ++i) {
      usleep(50000);
      now = owner();
    }
    EXPECT_NE(now, before);
    EXPECT_EQ(now.rfind("(':", 0), 0u) << now;
    // Replacing the image by exec keeps both pid and start time, while the new bus connection gets
    // a new unique name. A freshly spawned process would fail one of these two checks.
    EXPECT_EQ(program_pid(), pid);
    EXPECT_EQ(started(pid), since);
  }
  void stop(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 600 && alive(pid); ++i) usleep(50000);
    ASSERT_FALSE(alive(pid));
    driver->close();
    driver.reset();
  }

  Env env;
  // Declared before driver and so destroyed after it: the keyring outlives the WebDriver session.
  Child keyring_;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(IdentityEndToEnd, TheOwnCardTheMoveByScriptAndTheRestartInPlace) {
  const Env a = desktop->home("move-a", {{"LANGUAGE", "en"}});
  start(a);
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  fs::create_directories(home() / "Downloads");
  const json me = command("me")["body"];
  ASSERT_TRUE(me.contains("code")) << me.dump();

  // The own card from the own avatar; the QR on the screen is the link.
  ASSERT_TRUE(driver->click(".brand button.icon-btn.me"));
  ASSERT_TRUE(shows(".me-screen h2", "This is you"));
  EXPECT_EQ(text(".me-screen [data-fact=code]"), me["code"]);
  EXPECT_EQ(text(".me-screen [data-fact=display]"), me["display"]);
  EXPECT_EQ(text(".me-screen [data-fact=words]"), me["words"]);
  driver->script("document.querySelector('.me-screen .qr').scrollIntoView(); return 1;");
  // The screen as the X server has it, read until the picture is painted.
  const std::string shot = desktop->root() + "/me.png";
  // Starts as a failure so that the loop runs at least once; a shot taken too early also fails to
  // decode and leads to another, up to 40.
  qn::Result<std::string, qr::QrImageError> qr = qn::fail(qr::QrImageError::kNoQrCode);
  for (int i = 0; i < 40 && !qr; ++i) {
    usleep(250000);
    output_of("ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i " +
              desktop->env().at("DISPLAY") + " -frames:v 1 " + shot);
    const std::string png = slurp(shot);
    qr = qr::read_qr({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  }
  ASSERT_TRUE(qr);
  EXPECT_EQ(*qr, me["uri"]);

  ASSERT_TRUE(driver->click(".me-screen [data-copy=code]"));
  EXPECT_TRUE(shows(".me-screen [data-copy=code]", "Copied - now send it to them", 5000));
  EXPECT_EQ(output_of("DISPLAY=" + desktop->env().at("DISPLAY") +
                      " timeout 5 xclip -o -selection clipboard -t UTF8_STRING"),
            me["code"]);
  EXPECT_TRUE(shows(".me-screen [data-copy=code]", "Copy code", 5000));

  // No check of the user here: neither move reads or writes anything.
  ASSERT_TRUE(driver->click(".me-screen .move .btn-primary"));
  EXPECT_TRUE(shows(".me-screen .move .alert", kNeedLock));
  // The first alert is removed so that the next check can only be met by a new one, raised by the
  // chosen file.
  driver->script("document.querySelector('.me-screen .move .alert').remove(); return 1;");
  choose(".me-screen .move input[type=file]");
  EXPECT_TRUE(shows(".me-screen .move .alert", kNeedLock));
  EXPECT_EQ(driver->script("return document.querySelector('.dialog') === null;"), true);
  EXPECT_TRUE(fs::is_empty(home() / "Downloads"));

  // By script: two exports a day, then Documents alone, then no folder.
  const json first = command("identity_export")["body"],
             second = command("identity_export")["body"];
  const std::string stem =
      (home() / "Downloads" / ("ostrelid-identity-" + attachments::today())).string();
  ASSERT_TRUE(first.contains("path")) << first.dump();
  EXPECT_EQ(first["path"], stem + ".zip");
  EXPECT_EQ(second["path"], stem + "-2.zip");
  EXPECT_NE(first["code"], second["code"]);
  struct stat info {};
  ASSERT_EQ(stat(first["path"].get<std::string>().c_str(), &info), 0);
  // The export carries the identity, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  dirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  fs::create_directories(home() / "Documents");
  EXPECT_EQ(fs::path(command("identity_export")["body"]["path"].get<std::string>()).parent_path(),
            home() / "Documents");
  dirs("");
  EXPECT_EQ(command("identity_export")["body"],
            json({{"kind", "NotSaved"}, {"detail", "unknown path"}}));
  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
  EXPECT_EQ(command("identity_export")["body"],
            json({{"kind", "NotSaved"}, {"detail", "No such file or directory"}}));
  // A configured folder that does not exist is reported, not created.
  EXPECT_FALSE(fs::exists(home() / "Gone"));

  // Bad input, each with its record.
  const std::string file = slurp(first["path"].get<std::string>()), code = first["code"];
  std::string renamed = file;
  for (auto at = renamed.find("identity.sealed"); at != std::string::npos;
       at = renamed.find("identity.sealed", at)) {
    // Index 14 is the final 'd', giving "identity.sealex". The length stays the same, so the zip's
    // offsets still hold, and every copy of the name in the archive is changed. The next find
    // starts at the same place but no longer matches there.
    renamed[at + 14] = 'x';
  }
  const std::vector<std::uint8_t> junk(100, 7);
  const auto sealed_junk = transfer::seal(junk, code);
  const json not_export = {{"kind", "NotAnExport"}}, wrong = {{"kind", "WrongCode"}};
  EXPECT_EQ(command("identity_import", {{"code", code}})["body"], not_export);
  EXPECT_EQ(raw("identity_import", file)["body"], wrong);
  // The added letter is U+00E9, which fits the single byte per character that fetch allows in a
  // header value, so the request does reach the program.
  EXPECT_EQ(raw("identity_import", file, {{"code", code + "\xc3\xa9"}})["body"], wrong);
  EXPECT_EQ(raw("identity_import", file, {{"code", "ABCD-EFGH-JKMN-PQRS-TVWX"}})["body"], wrong);
  EXPECT_EQ(raw("identity_import", "just words\n", {{"code", code}})["body"], not_export);
  EXPECT_EQ(raw("identity_import", renamed, {{"code", code}})["body"], not_export);
  EXPECT_EQ(raw("identity_import", std::string(sealed_junk.begin(), sealed_junk.end()),
                {{"code", code}})["body"],
            not_export);
  EXPECT_EQ(command("identity_start_over")["body"],
            json({{"kind", "NotSaved"},
                  {"detail", "the keystore: the identity opens; nothing to start over"}}));
  ASSERT_TRUE(driver->close());

  // A second program takes the first export; it keeps its own key until it
  // restarts, in place.
  start(desktop->home("move-b", {{"LANGUAGE", "en"}}));
  const std::string own = command("me")["body"]["key"];
  // A successful import answers null; a refusal would be a record with a kind.
  EXPECT_EQ(raw("identity_import", file, {{"code", code}})["body"], nullptr);
  EXPECT_EQ(command("me")["body"]["key"], own);
  const std::string before = owner();
  const pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  const std::string since = started(pid);
  fire("app_restart");
  expect_restarted_in_place(before, pid, since);
  stop(pid);
  open();
  ASSERT_TRUE(driver->wait_script(kHome, kSlow));
  EXPECT_EQ(command("me")["body"]["key"], me["key"]);
  EXPECT_TRUE(fs::exists(data() / "identity.vault.prev"));
}

TEST_F(IdentityEndToEnd, APausedKeyringShowsTheKeyringScreenUntilTriedAgain) {
  env = desktop->home("keyring-wait", {{"LANGUAGE", "en"}});
  keyring_ = keyring(env, desktop->root() + "/keyring.log");
  ASSERT_TRUE(secrets_owned(env));
  // The negative pid signals the keyring's whole process group. Ownership of the bus name was
  // asserted first, because a stopped daemon keeps its name but could not claim one.
  ASSERT_EQ(kill(-keyring_.pid(), SIGSTOP), 0);
  open();
  ASSERT_TRUE(shows(".keyring h1", "Waiting for this computer's keyring", 45000));
  EXPECT_EQ(text(".keyring button"), "Try again");
  ASSERT_EQ(kill(-keyring_.pid(), SIGCONT), 0);
  ASSERT_TRUE(driver->click(".keyring button"));
  // Well within a second 20 s wait.
  ASSERT_TRUE(driver->wait_script(kHome, 15000));

  // The core came up behind it: the chat list loads and the call view
  // answers, where a start kept from the silent wait would answer
  // Unavailable for good.
  EXPECT_TRUE(shows(".chat-list h2, .chat-list h3", "No conversations yet"));
  EXPECT_EQ(text(".chat-list .alert"), "(none)");
  const json heads = command("chat_heads");
  EXPECT_EQ(heads["status"], 200) << heads.dump();
  EXPECT_EQ(heads["body"], json::array());
  const json view = command("call_view");
  EXPECT_EQ(view["status"], 200) << view.dump();
  EXPECT_EQ(view["body"].value("phase", ""), "idle") << view.dump();
}

TEST_F(IdentityEndToEnd, TheRecoveryScreenStartsANewIdentityInPlace) {
  start(desktop->home("recovery", {{"LANGUAGE", "en"}}));
  const std::string old_key = command("me")["body"]["key"];
  ASSERT_TRUE(driver->close());
  // The vault's key taken out of the keyring, kept to put back.
  setenv("DBUS_SESSION_BUS_ADDRESS", env.at("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
  // This entry is opened from the test's own process, which is why the private bus address was put
  // into its environment just before.
  auto entry = keyring::Entry::make(app::kIdentifier, "identity-vault");
  ASSERT_TRUE(entry);
  std::vector<std::uint8_t> key;
  {
    keyring::Held held;
    auto secret = entry->read(held);
    // The outer value tells whether the read worked, the inner one whether a secret was stored;
    // bytes() needs both.
    ASSERT_TRUE(secret && *secret);
    key = (*secret)->bytes();
    ASSERT_TRUE(entry->remove(held));
  }

  open();
  ASSERT_TRUE(shows(".recovery h1", "This computer cannot open your identity"));
  EXPECT_EQ(text(".recovery .move label"), "Import identity");
  EXPECT_EQ(text(".recovery .card > .btn-ghost"), "Start a new identity");
  choose(".recovery .move input[type=file]");
  EXPECT_TRUE(shows(".recovery .move .alert", kNeedLock));
  EXPECT_EQ(driver->script("return document.querySelector('.dialog') === null;"), true);

  // With the key back the stored identity opens: refused, nothing changed.
  {
    keyring::Held held;
    // The recovery screen is already up from the failed start, so the button now acts on a vault
    // that has become readable again.
    ASSERT_TRUE(entry->write(key, held));
  }
  ASSERT_TRUE(driver->click(".recovery .card > .btn-ghost"));
  ASSERT_TRUE(shows(".dialog h2", "Start a new identity?"));
  ASSERT_TRUE(driver->click(".dialog .btn-danger"));
  EXPECT_TRUE(shows(".recovery .card > .alert",
                    "That did not work. Try again, or import an identity export."));
  EXPECT_EQ(driver->script("return document.querySelector('.dialog') === null;"), true);
  EXPECT_FALSE(fs::exists(data() / "identity.vault.unopened"));

  // Without it: a new identity, and the program restarts in place.
  {
    keyring::Held held;
    ASSERT_TRUE(entry->remove(held));
  }
  const std::string before = owner();
  const pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  const std::string since = started(pid);
  ASSERT_TRUE(driver->click(".recovery .card > .btn-ghost"));
  ASSERT_TRUE(driver->click(".dialog .btn-danger"));
  expect_restarted_in_place(before, pid, since);
  stop(pid);
  open();
  ASSERT_TRUE(driver->wait_script(kHome, kSlow));
  const std::string new_key = command("me")["body"]["key"];
  EXPECT_EQ(new_key.size(), 64u);
  EXPECT_NE(new_key, old_key);
  // This file was absent after the refusal above, so it appears only once a new identity has
  // really been started.
  EXPECT_TRUE(fs::exists(data() / "identity.vault.unopened"));
}

}  // namespace
}  // namespace ostrelid::e2e
