// The core inside the real program, end to end: a keyring on the private
// bus, the loopback rendezvous server named by a deployment file, dbusmock's
// notification server, and a peer made of the test chat stack.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/e2e/bus_lab.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::entry;
using chat::messenger::testing::test_server;
using nlohmann::json;

// Runs the program against a local rendezvous server while a chat peer in the test process sends
// it messages. SetUp orders the parts by need: the server first, then the deployment file with its
// address and pin, the keyring, and last the peer. The test learns the program's fingerprint from
// the requests the server recorded, sends to it, and looks for the result in the notification
// daemon or in the page's events. Both launches share one home, and the fingerprint found in the
// first is used again in the second.
constexpr int kSlow = 30000;

// The condition is tested before the clock, so it runs at least once, and a false return means it
// failed after the deadline or just before it.
bool wait_until(const std::function<bool()>& condition, int ms = kSlow) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class CoreEndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    server = test_server();
    const std::string deployment =
        deployment_file(desktop->root(), server->base_url(), server->pin());
    env = desktop->home("core", {{"LANGUAGE", "en"}, {"OSTRELID_DEPLOYMENT", deployment}});
    // The shell is there for the pipe: the daemon reads the unlock password from its standard
    // input.
    keyring = std::make_unique<Child>(
        std::vector<std::string>{
            "sh", "-c",
            "printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        env, desktop->root() + "/keyring.log");
    BusClient client(env.at("DBUS_SESSION_BUS_ADDRESS"));
    // Starting the process is not enough; the secrets name must have an owner on the bus before
    // the program looks for it. The reply is a tuple of one boolean, hence the text "(true,)".
    ASSERT_TRUE(pump_until(
        [&] {
          return printed(client.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner",
                                     g_variant_new("(s)", "org.freedesktop.secrets"))) ==
                 "(true,)";
        },
        kSlow));
    peer = ChatStack::open(rt, desktop->root() + "/peer", {.servers = {entry(*server)}});
    ASSERT_TRUE(peer);
  }

  // The program's fingerprint, from its registration on the server.
  std::optional<qn::identity::Fingerprint> registered() {
    // The peer registers on the same server, so its own fingerprint is skipped. Bodies that are
    // not JSON objects and keys that give no fingerprint are passed over too. Needs peer to be
    // open.
    for (const auto& r : server->seen()) {
      if (r.path != "/rtc/register") continue;
      auto doc = json::parse(r.body, nullptr, false);
      if (!doc.is_object()) continue;
      auto fp = qn::identity::Fingerprint::of_public_key(doc.value("identity_key", ""));
      if (fp && *fp != peer->fingerprint()) return *fp;
    }
    return std::nullopt;
  }
  bool send(const qn::identity::Fingerprint& to, const std::string& text) {
    return rt.block_on(peer->messenger().send_text_as(to, text, false)).ok();
  }
  // requests: the paths the server saw, for a failure's message.
  std::string requests() {
    std::map<std::string, int> paths;
    // Two POSTs to /rtc/register come out as "POST /rtc/register x2".
    for (const auto& r : server->seen()) ++paths[r.method + " " + r.path];
    std::string out;
    for (const auto& [p, n] : paths) out += p + " x" + std::to_string(n) + "\n";
    return out;
  }
  std::string log(const std::string& name) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(desktop->root() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Members are destroyed in reverse order: peer goes before the runtime that it was opened on,
  // and server outlives both.
  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  Env env;
  std::unique_ptr<Child> keyring;
  runtime::Runtime rt{4};
  std::unique_ptr<ChatStack> peer;
};

TEST_F(CoreEndToEnd, HiddenStartRegistersAndNotifiesThenThePageGetsTheLine) {
  NotificationDaemon daemon(desktop->env(), "body", desktop->root() + "/notes.log");
  ASSERT_TRUE(daemon.ready());
  std::optional<qn::identity::Fingerprint> me;
  {
    // Hidden: the warm-up alone brings the core up and registers it.
    Child program({OSTRELID_BINARY, "--hidden"}, env, desktop->root() + "/hidden.log");
    // The assignment inside the condition keeps the fingerprint in me for both sends.
    ASSERT_TRUE(wait_until([&] { return (me = registered()).has_value(); }));
    ASSERT_TRUE(send(*me, "hello there"));
    ASSERT_TRUE(pump_until([&] { return !daemon.notes().empty(); }, kSlow)) << requests() << log("hidden.log");
    const auto notes = daemon.notes();
    ASSERT_EQ(notes.size(), 1u);
    // The second string of the note must not carry the message's text.
    EXPECT_EQ(notes[0].second.find("hello"), std::string::npos) << "generic texts only";
    EXPECT_FALSE(notes[0].first.empty());
  }
  // The hidden program's block has ended, so what the daemon holds after this belongs to the
  // windowed run.
  daemon.clear();

  // With the window open the page gets the line, and no notification.
  WebDriver driver(env, desktop->root() + "/core-driver.log");
  ASSERT_TRUE(driver.ready());
  ASSERT_TRUE(driver.open(OSTRELID_BINARY));
  ASSERT_TRUE(driver.wait_script("window.__ostrelid !== undefined", kSlow));
  // Recording starts before the send, or the event could pass unseen.
  driver.record_events();
  ASSERT_TRUE(send(*me, "second"));
  const std::string peer_hex = peer->hex();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& c : driver.events("chat-change")) {
      // Exactly one changed line with this text counts, so an event about the earlier "hello
      // there" does not end the wait.
      if (c["key"] == peer_hex && c["changed"].size() == 1 && c["changed"][0]["text"] == "second")
        return true;
    }
    return false;
  })) << json(driver.events("chat-change")).dump();
  // A notification could trail the page's event; checking at once would pass before it had time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(daemon.notes().empty());

  driver.close();
}

}  // namespace
}  // namespace ostrelid::e2e
