// The call commands over real calls services: two cores on the loopback
// rendezvous test server (a call placed through the server, a direct call on
// the local network), the refusals in their order, the no-ops, and the
// commands that need no service.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/calls/tests/call_pair.h"
#include "desktop/calls.h"
#include "desktop/commands/call_commands.h"
#include "desktop/commands/call_tests/device_call.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/tests/app_stub.h"
#include "desktop/tests/call_pair.h"
#include "desktop/voice.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::commands {
namespace {

using calls::testing::Core;
using calls::testing::HostNet;
using calls::testing::quick_options;
using calls::testing::Server;
using qn::net::testing::wait_for;
using ojson = nlohmann::ordered_json;

// Reads the phase from the same JSON view the page gets. A view without a phase would make get
// throw, which fails the test instead of comparing as empty text.
std::string phase(calls::Calls& calls) { return call_view(calls)["phase"].get<std::string>(); }

// Flattens both outcomes to one string so that a table row can hold it. The "ok " prefix keeps a
// success from ever equalling an expected refusal, and a mismatch prints the whole answer.
std::string failure(const CallAnswer& answer) {
  return answer.ok() ? "ok " + answer.value().dump() : answer.error().json().dump();
}

// Cores on one server and runtime; the runtime ends first.
struct Two {
  // The members are built before this body runs, so the server and the runtime exist when the
  // cores take them. Both cores get the same options, ports included.
  explicit Two(calls::CallsOptions options = quick_options()) {
    a = std::make_unique<Core>(*rt, server, options);
    b = std::make_unique<Core>(*rt, server, options);
  }
  // Members are destroyed in reverse order of declaration, which would take b and a before rt.
  // Resetting rt here ends it while both cores and the server are still alive.
  ~Two() { rt.reset(); }
  Server server;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(4);
  std::unique_ptr<Core> a, b;
};

TEST(CallCommands, RefusalsInTheirOrderAndCommandsWithNothingToDo) {
  Two t;
  Core &a = *t.a, &b = *t.b;
  auto& calls = a.calls();
  // The key of a real core, so it is well formed; a has simply not made it a contact yet.
  const std::string stranger = b.hex();

  // With nothing pending these change nothing and answer null.
  EXPECT_EQ(call_view(calls).dump(), R"({"phase":"idle"})");
  EXPECT_EQ(call_answer(calls), nullptr);
  EXPECT_EQ(call_decline(calls), nullptr);
  EXPECT_EQ(call_hangup(calls), nullptr);
  // The commands above also published no view.
  EXPECT_TRUE(a.views().empty());

  // The dial's refusals in the order the service tests them.
  std::string upper = stranger;
  // toupper is undefined for negative values, hence the cast through unsigned char. The upper-case
  // key must find the same person as the lower-case one: the row that uses it expects Blocked.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows share core a and build on each other, so their order counts: the block set in the
  // fourth row still holds in the fifth and is lifted in the sixth.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string key;
    std::string want;
  } rows[] = {
      {"no fingerprint", [] {}, "not-a-key", R"({"kind":"Refused","detail":"NoSuchPerson"})"},
      {"too short", [] {}, stranger.substr(2), R"({"kind":"Refused","detail":"NoSuchPerson"})"},
      {"a stranger", [] {}, stranger, R"({"kind":"Refused","detail":"NotAContact"})"},
      {"a blocked stranger", [&] { ASSERT_TRUE(a.stack().session().block(stranger)); }, stranger,
       R"({"kind":"Refused","detail":"Blocked"})"},
      {"a blocked contact", [&] { a.befriend(b); }, upper,
       R"({"kind":"Refused","detail":"Blocked"})"},
      {"a contact while waiting for a call",
       [&] {
         // Lifts the block and leaves a plain contact, so that the wait started next is the one
         // reason left to refuse.
         ASSERT_TRUE(a.stack().session().unblock(stranger));
         ASSERT_TRUE(call_wait(calls).ok());
       },
       stranger, R"({"kind":"Refused","detail":"InACall"})"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An ASSERT that fails inside arrange leaves only that lambda; the dial below still runs.
    row.arrange();
    EXPECT_EQ(failure(call_dial(calls, row.key)), row.want);
  }
  // The dial refused in the last row has not disturbed the wait.
  EXPECT_EQ(phase(calls), "waiting");
  EXPECT_EQ(failure(call_wait(calls)), R"({"kind":"Refused","detail":"InACall"})");

  // A peer that is not nearby: refused before the calls service is sought.
  bool sought = false;
  // Notes that it was called and hands out b's service, so a dial that slipped through would also
  // show in b's phase.
  const auto obtain = [&]() -> CallsOrError {
    sought = true;
    return std::shared_ptr<calls::Calls>(t.b->calls().shared_from_this());
  };
  // The key is well formed, so the missing address alone decides the refusal.
  EXPECT_EQ(failure(call_nearby(std::nullopt, stranger, obtain)),
            R"({"kind":"Refused","detail":"NoSuchPerson"})");
  EXPECT_FALSE(sought);
  EXPECT_EQ(phase(b.calls()), "idle");
  // The start error reaches the page in the chat failure's debug form.
  const auto failed = [] { return CallsOrError(qn::fail(std::string("KeystoreSilent"))); };
  // With an address given, obtain does run and its error becomes the detail. The expected text
  // contains a parenthesis followed by a quote, which would end a plain raw string; hence the x
  // delimiter.
  EXPECT_EQ(failure(call_nearby("127.0.0.1", stranger, failed)),
            R"x({"kind":"Unavailable","detail":"Unavailable(\"KeystoreSilent\")"})x");

  EXPECT_EQ(call_hangup(calls), nullptr);
  EXPECT_TRUE(a.wait_view([](const calls::CallView& v) { return !v.is<calls::CallView::Waiting>(); }));
}

// Dialled through the server, rung, answered, hung up: every step a command.
TEST(CallCommands, DialAnswerAndHangUpThroughTheServer) {
  HostNet net;
  ASSERT_TRUE(net.ok());
  // Two is built and destroyed inside this function, so nothing of it outlives run. An ASSERT in
  // here leaves only the function.
  ASSERT_TRUE(net.run([&] {
    Two t;
    Core &a = *t.a, &b = *t.b;
    // Without b as a contact, a's dial would be refused with NotAContact.
    a.befriend(b);
    b.befriend(a);
    ASSERT_TRUE(wait_for(
        [&] {
          return t.rt->block_on(a.stack().registered()) && t.rt->block_on(b.stack().registered());
        },
        20000));
    ASSERT_TRUE(call_dial(a.calls(), b.hex()).ok());
    // call_answer gives null with or without a pending call, so this wait is what ensures that
    // there is a call to answer below.
    ASSERT_TRUE(b.wait_phase("ringing"));
    EXPECT_EQ(call_view(b.calls())["key"], a.hex());
    EXPECT_EQ(call_answer(b.calls()), nullptr);
    ASSERT_TRUE(a.wait_phase("active"));
    ASSERT_TRUE(b.wait_phase("active"));
    EXPECT_EQ(failure(call_dial(a.calls(), b.hex())), R"({"kind":"Refused","detail":"InACall"})");
    // Both handshakes done (the words show on both sides) before hanging up.
    const auto words = [](Core& c) {
      // The view is const, and indexing a const JSON object by a missing key is undefined, so
      // contains is asked first. No words yet reads as empty text.
      const auto v = call_view(c.calls());
      return v.contains("words") ? v["words"].get<std::string>() : std::string();
    };
    // Two empty strings would be equal too, so one side must be checked for content.
    ASSERT_TRUE(wait_for([&] { return !words(a).empty() && words(a) == words(b); }, 15000));
    EXPECT_EQ(call_hangup(a.calls()), nullptr);
    ASSERT_TRUE(a.wait_phase("ended"));
    ASSERT_TRUE(b.wait_phase("ended"));
    // Read after b has ended, so the list is complete. It also proves the connecting step, which
    // was not waited for.
    EXPECT_EQ(b.phases(), (std::vector<std::string>{"ringing", "connecting", "active", "ended"}));
  }));
}

// A waits, B dials A's address on the local network; declining the next
// offer with nothing pending leaves the live call alone.
TEST(CallCommands, WaitAndDialANearbyPeer) {
  auto options = quick_options();
  // call_nearby is given a bare address with no port, so the port the dialler uses must be the one
  // the waiter listens on.
  options.listen_port = options.dial_port = qn::net::testing::free_udp_port();
  Two t(options);
  Core &waiter = *t.a, &dialler = *t.b;
  // Just the dialler needs the contact here; the waiter takes the call without having befriended
  // it.
  dialler.befriend(waiter);
  ASSERT_TRUE(call_wait(waiter.calls()).ok());
  EXPECT_EQ(phase(waiter.calls()), "waiting");
  const auto obtain = [&]() -> CallsOrError {
    return std::shared_ptr<calls::Calls>(dialler.calls().shared_from_this());
  };
  ASSERT_TRUE(call_nearby("127.0.0.1", waiter.hex(), obtain).ok());
  // Nobody calls call_answer: the waiting side becomes active by itself.
  ASSERT_TRUE(waiter.wait_phase("active"));
  ASSERT_TRUE(dialler.wait_phase("active"));
  EXPECT_EQ(call_decline(waiter.calls()), nullptr);
  EXPECT_EQ(phase(waiter.calls()), "active");
  EXPECT_EQ(call_hangup(waiter.calls()), nullptr);
  ASSERT_TRUE(waiter.wait_phase("ended"));
  ASSERT_TRUE(dialler.wait_phase("ended"));
}

TEST(CallCommands, MuteAndQualityWorkOnTheRunningCall) {
  EXPECT_TRUE(call_mute(true));
  // The flag is shared by the whole process, so it is switched off again before the test goes on.
  EXPECT_TRUE(calls::MUTED.load());
  EXPECT_FALSE(call_mute(false));
  EXPECT_FALSE(calls::MUTED.load());
  // No call was ever started in this process.
  EXPECT_EQ(call_quality(), nullptr);
  EXPECT_EQ(call_set_quality(false), nullptr);
  EXPECT_EQ(call_set_quality(true), nullptr);

  {
    // The enclosing block ends this call before the last check of the test.
    ostrelid::testing::DeviceCall call;
    ASSERT_TRUE(call.start("host 127.0.0.1:1 -> host 127.0.0.1:2"));
    EXPECT_EQ(call_quality().dump(), R"({"choice":"auto_hd","label":"standard"})");
    EXPECT_EQ(call_set_quality(false).dump(), R"({"choice":"data_saver","label":"saving_data"})");
    EXPECT_FALSE(calls::DATA_SAVER.load()) << "the choice is the running call's only";
    EXPECT_EQ(call_set_quality(true).dump(), R"({"choice":"auto_hd","label":"standard"})");
    {
      // The route is changed under the record's mutex, and the inner block releases it before the
      // next command looks at the record.
      std::lock_guard lock(calls::CURRENT().mutex);
      // With the left end a relay, the label turns from standard to server_call while the choice
      // stays auto_hd.
      calls::CURRENT().record->route = "relay 10.0.0.1:3478 -> host 127.0.0.1:2";
    }
    EXPECT_EQ(call_set_quality(true).dump(), R"({"choice":"auto_hd","label":"server_call"})");
  }
  // The record stays, its call is gone: the quality is null again.
  EXPECT_EQ(call_set_quality(true), nullptr);
}

// PATH holds stand-ins that leave a mark with their arguments.
TEST(CallCommands, SoundSettingsStartTheFirstProgramFound) {
  qn::net::testing::TempDir dir;
  // Copied into a string because setenv may invalidate the pointer that getenv returned; an unset
  // PATH is kept as empty text.
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  const auto stand_in = [&](const std::string& name) {
    const auto path = std::filesystem::path(dir.path()) / name;
    // The script names its shell by full path and echo is built into the shell, so it runs even
    // with PATH reduced to this directory. The temporary stream closes at the end of the
    // statement, before the file is started.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir.path() << "/" << name << ".ran\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  const auto ran = [&](const std::string& name) {
    return std::filesystem::path(dir.path()) / (name + ".ran");
  };
  // The directory is still empty, so no program can be found.
  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_FALSE(open_sound_settings());

  stand_in("pavucontrol");
  EXPECT_TRUE(open_sound_settings());
  // The command does not wait for the program to do its work, so its mark is polled for.
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(ran("pavucontrol")); }, 5000));

  // Clears the first mark, so that a new one could come only from another start of pavucontrol.
  std::filesystem::remove(ran("pavucontrol"));
  // Both programs are present now, and gnome-control-center is preferred.
  stand_in("gnome-control-center");
  EXPECT_TRUE(open_sound_settings());
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(ran("gnome-control-center")); }, 5000));
  std::string argument;
  EXPECT_TRUE(wait_for(
      [&] {
        // The shell creates the file before echo fills it, so it is opened anew on each try until
        // the word is there.
        std::ifstream(ran("gnome-control-center")) >> argument;
        return argument == "sound";
      },
      5000));
  EXPECT_FALSE(std::filesystem::exists(ran("pavucontrol")));
  // The checks above are all EXPECT, so a failed one does not skip restoring PATH for later tests.
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace ostrelid::commands

namespace ostrelid::commands {
namespace {

// The router's rows: names, argument keys and answers as the page sees them.
TEST(CallCommandRows, ServiceFreeCommandsThroughTheRouter) {
  ostrelid::testing::AppStub app;
  media::testing::FakeHost host;
  host.default_in = media::testing::fake("mic", true, false);
  host.default_out = media::testing::fake("spk", false, true);
  voice::RecorderOptions options;
  options.audio.host = &host;
  // A fixed answer keeps voice_start independent of calls that other tests ran in this process.
  options.call_up = [] { return false; };
  // Answers are compared as JSON text, so a string answer carries its own quotes. The voice rows
  // run while no recorder is registered: voice_recording says false, voice_start fails.
  const struct {
    std::string name;
    nlohmann::json args;
    std::string answer;
    bool failed = false;
  } rows[] = {
      {"call_mute", {{"muted", true}}, "true"},
      {"call_mute", {{"muted", false}}, "false"},
      {"call_mute", nlohmann::json::object(),
       R"("invalid args `muted` for command `call_mute`: command call_mute missing required key muted")",
       true},
      {"call_set_quality", {{"hd", "yes"}},
       R"("invalid args `hd` for command `call_set_quality`: invalid type: string \"yes\", expected a boolean")",
       true},
      {"call_quality", nlohmann::json::object(), "null"},
      {"call_set_quality", {{"hd", false}}, "null"},
      {"voice_recording", nlohmann::json::object(), "false"},
      {"voice_start", nlohmann::json::object(), R"({"kind":"Failed","detail":"no recorder"})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    const auto out = ostrelid::testing::command(app, row.name, row.args);
    // Tells a name the router does not know from a command that ran and failed.
    ASSERT_TRUE(out.known);
    EXPECT_EQ(out.answer.json, row.answer);
    EXPECT_EQ(out.failed(), row.failed);
  }
  // Registered only after the loop, whose voice rows need it absent.
  app.registry.manage(std::make_shared<voice::Recorder>(options));
  EXPECT_EQ(ostrelid::testing::command(app, "voice_start").answer.json, "null");
  EXPECT_EQ(ostrelid::testing::command(app, "voice_recording").answer.json, "true");
}

}  // namespace
}  // namespace ostrelid::commands
