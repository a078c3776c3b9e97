// The ringtone command: names, sizes, the trial decode and the folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "core/settings/store.h"
#include "desktop/commands/ringtone.h"
#include "desktop/commands/settings.h"
#include "desktop/tests/test_dir.h"

// A music decoder's library loaded on first use keeps an allocation of its
// streaming dependency's start-up for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsrt-gnutls.so\n"; }

namespace ostrelid::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// music_name answers the file name to store, or nothing when the ending is not a music one it
// takes. The rows fix its steps: either kind of slash ends a path prefix, outer spaces go, the
// ending is lowered, # becomes _, accented letters stay, and a stem with nothing usable becomes
// "ringtone". 100 letters are cut to 80.
TEST(RingtoneNames, KeptNames) {
  std::string letters;  // 80 four-byte letters (U+10400)
  for (int i = 0; i < 80; ++i) letters += "\xF0\x90\x90\x80";
  struct Row {
    std::string given;
    std::optional<std::string> kept;
  };
  const Row rows[] = {
      {"Song.MP3", "Song.mp3"},
      {"My Tune (live) #2.flac", "My Tune (live) _2.flac"},
      {"/home/me/x.ogg", "x.ogg"},
      {"C:\\Music\\x.ogg", "x.ogg"},
      {"!!!.wav", "ringtone.wav"},
      {".mp3", "ringtone.mp3"},
      {"  spaced  .m4a ", "spaced.m4a"},
      {"Łódź été.oga", "Łódź été.oga"},
      {"notes.txt", std::nullopt},
      {"song", std::nullopt},
      {"song.", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'a') + ".aac", std::string(80, 'a') + ".aac"},
  };
  for (const auto& row : rows) EXPECT_EQ(music_name(row.given), row.kept) << row.given;

  // 80 four-byte letters would make a 327-byte trial name: cut at a letter.
  const auto wide = music_name(letters + ".flac");
  // The trial file's name must fit the usual 255-byte limit for a file name. With 7 bytes of
  // ".trial-" and 5 of ".flac", 243 remain for the stem, which is at most 60 whole four-byte
  // letters.
  ASSERT_TRUE(wide);
  EXPECT_LE((".trial-" + *wide).size(), 255u);
  EXPECT_EQ((wide->size() - 5) % 4, 0u);  // whole letters only
  EXPECT_EQ(wide->substr(0, 4), "\xF0\x90\x90\x80");
  // \x80 is the last byte of the letter, so the cut did not fall inside one.
  EXPECT_TRUE(wide->ends_with("\x80.flac"));
}

// A percent sign without a valid code after it stays as text, so "%4" and "%zz" come back
// unchanged. A sign before a single digit does count: "%+4" gives byte 4. Decoded bytes that are
// not UTF-8 turn into U+FFFD, which is EF BF BD.
TEST(RingtoneNames, PercentDecoding) {
  const std::pair<std::string, std::string> rows[] = {
      {"My%20Song.mp3", "My Song.mp3"}, {"%4", "%4"},         {"%zz", "%zz"},
      {"a%2", "a%2"},                   {"%+4x", "\x04x"},   {"%C3%A9", "é"},
      {"%FF", "\xEF\xBF\xBD"},          {"100%", "100%"},
  };
  for (const auto& [given, decoded] : rows) EXPECT_EQ(percent_decode(given), decoded) << given;
  // The two functions work in a row: the decoder leaves the stray percent sign, then music_name
  // replaces it with an underscore.
  EXPECT_EQ(music_name(percent_decode("%4.mp3")), "_4.mp3");
  EXPECT_EQ(music_name(percent_decode("%zz.mp3")), "_zz.mp3");
}

TEST(RouterHeaders, OnlyVisibleAsciiAndTab) {
  RawBody body;
  // The third value needs its explicit length of 3, because a plain literal would end at the zero
  // byte and pass as "a".
  body.headers = {{"name", "a\tb ~"}, {"bad", "caf\xC3\xA9"}, {"nul", std::string("a\0b", 3)}};
  EXPECT_EQ(header_text(body, "name"), "a\tb ~");
  EXPECT_FALSE(header_text(body, "bad"));
  EXPECT_FALSE(header_text(body, "nul"));
  EXPECT_FALSE(header_text(body, "missing"));
}

// A WAV of a sine, 16-bit mono, padded with silence to size bytes.
std::vector<std::uint8_t> wav(double seconds, std::size_t size = 0) {
  const std::uint32_t rate = 8000;
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::vector<std::uint8_t> out;
  // Copies the value's bytes as they lie in memory. WAV numbers are little-endian, so the header
  // is right on a little-endian host.
  auto put = [&](const void* p, std::size_t k) {
    out.insert(out.end(), static_cast<const std::uint8_t*>(p),
               static_cast<const std::uint8_t*>(p) + k);
  };
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  // The header takes 44 bytes, so a size other than 0 must be at least 44. One second without a
  // size gives 8000 samples, 16000 data bytes and a file of 16044 bytes.
  const std::uint32_t data = size ? static_cast<std::uint32_t>(size - 44) : n * 2;
  // The RIFF length leaves out its own first 8 bytes: 36 + 16000 for one second.
  put("RIFF", 4), u32(36 + data), put("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  put("data", 4), u32(data);
  for (std::uint32_t i = 0; i < n; ++i)
    u16(static_cast<std::uint16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / rate))));
  // The data length above already counts this padding, so a decoder sees one consistent file of
  // exactly size bytes.
  if (size) out.resize(size, 0);
  return out;
}

// Keeps each emitted event as a name and its JSON text. Both emit and the test hold the mutex
// around events, so a command may emit from another thread.
class EventApp final : public AppHandle {
 public:
  std::optional<std::string> data_dir(std::string& error) override {
    if (dir.empty()) error = "no data directory here";
    return dir.empty() ? std::nullopt : std::optional(dir);
  }
  States& states() override { return registry; }
  std::shared_ptr<Channel> channel(std::uint64_t) override { return nullptr; }
  void exit(int) override {}
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(name, payload.dump());
  }
  std::string dir;
  States registry;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class RingtoneSet : public ::testing::Test {
 protected:
  // The store and the handle share one directory, so settings.json and the ringtone folder end up
  // side by side in it.
  void SetUp() override {
    app_.dir = dir_.path();
    app_.registry.manage(std::make_shared<SettingsState>(
        settings::SettingsStore::open_file(dir_.path(), "app.ostrelid.test")));
  }
  // The bytes travel as a raw body and the name as a header. No name means no header at all, which
  // is not the same as an empty one.
  Answer set(std::optional<std::string> name, std::vector<std::uint8_t> bytes) {
    RawBody body{std::move(bytes), {}};
    if (name) body.headers["name"] = *name;
    return call(Call{"ringtone_set", std::move(body)});
  }
  Answer call(const Call& c) {
    // Sharing the promise lets the callback be copied and keeps it alive when the answer comes
    // after dispatch_command has returned. A second answer would make set_value throw.
    auto answer = std::make_shared<std::promise<Answer>>();
    EXPECT_TRUE(dispatch_command(app_, c, [answer](Answer a) { answer->set_value(a); }));
    auto future = answer->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
  std::set<std::string> folder() {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist reads as an empty set instead of throwing.
    // Dot files are listed too, so a trial file left behind would fail the comparisons.
    for (const auto& e : fs::directory_iterator(dir_.path() + "/ringtone", ec))
      names.insert(e.path().filename());
    return names;
  }
  std::string kind(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Failure) << a.json;
    return json::parse(a.json).value("kind", "");
  }

  testing::TestDir dir_;
  EventApp app_;
};

TEST_F(RingtoneSet, KeepsTheFileSwitchesTheSettingsAndTellsThePage) {
  const Answer first = set("My%20Song.WAV", wav(1));
  ASSERT_EQ(first.kind, Answer::Kind::Json) << first.json;
  const auto record = json::parse(first.json);
  EXPECT_EQ(record["ringtone"], "custom");
  EXPECT_EQ(record["ringtoneFile"], "My Song.wav");
  EXPECT_EQ(folder(), (std::set<std::string>{"My Song.wav"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/ringtone").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_.path() + "/ringtone/My Song.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::lock_guard lock(app_.mutex);
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].first, "settings-change");
    // Both sides are parsed, so the order of the keys does not matter.
    EXPECT_EQ(json::parse(app_.events[0].second), record);
  }
  EXPECT_EQ(app_.registry.get<SettingsState>()->current().ringtone_file, "My Song.wav");

  // A second success leaves only its own file; failures leave the folder be.
  ASSERT_EQ(set("two.wav", wav(1)).kind, Answer::Kind::Json);
  EXPECT_EQ(folder(), (std::set<std::string>{"two.wav"}));
  // The name passes, so this refusal comes from the trial decode of the seven bytes.
  EXPECT_EQ(kind(set("noise.mp3", {'n', 'o', 't', ' ', 'm', 'p', '3'})), "CannotPlay");
  EXPECT_EQ(kind(set("short.wav", wav(0.1))), "TooShort");
  EXPECT_EQ(folder(), (std::set<std::string>{"two.wav"}));
  EXPECT_EQ(app_.registry.get<SettingsState>()->current().ringtone_file, "two.wav");
}

TEST_F(RingtoneSet, RefusalsComeInOrder) {
  // A JSON payload is refused even though it has a name, since the command reads its name from the
  // headers of a raw body.
  EXPECT_EQ(kind(call(Call{"ringtone_set", json::object({{"name", "a.mp3"}})})), "NotMusic");
  EXPECT_EQ(kind(set(std::nullopt, wav(1))), "NotMusic");
  EXPECT_EQ(kind(set("caf\xC3\xA9.mp3", wav(1))), "NotMusic");  // not visible ASCII
  for (const char* name : {"notes.txt", "song", "song."}) EXPECT_EQ(kind(set(name, wav(1))), "NotMusic");
  // The size is judged after the name.
  EXPECT_EQ(kind(set("big.txt", std::vector<std::uint8_t>(kMaxRingtoneBytes + 1))), "NotMusic");
  EXPECT_EQ(kind(set("big.wav", std::vector<std::uint8_t>(kMaxRingtoneBytes + 1))), "TooBig");
  // Exactly the limit is still accepted: two seconds of tone, then silence up to the last byte.
  const Answer limit = set("limit.wav", wav(2, kMaxRingtoneBytes));
  EXPECT_EQ(limit.kind, Answer::Kind::Json) << limit.json;
  EXPECT_EQ(folder(), (std::set<std::string>{"limit.wav"}));
}

TEST_F(RingtoneSet, AnUnwritableSettingsFileKeepsTheNewFile) {
  // A file cannot take the place of a directory, so storing the settings fails. The store was
  // opened in SetUp, before this directory existed.
  fs::create_directories(dir_.path() + "/settings.json/in-the-way");
  // The empty body fails in the decode, so the settings file is not reached and the answer is
  // CannotPlay rather than Unavailable.
  const Answer a = set("kept.flac", {});
  EXPECT_EQ(kind(a), "CannotPlay");
  const Answer b = set("kept.wav", wav(1));
  EXPECT_EQ(kind(b), "Unavailable");
  EXPECT_FALSE(json::parse(b.json).value("detail", "").empty());
  EXPECT_EQ(folder(), (std::set<std::string>{"kept.wav"}));
}

TEST_F(RingtoneSet, ALinkAtTheTrialNameIsReplacedNotFollowed) {
  const std::string target = dir_.path() + "/elsewhere";
  // Writing through the link would replace this text, which is how the test would notice.
  std::ofstream(target) << "precious";
  fs::create_directories(dir_.path() + "/ringtone");
  fs::create_symlink(target, dir_.path() + "/ringtone/.trial-song.wav");
  ASSERT_EQ(set("song.wav", wav(1)).kind, Answer::Kind::Json);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "precious");
  EXPECT_EQ(folder(), (std::set<std::string>{"song.wav"}));
}

}  // namespace
}  // namespace ostrelid::commands
