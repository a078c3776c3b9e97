// The core stack's start: once per process, its error kept for good, and
// the helpers that command bodies reach it through.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>

#include "core/chat/history.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/keyring/testing/private_session.h"
#include "core/runtime/notifier.h"
#include "desktop/commands/settings.h"
#include "desktop/core/resend.h"
#include "desktop/core/tests/core_fixture.h"
#include "engine/net/clock.h"

// The keyring's client library keeps a few allocations of GLib's for the
// life of the process, as the program does (its own main says so too).
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace ostrelid::chats {
namespace {

using chat::messenger::testing::entry;
using chat::messenger::testing::test_server;
using runtime::Task;
using testing::Event;
using testing::RecordingApp;

// Answers collected from command helpers.
struct Answers {
  std::mutex m;
  std::vector<commands::Answer> got;
  commands::Responder responder() {
    return [this](commands::Answer a) {
      std::lock_guard lock(m);
      got.push_back(std::move(a));
    };
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return got.size();
  }
  commands::Answer at(std::size_t i) {
    std::lock_guard lock(m);
    return got.at(i);
  }
};

// A start that fails: every accessor, the warm-up's and the commands', gets
// the same text, and nothing after the history was made.
TEST(CoreStart, AHistoryThatCannotOpenIsTheStartErrorForGood) {
  RecordingApp app;  // outlives the runtime, whose tasks emit to it
  runtime::Runtime rt(2);
  app.dir = testing::test_dir("data");
  std::filesystem::create_directory(std::filesystem::path(app.dir) / kDatabase);
  app.registry.manage(testing::memory_people(app.dir, rt));
  std::atomic<int> endpoints{0};
  Options options;
  options.link_port.reset();
  options.endpoints = [&](const std::string&) -> std::shared_ptr<fleet::Endpoints> {
    ++endpoints;
    return nullptr;
  };
  auto chats = std::make_shared<Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);

  warm_up(app);
  Answers answers;
  answer_with_conversations_blocking(app, answers.responder(), [](auto) {
    return commands::Answer::value("ran");
  });
  chat_retry(app, std::string(64, 'a'), answers.responder());
  ASSERT_TRUE(testing::wait_for([&] { return answers.size() == 2; }));
  auto first = rt.block_on(chats->conversations());
  auto second = rt.block_on(chats->calls());
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error(), second.error());
  EXPECT_FALSE(first.error().empty());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answers.at(i).kind, commands::Answer::Kind::Failure);
    EXPECT_EQ(answers.at(i).json,
              failure_answer(conversations::ChatFailure::unavailable(first.error())).json);
  }
  EXPECT_EQ(chats->starts(), 1);
  EXPECT_EQ(endpoints.load(), 0) << "no server list, no mailbox tasks after a failed start";
  EXPECT_EQ(chats->started(), nullptr);
}

// The keyring stays silent past the 20 s wait of virtual time: the callers
// of that start get "KeystoreSilent", nothing is kept, and the warm-up
// starts again once the keyring answers; that start goes on past the
// identity, here to a history that cannot open, whose error is kept.
TEST(CoreStart, ASilentKeyringIsWaitedForAgainOnceItAnswers) {
  RecordingApp app;
  qn::net::VirtualClock clock;
  runtime::Runtime rt(clock);
  app.dir = testing::test_dir("data");
  std::filesystem::create_directory(std::filesystem::path(app.dir) / kDatabase);
  auto open = std::make_shared<runtime::Notifier>();
  auto keystore = std::make_shared<session::testing::MemoryKeystore>();
  auto people = std::make_shared<people::People>(
      app.dir, rt,
      [open, keystore](runtime::Runtime&, std::string dir) -> Task<people::Opened> {
        co_await open->notified();
        auto opened = session::Session::open(
            dir, session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
        if (!opened) co_return qn::fail(opened.error());
        co_return opened.value();
      });
  app.registry.manage(people);
  Options options;
  options.link_port.reset();
  auto chats = std::make_shared<Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);

  warm_up(app);
  std::optional<qn::Result<std::shared_ptr<calls::Calls>, std::string>> got;
  auto waiting = rt.spawn([](std::shared_ptr<Chats> c, auto* out) -> Task<void> {
    *out = co_await c->calls();
  }(chats, &got));
  rt.advance(std::chrono::milliseconds(19999));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(chats->starts(), 1);
  // The command waits behind the warm-up's start, then for 20 s of its own.
  rt.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(got.has_value());
  rt.advance(std::chrono::seconds(20));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "KeystoreSilent");
  EXPECT_FALSE(chats->settled());
  EXPECT_EQ(people->opened(), nullptr);

  open->notify();  // the keyring answers now
  rt.advance(std::chrono::seconds(2));
  rt.run_until_idle();
  EXPECT_NE(people->opened(), nullptr);
  ASSERT_TRUE(chats->settled());
  const int starts = chats->starts();
  EXPECT_GE(starts, 3);
  auto later = rt.block_on(chats->conversations());
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error(), "KeystoreSilent");
  EXPECT_EQ(later.error().find("NoIdentity"), std::string::npos) << later.error();
  EXPECT_EQ(chats->starts(), starts) << "a kept outcome starts nothing more";
}

// Two commands during the start both wait for it and get the same facade;
// one start runs, and the stack registers on the server.
TEST(CoreStart, CommandsDuringTheStartWaitAndShareOneStack) {
  auto server = test_server();
  RecordingApp app;  // outlives the runtime, whose tasks emit to it
  runtime::Runtime rt(4);
  app.dir = testing::test_dir("data");
  app.registry.manage(testing::memory_people(app.dir, rt));
  Options options = testing::on_server(*server);
  auto chats = std::make_shared<Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);

  std::mutex m;
  std::vector<const conversations::Conversations*> seen;
  Answers answers;
  Answers retry;
  chat_retry(app, std::string(63, 'a'), retry.responder());
  for (int i = 0; i < 2; ++i) {
    answer_with_conversations(app, answers.responder(),
                              [&](std::shared_ptr<conversations::Conversations> c)
                                  -> Task<commands::Answer> {
                                std::lock_guard lock(m);
                                seen.push_back(c.get());
                                co_return commands::Answer::value(nullptr);
                              });
  }
  ASSERT_TRUE(testing::wait_for([&] { return answers.size() == 2; }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(chats->starts(), 1);
  ASSERT_TRUE(testing::wait_for([&] { return retry.size() == 1; }));
  EXPECT_EQ(retry.at(0).json, R"({"kind":"NoSuchPerson"})") << "after the start, not Unavailable";
  auto live = chats->started();
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->conversations.get(), seen[0]);
  // A started stack takes apply's switches at once.
  EXPECT_TRUE(live->conversations->shows_read());
  EXPECT_TRUE(live->messenger->direct_data());
  const std::string config = testing::test_dir("config");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);  // the autostart entry goes here
  settings::Settings record;
  record.read_receipts = false;
  record.always_relay = true;
  record.silence_unknown = true;
  commands::apply(app, record);
  EXPECT_FALSE(live->conversations->shows_read());
  EXPECT_FALSE(live->messenger->direct_data());
  // The call service's preferences too: a stranger's offer no longer rings.
  app.forget();
  const auto stranger = Fingerprint::from_hex(std::string(64, 'c'));
  ASSERT_TRUE(stranger);
  signal::SignalMessage offer;
  offer.from = stranger->uri();
  live->calls->offered(calls::PendingOffer{offer, server->base_url(), chat::wall_ms()});
  ASSERT_TRUE(testing::wait_for([&] { return !app.emitted("chat-change").empty(); }));
  EXPECT_EQ(app.emitted("chat-change")[0].payload["changed"][0]["text"], "Missed call (silenced)");
  EXPECT_TRUE(app.emitted("call-state").empty());
  std::filesystem::remove_all(config);
  const std::string uri = live->session->fingerprint().uri();
  EXPECT_TRUE(testing::wait_for([&] { return testing::registered_on(*server, uri); }));
}

// Own texts that failed before the start: the Start run tries them while
// the server refuses every lookup, so they fail again; the peer's next
// message brings an Arrived run that delivers them, with one "chat-change"
// for the conversation, no news in it.
TEST(CoreStart, FailedTextsGoWhenThePeerWritesNext) {
  auto server = test_server();
  RecordingApp app;  // outlives the runtimes, whose tasks emit to it
  runtime::Runtime peer_rt(2);
  runtime::Runtime rt(4);
  auto peer = chat::messenger::testing::ChatStack::open(peer_rt, testing::test_dir("peer"),
                                                        {.servers = {entry(*server)}});
  ASSERT_NE(peer, nullptr);
  app.dir = testing::test_dir("data");
  auto people = testing::memory_people(app.dir, rt);
  app.registry.manage(people);
  auto me = rt.block_on(people->session());
  ASSERT_TRUE(me.ok());
  const std::string key = peer->hex();
  {
    auto history = chat::history::History::open(
        (std::filesystem::path(app.dir) / kDatabase).string());
    ASSERT_TRUE(history);
    int n = 0;
    for (const char* text : {"one", "two", "three"}) {
      const std::string id = "00000000000000a" + std::to_string(++n);
      chat::ChatLine line = chat::ChatLine::make(id, true, text, chat::wall_ms());
      line.status = chat::Status::kFailed;
      ASSERT_TRUE(history->record(key, line, false));
    }
  }
  ASSERT_TRUE(testing::wait_for([&] { return peer_rt.block_on(peer->registered()); }));
  server->set_fault("lookup", rendezvous::testing::Fault{rendezvous::testing::Fault::Kind::kStatus, 500});
  Options options = testing::on_server(*server);
  auto chats = std::make_shared<Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);
  auto started = rt.block_on(chats->live());
  ASSERT_TRUE(started.ok()) << started.error();
  auto live = started.value();

  // The Start run: the three lines tried, and failed again.
  auto changes_of_peer = [&] {
    std::vector<Event> out;
    for (auto& e : app.emitted("chat-change"))
      if (e.payload["key"] == key) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(testing::wait_for([&] { return changes_of_peer().size() == 1; }));
  auto first = changes_of_peer()[0].payload;
  ASSERT_EQ(first["changed"].size(), 3u);
  for (const auto& line : first["changed"]) EXPECT_EQ(line["status"], "FAILED");
  EXPECT_TRUE(peer->lines(me.value()->fingerprint()).empty());

  server->clear_faults();
  // Past the event rule's 15 s since that attempt.
  live->messenger->set_wall_clock([] { return chat::wall_ms() + 20000; });
  const std::string uri = me.value()->fingerprint().uri();
  ASSERT_TRUE(testing::wait_for([&] { return testing::registered_on(*server, uri); }));
  app.forget();
  auto said = peer_rt.block_on(peer->messenger().send_text_as(me.value()->fingerprint(), "back", false));
  ASSERT_TRUE(said.ok());

  auto received = [&] {
    std::vector<std::string> texts;
    for (const auto& line : peer->lines(me.value()->fingerprint()))
      if (!line.mine) texts.push_back(line.text);
    return texts;
  };
  ASSERT_TRUE(testing::wait_for([&] { return received().size() == 3; }));
  const auto got = received();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(testing::wait_for([&] { return changes_of_peer().size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a stray run would show
  const auto changes = changes_of_peer();
  ASSERT_EQ(changes.size(), 2u) << "the arrival's own, then one for the resend";
  EXPECT_EQ(changes[0].payload["changed"][0]["text"], "back");
  EXPECT_EQ(changes[0].payload["news"], true);
  const auto& resent = changes[1].payload;
  EXPECT_EQ(resent["news"], false);
  ASSERT_EQ(resent["changed"].size(), 3u);
  for (const auto& line : resent["changed"]) EXPECT_EQ(line["status"], "SENT");
}

// The settings store reads the proxy password from the keyring at start;
// with the keyring daemon paused the stack waits for that read (no clients,
// no registration) and starts and registers once the daemon resumes.
TEST(CoreStart, APausedKeyringHoldsTheStartUntilThePasswordIsRead) {
  keyring::testing::PrivateSession keyring(keyring::testing::PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  auto server = test_server();
  RecordingApp app;  // outlives the runtime, whose tasks emit to it
  runtime::Runtime rt(4);
  app.dir = testing::test_dir("data");
  // The identity opens first: its vault takes the same process-wide
  // keyring turn as the settings' read, which would hold step 1 instead.
  auto people = testing::memory_people(app.dir, rt);
  app.registry.manage(people);
  ASSERT_TRUE(rt.block_on(people->session()).ok());
  Options options = testing::on_server(*server);
  const pid_t daemon = keyring.keyring_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{daemon};
  app.registry.manage(std::make_shared<commands::SettingsState>(
      settings::SettingsStore::open_file(app.dir, "app.ostrelid.test")));
  auto chats = std::make_shared<Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);
  warm_up(app);

  auto registered = [&] { return testing::registered_on(*server); };
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(chats->started(), nullptr);
  EXPECT_FALSE(registered());
  EXPECT_EQ(chats->starts(), 1) << "the start runs, waiting";

  ASSERT_EQ(kill(daemon, SIGCONT), 0);
  EXPECT_TRUE(testing::wait_for([&] { return chats->started() != nullptr; }));
  EXPECT_TRUE(testing::wait_for(registered));
  EXPECT_EQ(chats->starts(), 1);
}

}  // namespace
}  // namespace ostrelid::chats
