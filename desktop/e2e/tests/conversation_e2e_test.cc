// The conversation commands over a history written before the program
// starts: pages of a long conversation, the call log, and a chat database
// that cannot open. The page's own POSTs in the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "core/chat/store.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Seeds a chat store on disk, lets it go out of scope, then runs the program on the same data
// directory and checks its answers through WebDriver posts. The fixture prepares the home and the
// keyring but leaves the launch to start(), so a test can write files first. The one test launches
// twice: once on the seeded database, and once after closing the session and putting a directory
// in the database's place.
constexpr int kSlow = 30000;
const char* kHome = "document.querySelector('main.app #tab-chats') !== null";
// Serves both as the store's key for the seeded lines and as the "key" argument of the commands,
// so the two must stay equal.
const std::string kPeer(64, 'b');

class ConversationEndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    env = desktop->home("conversation", {{"LANGUAGE", "en"}});
    keyring = e2e::keyring(env, desktop->root() + "/keyring.log");
    ASSERT_TRUE(secrets_owned(env));
    data = fs::path(env.at("XDG_DATA_HOME")) / "app.ostrelid.desktop";
    // The program has not run yet, so the directory must be made here for the store to be opened
    // in it.
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
  }
  void start() {
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
  }
  void TearDown() override {
    // Null when setup failed before start() was reached.
    if (driver) driver->close();
  }

  Env env;
  Child keyring;
  fs::path data;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(ConversationEndToEnd, PagesTheCallLogAndADatabaseThatCannotOpen) {
  {
    // The block ends the store's lifetime before the program opens the same file.
    auto store = chat::store::ChatStore::open((data / "ostrelid.db").string());
    ASSERT_TRUE(store.ok());
    for (int i = 0; i < 250; ++i) {
      auto line = chat::ChatLine::make("line" + std::to_string(1000 + i), i % 2 == 0,
                                       "text " + std::to_string(i), 1'700'000'000'000 + i);
      // Each line is one microsecond after the one before, so an atUs value marks an exact page
      // boundary.
      line.at_us = 1'700'000'000'000'000 + i;
      ASSERT_TRUE(store->upsert(kPeer, line).ok());
    }
    const auto call = [](std::string id, std::string peer, std::int64_t at_us) {
      chat::store::CallRecord r;
      r.id = std::move(id);
      r.peer = std::move(peer);
      r.direction = chat::store::Direction::kDialed;
      r.at_us = at_us;
      r.duration = 42;
      return r;
    };
    ASSERT_TRUE(store->insert_call(call("c1", kPeer, 1'700'000'000'000'000)).ok());
    // Newer than c1, so its absence from the log below comes from its peer, not from its age.
    ASSERT_TRUE(store->insert_call(call("c2", "not a key", 1'700'000'001'000'000)).ok());
    ASSERT_TRUE(store->insert_call(call("c3", std::string(64, 'c'), 1'700'000'002'000'000)).ok());
  }
  start();

  // The newest 100 oldest first, then pages of 100 and 50 before them.
  json page = driver->post("chat_open", {{"key", kPeer}});
  ASSERT_EQ(page["status"], 200) << page.dump().substr(0, 500);
  ASSERT_EQ(page["body"].size(), 100u);
  EXPECT_EQ(page["body"][0]["text"], "text 150");
  EXPECT_EQ(page["body"][99]["text"], "text 249");
  for (const std::size_t expected : {100u, 50u, 0u}) {
    // The oldest line held is the cursor, and it is exclusive. The first page starts at text 150,
    // so the next holds texts 50 to 149, then 0 to 49, then none.
    const std::int64_t before = page["body"][0]["atUs"];
    page = driver->post("chat_older", {{"key", kPeer}, {"before", before}});
    ASSERT_EQ(page["status"], 200) << page.dump().substr(0, 500);
    ASSERT_EQ(page["body"].size(), expected);
    // An empty page has no last line: expected - 1 would wrap around, and there is no next cursor
    // to read.
    if (expected == 0) break;
    EXPECT_LT(page["body"][expected - 1]["atUs"].get<std::int64_t>(), before);
  }

  // Newest first, without the record whose key is no fingerprint.
  json log = driver->post("call_log")["body"];
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["id"], "c3");
  EXPECT_EQ(log[1]["id"], "c1");
  EXPECT_EQ(log[1]["direction"], "DIALED");
  EXPECT_EQ(log[1]["durationSec"], 42);
  EXPECT_EQ(driver->post("call_log_delete", {{"id", "c3"}})["body"], nullptr);
  log = driver->post("call_log")["body"];
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["id"], "c1");
  // The session must end before its database is moved away.
  ASSERT_TRUE(driver->close());

  // With "ostrelid.db" a directory, every command answers Unavailable with
  // the start's error as its detail.
  fs::rename(data / "ostrelid.db", data / "moved.db");
  fs::create_directory(data / "ostrelid.db");
  start();
  std::string detail;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"chat_heads", json::object()},
           {"chat_open", {{"key", kPeer}}},
           {"call_log", json::object()},
           {"chat_send", {{"key", kPeer}, {"text", "hi"}}}}) {
    const json answer = driver->post(name, args);
    EXPECT_EQ(answer["status"], 400) << name << answer.dump();
    EXPECT_EQ(answer["body"].value("kind", ""), "Unavailable") << name << answer.dump();
    const std::string got = answer["body"].value("detail", "");
    EXPECT_FALSE(got.empty()) << name;
    // The first command's detail becomes the reference the later ones must match.
    if (detail.empty()) detail = got;
    EXPECT_EQ(got, detail) << name;
  }
}

}  // namespace
}  // namespace ostrelid::e2e
