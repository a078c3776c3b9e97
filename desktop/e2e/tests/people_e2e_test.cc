// The people commands end to end: the page's own POSTs to the command
// bridge in the real program, its identity sealed with a key in a keyring
// daemon on the private bus, and a recording stand-in for "xdg-open" first
// on the program's PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSlow = 30000;
const char* kHome = "document.querySelector('main.app #tab-chats') !== null";

using ostrelid::testing::slurp;

class PeopleEndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env = desktop->home("people", {{"LANGUAGE", "en"}});
    bin = env.at("HOME") + "/bin";
    fs::create_directories(bin);
    recording_opener(bin);
    env["PATH"] = bin + ":" + path;
    keyring = e2e::keyring(env, desktop->root() + "/keyring.log");
    ASSERT_TRUE(secrets_owned(env));
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
  }
  void TearDown() override {
    if (driver) driver->close();
  }

  // A command as the page sends it: {status, body}.
  json command(const std::string& name, const json& args = json::object()) {
    return driver->post(name, args);
  }
  // A raw-body command: the bytes go as they are.
  json raw(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    return driver->post_bytes(name, bytes);
  }
  std::string recorded() {
    for (int i = 0; i < 200 && !fs::exists(bin + "/recorded.done"); ++i) usleep(50000);
    return slurp(bin + "/recorded.part");
  }

  Env env;
  std::string bin;
  Child keyring;
  std::unique_ptr<WebDriver> driver;
};

TEST_F(PeopleEndToEnd, TheContactBookTheReportAndTheDevices) {
  const json me = command("me");
  ASSERT_EQ(me["status"], 200) << me.dump();
  const std::string own = me["body"]["key"];
  EXPECT_EQ(own.size(), 64u);
  EXPECT_EQ(me["body"]["uri"].get<std::string>().rfind("qn://", 0), 0u);

  const std::string peer(64, 'a');
  const json added = command("add_contact", {{"link", peer}, {"name", "Bo"}});
  ASSERT_EQ(added["status"], 200) << added.dump();
  EXPECT_EQ(added["body"]["key"], peer);
  EXPECT_EQ(command("contact_rename", {{"key", peer}, {"name", "  Ann  "}})["body"], nullptr);
  EXPECT_EQ(command("contact_verify", {{"key", peer}})["body"], nullptr);
  const json listed = command("contacts")["body"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Ann");
  EXPECT_EQ(listed[0]["verified"], true);
  EXPECT_EQ(command("contact_rename", {{"key", peer}, {"name", "   "}})["body"], nullptr);
  EXPECT_EQ(command("contacts")["body"][0]["name"], "");

  const json own_add = command("add_contact", {{"link", me["body"]["uri"]}, {"name", ""}});
  EXPECT_EQ(own_add["status"], 400) << own_add.dump();
  EXPECT_EQ(own_add["body"], json({{"kind", "ThatIsYou"}}));
  const json missing = command("add_contact", {{"name", ""}});
  EXPECT_EQ(missing["body"],
            "invalid args `link` for command `add_contact`: command add_contact missing required "
            "key link");

  for (const char* name : {"block", "unblock"}) {
    EXPECT_EQ(command(name, {{"key", peer}})["body"], true) << name;
    EXPECT_EQ(command(name, {{"key", peer}})["body"], false) << name;
  }

  // The report: one argument, the mail link; the peer blocked.
  const std::string reported(64, 'b');
  EXPECT_EQ(command("report_block", {{"key", reported}})["body"], true);
  const std::string link = recorded();
  EXPECT_EQ(link.rfind("1\nmailto:abuse@ostrelid.example?subject=Report%3A%20", 0), 0u) << link;
  EXPECT_NE(link.find("%0A%0A"), std::string::npos) << link;
  EXPECT_EQ(command("block", {{"key", reported}})["body"], false);  // blocked already

  EXPECT_EQ(command("remove_contact", {{"key", peer}})["body"], true);
  EXPECT_EQ(command("remove_contact", {{"key", peer}})["body"], false);
  EXPECT_EQ(command("contacts")["body"], json::array());

  EXPECT_EQ(raw("read_qr_image", {'a', 'b', 'c'})["body"], json({{"kind", "NotAPicture"}}));
  EXPECT_EQ(command("read_qr_image")["body"], json({{"kind", "NotAPicture"}}));

  const json devices = command("devices_list");
  ASSERT_EQ(devices["status"], 200) << devices.dump();
  EXPECT_TRUE(devices["body"]["microphones"].is_array());
  EXPECT_TRUE(devices["body"]["speakers"].is_array());
  EXPECT_EQ(devices["body"]["cameras"], json::array());

  // The block list on disk is the program's own.
  const fs::path data = fs::path(env.at("XDG_DATA_HOME")) / "app.ostrelid.desktop";
  EXPECT_NE(slurp(data / "blocked.qn").find(reported), std::string::npos);
}

// A keyring that lost the vault's key: the program starts, and every
// command that needs the identity answers the same NoIdentity.
TEST_F(PeopleEndToEnd, WithoutTheVaultsKeyEveryIdentityCommandAnswersNoIdentity) {
  ASSERT_EQ(command("me")["status"], 200);
  ASSERT_TRUE(driver->close());
  keyring.stop();
  const fs::path keyrings = fs::path(env.at("XDG_DATA_HOME")) / "keyrings";
  ASSERT_TRUE(fs::exists(keyrings));
  fs::remove_all(keyrings);
  keyring = e2e::keyring(env, desktop->root() + "/keyring2.log");
  ASSERT_TRUE(secrets_owned(env));
  ASSERT_TRUE(driver->open(OSTRELID_BINARY));
  // The page stops at its start gate (no identity), not at home.
  ASSERT_TRUE(driver->wait_script("document.readyState === 'complete'", kSlow));

  const json first = command("me");
  EXPECT_EQ(first["status"], 400);
  ASSERT_EQ(first["body"]["kind"], "NoIdentity") << first.dump();
  EXPECT_FALSE(first["body"]["detail"].get<std::string>().empty());
  const json key{{"key", std::string(64, 'c')}};
  const std::pair<std::string, json> calls[] = {
      {"contacts", json::object()},
      {"add_contact", {{"link", std::string(64, 'c')}, {"name", ""}}},
      {"remove_contact", key},
      {"block", key},
      {"unblock", key},
      {"report_block", key},
      {"contact_rename", {{"key", std::string(64, 'c')}, {"name", "x"}}},
      {"contact_verify", key},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(command(name, args), first) << name;
  EXPECT_FALSE(fs::exists(bin + "/recorded.done"));  // no report went out
}

}  // namespace
}  // namespace ostrelid::e2e
