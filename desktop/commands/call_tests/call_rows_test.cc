// The call, nearby and voice commands through the router over the core
// stack of the desktop: a failed start answers its error for every command
// that needs a service; a started stack answers from its services, and
// applying visibleOnWifi switches its nearby service.
#include <gtest/gtest.h>

#include <fstream>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/records.h"
#include "desktop/commands/router.h"
#include "desktop/commands/settings.h"
#include "desktop/core/tests/core_fixture.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/tests/call_pair.h"
#include "desktop/voice.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::commands {
namespace {

using chats::testing::RecordingApp;
using json = nlohmann::json;

// A recorder whose clock the test moves and whose encoder writes a file.
struct Voice {
  media::testing::FakeHost host;
  // Shared with the clock function that recorder() installs, so moving the time here moves it for
  // a recorder already built.
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // Ignores the samples and always succeeds, so even a recording without a single sample gets past
  // encoding.
  struct Bytes final : voice::Encoder {
    qn::Result<void, voice::VoiceNoteError> encode(std::span<const std::int16_t>,
                                                   const std::filesystem::path& path) override {
      std::ofstream(path) << "m4a";
      return {};
    }
  };
  std::shared_ptr<voice::Recorder> recorder() {
    host.default_in = media::testing::fake("mic", true, false);
    host.default_out = media::testing::fake("spk", false, true);
    voice::RecorderOptions options;
    options.audio.host = &host;
    // Captures a copy of the pointer, not the struct, and reads the time afresh on each call.
    options.now = [at = at] { return *at; };
    options.call_up = [] { return false; };
    options.encoder = std::make_shared<Bytes>();
    return std::make_shared<voice::Recorder>(options);
  }
};

TEST(CallCommandRows, AFailedStartAnswersItsErrorForEveryServiceCommand) {
  RecordingApp app;
  runtime::Runtime rt(2);
  app.dir = chats::testing::test_dir("data");
  // A directory in the database's place cannot be opened as a database file, which makes the start
  // fail. It has to be there before the service first starts.
  std::filesystem::create_directory(std::filesystem::path(app.dir) / chats::kDatabase);
  app.registry.manage(chats::testing::memory_people(app.dir, rt));
  chats::Options options;
  options.link_port.reset();
  auto chats = std::make_shared<chats::Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);
  Voice voice;
  app.registry.manage(voice.recorder());
  // Brings the failure about and keeps its text, so the expected answers are built from the real
  // error instead of a fixed wording.
  const auto error = rt.block_on(chats->calls());
  ASSERT_FALSE(error.ok());
  // The chat failure in its debug form.
  const std::string unavailable =
      nlohmann::ordered_json{
          {"kind", "Unavailable"},
          {"detail", "Unavailable(" + conversations::quote_text(error.error()) + ")"}}
          .dump();

  // A well-formed key, so that its shape gives no reason for a refusal.
  const std::string key(64, 'a');
  // Includes commands such as call_hangup that are harmless no-ops on a running service; with no
  // service they must report the error, not null.
  const struct {
    std::string name;
    json args;
  } rows[] = {
      {"call_view", json::object()},     {"call_dial", {{"key", key}}},
      {"call_answer", json::object()},   {"call_decline", json::object()},
      {"call_hangup", json::object()},   {"call_wait", json::object()},
      {"call_nearby", {{"key", key}}},   {"nearby_list", json::object()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = ostrelid::testing::command(app, row.name, row.args);
    ASSERT_TRUE(out.known);
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.answer.json, unavailable);
  }
  // A recording reaches the conversations only after it was encoded.
  EXPECT_EQ(ostrelid::testing::command(app, "voice_start").answer.json, "null");
  *voice.at += std::chrono::seconds(1);
  // One second is above the 800 ms from which a recording no longer counts as too short, and the
  // name has the required shape, so the stop gets as far as asking for the conversations.
  const auto stopped = ostrelid::testing::command(
      app, "voice_stop", {{"key", key}, {"name", "voice-20261218-093015.m4a"}, {"cancel", false}});
  // The recording's failure carries the chat failure itself, its text plain.
  const nlohmann::ordered_json chat_unavailable = {
      {"kind", "Chat"}, {"detail", {{"kind", "Unavailable"}, {"detail", error.error()}}}};
  // The same error text sits one level deeper here and is not quoted again, unlike in the call
  // commands' answers.
  EXPECT_EQ(stopped.answer.json, chat_unavailable.dump());
  // The failed stop has still ended the recording.
  EXPECT_EQ(ostrelid::testing::command(app, "voice_recording").answer.json, "false");
}

TEST(CallCommandRows, AStartedStackAnswersFromItsServices) {
  // Declared first and so destroyed last; the endpoints function below refers to it.
  auto server = chat::messenger::testing::test_server();
  RecordingApp app;
  runtime::Runtime rt(4);
  app.dir = chats::testing::test_dir("data");
  app.registry.manage(chats::testing::memory_people(app.dir, rt));
  chats::Options options;
  // Ports that were free a moment ago, so the test does not depend on fixed ones.
  options.link_port = qn::net::testing::free_udp_port();
  options.nearby->discovery_port = qn::net::testing::free_udp_port();
  options.nearby->pass = std::chrono::milliseconds(50);
  // Limits the stack to a single entry, the test server.
  options.endpoints = [&](const std::string& dir) {
    return fleet::Endpoints::open_with_floor(dir, fleet::SystemClock::make(),
                                             {chat::messenger::testing::entry(*server)})
        .value();
  };
  auto chats = std::make_shared<chats::Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);

  const std::string stranger(64, 'b');
  // One conversation with a single stack, so the order counts: "zz" fails as a key, while the
  // stranger's key is well formed and fails as NotAContact, or as NoSuchPerson when sought nearby.
  // The first call_wait succeeds, the second meets it and is refused, and call_hangup ends it.
  const struct {
    std::string name;
    json args;
    std::string answer;
  } rows[] = {
      {"call_view", json::object(), R"({"phase":"idle"})"},
      {"call_dial", {{"key", "zz"}}, R"({"kind":"Refused","detail":"NoSuchPerson"})"},
      {"call_dial", {{"key", stranger}}, R"({"kind":"Refused","detail":"NotAContact"})"},
      {"call_nearby", {{"key", stranger}}, R"({"kind":"Refused","detail":"NoSuchPerson"})"},
      {"nearby_list", json::object(), "[]"},
      {"call_answer", json::object(), "null"},
      {"call_wait", json::object(), "null"},
      {"call_view", json::object(), R"({"phase":"waiting"})"},
      {"call_wait", json::object(), R"({"kind":"Refused","detail":"InACall"})"},
      {"call_hangup", json::object(), "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    const auto out = ostrelid::testing::command(app, row.name, row.args);
    ASSERT_TRUE(out.known);
    EXPECT_EQ(out.answer.json, row.answer);
  }

  // visibleOnWifi (on by default) armed the link; applying it off tears the
  // nearby machinery down, its link included.
  auto live = chats->started();
  // The waits below go through these pointers. Holding live also keeps the link within reach after
  // the nearby service is switched off.
  ASSERT_TRUE(live && live->nearby && live->links);
  // The link must be seen listening first; otherwise the later wait for it to stop could pass
  // without anything having been switched off.
  ASSERT_TRUE(chats::testing::wait_for([&] { return live->links->listening(); }, 5000));
  settings::Settings record;
  record.visible_on_wifi = false;
  // Takes just the app and the record; no service is handed over.
  apply(app, record);
  EXPECT_TRUE(chats::testing::wait_for([&] { return !live->links->listening(); }, 5000));
  // The nearby list was empty from the start, so neither running nor stopping the service had a
  // change to report.
  EXPECT_TRUE(app.emitted("nearby-change").empty());
}

}  // namespace
}  // namespace ostrelid::commands
