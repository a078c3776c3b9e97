// The calls service end to end between two cores on the loopback test
// server, with the service's own timings: dial to ringing on both sides and
// to active on both, over a host pair (a namespace of our own whose
// loopback carries a routable address) and over a pair relayed by coturn;
// beside it, a nearby dial to active on loopback, which needs no server.
// Counters, in ms: ringing (both sides ringing), active (both active with
// the same safety words, the callee answering as soon as it rings).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "core/calls/tests/call_pair.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/test_helpers.h"

namespace {

using namespace ostrelid::calls;
using namespace ostrelid::calls::testing;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool ringing_progress(const CallView& v) {
  const auto* c = v.as<CallView::Calling>();
  return c && c->progress == "ringing";
}

// talking: both views are active and show the same safety words, which
// they do once the engine's handshake is over (a hang-up before it ends
// reads as a dropped call on the other side).
bool talking(Core& a, Core& b) {
  const auto words = [](Core& c) {
    const CallView v = c.calls().view();
    const auto* act = v.as<CallView::Active>();
    return act ? act->words : std::string();
  };
  return qn::net::testing::wait_for(
      [&] { return !words(a).empty() && words(a) == words(b); }, 20000);
}

// hang_up ends the call on both sides and waits until either may dial again.
bool hang_up(Core& a, Core& b) {
  a.calls().hangup();
  const auto over = [](Core& c) {
    const CallView v = c.calls().view();
    return v.is<CallView::Ended>() || v.is<CallView::Idle>();
  };
  return qn::net::testing::wait_for([&] { return over(a) && over(b); }, 20000);
}

void DialToActive(benchmark::State& state, bool relay, Server& server) {
  ostrelid::runtime::Runtime rt(4);
  auto a = std::make_unique<Core>(rt, server, CallsOptions{});
  auto b = std::make_unique<Core>(rt, server, CallsOptions{});
  a->befriend(*b);
  b->befriend(*a);
  a->calls().set_preferences(false, relay);
  b->calls().set_preferences(false, relay);
  if (!qn::net::testing::wait_for(
          [&] { return rt.block_on(a->stack().registered()) && rt.block_on(b->stack().registered()); },
          20000)) {
    state.SkipWithError("not registered");
    return;
  }
  double ringing = 0, active = 0;
  int runs = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!a->calls().dial(b->hex()).ok() || !b->wait_phase("ringing") ||
        !a->wait_view(ringing_progress)) {
      state.SkipWithError("no ringing");
      return;
    }
    const Clock::time_point rang = Clock::now();
    b->calls().answer();
    if (!talking(*a, *b)) {
      state.SkipWithError("never active");
      return;
    }
    const Clock::time_point up = Clock::now();
    ringing += ms(start, rang);
    active += ms(start, up);
    ++runs;
    state.PauseTiming();
    if (!hang_up(*a, *b)) {
      state.SkipWithError("the call did not end");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["ringing_ms"] = ringing / runs;
  state.counters["active_ms"] = active / runs;
}

void HostDialToActive(benchmark::State& state) {
  HostNet net;
  if (!net.ok()) {
    state.SkipWithError("no namespace");
    return;
  }
  net.run([&] {
    Server server;
    DialToActive(state, false, server);
  });
}
BENCHMARK(HostDialToActive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void RelayedDialToActive(benchmark::State& state) {
  qn::ice::testing::Coturn turn;
  if (!turn.start()) {
    state.SkipWithError("coturn did not start");
    return;
  }
  Server server;
  server.name_ice({"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"},
                  qn::ice::testing::kTurnUser, qn::ice::testing::kTurnPassword);
  DialToActive(state, true, server);
}
BENCHMARK(RelayedDialToActive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A nearby dial on loopback: the waiter waits, the dialler dials its port.
void NearbyDialToActive(benchmark::State& state) {
  Server server;
  ostrelid::runtime::Runtime rt(4);
  CallsOptions o;
  o.listen_port = qn::net::testing::free_udp_port();
  o.dial_port = o.listen_port;
  auto waiter = std::make_unique<Core>(rt, server, o);
  auto dialler = std::make_unique<Core>(rt, server, o);
  dialler->befriend(*waiter);
  waiter->befriend(*dialler);
  double active = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The last call's socket is let go when its goodbye is over: until
    // then a wait on the port stops at once.
    bool waiting = false;
    for (int i = 0; i < 50 && !waiting; ++i) {
      waiting = waiter->calls().wait_for_call().ok() &&
                !qn::net::testing::wait_for(
                    [&] { return !waiter->calls().view().is<CallView::Waiting>(); }, 200);
    }
    if (!waiting) {
      state.SkipWithError("cannot wait");
      return;
    }
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    if (!dialler->calls().dial_nearby(waiter->hex(), "127.0.0.1").ok() ||
        !talking(*dialler, *waiter)) {
      state.SkipWithError("never active");
      return;
    }
    active += ms(start, Clock::now());
    ++runs;
    state.PauseTiming();
    if (!hang_up(*dialler, *waiter)) {
      state.SkipWithError("the call did not end");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["active_ms"] = active / runs;
}
BENCHMARK(NearbyDialToActive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
