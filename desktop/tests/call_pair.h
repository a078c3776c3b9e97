// Two engine calls on loopback, shared as their owners share them, for the
// device audio and video session tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/commands/router.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"
#include "engine_binding/identity.h"

namespace ostrelid::testing {

inline qn::identity::Identity new_identity() {
  auto id = qn::identity::Identity::generate();
  EXPECT_TRUE(id.ok());
  return std::move(id).value();
}

struct CallPair {
  qn::identity::Identity id_a = new_identity();
  qn::identity::Identity id_b = new_identity();
  std::shared_ptr<qn::call::Call> a, b;

  CallPair() {
    const std::uint16_t port = qn::net::testing::free_udp_port();
    auto answered = qn::call::Call::answer_ex(id_b, port, 5000);
    auto dialled = qn::call::Call::dial(id_a, "127.0.0.1", port, id_b.fingerprint());
    EXPECT_TRUE(answered.ok() && dialled.ok());
    b = std::make_shared<qn::call::Call>(std::move(answered).value());
    a = std::make_shared<qn::call::Call>(std::move(dialled).value());
  }
  void start() {
    a->start();
    b->start();
  }
  bool in_call() {
    return qn::net::testing::wait_for(
        [&] {
          return a->state() == qn::call::CallState::InCall &&
                 b->state() == qn::call::CallState::InCall;
        },
        10000);
  }
};

// A command's one answer, waited for (some answer from another thread).
struct Answered {
  bool known = false;
  commands::Answer answer;
  nlohmann::json json() const { return nlohmann::json::parse(answer.json); }
  bool failed() const { return answer.kind == commands::Answer::Kind::Failure; }
};

inline Answered command(commands::AppHandle& app, const std::string& name,
                        const nlohmann::json& payload = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto future = promise->get_future();
  Answered out;
  out.known = commands::dispatch_command(app, commands::Call{name, payload},
                                         [promise](commands::Answer a) { promise->set_value(a); });
  if (out.known && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    out.answer = future.get();
  return out;
}

}  // namespace ostrelid::testing
