/*
 * Checks the settings record's JSON forms and two values derived from it, with no file or keyring
 * involved. A default record is written and read back, the interface and file forms are compared
 * on the password, and a table drives strict reading. Each accepted row states its result as
 * changes to a default record, so the keys its text leaves out are checked for their defaults too.
 * The last tests cover the volume cap and the conditions for a usable proxy.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ostrelid::settings {
namespace {

// to_json must give exactly these bytes, so a new key, another order or a changed default in
// Settings has to be carried over here.
constexpr const char* kDefaultCompact =
    R"({"callQuality":"auto_hd","skin":"ostrelid","night":"system","endTone":true,)"
    R"("ringtone":"classic","ringtoneFile":null,"ringVolume":80,"ringLouder":false,)"
    R"("ringback":true,"ringOutput":null,"microphone":null,"speaker":null,"camera":null,)"
    R"("messagePreview":false,"unreadBadge":true,"visibleOnWifi":true,"showCarrier":false,)"
    R"("readReceipts":true,"silenceUnknown":false,"alwaysRelay":false,"screenSecurity":false,)"
    R"("appLock":false,"appLockTimeout":"1m","proxy":{"kind":"none","host":"","port":0,)"
    R"("username":"","password":""},"language":null,"startAtLogin":true})";

TEST(SettingsJson, DefaultRecordWrittenCompactlyInDeclaredOrder) {
  EXPECT_EQ(to_json(Settings::defaults()), kDefaultCompact);
  EXPECT_EQ(from_json(kDefaultCompact), Settings::defaults());
}

TEST(SettingsJson, InterfaceFormKeepsThePasswordAndFileFormDropsIt) {
  Settings s;
  // The quotes in the password have to be escaped in writing and restored in reading for the
  // comparison below to hold.
  s.proxy = {ProxyKind::kHttp, "h", 3128, "u", "pw \"x\""};
  s.language = "fr";
  const auto compact = to_json(s);
  ASSERT_TRUE(compact);
  EXPECT_NE(compact->find(R"("password":"pw \"x\"")"), std::string::npos);
  EXPECT_EQ(from_json(*compact), s);

  const auto file = to_file_text(s);
  ASSERT_TRUE(file);
  // The line feed right after the empty text shows that the password is the last member of its
  // object; otherwise a comma would stand there.
  EXPECT_NE(file->find("\"password\": \"\"\n"), std::string::npos);
  // No key or other value of this record contains "pw", so a match anywhere would be the password.
  EXPECT_EQ(file->find("pw"), std::string::npos);
}

TEST(SettingsJson, TextThatIsNotUtf8CannotBeWritten) {
  Settings s;
  // Neither byte can occur in UTF-8 text.
  s.camera = "\xff\xfe";
  EXPECT_FALSE(to_json(s));
  EXPECT_FALSE(to_file_text(s));
}

// Strict reading, as for the record the interface sends: each row is a JSON
// text and what reading gives (nothing: the whole record is refused).
TEST(SettingsJson, StrictReading) {
  using Change = std::function<void(Settings&)>;
  // change turns a default record into the expected one. Refused rows leave it empty, and the loop
  // skips them before it would be called.
  struct Row {
    const char* text;
    bool reads;
    Change change;
  };
  // ringVolume takes only a plain whole number from 0 to 255: 255 is kept although it is above 100
  // percent, 256 and -1 are out of range, and 80.0, 8e1 and -0 are refused for their form. When a
  // key comes twice the last value counts, so endTone false and then true ends as the default.
  const Row rows[] = {
      {"{}", true, [](Settings&) {}},
      {R"({"night":"night","noSuchKey":[1,{"a":2}]})", true,
       [](Settings& s) { s.night = Night::kNight; }},
      {R"({"skin":"Sky"})", false, {}},
      {R"({"skin":"sky"})", true, [](Settings& s) { s.skin = Skin::kSky; }},
      {R"({"ringVolume":80.0})", false, {}},
      {R"({"ringVolume":-1})", false, {}},
      {R"({"ringVolume":-0})", false, {}},
      {R"({"ringVolume":256})", false, {}},
      {R"({"ringVolume":8e1})", false, {}},
      {R"({"ringVolume":255})", true, [](Settings& s) { s.ring_volume_percent = 255; }},
      {R"({"endTone":false,"endTone":true})", true, [](Settings&) {}},
      {R"({"endTone":true,"endTone":false})", true, [](Settings& s) { s.end_tone = false; }},
      {R"({"endTone":"true"})", false, {}},
      {R"({"endTone":null})", false, {}},
      {R"({"ringtone":null})", false, {}},
      {R"({"ringtone":5})", false, {}},
      {R"({"ringtoneFile":null,"camera":"c"})", true, [](Settings& s) { s.camera = "c"; }},
      {R"({"microphone":7})", false, {}},
      {R"({"appLockTimeout":"15m"})", true, [](Settings& s) { s.app_lock_timeout = "15m"; }},
      // Free text, kept as it came; the interface reads what it knows.
      {R"({"appLockTimeout":"2m"})", true, [](Settings& s) { s.app_lock_timeout = "2m"; }},
      {R"({"appLockTimeout":""})", true, [](Settings& s) { s.app_lock_timeout = ""; }},
      {R"({"appLockTimeout":60})", false, {}},
      {R"({"proxy":{"kind":"socks5"}})", true,
       [](Settings& s) { s.proxy.kind = ProxyKind::kSocks5; }},
      {R"({"proxy":{"port":65535,"x":1}})", true, [](Settings& s) { s.proxy.port = 65535; }},
      {R"({"proxy":{"port":65536}})", false, {}},
      {R"({"proxy":{"kind":"HTTP"}})", false, {}},
      {R"({"proxy":null})", false, {}},
      {R"([])", false, {}},
      {R"({} x)", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = from_json(row.text);
    // A mismatch ends the test here, because the comparison below dereferences got.
    ASSERT_EQ(got.has_value(), row.reads);
    if (!row.reads) continue;
    Settings want;
    row.change(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(SettingsRecord, RingVolumeIsCappedAtOneHundred) {
  Settings s;
  // The first pair names its type and the others take theirs from it. 100 and 101 lie on the two
  // sides of the cap.
  for (const auto& [stored, heard] :
       {std::pair{0, 0}, {80, 80}, {100, 100}, {101, 100}, {255, 100}}) {
    s.ring_volume_percent = static_cast<std::uint8_t>(stored);
    EXPECT_EQ(s.ring_volume(), heard) << stored;
  }
}

TEST(SettingsRecord, ProxySettingsApplyOnlyWithKindHostAndPort) {
  using rendezvous::ProxySettings;
  struct Row {
    Proxy proxy;
    std::optional<ProxySettings> want;
  };
  // Only the host is trimmed; the user name and password keep their blanks. The escaped bytes are
  // a no-break, an ideographic and an em space, so trimming ASCII blanks alone would fail these
  // rows. The last wanted field is true for SOCKS5 and false for HTTP.
  const Row rows[] = {
      {{ProxyKind::kHttp, "  proxy.test\t", 8080, " u ", " p "},
       ProxySettings{"proxy.test", 8080, " u ", " p ", false}},
      {{ProxyKind::kSocks5, "\xC2\xA0socks.test\xE3\x80\x80", 1080, "", ""},
       ProxySettings{"socks.test", 1080, "", "", true}},
      {{ProxyKind::kHttp, " \t\xE2\x80\x83 ", 8080, "u", "p"}, std::nullopt},
      {{ProxyKind::kNone, "proxy.test", 8080, "u", "p"}, std::nullopt},
      {{ProxyKind::kSocks5, "proxy.test", 0, "", ""}, std::nullopt},
      {{ProxyKind::kSocks5, "", 1080, "", ""}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.proxy.host);
    EXPECT_EQ(row.proxy.settings(), row.want);
  }
}

}  // namespace
}  // namespace ostrelid::settings
