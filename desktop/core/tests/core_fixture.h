// What the core stack's tests share: an application handle that records the
// events it is asked to emit, a private data directory, and a People state
// whose session keeps its vault key in memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/session/testing/memory_keystore.h"
#include "desktop/commands/router.h"
#include "desktop/core/chats.h"
#include "desktop/core/people.h"

namespace ostrelid::chats::testing {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingApp final : public commands::AppHandle {
 public:
  // The data directory goes with the application.
  ~RecordingApp() override {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::optional<std::string> data_dir(std::string&) override { return dir; }
  commands::States& states() override { return registry; }
  std::shared_ptr<commands::Channel> channel(std::uint64_t) override { return nullptr; }
  void exit(int) override {}
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(m);
    events.push_back({name, payload});
  }
  std::vector<Event> emitted(const std::string& name) {
    std::lock_guard lock(m);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void forget() {
    std::lock_guard lock(m);
    events.clear();
  }

  std::string dir;
  commands::States registry;
  std::mutex m;
  std::vector<Event> events;
};

inline std::string test_dir(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("core-" + std::to_string(getpid()) + "-" + info->name() + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// memory_people: the session opens at once, its vault key in memory.
inline std::shared_ptr<people::People> memory_people(const std::string& dir,
                                                     runtime::Runtime& rt) {
  auto keystore = std::make_shared<session::testing::MemoryKeystore>();
  return std::make_shared<people::People>(
      dir, rt, [keystore](runtime::Runtime&, std::string d) -> runtime::Task<people::Opened> {
        auto opened = session::Session::open(
            d, session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
        if (!opened) co_return qn::fail(opened.error());
        co_return opened.value();
      });
}

// on_server: a stack without the local link whose server list is that
// one server.
inline Options on_server(const rendezvous::testing::RendezvousServer& server) {
  Options options;
  options.link_port.reset();
  options.endpoints = [&server](const std::string& dir) {
    return fleet::Endpoints::open_with_floor(dir, fleet::SystemClock::make(),
                                             {chat::messenger::testing::entry(server)})
        .value();
  };
  return options;
}

// registered_on: the server saw a registration of uri (of anyone when empty).
inline bool registered_on(const rendezvous::testing::RendezvousServer& server,
                          const std::string& uri = "") {
  for (const auto& r : server.seen())
    if (r.path == "/rtc/register" && r.body.find(uri) != std::string::npos) return true;
  return false;
}

// wait_for polls a condition for up to ms (real time).
inline bool wait_for(const std::function<bool()>& condition, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostrelid::chats::testing
