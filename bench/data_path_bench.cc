// Direct data paths between two real engines in the NAT lab's routed homes
// (run as root, e.g. inside `unshare --net`): the time from the open to its
// engine call in InCall beside the floor (two bare agents trading lines,
// checking and making the call over ICE), and texts per second over a path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/local/road_links.h"
#include "core/roads/roads.h"
#include "engine/ice/testing/nat_lab.h"
#include "engine_binding/call.h"
#include "engine_binding/ice.h"

namespace {

namespace dp = ostrelid::chat::data_path;
namespace env = ostrelid::chat::envelope;
using qn::identity::Identity;

// Times how long a direct call between two homes of the NAT lab takes to come up, once through a
// pair of DataPaths engines and once with bare ICE agents, and counts how fast texts cross a
// finished path. The three benchmarks share the one lab made here on first use, and skip when it
// did not start. Path joins two engines in one process, its signals being plain function calls:
// A's offer starts B's thread, and B's answer goes straight back into A's engine.
qn::ice::testing::NatLab* lab() {
  static qn::ice::testing::NatLab l;
  static const bool ok = l.start(false).empty();
  return ok ? &l : nullptr;
}

// One path: A opens in home 0, B answers in home 1 (its thread lives as
// long as the path). texts counts what reached B.
struct Path {
  dp::Environment e = dp::engine_environment();
  std::unique_ptr<dp::DataPaths> a_paths, b_paths;
  ostrelid::session::SharedIdentity a_id{Identity::generate().value()};
  ostrelid::session::SharedIdentity b_id{Identity::generate().value()};
  std::shared_ptr<ostrelid::roads::Roads> b_roads = ostrelid::roads::Roads::make();
  ostrelid::lan::RoadLinks b_links{b_roads};
  std::atomic<std::size_t> texts{0};
  std::thread b_thread;
  std::shared_ptr<ostrelid::lan::LinkCall> call;

  bool open() {
    e.builtin_stun = {lab()->uri("stun")};
    a_paths = std::make_unique<dp::DataPaths>(e);
    b_paths = std::make_unique<dp::DataPaths>(e);
    const auto a_fp = a_id.with([](const Identity& i) { return i.fingerprint(); });
    const auto b_fp = b_id.with([](const Identity& i) { return i.fingerprint(); });
    // Captures by value, since B's thread can still hold a copy when open() has returned and its
    // locals are gone.
    const dp::SendSignal b_send = [this, b_fp](const std::string& text) {
      auto got = env::ChatEnvelope::decode(text);
      if (got && std::holds_alternative<env::Dpa>(got->value())) {
        const auto& dpa = std::get<env::Dpa>(got->value());
        a_paths->on_answer(dpa.id, b_fp.hex(), {dpa.ufrag, dpa.password, dpa.candidates});
      }
      return true;
    };
    const dp::SendSignal a_send = [this, a_fp, b_send](const std::string& text) {
      auto got = env::ChatEnvelope::decode(text);
      if (!got || !std::holds_alternative<env::Dpo>(got->value())) return false;
      const auto& dpo = std::get<env::Dpo>(got->value());
      dp::Offer offer{dpo.id, {dpo.ufrag, dpo.password, dpo.candidates}};
      // B answers on a thread of its own so that this signal returns to A, which is still inside
      // its open(). One offer per Path: assigning to b_thread while it is joinable ends the
      // program.
      b_thread = std::thread([this, a_fp, b_send, offer] {
        lab()->in_home(1, [&] {
          b_paths->answer(b_id, a_fp, offer, false, {}, b_send, b_links,
                          [this](const qn::identity::Fingerprint&, std::vector<std::string> t) {
                            // Adds texts, not batches: a vector of three adds 3. The count is
                            // atomic because the benchmark thread reads it meanwhile.
                            texts += t.size();
                          });
        });
      });
      return true;
    };
    lab()->in_home(0, [&] { call = a_paths->open(a_id, b_fp, "b1", false, {}, a_send); });
    return call != nullptr;
  }
  ~Path() {
    if (call) call->hangup();
    // A joinable std::thread may not be destroyed, so the join is needed even when the open failed
    // after its offer had started B. The hangup goes first because B's thread lasts as long as the
    // path.
    if (b_thread.joinable()) b_thread.join();
  }
};

void OpenDataPathToInCall(benchmark::State& state) {
  if (!lab()) return state.SkipWithError("no NAT lab (needs root)");
  for (auto _ : state) {
    Path p;
    if (!p.open()) return state.SkipWithError("the path did not come up");
    state.PauseTiming();
    p.call->hangup();
    state.ResumeTiming();
  }
}
BENCHMARK(OpenDataPathToInCall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: two bare agents gather, trade lines, check and call.
void BareIceToInCall(benchmark::State& state) {
  if (!lab()) return state.SkipWithError("no NAT lab (needs root)");
  for (auto _ : state) {
    Identity id[2] = {Identity::generate().value(), Identity::generate().value()};
    std::unique_ptr<qn::ice::Ice> ice[2];
    std::vector<std::string> lines[2];
    for (int s = 0; s < 2; ++s) {
      ice[s] = std::make_unique<qn::ice::Ice>(qn::ice::Ice::create().value());
      (void)ice[s]->set_servers(lab()->uri("stun"));
      (void)ice[s]->set_controlling(s == 0);
      lab()->in_home(s, [&] {
        (void)ice[s]->gather(std::chrono::seconds(4), [](const qn::ice::Gathered&) {});
      });
      lines[s] = ice[s]->candidates();
    }
    // A loop of its own: each side needs the other's finished list, so both must have gathered
    // first.
    for (int s = 0; s < 2; ++s) {
      (void)ice[s]->set_remote_credentials(ice[1 - s]->local_ufrag(), ice[1 - s]->local_password());
      for (const auto& l : lines[1 - s]) (void)ice[s]->add_remote_candidate(l);
    }
    std::shared_ptr<qn::call::Call> call[2];
    std::thread t[2];
    for (int s = 0; s < 2; ++s) {
      // s is copied, as the loop goes on changing it. Both sides run at once because the checks of
      // each need the other to answer.
      t[s] = std::thread([&, s] {
        lab()->in_home(s, [&] {
          // At most 100 rounds of 200 ms, about 20 s. Without success the call is tried all the
          // same, and a failure there leaves call[s] empty for the test after the joins.
          for (int i = 0; i < 100; ++i) {
            auto r = ice[s]->check(std::chrono::milliseconds(200));
            if (r.ok() && r.value()) break;
          }
          auto made = qn::call::Call::over_ice(id[s], *ice[s], s == 0, id[1 - s].fingerprint());
          if (!made.ok()) return;
          call[s] = std::make_shared<qn::call::Call>(std::move(made).value());
          call[s]->start();
          // Looks every 50 ms for about 10 s at most, so the bare figure is coarse by up to one
          // such step.
          for (int i = 0; i < 200 && call[s]->state() != qn::call::CallState::InCall; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
      });
    }
    for (auto& th : t) th.join();
    if (!call[0] || call[0]->state() != qn::call::CallState::InCall) {
      return state.SkipWithError("the bare call did not come up");
    }
    state.PauseTiming();
    for (auto& c : call) if (c) c->hangup();
    state.ResumeTiming();
  }
}
BENCHMARK(BareIceToInCall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Texts handed to the path's call until the peer's reader took them all.
void TextsOverAPath(benchmark::State& state) {
  if (!lab()) return state.SkipWithError("no NAT lab (needs root)");
  Path p;
  if (!p.open()) return state.SkipWithError("the path did not come up");
  std::size_t sent = 0;
  const auto first = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = p.call->engine()->send_text("a text of the size of a short chat line, 64 bytes..");
    // A refused text uses up an iteration but is not counted: 2000 rounds with 50 refusals leave
    // sent at 1950, and only those are waited for below.
    if (!r.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++sent;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto last = std::chrono::steady_clock::now();  // when the count last rose
  // Ends when the sent texts have arrived or after 60 s. last moves only when the count rises, so
  // a wait that runs into the deadline does not stretch the measured time.
  for (std::size_t seen = p.texts; seen < sent && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (p.texts != seen) {
      seen = p.texts;
      last = std::chrono::steady_clock::now();
    }
  }
  // The loop times the hand-over alone; this is the rate they reached B at.
  const double took = std::chrono::duration<double>(last - first).count();
  state.counters["arrived"] = static_cast<double>(p.texts.load());
  state.counters["arrived_per_s"] = static_cast<double>(p.texts.load()) / took;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(TextsOverAPath)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
