// "alwaysRelay" read at the start reaches the very first call: in a
// namespace where both sides have a host address (a direct pair would win)
// and a TURN server of the test's own, a call whose offer waited in the
// mailbox while the program was not running goes over the relay once the
// started stack answers it.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/calls/router.h"
#include "core/calls/service.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/roads/clients.h"
#include "desktop/commands/settings.h"
#include "desktop/core/tests/core_fixture.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/netns.h"

namespace ostrelid::chats {
namespace {

using chat::messenger::testing::ChatStack;
using chat::messenger::testing::entry;
using nlohmann::json;
using testing::RecordingApp;

class QuietAudio final : public calls::Audio {
 public:
  qn::Result<std::unique_ptr<calls::MediaHandle>, std::string> start(
      const std::shared_ptr<qn::call::Call>&, const std::string&) override {
    return std::make_unique<calls::MediaHandle>();
  }
  bool drives_capture() const override { return false; }
};

calls::CallsOptions quick() {
  calls::CallsOptions o;
  o.timings.gather = std::chrono::milliseconds(1500);
  o.dial_handshake = std::chrono::seconds(10);
  o.wait_handshake = std::chrono::seconds(11);
  o.monitor = std::chrono::milliseconds(50);
  return o;
}

// The caller: a chat stack whose mailbox feeds its own call service.
struct Caller {
  struct Kept {
    std::mutex m;
    std::weak_ptr<calls::Calls> calls;
    std::shared_ptr<calls::CallRouter> router = std::make_shared<calls::CallRouter>();
  };
  Caller(runtime::Runtime& rt, const fleet::Endpoint& server) {
    chat::messenger::testing::ChatStackOptions so;
    so.servers = {server};
    so.on_signal = [kept = kept](const inbox::Incoming& item) {
      std::shared_ptr<calls::Calls> c;
      {
        std::lock_guard lock(kept->m);
        c = kept->calls.lock();
      }
      if (!c) return;
      auto out = kept->router->route(item.message, item.server, item.age_ms,
                                     calls::system_wall_ms());
      if (auto* o = std::get_if<calls::RouteOutcome::Offered>(&out.value)) c->offered(o->pending);
    };
    stack = ChatStack::open(rt, testing::test_dir("caller"), std::move(so));
    EXPECT_TRUE(stack);
    auto& m = stack->messenger();
    calls = calls::Calls::make(stack->shared_session()->identity(), stack->shared_session(),
                               stack->shared_messenger(), m.endpoints(), m.clients(),
                               kept->router, rt, std::make_shared<QuietAudio>(),
                               [](calls::CallEvent) {}, quick());
    std::lock_guard lock(kept->m);
    kept->calls = calls;
  }
  ~Caller() { calls->hangup(); }

  std::shared_ptr<Kept> kept = std::make_shared<Kept>();
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<calls::Calls> calls;
};

void relayed_first_call(bool always_relay, std::string& route) {
  qn::ice::testing::Coturn turn;
  ASSERT_TRUE(turn.start()) << turn.log();
  auto server = chat::messenger::testing::test_server();
  rendezvous::testing::Fault ice;
  ice.kind = rendezvous::testing::Fault::Kind::kCanned;
  ice.status = 200;
  ice.headers = "Content-Type: application/json\r\n";
  ice.body = json{{"ice_servers",
                   json::array({{{"urls", {"turn:127.0.0.1:" + std::to_string(turn.port()) +
                                           "?transport=udp"}},
                                 {"username", qn::ice::testing::kTurnUser},
                                 {"credential", qn::ice::testing::kTurnPassword}}})},
                  {"servers", json::array()}}
                 .dump();
  server->set_fault("ice", ice);

  RecordingApp app;  // outlives the runtimes, whose tasks emit to it
  runtime::Runtime caller_rt(3);
  runtime::Runtime rt(4);
  Caller caller(caller_rt, entry(*server));
  ASSERT_TRUE(caller.stack);

  app.dir = testing::test_dir("data");
  std::ofstream(app.dir + "/settings.json")
      << "{\"alwaysRelay\": " << (always_relay ? "true" : "false") << "}";
  app.registry.manage(std::make_shared<commands::SettingsState>(
      settings::SettingsStore::open_file(app.dir, "app.ostrelid.test")));
  auto people = testing::memory_people(app.dir, rt);
  app.registry.manage(people);
  auto session = rt.block_on(people->session());
  ASSERT_TRUE(session.ok());
  const std::string me = session.value()->fingerprint().hex();
  // Registered by an earlier run, so that the offer can wait in the mailbox.
  auto client = roads::Clients::make(rt, std::nullopt)->get(entry(*server));
  ASSERT_TRUE(client);
  auto registering = session.value()->identity()->with(
      [&](const qn::identity::Identity& id) { return client->register_identity(id); });
  ASSERT_TRUE(rt.block_on(std::move(registering)).ok());
  ASSERT_TRUE(testing::wait_for([&] { return caller_rt.block_on(caller.stack->registered()); }));
  ASSERT_TRUE(caller.stack->session().add_contact(me, "callee").ok());  // only contacts are dialled
  const std::string uri = session.value()->fingerprint().uri();
  const std::size_t before = server->queued_for(uri);
  ASSERT_TRUE(caller.calls->dial(me).ok());
  ASSERT_TRUE(testing::wait_for([&] { return server->queued_for(uri) > before; }));

  // The stack starts with the offer waiting.
  Options options = testing::on_server(*server);
  options.audio = std::make_shared<QuietAudio>();
  options.calls = quick();
  auto chats = std::make_shared<Chats>(app, app.dir, rt, options);
  app.registry.manage(chats);
  auto started = rt.block_on(chats->live());
  ASSERT_TRUE(started.ok()) << started.error();
  auto phase_seen = [&](const std::string& phase) {
    for (const auto& e : app.emitted("call-state"))
      if (e.payload["phase"] == phase) return true;
    return false;
  };
  ASSERT_TRUE(testing::wait_for([&] { return phase_seen("ringing"); }));
  started.value()->calls->answer();
  ASSERT_TRUE(testing::wait_for([&] { return phase_seen("active"); }));
  for (const auto& e : app.emitted("call-state"))
    if (e.payload["phase"] == "active") route = e.payload["route"];
  started.value()->calls->hangup();
}

TEST(CoreStart, AlwaysRelayReadAtTheStartRelaysTheFirstCall) {
  qn::net::testing::NetNamespace ns;
  ASSERT_TRUE(ns.ok() && qn::net::testing::give_host_address(ns));
  // Without the setting the pair is host to host: the namespace allows it.
  for (const bool always_relay : {false, true}) {
    SCOPED_TRACE(always_relay ? "alwaysRelay" : "default");
    std::string route;
    ASSERT_TRUE(ns.run_inside([&] { relayed_first_call(always_relay, route); }));
    // The route names the local candidate first.
    EXPECT_EQ(route.rfind("relay ", 0) == 0, always_relay) << route;
  }
}

}  // namespace
}  // namespace ostrelid::chats
