// Deferred delivery beside what it is built on, each pair named ours/<case>
// and bare/<case> so the ratio is printed:
//   periodic10k: a Periodic resend pass over 10,000 unsent lines in 100
//                conversations when none is due, beside the bare
//                unsent_mine query it starts with (the pass's own cost is
//                the difference);
//   call200:     a resend pass that delivers 200 due lines to B over a live
//                engine call on loopback, beside deliver_lines called with
//                the same batches.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <thread>

#include "bench/ratio_main.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"

namespace {

using namespace std::chrono_literals;
using ostrelid::chat::ChatLine;
using ostrelid::chat::Kind;
using ostrelid::chat::Status;
using ostrelid::chat::messenger::testing::ChatStack;
using ostrelid::chat::messenger::testing::ChatStackOptions;
using ostrelid::chat::resume::ResendCause;
using ostrelid::rendezvous::testing::RendezvousServer;
using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;

// The base of the fake clock: lines are stamped with it, their first attempts are recorded at it,
// and the measured passes run at an offset from it.
constexpr std::int64_t kT = 1'800'000'000'000;

// Sixteen zero-padded hex digits, which with the closing NUL fill buf exactly. line_id(99) ends in
// "63".
std::string line_id(std::int64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

struct Lab {
  Lab() {
    RendezvousServer::Config config;
    config.credentials = authority.issue({});
    server = std::make_unique<RendezvousServer>(config);
    ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(server->base_url(),
                                                                 server->pin())};
    options.tasks = false;
    a = ChatStack::open(rt, dir.path() + "/a", options);
    b = ChatStack::open(rt, dir.path() + "/b", options);
    rt.block_on(a->register_everywhere());
    rt.block_on(b->register_everywhere());
    // The messenger reads the time from this Lab's now, so a benchmark decides what is due by
    // setting that field. The lambda holds this, so the Lab must stay where it is.
    a->messenger().set_wall_clock([this] { return now.load(); });
  }
  // Lets go of the calls first, then the stacks. The runtime, server and temporary directory are
  // declared earlier and so are destroyed after them.
  ~Lab() {
    calls.clear();
    a.reset();
    b.reset();
  }
  void connect() {
    // The process id spreads ports over 46000 to 46999, so two runs at once seldom meet: process
    // 12345 gets 46345.
    const std::uint16_t port = 46000 + static_cast<std::uint16_t>(::getpid() % 1000);
    auto answered = b->session().identity()->with(
        [&](const Identity& id) { return Call::answer(id, port); });
    auto b_call = std::make_shared<Call>(std::move(*answered));
    b_call->start();
    auto dialled = a->session().identity()->with([&](const Identity& id) {
      return Call::dial(id, "127.0.0.1", port, b->fingerprint());
    });
    auto a_call = std::make_shared<Call>(std::move(*dialled));
    a_call->start();
    // Polls every 5 ms, for at most 4000 rounds or about 20 s, until both ends are in the call.
    for (int i = 0; i < 4000; ++i) {
      if (a_call->state() == CallState::InCall && b_call->state() == CallState::InCall) break;
      std::this_thread::sleep_for(5ms);
    }
    // Files A's end of the call under B's hex, the same key the lines to B are recorded under.
    a->messenger().roads()->set_call(b->hex(), a_call);
    calls = {a_call, b_call};
  }

  ostrelid::tls::testing::TestAuthority authority;
  qn::net::testing::TempDir dir;
  std::unique_ptr<RendezvousServer> server;
  ostrelid::runtime::Runtime rt{2};
  std::unique_ptr<ChatStack> a, b;
  std::vector<std::shared_ptr<Call>> calls;
  std::atomic<std::int64_t> now{kT};
  std::vector<std::string> to_b;  // the 200 lines of call200
};

Lab& lab() {
  // Built on first use and kept until the process ends. The benchmarks call lab() before their
  // timed loops, so the set-up stays out of the figures.
  static Lab* l = [] {
    auto* lab = new Lab();
    auto& m = lab->a->messenger();
    // 10,000 failed lines in 100 conversations of peers that are not there,
    // each attempted a moment ago.
    {
      auto h = m.history();
      bool clock_ok = true;
      for (int t = 0; t < 100; ++t) {
        // Sixty-two letters and the last two hex digits of t give a 64-character name: t = 99 ends
        // in "63", so the 100 names differ.
        const std::string thread = std::string(62, 'c') + line_id(t).substr(14);
        for (int i = 0; i < 100; ++i) {
          // Ids stay unique because i is below 100 and threads are 1000 apart: t = 2, i = 5 gives
          // 2005. The highest is 99099, well under the 900000 where the lines to B begin.
          ChatLine line = ChatLine::make(line_id(t * 1000 + i), true, "waiting", kT);
          line.status = Status::kFailed;
          clock_ok = clock_ok && static_cast<bool>(h->record(thread, line, false));
        }
      }
      if (!clock_ok) std::abort();
    }
    for (int i = 0; i < 200; ++i) {
      ChatLine line = ChatLine::make(line_id(900000 + i), true, "due " + std::to_string(i), kT);
      line.status = Status::kFailed;
      if (!m.history()->record(lab->b->hex(), line, false)) std::abort();
      lab->to_b.push_back(line.id);
    }
    {
      auto listed = m.history()->store().unsent_mine();
      auto clock = m.resume_clock();
      // Every unsent line gets an attempt at kT. Without this the periodic benchmark could find
      // lines due and would measure sending instead of an idle pass.
      for (const auto& tl : *listed) clock->attempted(tl.line.id, kT, false);
    }
    lab->connect();
    return lab;
  }();
  return *l;
}

void ours_periodic10k(benchmark::State& state) {
  Lab& l = lab();
  // A short step after the attempts recorded at kT, and set to a fixed value so that each
  // iteration sees the same moment.
  l.now = kT + 1000;
  std::size_t resent = 0;
  for (auto _ : state) {
    auto result = l.rt.block_on(l.a->messenger().resend_unsent(std::nullopt, ResendCause::kPeriodic));
    if (!result) state.SkipWithError("pass failed");
    resent += result ? result->size() : 0;
  }
  // Any line resent during the loop means the pass was not idle, so the run is reported as an
  // error rather than as a time.
  if (resent != 0) state.SkipWithError("a line was due");
}

void bare_periodic10k(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    auto listed = l.a->messenger().history()->store().unsent_mine();
    benchmark::DoNotOptimize(listed);
  }
}

// fail_again: the 200 lines to B back to FAILED, as after a failed send.
std::vector<ChatLine> fail_again(Lab& l) {
  // Lines are read back from the store after the change, so the caller gets them as stored and in
  // the order of to_b. A missing line aborts, since a smaller batch would make the timing
  // meaningless.
  std::vector<ChatLine> lines;
  auto h = l.a->messenger().history();
  for (const auto& id : l.to_b) {
    if (!h->change(l.b->hex(), id, [](ChatLine& x) { x.status = Status::kFailed; })) std::abort();
    auto stored = h->line_in(l.b->hex(), id);
    if (!stored || !*stored) std::abort();
    lines.push_back(**stored);
  }
  return lines;
}

void ours_call200(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    // The returned lines are dropped here, because resend_unsent has to find them in the history
    // itself; that search is part of what is measured.
    fail_again(l);
    l.now = l.now + 20000;  // event spacing passed for every line
    state.ResumeTiming();
    auto result =
        l.rt.block_on(l.a->messenger().resend_unsent(l.b->fingerprint(), ResendCause::kCallStarted));
    // One conversation with all 200 lines is expected, as the pass is limited to B's fingerprint.
    // The status is checked on the last line only.
    if (!result || result->size() != 1 || (*result)[0].second.lines.size() != 200 ||
        (*result)[0].second.lines.back().status != Status::kSent) {
      state.SkipWithError("not delivered");
    }
  }
}

void bare_call200(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    auto lines = fail_again(l);
    state.ResumeTiming();
    // Batching and encoding are inside the timed part, so this side pays for them too; only
    // resetting the lines is left out.
    for (auto& batch : ostrelid::chat::resume::batches(std::move(lines))) {
      std::vector<std::string> texts;
      for (const auto& line : batch) {
        texts.push_back(ostrelid::chat::resume::envelope_for(line)->encode());
      }
      // Both vectors are moved away here, so the texts must be made first, one for each line and
      // in the same order.
      auto sent = l.rt.block_on(
          l.a->messenger().deliver_lines(std::move(batch), std::move(texts), l.b->fingerprint()));
      // A result can arrive and still carry a reason, which counts as not delivered.
      if (!sent || sent->reason) state.SkipWithError("not delivered");
    }
  }
}

BENCHMARK(ours_periodic10k)->Name("ours/periodic10k")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_periodic10k)->Name("bare/periodic10k")->Unit(benchmark::kMillisecond);
// Real time is used because block_on waits for work on other threads, which this thread's CPU time
// would miss.
BENCHMARK(ours_call200)->Name("ours/call200")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_call200)->Name("bare/call200")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

OSTRELID_BENCH_MAIN()
