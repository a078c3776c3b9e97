// One call attempt end to end on loopback, with the Part's timings: from
// place to the peer's ringing, to both negotiations connected and to both
// engine calls in the call, over a host pair (a namespace of our own whose
// loopback carries a routable address) and over a pair relayed by coturn;
// the callee is played as the calls service will (ringing, accept, then
// accept). Beside it, Call::dial to in-call between the same two engines.
// Counters, in ms: ringing, calling (place to the end of gathering),
// connected, in_call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/calls/tests/call_stack.h"
#include "engine/ice/testing/coturn.h"
#include "engine/net/testing/test_helpers.h"

namespace {

using namespace std::chrono_literals;
using namespace ostrelid::calls;
using namespace ostrelid::calls::testing;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

qn::ice::testing::Coturn* turn() {
  static qn::ice::testing::Coturn server;
  static const bool ok = server.start();
  return ok ? &server : nullptr;
}

bool in_call(const Connected& a, const Connected& b) {
  a.call->start();
  b.call->start();
  return qn::net::testing::wait_for(
      [&] {
        return a.call->state() == qn::call::CallState::InCall &&
               b.call->state() == qn::call::CallState::InCall;
      },
      15000);
}

void Negotiate(benchmark::State& state) {
  const bool relay = state.range(0) == 1;
  HostNet net;
  if (relay && !turn()) {
    state.SkipWithError("coturn did not start");
    return;
  }
  Server server;
  if (relay) {
    server.name_ice({"turn:127.0.0.1:" + std::to_string(turn()->port()) + "?transport=udp"},
                    qn::ice::testing::kTurnUser, qn::ice::testing::kTurnPassword);
  }
  Side a(server, {}, relay), b(server, {}, relay);
  a.receive_mail();
  b.receive_mail();
  const HostNet* where = relay ? nullptr : &net;
  double ringing = 0, calling = 0, connected = 0, talking = 0;
  int runs = 0;
  for (auto _ : state) {
    std::mutex m;
    Clock::time_point start = Clock::now(), rang{}, gathered{}, done{};
    std::optional<Outcome> placed, accepted;
    std::thread caller = on_thread(
        [&] {
          placed.emplace(a.negotiator().place(b.fp(), "0123456789abcdef", {},
                                              std::make_shared<Cancel>(), [&](Progress p) {
                                                std::lock_guard lock(m);
                                                if (p == Progress::Calling) gathered = Clock::now();
                                                if (p == Progress::Ringing) rang = Clock::now();
                                              }));
        },
        where);
    std::optional<RouteOutcome> got = b.next_offer();
    if (!got || !std::holds_alternative<RouteOutcome::Offered>(got->value)) {
      caller.join();
      state.SkipWithError("no offer");
      return;
    }
    const ostrelid::signal::SignalMessage offer = std::get<RouteOutcome::Offered>(got->value).pending.offer;
    b.rt().block_on(respond(b.shared(), b.client(), offer, ostrelid::signal::SignalType::Ringing));
    b.rt().block_on(respond(b.shared(), b.client(), offer, ostrelid::signal::SignalType::Accept));
    on_thread([&] { accepted.emplace(b.negotiator().accept(offer, std::make_shared<Cancel>(),
                                                            nullptr)); },
              where)
        .join();
    caller.join();
    done = Clock::now();
    if (!placed->ok() || !accepted->ok() || !in_call(placed->value(), accepted->value())) {
      state.SkipWithError("the call did not connect");
      return;
    }
    const Clock::time_point talking_at = Clock::now();
    ringing += ms(start, rang);
    calling += ms(start, gathered);
    connected += ms(start, done);
    talking += ms(start, talking_at);
    ++runs;
    // Let the old offer leave the mailbox's dedup window cleanly.
    while (b.next_offer(0)) {
    }
  }
  state.counters["ringing_ms"] = ringing / runs;
  state.counters["calling_ms"] = calling / runs;
  state.counters["connected_ms"] = connected / runs;
  state.counters["in_call_ms"] = talking / runs;
}
BENCHMARK(Negotiate)->Arg(0)->Arg(1)->ArgName("relay")->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// Call::dial to in-call on loopback UDP between two engines.
void DialToInCall(benchmark::State& state) {
  auto caller = qn::identity::Identity::generate().value();
  auto callee = qn::identity::Identity::generate().value();
  std::uint16_t port = 47311;
  for (auto _ : state) {
    auto answer = qn::call::Call::answer(callee, port);
    auto dial = qn::call::Call::dial(caller, "127.0.0.1", port, callee.fingerprint());
    if (!answer.ok() || !dial.ok()) {
      state.SkipWithError("the engine refused");
      return;
    }
    answer.value().start();
    dial.value().start();
    if (!qn::net::testing::wait_for(
            [&] {
              return dial.value().state() == qn::call::CallState::InCall &&
                     answer.value().state() == qn::call::CallState::InCall;
            },
            15000)) {
      state.SkipWithError("no call");
      return;
    }
    ++port;
  }
}
BENCHMARK(DialToInCall)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
