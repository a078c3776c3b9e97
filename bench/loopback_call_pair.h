// Two engine calls through the C interface over UDP on loopback, each run on
// a thread of its own, up and in call once constructed; hung up and freed on
// destruction. For the benchmarks that feed them themselves.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/call/testing/call_lab.h"
#include "engine/net/socket.h"
#include "engine/qn_api/qn_api.h"

namespace bench {

// This process's CPU time, user and system, in seconds.
inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class LoopbackCallPair {
 public:
  LoopbackCallPair() {
    qn_identity_generate(2048, &id_[0]);
    qn_identity_generate(2048, &id_[1]);
    std::string error;
    qn::net::UdpSocket probe;
    probe.open(0, error);
    const std::uint16_t port = probe.local_port();
    probe.close();
    if (qn_call_answer_ex(id_[1], port, 5000, &call_[1]) != 0 ||
        qn_call_dial(id_[0], "127.0.0.1", port, nullptr, &call_[0]) != 0)
      return;
    for (int s = 0; s < 2; ++s) threads_[s] = std::thread([c = call_[s]] { qn_call_run(c); });
    while (qn_call_get_state(call_[0]) != 3 || qn_call_get_state(call_[1]) != 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    up_ = true;
  }
  ~LoopbackCallPair() {
    if (call_[0]) qn_call_hangup(call_[0]);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (int s = 0; s < 2; ++s) {
      if (call_[s]) qn_call_free(call_[s]);
      if (id_[s]) qn_identity_free(id_[s]);
    }
  }
  LoopbackCallPair(const LoopbackCallPair&) = delete;
  LoopbackCallPair& operator=(const LoopbackCallPair&) = delete;

  bool up() const { return up_; }
  qn_call* call(int side) const { return call_[side]; }
  // A side's device end, speaking speech on the 16 kHz frames; high_allowed
  // lets the call climb to wideband.
  std::unique_ptr<qn::call::testing::AudioSide> audio(int side, qn::call::testing::Samples speech,
                                                      bool high_allowed) const {
    qn_call* c = call_[side];
    qn_call_set_wide_audio(c, 1);
    qn_call_set_high_allowed(c, high_allowed ? 1 : 0);
    return std::make_unique<qn::call::testing::AudioSide>(
        std::move(speech), [c](const std::int16_t* f) { qn_call_submit_capture_wide(c, f); },
        [c](std::int16_t* f) { return qn_call_fill_playback_wide(c, f) == 1; });
  }

 private:
  qn_identity* id_[2] = {nullptr, nullptr};
  qn_call* call_[2] = {nullptr, nullptr};
  std::thread threads_[2];
  bool up_ = false;
};

}  // namespace bench
