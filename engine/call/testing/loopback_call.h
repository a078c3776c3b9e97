// Two engines in one process calling each other through the C interface over
// UDP on loopback, each call on a thread of its own. A test helper.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>

#include "engine/net/testing/test_helpers.h"
#include "engine/qn_api/qn_api.h"

namespace qn::call::testing {

inline qn_identity* new_identity() {
  qn_identity* id = nullptr;
  EXPECT_EQ(qn_identity_generate(1024, &id), 0);
  return id;
}

inline std::array<std::uint8_t, 32> fingerprint(const qn_identity* id) {
  std::array<std::uint8_t, 32> fp{};
  EXPECT_EQ(qn_identity_fingerprint(id, fp.data()), 0);
  return fp;
}

// A dials B on loopback; both run on threads of their own.
struct LoopbackCall {
  qn_identity* id[2] = {new_identity(), new_identity()};
  qn_call* call[2] = {nullptr, nullptr};
  std::thread thread[2];

  LoopbackCall() {
    std::uint16_t port = net::testing::free_udp_port();
    auto fp_b = fingerprint(id[1]);
    EXPECT_EQ(qn_call_answer_ex(id[1], port, 5000, &call[1]), 0);
    EXPECT_EQ(qn_call_dial(id[0], "127.0.0.1", port, fp_b.data(), &call[0]), 0);
    for (qn_call* c : call) EXPECT_EQ(qn_call_get_state(c), 1);
    for (qn_identity*& i : id) {  // the calls keep their own key copies
      qn_identity_free(i);
      i = nullptr;
    }
  }

  void run() {
    for (int s = 0; s < 2; ++s) thread[s] = std::thread([c = call[s]] { qn_call_run(c); });
  }

  bool both(int state, int ms) {
    return net::testing::wait_for(
        [&] { return qn_call_get_state(call[0]) == state && qn_call_get_state(call[1]) == state; },
        ms);
  }

  void join() {
    for (auto& t : thread) {
      if (t.joinable()) t.join();
    }
  }

  ~LoopbackCall() {
    for (qn_call* c : call) qn_call_hangup(c);
    join();
    for (qn_call* c : call) qn_call_free(c);
  }
};

}  // namespace qn::call::testing
