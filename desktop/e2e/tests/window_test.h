// The fixture of the tests that drive the window by clicks and typing: one
// program with its own HOME, keyring and the loopback rendezvous server,
// started under WebDriver at a chosen width, and what the page shows read
// back by script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/qr/testing/pictures.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/e2e/window_reads.h"

namespace ostrelid::e2e {

inline constexpr int kSlow = 30000;
inline const char* kHome = "document.querySelector('main.app #tab-chats') !== null";

inline void write(const std::filesystem::path& path, const qr::testing::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline qr::testing::Bytes qr_png(const std::string& text) {
  auto picture = qr::testing::canvas(420, 420);
  qr::testing::draw(picture, text, 20, 20, 6);
  return qr::testing::png(picture);
}

class WindowTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    server = chat::messenger::testing::test_server();
    const std::string deployment =
        deployment_file(desktop->root(), server->base_url(), server->pin());
    env = desktop->home(name(), {{"LANGUAGE", "en"}, {"OSTRELID_DEPLOYMENT", deployment}});
    keyring = e2e::keyring(env, desktop->root() + "/keyring.log");
    ASSERT_TRUE(secrets_owned(env));
    data = std::filesystem::path(env.at("XDG_DATA_HOME")) / "app.ostrelid.desktop";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  }
  void start(int width = 1280) {
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
    ASSERT_NO_FATAL_FAILURE(resize(width));
  }
  // resize sets the window's size and waits until the page has taken the
  // layout it gives (two panes from 840 px).
  void resize(int width, int height = 760) {
    ASSERT_TRUE(driver->resize(width, height));
    ASSERT_TRUE(driver->wait_script(
        "window.innerWidth > " + std::to_string(width - 100) + " && window.innerWidth <= " +
            std::to_string(width) + " && document.querySelector('main.app').classList.contains('wide') === " +
            (width >= 840 ? "true" : "false"),
        kSlow));
  }
  void TearDown() override {
    if (driver) driver->close();
  }

  // What the page shows: the texts of every element matching css.
  nlohmann::json texts(const std::string& css) {
    return driver->script("return [...document.querySelectorAll(" + nlohmann::json(css).dump() +
                          ")].map(e => e.textContent.trim());");
  }
  // waits until the texts of css equal expected; false with what was shown.
  ::testing::AssertionResult shows(const std::string& css, const nlohmann::json& expected,
                                   int ms = 10000) {
    nlohmann::json seen;
    if (wait_until([&] { return (seen = texts(css)) == expected; }, ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << css << " shows " << seen.dump();
  }
  bool shown(const std::string& css, int ms = 10000) {
    return driver->wait_script(
        "document.querySelector(" + nlohmann::json(css).dump() + ") !== null", ms);
  }
  nlohmann::json attribute(const std::string& css, const std::string& attr) {
    return driver->script("const e = document.querySelector(" + nlohmann::json(css).dump() +
                          "); return e ? e.getAttribute(" + nlohmann::json(attr).dump() + ") : null;");
  }
  nlohmann::json command(const std::string& name,
                         const nlohmann::json& args = nlohmann::json::object()) {
    return driver->post(name, args);
  }
  // retype empties a field by backspaces, as many as it holds, and types
  // text into it.
  bool retype(const std::string& css, const std::string& text) {
    const nlohmann::json length = driver->script(
        "const e = document.querySelector(" + nlohmann::json(css).dump() +
        "); return e ? e.value.length : 0;");
    std::string keys;
    for (int i = 0; i < length.get<int>(); ++i) keys += "\ue003";
    return keys + text == "" || driver->type(css, keys + text);
  }
  // count_commands and asked: see window_reads.h.
  void count_commands() { e2e::count_commands(*driver); }
  int asked(const std::string& command_name) { return e2e::asked(*driver, command_name); }
  // to_tab clicks a tab and waits for its panel.
  void to_tab(const std::string& tab) {
    ASSERT_TRUE(driver->click("#tab-" + tab));
    ASSERT_TRUE(shown(".list[data-tab=" + tab + "]"));
  }

  // The folder of HOME: the suite's name.
  virtual std::string name() const = 0;

  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  Env env;
  Child keyring;
  std::filesystem::path data;
  std::unique_ptr<WebDriver> driver;
};

}  // namespace ostrelid::e2e
