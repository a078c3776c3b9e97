// Two programs on one local network and no server, set up as the nearby
// end-to-end test sets them (each in a network namespace of its own, the
// two joined by a veth pair, each with a private system bus and a confined
// mDNS responder, devices on one headless sound server):
//   nearby_change: B, invisible, turns visible again with both pages
//                  listening, until each page's "nearby-change" lists the
//                  other (the iteration is the later; a_ms and b_ms each);
//   call_nearby:   A's call_nearby to B (made A's contact first) with B
//                  waiting, until both call views are active; hung up
//                  between runs.
// Times are polled from here every 10 ms through each page's WebDriver.
// Run it as root inside a network namespace of its own (unshare --net, lo
// up): the programs' packets then stay on the veth pair and loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/nearby/testing/avahi_lab.h"

namespace {

using nlohmann::json;
using ostrelid::e2e::nearby_env;
using ostrelid::e2e::Program;
using ostrelid::e2e::unreachable_deployment;
using ostrelid::e2e::WebDriver;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& condition, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

bool lists(const json& views, const std::string& key) {
  if (!views.is_array()) return false;
  return std::any_of(views.begin(), views.end(),
                     [&](const json& v) { return v.value("key", "") == key; });
}

// told: whether a "nearby-change" from the from'th on lists key.
bool told(WebDriver& page, const std::string& key, std::size_t from) {
  const auto all = page.events("nearby-change");
  for (std::size_t i = from; i < all.size(); ++i) {
    if (lists(all[i], key)) return true;
  }
  return false;
}

bool set_visible(WebDriver& page, bool on) {
  json record = page.post("settings_get")["body"];
  record["visibleOnWifi"] = on;
  return page.post("settings_set", {{"next", record}})["status"] == 200;
}

std::string phase_of(WebDriver& page) { return page.post("call_view")["body"].value("phase", ""); }

struct Lab {
  Lab() {
    if (!desktop.ready()) {
      error = "no X server or session bus";
      return;
    }
    if (!hosts.ok()) {
      error = hosts.error;
      return;
    }
    if (!hosts.a.start_avahi() || !hosts.b.start_avahi()) {
      error = "avahi-daemon did not start";
      return;
    }
    if (!sound.ok()) {
      error = "no PipeWire: " + sound.error();
      return;
    }
    for (const char* sink : {"a_mic", "a_spk", "b_mic", "b_spk"}) {
      if (!sound.add_sink(sink)) {
        error = "no sink";
        return;
      }
    }
    // A server list that names nothing reachable: nothing here needs one.
    const std::string deployment = unreachable_deployment(desktop.root());
    a = std::make_unique<Program>(
        desktop, "a", nearby_env("a", deployment, sound.pulse_server(), hosts.a.bus_address()),
        hosts.a.ns().name());
    b = std::make_unique<Program>(
        desktop, "b", nearby_env("b", deployment, sound.pulse_server(), hosts.b.bus_address()),
        hosts.b.ns().name());
    if (!a->ready() || !b->ready()) {
      error = "no bus or keyring for a program";
      return;
    }
    for (const Program* p : {a.get(), b.get()}) {
      std::ofstream(p->home() + "/.asoundrc") << "pcm.!default pulse\nctl.!default pulse\n";
    }
    if (!a->start(OSTRELID_BINARY, 60000) || !b->start(OSTRELID_BINARY, 60000)) {
      error = "a program did not start";
      return;
    }
    if (!wait_until([&] { return told(a->page(), b->key(), 0); }, 60000)) {
      error = "A never listed B";
    }
  }
  ~Lab() {
    b.reset();
    a.reset();
  }

  ostrelid::e2e::Desktop desktop;
  ostrelid::nearby::testing::Lab hosts;
  ostrelid::media::testing::PipewireLab sound;
  std::unique_ptr<Program> a, b;
  std::string error;
};

Lab& lab() {
  static Lab l;
  return l;
}

void nearby_change(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  WebDriver& pa = l.a->page();
  WebDriver& pb = l.b->page();
  double a_total = 0, b_total = 0;
  for (auto _ : state) {
    if (!set_visible(pb, false)) return state.SkipWithError("settings_set refused");
    if (!wait_until([&] {
          const auto all = pa.events("nearby-change");
          return !all.empty() && all.back() == json::array();
        }, 20000)) {
      return state.SkipWithError("A was not told of B's going");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // B's goodbye settled
    const std::size_t from_a = pa.events("nearby-change").size();
    const std::size_t from_b = pb.events("nearby-change").size();
    const auto listening = Clock::now();
    if (!set_visible(pb, true)) return state.SkipWithError("settings_set refused");
    double a_ms = -1, b_ms = -1;
    if (!wait_until([&] {
          if (a_ms < 0 && told(pa, l.b->key(), from_a)) a_ms = ms_since(listening);
          if (b_ms < 0 && told(pb, l.a->key(), from_b)) b_ms = ms_since(listening);
          return a_ms >= 0 && b_ms >= 0;
        }, 20000)) {
      return state.SkipWithError("no nearby-change within 20 s");
    }
    state.SetIterationTime(std::max(a_ms, b_ms) / 1000.0);
    a_total += a_ms;
    b_total += b_ms;
  }
  state.counters["a_ms"] = a_total / double(state.iterations());
  state.counters["b_ms"] = b_total / double(state.iterations());
}

void call_nearby(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  WebDriver& pa = l.a->page();
  WebDriver& pb = l.b->page();
  // Nearby calls go to contacts only.
  if (pa.post("add_contact", {{"link", l.b->link()}, {"name", "Bo"}})["status"] != 200) {
    return state.SkipWithError("add_contact refused");
  }
  if (!wait_until([&] { return lists(pa.post("nearby_list")["body"], l.b->key()); }, 20000)) {
    return state.SkipWithError("B is not nearby");
  }
  for (auto _ : state) {
    if (pb.post("call_wait")["status"] != 200 ||
        !wait_until([&] { return phase_of(pb) == "waiting"; }, 10000)) {
      return state.SkipWithError("B did not wait");
    }
    const auto dialled = Clock::now();
    const json called = pa.post("call_nearby", {{"key", l.b->key()}});
    if (called["status"] != 200) return state.SkipWithError(("call_nearby: " + called.dump()).c_str());
    if (!wait_until([&] { return phase_of(pa) == "active" && phase_of(pb) == "active"; }, 60000)) {
      return state.SkipWithError("never active on both");
    }
    state.SetIterationTime(ms_since(dialled) / 1000.0);
    (void)pa.post("call_hangup");
    if (!wait_until([&] { return phase_of(pa) != "active" && phase_of(pb) != "active"; }, 20000)) {
      return state.SkipWithError("the call did not end");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both ends idle again
  }
}

}  // namespace

BENCHMARK(nearby_change)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(call_nearby)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
