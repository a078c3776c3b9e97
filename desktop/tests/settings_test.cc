// The settings commands, the apply step and the platform answers, through
// the router, with a real settings file and a private bus without keyring.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/keyring/testing/private_session.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/shell/clipboard.h"
#include "desktop/commands/platform.h"
#include "desktop/commands/router.h"
#include "desktop/calls.h"
#include "desktop/commands/settings.h"
#include "desktop/media/devices.h"

namespace ostrelid::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using keyring::testing::PrivateSession;
using Payload = std::variant<nlohmann::json, RawBody>;

// A window that records what it was asked; a failing one answers an error.
class RecordingWindow final : public Window {
 public:
  // The log is held by reference and must outlive the window. Windows that share one log show the
  // order in which they were asked.
  RecordingWindow(std::vector<std::string>& log, std::string name, bool fails)
      : log_(log), name_(std::move(name)), fails_(fails) {}
  std::optional<std::string> protect_content(bool on) override {
    // Logged before the failure, so a window that answers an error still shows that it was asked.
    log_.push_back(name_ + (on ? " protect" : " unprotect"));
    if (fails_) return std::string("gone");
    return std::nullopt;
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool fails_;
};

// The application seen by the bodies: posted work and events are recorded
// in one log, in the order the event loop would run them.
class TestApp final : public AppHandle {
 public:
  std::optional<std::string> data_dir(std::string&) override { return std::nullopt; }
  States& states() override { return registry; }
  std::shared_ptr<Channel> channel(std::uint64_t) override { return nullptr; }
  void exit(int) override {}
  // Runs the work at once on the caller's thread, where an event loop would queue it. A responder
  // called from inside locks m again on the same thread, which a plain mutex would not survive.
  void post(std::function<void()> fn) override {
    std::lock_guard lock(m);
    fn();
  }
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    log.push_back("event " + name);
    // Parsing the text again gives the JSON type with sorted keys, so tests can compare whole
    // records without regard to key order.
    events.push_back(json::parse(payload.dump()));
  }
  std::vector<std::shared_ptr<Window>> windows() override { return open_windows; }
  std::shared_ptr<Window> calling_window() override { return caller; }

  States registry;
  std::recursive_mutex m;  // posted work may answer, which logs too
  std::vector<std::string> log;
  std::vector<json> events;
  std::vector<std::shared_ptr<Window>> open_windows;
  std::shared_ptr<Window> caller;
};

// Waits for the one answer of a call.
struct Waiter {
  // Guards answers and answer. The responder holds a pointer to this object, so a Waiter must live
  // until its answer has come.
  std::mutex m;
  std::condition_variable cv;
  int answers = 0;
  Answer answer;
  Responder responder(TestApp* app = nullptr) {
    return [this, app](Answer a) {
      // The log entry comes before the count goes up, so once wait returns the log already holds
      // "answer".
      if (app) {
        std::lock_guard lock(app->m);
        app->log.push_back("answer");
      }
      std::lock_guard lock(m);
      ++answers;
      answer = std::move(a);
      // Notified while m is still held: wait cannot return, and its caller cannot destroy the
      // Waiter, before this call is done.
      cv.notify_all();
    };
  }
  Answer wait() {
    std::unique_lock lock(m);
    // The condition is checked first, so an answer that came before wait is not missed. After 20
    // seconds the test is marked failed and the default answer is returned.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [this] { return answers > 0; }));
    return answer;
  }
};

Answer call(TestApp& app, const std::string& name, const Payload& payload = json::object()) {
  Waiter waiter;
  const bool known = dispatch_command(app, Call{name, payload}, waiter.responder(&app));
  EXPECT_TRUE(known) << name;
  Answer out = waiter.wait();
  EXPECT_EQ(waiter.answers, 1);
  return out;
}

std::string read(const fs::path& p) {
  // A file that cannot be opened reads as empty text. keyring_daemon relies on this for entries in
  // /proc that have no stat file or vanish during the walk.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store lies under the private session's own home, so the user's real settings stay out of
// reach. session_ is declared before dir_ because dir_ is built from its root, and members are set
// up in the order of declaration.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands()
      : session_(PrivateSession::Keyring::kAbsent),
        dir_(fs::path(session_.root()) / "home/.local/share/app.ostrelid.desktop") {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // private bus.
    ASSERT_TRUE(session_.ok()) << session_.error();
    app_.registry.manage(std::make_shared<SettingsState>(
        settings::SettingsStore::open_file(dir_.string(), "app.ostrelid.test")));
  }
  fs::path file() const { return dir_ / "settings.json"; }
  json get() { return json::parse(call(app_, "settings_get").json); }
  // settings_set takes a whole record, not single changes, so each test starts from the current
  // one and alters a key.
  json record_with(const std::string& key, const json& value) {
    json record = get();
    record[key] = value;
    return record;
  }

  PrivateSession session_;
  fs::path dir_;
  TestApp app_;
};

TEST_F(SettingsCommands, SetStoresAppliesAnnouncesThenAnswers) {
  auto window = std::make_shared<RecordingWindow>(app_.log, "main", false);
  app_.open_windows = {window};
  // 255 is the highest volume the record holds; the next test shows 256 refused.
  json next = record_with("ringVolume", 255);
  next["skin"] = "leaf";
  next["readReceipts"] = false;
  next["screenSecurity"] = true;
  // record_with has called settings_get, whose answer is in the log too, so the log is emptied
  // just before the call under test.
  app_.log.clear();
  const Answer answer = call(app_, "settings_set", json::object({{"next", next}}));
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.json;
  EXPECT_EQ(json::parse(answer.json), next);
  // The order matters to the page: by the time the answer arrives, the window has the new setting
  // and the event has gone out.
  EXPECT_EQ(app_.log, (std::vector<std::string>{"main protect", "event settings-change", "answer"}));
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0], next);
  EXPECT_EQ(get(), next);
  EXPECT_EQ(app_.registry.get<SettingsState>()->current().ring_volume_percent, 255);

  // The file itself is read as well, since get would also pass if the record had only changed in
  // memory.
  const std::string text = read(file());
  EXPECT_NE(text.find("\"skin\": \"leaf\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"readReceipts\": false"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  // The file and its folder are open to their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Records the page may send that the settings record cannot hold: each is
// refused with the argument text, stores nothing and announces nothing.
TEST_F(SettingsCommands, RecordsThatDoNotReadAreRefusedWhole) {
  const json base = get();
  const auto with = [&](const std::string& key, const json& value) {
    json r = base;
    r[key] = value;
    return json::object({{"next", r}});
  };
  // The port sits inside proxy, and with replaces only top-level keys, so this record is built by
  // hand. 65536 is one more than 16 bits can hold, and the failure names the outer key.
  json port = base;
  port["proxy"]["port"] = 65536;
  struct Row {
    const char* what;
    Payload payload;
    std::string detail;
  };
  const std::string prefix = "invalid args `next` for command `settings_set`: ";
  const std::vector<Row> rows = {
      {"missing", json::object(), "command settings_set missing required key next"},
      {"raw body", RawBody{{1, 2}, {}},
       "command settings_set expected a value for key next but the IPC call used a bytes payload"},
      {"not a record", json::object({{"next", "x"}}),
       "invalid type: string \"x\", expected struct Settings"},
      {"volume 256", with("ringVolume", 256), "invalid value: `ringVolume`"},
      {"volume -1", with("ringVolume", -1), "invalid value: `ringVolume`"},
      {"port 65536", json::object({{"next", port}}), "invalid value: `proxy`"},
      {"pink skin", with("skin", "pink"), "invalid value: `skin`"},
      {"yes", with("messagePreview", "yes"), "invalid value: `messagePreview`"},
  };
  for (const auto& row : rows) {
    const Answer answer = call(app_, "settings_set", row.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Failure) << row.what;
    const std::string text = json::parse(answer.json).get<std::string>();
    // Compared from the start only, so the message may go on after the expected part.
    EXPECT_EQ(text.rfind(prefix + row.detail, 0), 0u) << row.what << ": " << text;
  }
  // Opening the store and reading from it do not create the file, so its absence shows that no
  // refused record was written.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(get(), base);
}

TEST_F(SettingsCommands, FailedWriteAnswersTheErrorAndKeepsTheOldRecord) {
  const json before = get();
  // The record is first written under this name. A directory there makes opening it fail, even for
  // root, who would get past file permissions.
  fs::create_directories(dir_ / "settings.json.tmp");
  const json next = record_with("night", "night");
  app_.log.clear();
  const Answer answer = call(app_, "settings_set", json::object({{"next", next}}));
  ASSERT_EQ(answer.kind, Answer::Kind::Failure);
  // The system's error text is the whole answer, as a plain string without a kind.
  EXPECT_EQ(json::parse(answer.json), "Is a directory");
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(app_.log, std::vector<std::string>{"answer"}) << "no apply step, no event";
  // The record in memory must not run ahead of the one on disk, so a failed write leaves both as
  // they were.
  EXPECT_EQ(get(), before);
}

// apply writes the autostart entry: never into the user's own folders.
struct ConfigHome {
  // The process id keeps test programs that run side by side apart. Tests within one process share
  // the path, so it is cleared at both ends and each starts from an empty folder.
  ConfigHome() : path(fs::temp_directory_path() / ("apply-" + std::to_string(getpid()))) {
    fs::remove_all(path);
    // Copied into a string at once, because the pointer from getenv may not stay valid after
    // setenv.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
    setenv("XDG_CONFIG_HOME", path.c_str(), 1);
  }
  ~ConfigHome() {
    // A variable that was not set is removed again rather than set to empty, which programs could
    // read differently.
    if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(path);
  }
  fs::path path;
  std::optional<std::string> saved;
};

// apply's steps in their order; a window that fails does not stop the next.
TEST(Apply, EveryWindowTakesTheScreenSecuritySetting) {
  const ConfigHome config;
  struct Row {
    bool screen_security;
    std::vector<bool> failing;
    std::vector<std::string> expected;
  };
  // No windows leaves the log empty. In the second row w1 answers an error and w2 is still asked.
  // Turning the setting off asks each window as well, so that a protection set earlier is lifted.
  const std::vector<Row> rows = {
      {true, {}, {}},
      {true, {false, true, false}, {"w0 protect", "w1 protect", "w2 protect"}},
      {false, {true, false}, {"w0 unprotect", "w1 unprotect"}},
  };
  for (const auto& row : rows) {
    TestApp app;
    for (std::size_t i = 0; i < row.failing.size(); ++i) {
      app.open_windows.push_back(
          std::make_shared<RecordingWindow>(app.log, "w" + std::to_string(i), row.failing[i]));
    }
    settings::Settings record;
    record.screen_security = row.screen_security;
    apply(app, record);
    EXPECT_EQ(app.log, row.expected);
  }
}

// The device choice and the autostart entry follow the record.
TEST(Apply, DevicesAndStartAtLoginFollowTheRecord) {
  const ConfigHome config;
  const fs::path entry = config.path / "autostart" / "ostrelid.desktop";
  // On, off and on again: the entry is written, removed and written anew, each time over what the
  // round before left.
  for (const bool on : {true, false, true}) {
    TestApp app;
    settings::Settings record;
    record.start_at_login = on;
    // The first round picks "mic 1". The second has no microphone, which must clear the earlier
    // choice, since the devices are kept for the whole process and not per app.
    record.microphone = on ? std::optional<std::string>("mic " + std::to_string(on)) : std::nullopt;
    record.speaker = "spk";
    apply(app, record);
    EXPECT_EQ(fs::exists(entry), on);
    EXPECT_EQ(media::devices::microphone(), record.microphone);
    EXPECT_EQ(media::devices::speaker(), std::optional<std::string>("spk"));
    EXPECT_EQ(media::devices::camera(), std::nullopt);
  }
}

// Without the program's path the autostart entry is left as it is, on or off.
TEST(Apply, NoExecutablePathLeavesTheAutostartEntryAlone) {
  const ConfigHome config;
  const fs::path entry = config.path / "autostart" / "ostrelid.desktop";
  for (const bool exists : {false, true}) {
    TestApp app;
    settings::Settings record;
    // Asks for the opposite of what is there: on while no entry exists, then off while one does.
    // If apply acted without a path, either round would show it.
    record.start_at_login = !exists;
    if (exists) {
      // Default settings have start at login on, so this call with a real path puts the entry in
      // place for the second round.
      apply(app, settings::Settings{}, "/usr/bin/ostrelid");  // on: written
      ASSERT_TRUE(fs::exists(entry));
    }
    apply(app, record, "");
    EXPECT_EQ(fs::exists(entry), exists);
  }
}

// The media layer's data saver follows callQuality.
TEST(Apply, DataSaverFollowsTheCallQuality) {
  const ConfigHome config;
  // The middle round shows that the flag is cleared as well as set.
  for (const auto quality : {settings::CallQuality::kDataSaver, settings::CallQuality::kAutoHd,
                             settings::CallQuality::kDataSaver}) {
    TestApp app;
    settings::Settings record;
    record.call_quality = quality;
    apply(app, record);
    EXPECT_EQ(calls::DATA_SAVER.load(), quality == settings::CallQuality::kDataSaver);
  }
  // The flag belongs to the whole process, so it is put back for the tests that follow.
  calls::DATA_SAVER.store(false);
}

TEST(PlatformCommands, FixedAnswersOfThisDesktop) {
  TestApp app;
  struct Row {
    const char* name;
    json payload;
    Answer::Kind kind;
    json answer;
  };
  // An empty reason still counts as given and gets the platform's refusal; only a missing one
  // fails as an argument. TestApp has no calling window here, and then switching protection off
  // succeeds with null while switching it on is an error.
  const std::vector<Row> rows = {
      {"location_here", json::object(), Answer::Kind::Failure, "Unavailable"},
      {"app_lock_available", json::object(), Answer::Kind::Json, false},
      {"app_unlock", {{"reason", "Unlock to open your conversations."}}, Answer::Kind::Failure,
       "no way to check who is at this computer"},
      {"app_unlock", {{"reason", ""}}, Answer::Kind::Failure,
       "no way to check who is at this computer"},
      {"secure_window", {{"on", true}}, Answer::Kind::Failure,
       "this desktop cannot keep windows out of screenshots"},
      {"secure_window", {{"on", false}}, Answer::Kind::Json, nullptr},
      {"app_unlock", json::object(), Answer::Kind::Failure,
       "invalid args `reason` for command `app_unlock`: command app_unlock missing required key "
       "reason"},
      {"secure_window", {{"on", "yes"}}, Answer::Kind::Failure,
       "invalid args `on` for command `secure_window`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const auto& row : rows) {
    const Answer answer = call(app, row.name, row.payload);
    EXPECT_EQ(answer.kind, row.kind) << row.name << " " << row.payload;
    EXPECT_EQ(json::parse(answer.json), row.answer) << row.name << " " << row.payload;
  }
}

// copy_secret through the private clipboard that the program registers, on
// a private X server: it answers null and the clipboard holds the text.
TEST(PlatformCommands, CopySecretAnswersThroughTheProgramsClipboard) {
  e2e::Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  // GTK connects to the display when it is initialised, so DISPLAY must name the private server
  // before gtk_init_check.
  setenv("DISPLAY", desktop.env().at("DISPLAY").c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TestApp app;
  // Registered under the interface's type, given explicitly. Left to deduction it would be filed
  // as the GTK class, and a lookup by SecretClipboard would not find it.
  app.registry.manage<SecretClipboard>(std::make_shared<shell::GtkSecretClipboard>());
  // The second text has letters of two and three bytes, and must also replace the first.
  for (const std::string text : {"ABCD-EFGH-JKMN-PQRS-TVWX", "Grüße €"}) {
    const Answer answer = call(app, "copy_secret", json{{"text", text}});
    EXPECT_EQ(answer.kind, Answer::Kind::Json) << answer.json;
    EXPECT_EQ(answer.json, "null");
    // Runs the main loop until the text arrives, so the clipboard's owner in this same process can
    // serve the request. The string belongs to the caller, hence g_free.
    gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(held), text);
    g_free(held);
  }
}

TEST(PlatformCommands, SecureWindowAsksTheCallingWindow) {
  TestApp app;
  // A log apart from app.log, where call also notes its answer. With a calling window present even
  // "off" goes to it, and its error becomes the command's answer.
  std::vector<std::string> log;
  app.caller = std::make_shared<RecordingWindow>(log, "caller", true);
  EXPECT_EQ(json::parse(call(app, "secure_window", json::object({{"on", false}})).json), "gone");
  EXPECT_EQ(log, std::vector<std::string>{"caller unprotect"});
}

// The keyring daemon that this process started, found by its parent.
pid_t keyring_daemon() {
  // A stat line reads "812 (gnome-keyring-d) S 790 ...": id, name, state, parent. Linux keeps only
  // 15 characters of the name, hence the cut-off spelling.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read(entry.path() / "stat");
    // The last bracket is the one that ends the name, because a name may hold brackets and spaces
    // itself. The state begins two characters after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(gnome-keyring-d") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Only a child of this process counts, so the keyring of the user's own session is not the one
    // that gets stopped.
    if (parent == getpid()) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A keyring that does not answer holds up only the lane: the record is
// there at once, and get answers, with the password, once it is back.
TEST(SettingsKeyring, StoppedKeyringHoldsUpOnlyTheLane) {
  PrivateSession session(PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(session.ok()) << session.error();
  const std::string dir = session.root() + "/data";
  {
    // The first store puts the password into the keyring while it still answers, and is gone again
    // before the daemon is stopped.
    auto store = settings::SettingsStore::open(dir, "app.ostrelid.test");
    settings::Settings record;
    record.skin = settings::Skin::kLeaf;
    record.proxy = {settings::ProxyKind::kHttp, "proxy.test", 3128, "me", "pw"};
    ASSERT_TRUE(store.set(record).ok());
  }
  const pid_t daemon = keyring_daemon();
  // Must hold before kill: an id of -1 would signal every process that this user may signal.
  ASSERT_GT(daemon, 0);
  // Stopped, not ended: the daemon keeps its place on the bus, so requests to it hang instead of
  // failing at once.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);

  TestApp app;
  // Built only after the stop, so its password read meets a keyring that does not answer.
  auto state = std::make_shared<SettingsState>(
      settings::SettingsStore::open_file(dir, "app.ostrelid.test"));
  app.registry.manage(state);
  EXPECT_EQ(state->current().skin, settings::Skin::kLeaf);
  // The file gives the skin at once, while the password is still empty because it comes from the
  // keyring.
  EXPECT_EQ(state->current().proxy.password, "");
  Waiter waiter;
  ASSERT_TRUE(dispatch_command(app, Call{"settings_get", json::object()}, waiter.responder()));
  {
    std::unique_lock lock(waiter.m);
    // Waits 300 ms for an answer that must not come. The wait gives up the lock meanwhile, so a
    // responder that did fire would be counted.
    EXPECT_FALSE(waiter.cv.wait_for(lock, std::chrono::milliseconds(300),
                                    [&] { return waiter.answers > 0; }))
        << "get waits behind the keyring read";
  }
  ASSERT_EQ(kill(daemon, SIGCONT), 0);
  // The answer held back until now carries both parts, the skin from the file and the password
  // from the keyring.
  const json got = json::parse(waiter.wait().json);
  EXPECT_EQ(got["proxy"]["password"], "pw");
  EXPECT_EQ(got["skin"], "leaf");
  // Makes sure that the read has ended before current is asked for the password.
  state->wait_password_read();
  EXPECT_EQ(state->current().proxy.password, "pw");
}

}  // namespace
}  // namespace ostrelid::commands
