/*
 * Runs the settings store on real files below a private session's root, either without a keyring
 * or with an unlocked one. Tests put bytes into settings.json, open a store and compare both its
 * record and what is left on disk. To see what really lasted, they open another store on the same
 * directory or read the keyring entry directly. They cover damaged files, failed writes, putting
 * the old file back, and the proxy password's way between file, keyring and record.
 */
#include "core/settings/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/keyring/testing/private_session.h"

namespace ostrelid::settings {
namespace {

namespace fs = std::filesystem;
using keyring::testing::PrivateSession;

// The stores and password_in_keyring share this name; with different names they would look at
// different entries.
constexpr std::string_view kService = "app.ostrelid.test";

// Binary mode keeps the bytes unchanged for exact comparisons. A file that does not open reads as
// the empty string, so tests check existence separately where it matters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a store opens it.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string fixture(const char* name) {
  return read(fs::path(OSTRELID_FIXTURES) / "settings" / name);
}

// What the keyring holds for the proxy password; "-" for no entry.
std::string password_in_keyring() {
  // Asks the keyring itself under the name the store uses, so the answer does not depend on what a
  // store believes the entry holds.
  auto entry = keyring::Entry::make(kService, SettingsStore::kPasswordUser);
  if (!entry.ok()) return "bad name";
  keyring::Held held;
  auto found = entry->read(held);
  if (!found.ok()) return "error: " + found.error().text;
  if (!found->has_value()) return "-";
  const auto& b = (*found)->bytes();
  return std::string(b.begin(), b.end());
}

// Every member differs from its default except the proxy password, so a key lost or mixed up on
// the way to the file and back shows. The password is empty because set writes it to the file as
// empty anyway; one fixture thus serves records with and without a password.
Settings custom() {
  Settings s;
  s.call_quality = CallQuality::kDataSaver;
  s.skin = Skin::kLeaf;
  s.night = Night::kNight;
  s.end_tone = false;
  // The literal is split because a hex escape takes all hex digits that follow it: joined, \xB6
  // would swallow the "c" of "ckchen". The quotes, backslash, tab and control byte test the
  // escaping.
  s.ringtone =
      "Gl\xC3\xB6"
      "ckchen \"A\\B\"\t\x01";
  s.ringtone_file = "/home/user/Music/ring.mp3";
  // Above 100 percent, so the round trip shows that the stored number is kept and not the capped
  // one.
  s.ring_volume_percent = 255;
  s.ring_louder = true;
  s.ringback = false;
  s.ring_output = "Speakers";
  s.microphone = "USB Mic";
  s.speaker = "Headset";
  s.camera = "Cam 1";
  s.message_preview = true;
  s.unread_badge = false;
  s.visible_on_wifi = false;
  s.show_carrier = true;
  s.read_receipts = false;
  s.silence_unknown = true;
  s.always_relay = true;
  s.screen_security = true;
  s.app_lock = true;
  s.app_lock_timeout = "1h";
  // The blanks around the host must survive the file; they are trimmed only when settings()
  // derives the network clients' form.
  s.proxy = {ProxyKind::kSocks5, " proxy.test ", 1080, "me", ""};
  s.language = "de";
  s.start_at_login = false;
  return s;
}

// Each test gets a session of its own and a fresh data directory below its root. session_ must
// stay declared before dir_, since members are built in that order and dir_ is made from the
// session's root. The keyring is absent unless a derived fixture asks for another.
class SettingsStoreTest : public ::testing::Test {
 protected:
  explicit SettingsStoreTest(PrivateSession::Keyring keyring = PrivateSession::Keyring::kAbsent)
      : session_(keyring), dir_(fs::path(session_.root()) / "home/.local/share/ostrelid") {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a session
    // that did not start.
    ASSERT_TRUE(session_.ok()) << session_.error();
    fs::create_directories(dir_);
  }
  fs::path file() const { return dir_ / "settings.json"; }
  fs::path bad() const { return dir_ / "settings.json.bad"; }
  SettingsStore open() const { return SettingsStore::open(dir_.string(), kService); }

  PrivateSession session_;
  fs::path dir_;
};

class SettingsStoreWithKeyring : public SettingsStoreTest {
 protected:
  SettingsStoreWithKeyring() : SettingsStoreTest(PrivateSession::Keyring::kUnlocked) {}
};

// Files as a machine may leave them: each row is the file's bytes, whether
// the file is moved aside, and the record that opening gives.
TEST_F(SettingsStoreTest, DamagedAndPartlyWrongFiles) {
  using Change = std::function<void(Settings&)>;
  const auto none = [](Settings&) {};
  struct Row {
    const char* name;
    std::string bytes;
    bool moved_aside;
    Change change;
  };
  // Arrays inside the object: 127 of them make 128 levels.
  const auto nested = [](int n) {
    // 127 levels, from nested(126), still read; one more array makes the whole file count as
    // damaged. The key x is unknown, so the accepted text gives the default record.
    return "{\"x\":" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // Bytes that are not exactly one JSON object cost the whole file, which is moved aside. Inside
  // an object only the failing key falls back, and proxy counts as one key: port 70000 also loses
  // the kind and host beside it, while appLock is kept.
  const Row rows[] = {
      {"empty file", "", true, none},
      {"not JSON", "ringVolume=80", true, none},
      {"an array", "[1,2]", true, none},
      {"a number", "42", true, none},
      {"a string", "\"{}\"", true, none},
      {"null", "null", true, none},
      {"text after the object", "{} x", true, none},
      {"a second object", "{}{}", true, none},
      {"byte order mark", "\xEF\xBB\xBF{}", true, none},
      {"invalid UTF-8 in a text", "{\"camera\":\"\xC3\x28\"}", true, none},
      {"nested 128 deep", nested(127), true, none},
      {"nested 127 deep", nested(126), false, none},
      {"empty object", "{}", false, none},
      {"white space after", "{\"skin\":\"sky\"} \n\t\r\n", false,
       [](Settings& s) { s.skin = Skin::kSky; }},
      {"a number where a text belongs", R"({"ringtone":5,"camera":"c","language":1})", false,
       [](Settings& s) { s.camera = "c"; }},
      {"volume out of range", R"({"ringVolume":300,"night":"night"})", false,
       [](Settings& s) { s.night = Night::kNight; }},
      {"unknown word", R"({"skin":"plaid","endTone":false,"speaker":"S"})", false,
       [](Settings& s) {
         s.end_tone = false;
         s.speaker = "S";
       }},
      {"proxy port out of range",
       R"({"proxy":{"kind":"socks5","host":"h","port":70000},"appLock":true})", false,
       [](Settings& s) { s.app_lock = true; }},
      {"proxy with kind and host only", R"({"proxy":{"kind":"http","host":"h"}})", false,
       [](Settings& s) {
         s.proxy.kind = ProxyKind::kHttp;
         s.proxy.host = "h";
       }},
      {"a key twice", R"({"ringVolume":10,"ringVolume":20})", false,
       [](Settings& s) { s.ring_volume_percent = 20; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one directory, so a damaged file left by an earlier row would fail the check
    // that none exists.
    fs::remove(bad());
    write(file(), row.bytes);
    const SettingsStore store = open();
    Settings want;
    row.change(want);
    EXPECT_EQ(store.current(), want);
    if (row.moved_aside) {
      EXPECT_FALSE(fs::exists(file()));
      EXPECT_EQ(read(bad()), row.bytes);
    } else {
      EXPECT_EQ(read(file()), row.bytes) << "opening never rewrites the file";
      EXPECT_FALSE(fs::exists(bad()));
    }
  }
}

TEST_F(SettingsStoreTest, UnreadableFileGivesDefaultsAndIsLeftAlone) {
  EXPECT_EQ(open().current(), Settings{});
  EXPECT_TRUE(fs::is_empty(dir_)) << "a missing file is not created";

  // A directory under the file's name exists but cannot be read as a file. load then returns
  // before parsing, so nothing is renamed.
  fs::create_directories(file() / "inside");
  EXPECT_EQ(open().current(), Settings{});
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(SettingsStoreTest, OnlyTheLatestDamagedFileIsKept) {
  write(file(), "first damage");
  open();
  // The first open moved the file away, so this creates a new one. Renaming it in turn replaces
  // the earlier .bad file.
  write(file(), "[\"second\"]");
  open();
  EXPECT_EQ(read(bad()), "[\"second\"]");
}

TEST_F(SettingsStoreTest, WritesTheFileLayoutByteForByte) {
  SettingsStore store = open();
  // This needs no keyring: with an empty password and no entry known, set leaves the keyring
  // alone.
  ASSERT_TRUE(store.set(Settings{}).ok());
  EXPECT_EQ(read(file()), fixture("default.json"));

  ASSERT_TRUE(store.set(custom()).ok());
  EXPECT_EQ(read(file()), fixture("custom.json"));
  EXPECT_EQ(store.current(), custom());
  EXPECT_EQ(open().current(), custom());
}

TEST_F(SettingsStoreTest, SetCreatesAMissingDataDirectoryPrivately) {
  const fs::path deeper = dir_ / "new" / "data";
  SettingsStore store = SettingsStore::open(deeper.string(), kService);
  ASSERT_TRUE(store.set(custom()).ok());
  EXPECT_EQ(read(deeper / "settings.json"), fixture("custom.json"));
  struct stat st {};
  // The upper of the two new directories is checked, so making only the last one private would not
  // pass.
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, KeysTheRecordDoesNotHaveAreGoneAfterSet) {
  write(file(), R"({"oldKey":true,"night":"day"})");
  SettingsStore store = open();
  EXPECT_EQ(store.current().night, Night::kDay);
  // set writes the whole file from the record, which never took in oldKey. The argument is the
  // store's own current record, so set must also work when next and current_ are the same object.
  ASSERT_TRUE(store.set(store.current()).ok());
  EXPECT_EQ(read(file()).find("oldKey"), std::string::npos);
}

TEST_F(SettingsStoreTest, FailedWriteKeepsRecordAndFile) {
  write(file(), R"({"night":"day"})");
  SettingsStore store = open();
  // The temporary file cannot be made where a directory stands.
  fs::create_directories(dir_ / "settings.json.tmp" / "x");
  // The write fails before the keyring step, so set returns with the old file and the current
  // record untouched.
  const auto result = store.set(custom());
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().text.empty());
  EXPECT_EQ(store.current().night, Night::kDay);
  EXPECT_EQ(read(file()), R"({"night":"day"})");

  // A data directory that is a plain file cannot be made.
  write(dir_ / "plain", "x");
  // Opening still gives the defaults, as there is nothing to read; set fails because it has to
  // create the directory.
  SettingsStore elsewhere = SettingsStore::open((dir_ / "plain" / "sub").string(), kService);
  EXPECT_FALSE(elsewhere.set(custom()).ok());
  EXPECT_EQ(elsewhere.current(), Settings{});
}

TEST_F(SettingsStoreWithKeyring, PasswordLivesInTheKeyringNeverInTheFile) {
  SettingsStore store = open();
  Settings next = custom();
  next.proxy.password = "s3cret pw";
  ASSERT_TRUE(store.set(next).ok());
  // This is the fixture of the record without a password, so the file does not even show that one
  // was set.
  EXPECT_EQ(read(file()), fixture("custom.json"));
  EXPECT_EQ(password_in_keyring(), "s3cret pw");
  EXPECT_EQ(store.current(), next);
  EXPECT_EQ(open().current(), next);

  next.proxy.password = "changed";
  ASSERT_TRUE(store.set(next).ok());
  EXPECT_EQ(password_in_keyring(), "changed");
  EXPECT_EQ(open().current().proxy.password, "changed");

  next.proxy.password.clear();
  // The store knows that the entry holds "changed", so the empty password is a real change and
  // removes the entry.
  ASSERT_TRUE(store.set(next).ok());
  EXPECT_EQ(password_in_keyring(), "-");
  EXPECT_EQ(open().current(), next);
  EXPECT_EQ(read(file()).find("s3cret"), std::string::npos);
}

TEST_F(SettingsStoreWithKeyring, ClearTextPasswordOfAnOlderFileMovesToTheKeyringAtOpen) {
  std::string old = fixture("custom.json");
  old.replace(old.find("\"password\": \"\""), 15, "\"password\": \"from-file\"");
  write(file(), old);
  // Opening is enough for the move: read_password finds a password in the file's record, writes it
  // to the keyring and only then rewrites the file.
  const SettingsStore store = open();
  EXPECT_EQ(store.current().proxy.password, "from-file");
  EXPECT_EQ(password_in_keyring(), "from-file");
  EXPECT_EQ(read(file()), fixture("custom.json")) << "rewritten without the password";
  // The file no longer holds the password, so this store can only have it from the keyring.
  EXPECT_EQ(open().current().proxy.password, "from-file");
}

TEST_F(SettingsStoreTest, WithoutKeyringAClearTextPasswordStaysInTheFile) {
  const std::string old = R"({"proxy":{"kind":"http","host":"h","port":1,"password":"kept"}})";
  write(file(), old);
  // The move stops at the failed keyring write, before the step that would rewrite the file
  // without the password.
  EXPECT_EQ(open().current().proxy.password, "kept");
  EXPECT_EQ(read(file()), old) << "nothing is lost while the keyring does not answer";
}

TEST_F(SettingsStoreTest, KeyringFailureAfterTheFileWasWrittenPutsTheOldFileBack) {
  write(file(), R"({"night":"day"})");
  SettingsStore store = open();
  Settings next = custom();
  next.proxy.password = "pw";
  // set replaces the file first and then fails at the keyring. It writes back the bytes it had
  // read beforehand, so the old text returns exactly and not as a newly formatted record.
  const auto result = store.set(next);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text.rfind("the keystore: ", 0), 0u) << result.error().text;
  EXPECT_EQ(store.current().night, Night::kDay);
  EXPECT_EQ(read(file()), R"({"night":"day"})");

  // With no file before, none is left behind.
  fs::remove(file());
  SettingsStore fresh = open();
  // The file was missing before the write, so set undoes it by removing the new one.
  EXPECT_FALSE(fresh.set(next).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(fresh.current(), Settings{});

  // Without a password the keyring is not needed: the settings are kept.
  next.proxy.password.clear();
  // The failed attempt left the entry's content unknown; with an empty password set then returns
  // success without asking the keyring.
  ASSERT_TRUE(fresh.set(next).ok());
  EXPECT_EQ(fresh.current(), next);
  EXPECT_EQ(read(file()), fixture("custom.json"));
}

// A store opened from the file alone has not seen the keyring: a record
// without a password must not remove the one kept there.
TEST_F(SettingsStoreWithKeyring, UnreadKeyringKeepsItsPasswordThroughAnyChange) {
  SettingsStore first = open();
  Settings next = custom();
  next.proxy.password = "pw";
  ASSERT_TRUE(first.set(next).ok());

  SettingsStore unread = SettingsStore::open_file(dir_.string(), kService);
  EXPECT_EQ(unread.current().proxy.password, "");
  next.proxy.password.clear();
  next.skin = Skin::kSky;
  // The new skin reaches the file, while the keyring step is skipped because the entry's content
  // is still unknown.
  ASSERT_TRUE(unread.set(next).ok());
  EXPECT_EQ(password_in_keyring(), "pw");
  unread.read_password();
  // The record had no password, so read_password took over the entry's and now knows what it
  // holds.
  EXPECT_EQ(unread.current().proxy.password, "pw");
  EXPECT_EQ(open().current().skin, Skin::kSky);
  EXPECT_EQ(open().current().proxy.password, "pw");

  // Once the keyring was read, an empty password is the user's choice.
  ASSERT_TRUE(unread.set(next).ok());
  // The same record that left the entry alone above now removes it, because the store knows that
  // it holds "pw".
  EXPECT_EQ(password_in_keyring(), "-");
}

}  // namespace
}  // namespace ostrelid::settings
