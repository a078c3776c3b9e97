// The router's answers and texts, with a small application handle of our
// own in place of the GTK shell.
#include "desktop/commands/router.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/links.h"
#include "desktop/tests/test_dir.h"
#include "desktop/words.h"
#include "engine_binding/engine_info.h"
#include "engine_binding/identity.h"

namespace ostrelid::commands {
namespace {

using nlohmann::json;

// A handle that records instead of acting: exit only notes its code, and an empty dir stands for a
// system without a data directory. One TestApp per test keeps the registry, channels and exit
// codes apart.
class TestApp final : public AppHandle {
 public:
  std::optional<std::string> data_dir(std::string& error) override {
    if (dir.empty()) error = "unknown path";
    return dir.empty() ? std::nullopt : std::optional(dir);
  }
  States& states() override { return registry; }
  std::shared_ptr<Channel> channel(std::uint64_t id) override {
    // An id can be claimed once; a second claim gets null.
    if (channels.count(id)) return nullptr;
    return channels[id] = std::make_shared<Channel>(4, nullptr);
  }
  void exit(int code) override { exits.push_back(code); }

  std::string dir;
  States registry;
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels;
  std::vector<int> exits;
};

// The count tells a command that was not answered from one answered twice, which the answer alone
// could not show.
struct Outcome {
  bool known = false;
  int answers = 0;
  Answer answer;
};

Outcome call(AppHandle& app, const std::string& name, const json& payload = json::object()) {
  Outcome out;
  // The callback writes into a local by reference, so this helper suits only commands that answer
  // before dispatch_command returns.
  out.known = dispatch_command(app, Call{name, payload}, [&](Answer a) {
    ++out.answers;
    out.answer = std::move(a);
  });
  return out;
}

TEST(Router, UnknownNamesAreNotAnswered) {
  TestApp app;
  // Names must match exactly: another case, a space at the end, an extra letter or a missing one
  // makes them unknown. Then dispatch_command returns false and leaves the callback alone.
  for (const char* name : {"Core_info", "core_info ", "core_infos", "Me", "me ", "chat_head",
                           "chat_heads ", "", "x"}) {
    const auto out = call(app, name);
    EXPECT_FALSE(out.known) << name;
    EXPECT_EQ(out.answers, 0) << name;
  }
  // The name goes in as given, so its own trailing space and the one of the text stand side by
  // side.
  EXPECT_EQ(not_found_text("core_info "), "Command core_info  not found");
}

TEST(Router, CoreInfoCarriesTheEngine) {
  TestApp app;
  // Keys that the command does not know are ignored.
  const auto out = call(app, "core_info", json::object({{"extra", 1}}));
  ASSERT_TRUE(out.known);
  ASSERT_EQ(out.answer.kind, Answer::Kind::Json);
  const std::string expected = "{\"apiVersion\":" + std::to_string(qn::api_version()) +
                               ",\"crypto\":" + json(qn::crypto_description()).dump() +
                               ",\"version\":\"0.1.0\"}";
  EXPECT_EQ(out.answer.json, expected);
  EXPECT_NE(qn::crypto_description().find("OpenSSL"), std::string::npos);
}

// Each failure names the key and the command, then the reason. An array payload counts as one
// without the key, while raw bytes get a reason of their own.
TEST(Router, ArgumentFailureTexts) {
  TestApp app;
  app.dir = "/nonexistent";
  struct Case {
    std::string name;
    std::variant<json, RawBody> payload;
    std::string text;
  } cases[] = {
      {"window_language", json::object(),
       "invalid args `lang` for command `window_language`: command window_language missing "
       "required key lang"},
      {"window_language", json::array({"fr"}),
       "invalid args `lang` for command `window_language`: command window_language missing "
       "required key lang"},
      {"window_language", json::object({{"lang", 5}}),
       "invalid args `lang` for command `window_language`: invalid type: integer `5`, expected "
       "a string"},
      {"window_language", json::object({{"lang", true}}),
       "invalid args `lang` for command `window_language`: invalid type: boolean `true`, "
       "expected a string"},
      {"window_language", RawBody{{1, 2}, {}},
       "invalid args `lang` for command `window_language`: command window_language expected a "
       "value for key lang but the IPC call used a bytes payload"},
      {"probe_video", json::object({{"onFrame", "channel"}}),
       "invalid args `onFrame` for command `probe_video`: invalid type: string \"channel\", "
       "expected a channel reference"},
      {"probe_report", json::object(),
       "invalid args `report` for command `probe_report`: command probe_report missing required "
       "key report"},
  };
  for (const auto& c : cases) {
    Outcome out;
    // Dispatched directly, because call takes only JSON and one row carries a raw body.
    out.known = dispatch_command(app, Call{c.name, c.payload}, [&](Answer a) {
      ++out.answers;
      out.answer = std::move(a);
    });
    ASSERT_TRUE(out.known);
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.answer.kind, Answer::Kind::Failure) << c.text;
    // An argument failure is a plain JSON string, not a record with a kind, so the quotes inside
    // it are escaped.
    EXPECT_EQ(out.answer.json, json(c.text).dump()) << c.name;
  }
  // probe_report ends the program when it succeeds; refused arguments must not get that far.
  EXPECT_TRUE(app.exits.empty());
}

TEST(Router, FailureRecordForms) {
  // Without a detail the key is left out rather than set to null. Where there is one, the ordered
  // JSON keeps kind first; sorted keys would put detail before it.
  EXPECT_EQ(failure_record("NoIdentity").dump(), R"({"kind":"NoIdentity"})");
  EXPECT_EQ(failure_record("Unavailable", nlohmann::ordered_json("no core")).dump(),
            R"({"kind":"Unavailable","detail":"no core"})");
  EXPECT_EQ(failure_record("Chat", failure_record("Empty")).dump(),
            R"({"kind":"Chat","detail":{"kind":"Empty"}})");
}

TEST(Router, ContactAddressOfAKey) {
  TestApp app;
  auto identity = qn::identity::Identity::generate();
  ASSERT_TRUE(identity);
  const auto fingerprint = identity->fingerprint();
  const std::string uri = fingerprint.uri();
  ASSERT_EQ(uri.rfind("qn://", 0), 0u);
  // The link's 52 characters in groups of four, as the own card shows them.
  std::string code;
  for (std::size_t i = 5; i < uri.size(); ++i) {
    if (i > 5 && (i - 5) % 4 == 0) code += '-';
    code += static_cast<char>(std::toupper(static_cast<unsigned char>(uri[i])));
  }
  EXPECT_EQ(code.size(), 52u + 12u);
  const std::string expected = json{{"code", code}, {"uri", uri}}.dump();
  std::string upper = fingerprint.hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The key may be written in small or capital hex digits; both give the same code and link.
  for (const auto& key : {fingerprint.hex(), upper}) {
    const auto out = call(app, "contact_address", {{"key", key}});
    ASSERT_TRUE(out.known);
    EXPECT_EQ(out.answers, 1);
    EXPECT_EQ(out.answer.kind, Answer::Kind::Json) << key;
    EXPECT_EQ(json::parse(out.answer.json).dump(), expected) << key;
  }
  // One digit too few, one too many, 64 letters that are not hex, nothing, and the link itself
  // where its key belongs.
  for (const auto& key : {fingerprint.hex().substr(1), fingerprint.hex() + "0", std::string(64, 'g'),
                          std::string(), uri}) {
    const auto out = call(app, "contact_address", {{"key", key}});
    EXPECT_EQ(out.answer.kind, Answer::Kind::Failure) << key;
    EXPECT_EQ(out.answer.json, R"({"kind":"NotALink"})") << key;
  }
  // A value of the wrong type fails as an argument, before the key is judged, so it gets the text
  // and not the NotALink record.
  const auto bad = call(app, "contact_address", {{"key", 7}});
  EXPECT_EQ(bad.answer.json,
            json("invalid args `key` for command `contact_address`: invalid type: integer `7`, "
                 "expected a string")
                .dump());
}

TEST(Router, OpenedLinkOnceThenNull) {
  TestApp app;
  // With no OpenedLink registered the command still answers, with null.
  EXPECT_EQ(call(app, "take_opened_link").answer.json, "null");
  // The first entry is the program's name. The link is found although its scheme is in capitals,
  // and is handed out as it was typed. Taking it empties the holder, hence the null on the second
  // call.
  app.registry.manage(links::OpenedLink::from_launch({"ostrelid", "QN://abc"}));
  EXPECT_EQ(call(app, "take_opened_link").answer.json, "\"QN://abc\"");
  EXPECT_EQ(call(app, "take_opened_link").answer.json, "null");
}

TEST(Router, WindowLanguageStoresKnownCodes) {
  testing::TestDir dir;
  TestApp app;
  app.dir = dir.path();
  // An unknown code is dropped quietly: the page gets null as for a known one, but nothing is
  // written.
  EXPECT_EQ(call(app, "window_language", {{"lang", "xx"}}).answer.json, "null");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/window-language"));
  EXPECT_EQ(call(app, "window_language", {{"lang", "bn"}}).answer.json, "null");
  EXPECT_EQ(words::language(), "bn");
  app.dir.clear();  // no data directory: nothing happens, still null
  EXPECT_EQ(call(app, "window_language", {{"lang", "fr"}}).answer.json, "null");
  EXPECT_EQ(words::language(), "bn");
}

TEST(Router, ProbeCommands) {
  testing::TestDir dir;
  TestApp app;
  // The probe commands look at the environment on each call, so one test can switch them on and
  // off. Clearing the variable first keeps a value from outside from deciding the result.
  unsetenv("OSTRELID_PROBE");
  EXPECT_EQ(call(app, "probe_config").answer.json, "null");
  auto out = call(app, "probe_video", {{"onFrame", {{"__ostrelidChannel", 1}}}});
  EXPECT_EQ(out.answer.kind, Answer::Kind::Failure);
  EXPECT_EQ(out.answer.json, "\"this run has no video probe\"");
  // The command claimed channel 1 before it failed, and closed it, so a reader gets the end
  // instead of waiting.
  EXPECT_EQ(app.channels[1]->pull().kind, Channel::Pulled::Kind::End);

  // Width, height, frame rate and seconds are read in that order: 640x480, 30 and 10.
  setenv("OSTRELID_PROBE", "video:+640x480@30:10", 1);
  EXPECT_EQ(call(app, "probe_config").answer.json,
            R"({"width":640,"height":480,"fps":30,"seconds":10})");
  unsetenv("OSTRELID_PROBE");

  // An unwritable output answers its error and keeps the program running.
  std::ofstream(dir.path() + "/file") << "x";
  // The parent of this path is a regular file, so opening it fails whatever the user's rights are.
  setenv("OSTRELID_PROBE_OUT", (dir.path() + "/file/report.json").c_str(), 1);
  out = call(app, "probe_report", {{"report", {{"b", 1}, {"a", {1, 2}}}}});
  EXPECT_EQ(out.answer.kind, Answer::Kind::Failure);
  EXPECT_NE(out.answer.json.find("Not a directory"), std::string::npos) << out.answer.json;
  EXPECT_TRUE(app.exits.empty());

  setenv("OSTRELID_PROBE_OUT", (dir.path() + "/report.json").c_str(), 1);
  out = call(app, "probe_report", {{"report", {{"b", 1}, {"a", {1, 2}}}}});
  EXPECT_EQ(out.answer.json, "null");
  // Only a finished report asks for the exit, with code 0; the failed one above left the list
  // empty.
  EXPECT_EQ(app.exits, std::vector<int>{0});
  std::ifstream file(dir.path() + "/report.json");
  std::ostringstream text;
  text << file.rdbuf();
  // The report is written with two spaces of indent, sorted keys and no newline at the end, so "a"
  // comes first although "b" was sent first.
  EXPECT_EQ(text.str(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");

  unsetenv("OSTRELID_PROBE_OUT");
  // A null report is still a report, unlike a missing key. With no output path there is nothing to
  // write, and the exit is asked for all the same, which adds the second 0.
  out = call(app, "probe_report", {{"report", nullptr}});
  EXPECT_EQ(out.answer.json, "null");
  EXPECT_EQ(app.exits, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace ostrelid::commands
