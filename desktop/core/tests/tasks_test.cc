// The core's callbacks and periodic tasks on virtual time, over a real
// history and messenger whose server refuses every connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/chat/envelope.h"
#include "core/chat/history.h"
#include "core/chat/transfer_in_service.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/roads/network.h"
#include "desktop/core/tests/core_fixture.h"
#include "desktop/core/wiring.h"
#include "engine/net/clock.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::chats {
namespace {

using chat::ChatLine;
using chat::Kind;
using chat::Status;
using runtime::Task;
using testing::RecordingApp;

constexpr std::int64_t kEpoch = 1'700'000'000'000;

class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = app.dir = testing::test_dir("core");
    auto people = testing::memory_people(dir, rt);
    auto session = rt.block_on(people->session());
    ASSERT_TRUE(session.ok());
    this->session = session.value();
    auto history = chat::history::History::open(
        (std::filesystem::path(dir) / kDatabase).string(), [this] { return wall(); });
    ASSERT_TRUE(history);
    // Nothing listens on port 1: every send fails at once.
    auto endpoints = fleet::Endpoints::open_with_floor(
        dir, fleet::SystemClock::make(),
        {chat::messenger::testing::entry("https://127.0.0.1:1", std::string(64, '0'))});
    ASSERT_TRUE(endpoints.ok());
    messenger = chat::messenger::Messenger::make(rt, this->session->identity(), endpoints.value(),
                                                 roads::Clients::make(rt, std::nullopt),
                                                 std::move(*history));
    messenger->set_wall_clock([this] { return wall(); });
    conversations = conversations::Conversations::make(this->session, messenger);
    env.wall_ms = [this] { return wall(); };
    env.default_route = [this] { return route; };
  }

  std::int64_t wall() { return kEpoch + static_cast<std::int64_t>(clock.now_ms()) + jump; }

  // own_failed: one of my texts that did not go, in peer's conversation.
  void own_failed(const std::string& peer, const std::string& id) {
    ChatLine line = ChatLine::make(id, true, "hello " + id, wall());
    line.status = Status::kFailed;
    ASSERT_TRUE(messenger->history()->record(peer, line, false));
  }

  RecordingApp app;
  qn::net::VirtualClock clock;
  runtime::Runtime rt{clock};
  std::string dir;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<chat::messenger::Messenger> messenger;
  std::shared_ptr<conversations::Conversations> conversations;
  Environment env;
  std::optional<std::string> route = "198.18.0.1";
  std::int64_t jump = 0;
  const std::string peer = std::string(64, 'b');
};

std::size_t count(RecordingApp& app, const std::string& name) { return app.emitted(name).size(); }

// The periodic run backs off: a line that keeps failing is tried at 0 (the
// start), 30 s, 90 s and 210 s, not at every tick.
TEST_F(Tasks, TheResendTickBacksOff) {
  own_failed(peer, "line1");
  const std::int64_t start = wall();
  rt.spawn(resend_timer(app, rt, conversations));
  std::vector<std::int64_t> tried;  // seconds of each attempt's record
  for (int second = 0; second <= 240; ++second) {
    rt.advance(std::chrono::milliseconds(second == 0 ? 0 : 1000));
    auto record = messenger->resume_clock()->record("line1");
    const std::int64_t at = record ? (record->last_ms - start) / 1000 : -1;
    if (record && (tried.empty() || tried.back() != at)) tried.push_back(at);
  }
  EXPECT_EQ(tried, (std::vector<std::int64_t>{0, 30, 90, 210}));
  EXPECT_EQ(messenger->resume_clock()->record("line1")->attempts, 4u) << "1 by Start, then one more per timed run";
  EXPECT_EQ(count(app, "chat-change"), 4u) << "one per run that tried the line";
  auto last = app.emitted("chat-change").back().payload;
  EXPECT_EQ(last["key"], peer);
  EXPECT_EQ(last["news"], false);
  EXPECT_EQ(last["changed"][0]["status"], "FAILED");
}

// A call with the peer coming up, reported twice, then ending: one CallUp
// and one CallDown run, each a resend of the peer's waiting line.
TEST_F(Tasks, ACallUpAndDownResendOnceEach) {
  own_failed(peer, "waiting");
  own_failed(std::string(64, 'c'), "other");
  auto sink = call_event_sink(app, rt, conversations);
  calls::CallView active{calls::CallView::Active{peer, "w", "direct", 1, false, ""}};
  sink({calls::CallEvent::View{active}});
  rt.run_until_idle();
  sink({calls::CallEvent::View{active}});
  rt.run_until_idle();
  EXPECT_EQ(count(app, "chat-change"), 1u);
  rt.advance(std::chrono::milliseconds(15000));  // the event rule's spacing
  sink({calls::CallEvent::View{calls::CallView{calls::CallView::Ended{peer, "Call ended"}}}});
  rt.run_until_idle();
  sink({calls::CallEvent::View{calls::CallView{calls::CallView::Idle{}}}});
  rt.run_until_idle();
  const auto changes = app.emitted("chat-change");
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) EXPECT_EQ(c.payload["key"], peer) << "only the call's peer";
  const auto views = app.emitted("call-state");
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].payload["phase"], "active");
  EXPECT_EQ(views[3].payload["phase"], "idle");
}

// A call line: unread 1 and news with the flag, 0 and no news without.
TEST_F(Tasks, CallLinesCarryTheirUnreadFlag) {
  auto sink = call_event_sink(app, rt, conversations);
  ChatLine missed = ChatLine::make("c1", false, "Missed call", wall());
  missed.kind = Kind::kCall;
  sink({calls::CallEvent::Line{peer, missed, true}});
  sink({calls::CallEvent::Line{peer, missed, false}});
  rt.run_until_idle();
  const auto changes = app.emitted("chat-change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].payload["unread"], 1);
  EXPECT_EQ(changes[0].payload["news"], true);
  EXPECT_EQ(changes[0].payload["changed"][0]["text"], "Missed call");
  EXPECT_EQ(changes[1].payload["unread"], 0);
  EXPECT_EQ(changes[1].payload["news"], false);
}

// A line due in 300 ms is swept after 300 ms, not at the next second.
TEST_F(Tasks, TheDisappearingSweepWaitsOnlyUntilTheNextExpiry) {
  ChatLine line = ChatLine::make("short", false, "soon gone", wall());
  line.ttl_sec = 5;
  line.expire_at_ms = wall() + 300;
  ASSERT_TRUE(messenger->history()->record(peer, line, false));
  rt.spawn(sweep_disappearing(app, rt, conversations, env));
  rt.advance(std::chrono::milliseconds(299));
  EXPECT_EQ(count(app, "chat-change"), 0u);
  rt.advance(std::chrono::milliseconds(1));
  const auto changes = app.emitted("chat-change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload["removed"], nlohmann::ordered_json::array({"short"}));
}

// The route watcher: a changed route and a wake from a 10-minute sleep
// each register again and run a Network resend; a vanishing route does
// nothing, its return does.
TEST_F(Tasks, RouteChangesAndSleepRegisterAgain) {
  own_failed(peer, "line1");
  int registered = 0;
  rt.spawn(watch_route(app, rt, [&] { ++registered; }, conversations, env));
  rt.advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(registered, 0) << "a steady route";

  route = "198.18.0.2";
  rt.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(count(app, "chat-change"), 1u) << "a Network resend of the waiting line";

  route.reset();
  rt.advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(registered, 1) << "a vanished route triggers nothing";
  route = "198.18.0.2";
  rt.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(registered, 2) << "its return does";

  jump = 600000;  // the wall clock leaps while the task sleeps
  rt.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(registered, 3) << "a sleep counts as a change";
  rt.advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(registered, 3);
}

// The same watcher on the real default route, in a namespace of the test's
// own: moving the default route from one interface to another is seen
// within one 2 s tick; the route vanishing is not, its return is.
TEST_F(Tasks, AMovedDefaultRouteInANamespaceRegistersAgain) {
  qn::net::testing::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  // Two interfaces, each a veth pair with both ends inside.
  for (const auto& [dev, address] : {std::pair{"d0", "198.18.1.1/24"}, {"d1", "198.18.2.1/24"}}) {
    const std::string end = std::string(dev) + "p";
    ASSERT_TRUE(ns.ip({"link", "add", dev, "type", "veth", "peer", "name", end}));
    ASSERT_TRUE(ns.ip({"addr", "add", address, "dev", dev}));
    ASSERT_TRUE(ns.ip({"link", "set", dev, "up"}));
    ASSERT_TRUE(ns.ip({"link", "set", end, "up"}));
  }
  ASSERT_TRUE(ns.ip({"route", "add", "default", "dev", "d0"}));
  own_failed(peer, "line1");
  env.default_route = real_environment().default_route;  // the program's own
  int registered = 0;
  std::optional<std::string> seen;
  // Virtual time runs its tasks on the thread that advances it.
  ASSERT_TRUE(ns.run_inside([&] {
    seen = network::default_route();
    rt.spawn(watch_route(app, rt, [&] { ++registered; }, conversations, env));
    rt.advance(std::chrono::milliseconds(4000));
  }));
  EXPECT_EQ(seen, "198.18.1.1");
  EXPECT_EQ(registered, 0) << "a steady route";

  ASSERT_TRUE(ns.ip({"route", "replace", "default", "dev", "d1"}));
  ASSERT_TRUE(ns.run_inside([&] {
    seen = network::default_route();
    rt.advance(std::chrono::milliseconds(2000));
  }));
  EXPECT_EQ(seen, "198.18.2.1");
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(count(app, "chat-change"), 1u) << "a Network resend of the waiting line";

  ASSERT_TRUE(ns.ip({"route", "del", "default"}));
  ASSERT_TRUE(ns.run_inside([&] { rt.advance(std::chrono::milliseconds(4000)); }));
  EXPECT_EQ(registered, 1) << "a vanished route triggers nothing";
  ASSERT_TRUE(ns.ip({"route", "add", "default", "dev", "d1"}));
  ASSERT_TRUE(ns.run_inside([&] { rt.advance(std::chrono::milliseconds(2000)); }));
  EXPECT_EQ(registered, 2) << "its return does";
}

// 40 texts waiting in a live call are taken 16, 16 and 8 over three 50 ms
// ticks, each a line of its own.
TEST_F(Tasks, TextsInACallAreTakenSixteenATick) {
  using qn::call::Call;
  auto them = qn::identity::Identity::generate();
  ASSERT_TRUE(them.ok());
  const std::uint16_t port = qn::net::testing::free_udp_port();
  auto answered = session->identity()->with(
      [&](const qn::identity::Identity& id) { return Call::answer(id, port); });
  ASSERT_TRUE(answered.ok());
  auto mine = std::make_shared<Call>(std::move(answered).value());
  mine->start();
  auto dialled = Call::dial(them.value(), "127.0.0.1", port, session->fingerprint());
  ASSERT_TRUE(dialled.ok());
  auto theirs = std::make_shared<Call>(std::move(dialled).value());
  theirs->start();
  ASSERT_TRUE(testing::wait_for([&] { return mine->live() && theirs->live(); }));
  const std::string sender = them.value().fingerprint().hex();
  messenger->roads()->set_call(sender, mine);

  std::vector<std::uint64_t> sent;
  for (int i = 0; i < 40; ++i) {
    auto envelopes = chat::envelope::split_text("text " + std::to_string(i));
    ASSERT_EQ(envelopes.size(), 1u);
    auto id = theirs->send_text(envelopes.front().encode());
    ASSERT_TRUE(id.ok());
    sent.push_back(id.value());
  }
  // Delivered: every text waits in my call.
  ASSERT_TRUE(testing::wait_for([&] {
    for (auto id : sent)
      if (!theirs->text_delivered(id)) return false;
    return true;
  }));

  rt.spawn(poll_session_texts(app, rt, conversations));
  std::vector<std::size_t> per_tick;
  std::size_t before = 0;
  for (int tick = 0; tick < 4; ++tick) {
    rt.advance(std::chrono::milliseconds(50));
    const std::size_t now = count(app, "chat-change");
    per_tick.push_back(now - before);
    before = now;
  }
  EXPECT_EQ(per_tick, (std::vector<std::size_t>{16, 16, 8, 0}));
  const auto changes = app.emitted("chat-change");
  ASSERT_EQ(changes.size(), 40u);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i].payload;
    EXPECT_EQ(change["key"], sender);
    ASSERT_EQ(change["changed"].size(), 1u) << change.dump();
    EXPECT_EQ(change["changed"][0]["text"], "text " + std::to_string(i));
  }
  messenger->roads()->clear_call(mine);
  theirs->hangup();
  mine->hangup();
}

// Incoming transfers are swept every 4 s: a file announced at 1 s that
// gets no piece is asked for at the first sweep 12 s idle (16 s, not 13),
// then every 12 s while unanswered, three times in all.
TEST_F(Tasks, MissingPiecesAreAskedForOnTheFourSecondSweep) {
  auto server = chat::messenger::testing::test_server();
  runtime::Runtime peer_rt(2);
  auto them = chat::messenger::testing::ChatStack::open(
      peer_rt, testing::test_dir("peer"),
      {.servers = {chat::messenger::testing::entry(*server)}, .tasks = false});
  ASSERT_NE(them, nullptr);
  ASSERT_TRUE(peer_rt.block_on(them->register_everywhere()));

  // My messenger on that server, with the incoming transfers installed.
  const std::string mine = testing::test_dir("mine");
  auto endpoints = fleet::Endpoints::open_with_floor(
      mine, fleet::SystemClock::make(), {chat::messenger::testing::entry(*server)});
  ASSERT_TRUE(endpoints.ok());
  auto history = chat::history::History::open(
      (std::filesystem::path(mine) / kDatabase).string(), [this] { return wall(); });
  ASSERT_TRUE(history);
  auto m = chat::messenger::Messenger::make(rt, session->identity(), endpoints.value(),
                                            roads::Clients::make(rt, std::nullopt),
                                            std::move(*history));
  m->set_wall_clock([this] { return wall(); });
  auto transfers = chat::transfer_in::Service::open(mine);
  m->set_transfers(transfers);
  auto carrier = conversations::Conversations::make(session, m)->install_carrier();

  rt.spawn(sweep_transfers(rt, carrier, env));
  rt.advance(std::chrono::milliseconds(1000));
  transfers->announce(them->hex(), "00000000000000f1", chat::transfer_in::TransferKind::kFile,
                      100000, std::nullopt, "a.bin", std::nullopt, true, wall());
  const std::string to = them->fingerprint().uri();
  std::vector<int> asked_at;
  for (int second = 2; second <= 60; ++second) {
    const std::size_t before = chat::messenger::testing::posts(*server, to).size();
    rt.advance(std::chrono::milliseconds(1000));
    const std::size_t after = chat::messenger::testing::posts(*server, to).size();
    for (std::size_t i = before; i < after; ++i) asked_at.push_back(second);
  }
  EXPECT_EQ(asked_at, (std::vector<int>{16, 28, 40}));
}

}  // namespace
}  // namespace ostrelid::chats
