// ICE on loopback against a real STUN/TURN server: the time from both
// agents holding each other's candidates and credentials to both having
// selected a pair, for a host pair, a server-reflexive pair (agents without
// a host address) and a relayed pair; and the time from making a call over
// the selected pair to both ends being in the call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/call/voice_call.h"
#include "engine/crypto/rsa.h"
#include "engine/ice/ice_agent.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/ice_lab.h"

namespace {

using qn::ice::IceAgent;
namespace lab = qn::ice::testing;

// The server is started by the first call and shared by both benchmarks for the life of the
// process. The outcome of that one start is kept too, so after a failure each later call gives
// null without trying again.
lab::Coturn* turn() {
  static lab::Coturn server;
  static const bool ok = server.start();
  return ok ? &server : nullptr;
}

// The values are the benchmark arguments: DenseRange(0, 2) passes 0, 1 and 2, which are cast
// straight to Kind. A change of order here must be matched in the ArgName labels.
enum Kind { kHost, kReflexive, kRelay };

// Dereferences turn(), so callers check it for null first. A host pair leaves the server list
// empty.
IceAgent::Config config(Kind kind, bool controlling) {
  IceAgent::Config c;
  c.controlling = controlling;
  // Without a host address the reflexive candidate is the one paired.
  c.network = std::make_shared<lab::FixedHostNetwork>(kind == kHost ? "127.0.0.1" : "");
  c.relay_only = kind == kRelay;
  c.turn_username = lab::kTurnUser;
  c.turn_password = lab::kTurnPassword;
  const std::string port = std::to_string(turn()->port());
  qn::ice::IceServer s;
  if (kind == kReflexive && qn::ice::IceServer::from_uri("stun:127.0.0.1:" + port, s)) {
    c.servers.servers.push_back(s);
  }
  if (kind == kRelay && qn::ice::IceServer::from_uri("turn:127.0.0.1:" + port, s)) {
    c.servers.servers.push_back(s);
  }
  return c;
}

// Agent 0 is made controlling and agent 1 controlled. Both must finish gathering before the trade,
// since that hands over the candidates gathered so far; a non-empty result from gathering counts
// as failure.
bool ready(std::shared_ptr<IceAgent> (&agents)[2], Kind kind) {
  for (int s = 0; s < 2; ++s) {
    agents[s] = std::make_shared<IceAgent>();
    if (!lab::gather_or_report(*agents[s], config(kind, s == 0)).empty()) return false;
  }
  lab::trade(*agents[0], *agents[1]);
  return true;
}

void SelectPair(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  if (turn() == nullptr) {
    state.SkipWithError("no TURN server");
    return;
  }
  for (auto _ : state) {
    // New agents in each iteration, so that no pair selected earlier is reused; their gathering
    // stays outside the measured time.
    std::shared_ptr<IceAgent> agents[2];
    if (!ready(agents, kind)) {
      state.SkipWithError("gathering failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!lab::connect_agents(*agents[0], *agents[1], 10000)) {
      state.SkipWithError("no pair selected");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(SelectPair)
    ->ArgName("host0_srflx1_relay2")
    ->DenseRange(0, 2)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void DialToInCall(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  qn::crypto::RsaPrivateKey keys[2];
  // The keys are made once, ahead of the loop, which keeps RSA generation out of the timings.
  if (turn() == nullptr || !qn::crypto::rsa_generate(2048, keys[0]) ||
      !qn::crypto::rsa_generate(2048, keys[1])) {
    state.SkipWithError("no TURN server or no keys");
    return;
  }
  for (auto _ : state) {
    std::shared_ptr<IceAgent> agents[2];
    if (!ready(agents, kind) || !lab::connect_agents(*agents[0], *agents[1], 10000)) {
      state.SkipWithError("no pair selected");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    qn::call::VoiceCall calls[2];
    std::thread threads[2];
    for (int s = 0; s < 2; ++s) {
      // Each call is started before its own thread runs it.
      calls[s].start(qn::ice::make_ice_transport(agents[s]),
                     s == 0 ? qn::crypto::Role::kCaller : qn::crypto::Role::kCallee, keys[s], {});
      threads[s] = std::thread([&calls, s] { calls[s].run(); });
    }
    while (calls[0].state() != qn::call::CallState::InCall ||
           calls[1].state() != qn::call::CallState::InCall) {
      // The state is polled, so a result can include about one sleep, 1 ms or slightly more.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Both calls are hung up before either thread is joined, and the joins come before the end of
    // the scope because the threads use calls by reference.
    for (auto& c : calls) c.hangup();
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(DialToInCall)
    ->ArgName("host0_srflx1_relay2")
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
