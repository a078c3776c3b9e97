// The call screen in two real programs' windows (the two-program lab: own
// HOME, bus and keyring each, the loopback rendezvous server, one headless
// sound server), timed in their pages:
//   ring            A's click on the conversation's call button to B's
//                   "Incoming call" screen painted (wall clock stamps of
//                   both pages: performance.timeOrigin + now()), beside A's
//                   call_dial request to B's "call-state" event of the ring;
//   video/<renderer> during a call under the video stand-in (cards at 30 fps:
//                   remote 640x480, local 320x240 turned and mirrored), the
//                   draw loop's frames in A's page: what each renderer's draw
//                   of a remote frame costs (the animation callback's start to
//                   the end of the frame's last canvas call; for WebGL 2 also
//                   with a finish after the draw, so the work queued is done),
//                   and the main threads' busy share over 10 s (schedstat of
//                   the web process's and the program's main threads; long
//                   tasks where the page can observe them);
//   video/bare_2d   the same RGBA picture (read back from the processor
//                   renderer's stage) put into a 640x480 canvas once a frame;
//   video/none      the busy share with the call up and no video views.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "bench/page_figures.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/window_reads.h"
#include "desktop/media/testing/pipewire_lab.h"

namespace {

using nlohmann::json;
using ostrelid::bench::mean;
using ostrelid::bench::quantile;
using ostrelid::e2e::press;
using ostrelid::e2e::Program;
using ostrelid::e2e::wait_shown;
using ostrelid::e2e::WebDriver;

constexpr int kSlow = 60000;
constexpr auto kWindow = std::chrono::seconds(10);

json record(bool shown) {
  return {{"button", shown ? "on" : "hidden"},
          {"camera", shown},
          {"share", "video"},
          {"peerShare", "video"},
          {"peerSending", shown},
          {"active", true},
          {"askPerson", false},
          {"waiting", false},
          {"cameras", 1},
          {"zoom", 1.0},
          {"zoomLabel", "1×"},
          {"focus", nullptr},
          {"turns", 1},
          {"mirror", true}};
}

// In A's page: each animation callback that draws is timed from its start
// to the end of the stage's and the own box's last canvas call.
const char* kDrawTiming =
    "if (!window.__drawTiming) { window.__drawTiming = true; window.__draws = null;"
    " const raf = window.requestAnimationFrame.bind(window);"
    " window.requestAnimationFrame = (cb) => raf((ts) => { const d = window.__draws;"
    "  if (!d) return cb(ts);"
    "  if (ts !== d.lastFrame) { d.lastFrame = ts; d.frames += 1; }"
    "  const s = window.__step = {t0: performance.now(), remote: null, local: null};"
    "  cb(ts); const t1 = performance.now(); window.__step = null;"
    "  if (s.remote === null && s.local === null) return;"
    "  d.steps.push(t1 - s.t0); if (s.remote !== null) d.remote.push(s.remote - s.t0);"
    "  if (s.local !== null) d.local.push(s.local - (s.remote ?? s.t0)); });"
    " const mark = (canvas) => { const s = window.__step; if (!s) return; const now = performance.now();"
    "  if (canvas === window.__stage) s.remote = now; else if (canvas === window.__own) s.local = now; };"
    " for (const [proto, name] of [[CanvasRenderingContext2D.prototype, 'putImageData'],"
    "   [CanvasRenderingContext2D.prototype, 'drawImage'], [WebGL2RenderingContext.prototype, 'drawArrays']]) {"
    "  const f = proto[name];"
    "  proto[name] = function (...a) { const r = f.apply(this, a);"
    "   if (window.__finish && this.finish) this.finish(); mark(this.canvas); return r; }; }"
    " const f = window.fetch; window.fetch = (u, o) => { const p = f(u, o);"
    "  const m = /\\/_channel\\/(\\d+)$/.exec(String(u));"
    "  if (m) p.then((r) => { const i = r.headers.get('x-ostrelid-index');"
    "   if (window.__draws && i !== null) window.__draws.arrivals.push([Number(m[1]), Number(i)]);"
    "   if (window.__ages && i !== null) r.clone().arrayBuffer().then((b) => { if (b.byteLength < 16) return;"
    "    const us = Number(new DataView(b).getBigUint64(8, true));"
    "    window.__ages.push([Number(m[1]), performance.timeOrigin + performance.now() - us / 1000]); }); }, () => {});"
    "  return p; };"
    " window.__long = [];"
    " window.__longSupported = typeof PerformanceObserver !== 'undefined' &&"
    "  (PerformanceObserver.supportedEntryTypes || []).includes('longtask');"
    " if (window.__longSupported) new PerformanceObserver((l) => { for (const e of l.getEntries())"
    "  window.__long.push([e.startTime, e.duration]); }).observe({type: 'longtask'}); }"
    "return 1;";

struct Lab {
  Lab() {
    if (!desktop.ready()) {
      error = "no X server or session bus";
      return;
    }
    if (!sound.ok()) {
      error = "no sound server: " + sound.error();
      return;
    }
    server = ostrelid::chat::messenger::testing::test_server();
    const std::string deployment =
        ostrelid::e2e::deployment_file(desktop.root(), server->base_url(), server->pin());
    video_file = desktop.root() + "/video.json";
    write_record(false);
    const ostrelid::e2e::Env extra = {{"LANGUAGE", "en"},
                                      {"OSTRELID_DEPLOYMENT", deployment},
                                      {"PULSE_SERVER", sound.pulse_server()}};
    ostrelid::e2e::Env extra_a = extra;
    extra_a["OSTRELID_TEST_VIDEO"] = video_file;
    a = std::make_unique<Program>(desktop, "a", extra_a);
    b = std::make_unique<Program>(desktop, "b", extra);
    if (!a->ready() || !b->ready()) {
      error = "no bus or keyring";
      return;
    }
    for (const Program* p : {a.get(), b.get()}) {
      std::ofstream(p->home() + "/.asoundrc") << "pcm.!default pulse\nctl.!default pulse\n";
    }
    if (!a->start(OSTRELID_BINARY, kSlow) || !b->start(OSTRELID_BINARY, kSlow)) {
      error = "the programs did not start";
      return;
    }
    if (pa().post("add_contact", {{"link", b->link()}, {"name", "Bo"}})["status"] != 200 ||
        pb().post("add_contact", {{"link", a->link()}, {"name", "Al"}})["status"] != 200) {
      error = "add_contact failed";
      return;
    }
    for (WebDriver* p : {&pa(), &pb()}) p->script(ostrelid::bench::kPaintStamps);
    if (!press(pa(), "#tab-people") ||
        !press(pa(), ".people li.row button.row-main[aria-label='Chat Bo']") ||
        !wait_shown(pa(), "section.thread[aria-label=Bo] .head button[aria-label=Call]")) {
      error = "A's conversation with Bo did not open";
      return;
    }
    // A's click and call_dial, B's ringing event, each on the wall clock.
    pa().script(
        "window.__ring = {}; const f = window.fetch; const wall = () => performance.timeOrigin + performance.now();"
        "window.fetch = (u, o) => { if (String(u).endsWith('/call_dial')) window.__ring.dial ??= wall();"
        " return f(u, o); };"
        "document.addEventListener('click', (e) => { if (e.target.closest('.thread .head button[aria-label=Call]'))"
        " window.__ring.click ??= wall(); }, {capture: true}); return 1;");
    pb().script(
        "window.__ring = {}; const deliver = window.__ostrelid.event;"
        "window.__ostrelid.event = (n, p) => { if (n === 'call-state') {"
        " const v = typeof p === 'string' ? JSON.parse(p) : p;"
        " if (v && v.phase === 'ringing') window.__ring.event ??= performance.timeOrigin + performance.now(); }"
        " return deliver(n, p); }; return 1;");
  }

  void write_record(bool shown) { std::ofstream(video_file) << record(shown).dump(); }
  WebDriver& pa() { return a->page(); }
  WebDriver& pb() { return b->page(); }
  bool both_idle() {
    return pa().wait_script("!document.querySelector('.call')", 20000) &&
           pb().wait_script("!document.querySelector('.call')", 20000);
  }

  ostrelid::e2e::Desktop desktop;
  ostrelid::media::testing::PipewireLab sound;
  std::string error;
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  std::string video_file;
  std::unique_ptr<Program> a, b;
  bool connected = false;
  json rgba_ready = false;
  double bare_ms = 0;
};

Lab& lab() {
  static Lab l;
  return l;
}

void ring(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  json core = json::array(), screen = json::array(), event_to_painted = json::array();
  for (auto _ : state) {
    l.pa().script("window.__ring = {}; return 1;");
    l.pb().script(
        "window.__ring = {}; window.__figures.painted(() => [...document.querySelectorAll('.call .head .kicker')]"
        ".some((k) => k.textContent.includes('Incoming call'))).then((t) =>"
        " window.__ring.painted = performance.timeOrigin + t); return 1;");
    if (!l.pa().click("section.thread[aria-label=Bo] .head button[aria-label=Call]")) {
      return state.SkipWithError("the call button did not take the click");
    }
    if (!l.pb().wait_script("window.__ring.painted !== undefined", kSlow)) {
      return state.SkipWithError("B's ringing screen did not come within 60 s");
    }
    const json at_a = l.pa().script("return window.__ring;");
    const json at_b = l.pb().script("return window.__ring;");
    l.pa().post("call_hangup");
    if (!at_a.contains("click") || !at_a.contains("dial") || !at_b.contains("event")) {
      return state.SkipWithError(("stamps missing: " + at_a.dump() + at_b.dump()).c_str());
    }
    const double click = at_a["click"], dial = at_a["dial"], event = at_b["event"],
                 painted = at_b["painted"];
    screen.push_back(painted - click);
    core.push_back(event - dial);
    event_to_painted.push_back(painted - event);
    state.SetIterationTime((painted - click) / 1000.0);
    if (!l.both_idle()) return state.SkipWithError("the call screens did not go");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  state.counters["click_to_painted_p50_ms"] = quantile(screen, 0.5);
  state.counters["dial_to_event_p50_ms"] = quantile(core, 0.5);
  state.counters["event_to_painted_p50_ms"] = quantile(event_to_painted, 0.5);
  state.counters["ratio_p50"] = quantile(screen, 0.5) / quantile(core, 0.5);
  state.counters["click_to_painted_max_ms"] = quantile(screen, 1.0);
  state.counters["dial_to_event_max_ms"] = quantile(core, 1.0);
}

bool connect(Lab& l) {
  if (l.connected) return true;
  if (l.pa().post("call_dial", {{"key", l.b->key()}})["status"] != 200) return false;
  if (!wait_shown(l.pb(), ".call .head .kicker", "Incoming call") ||
      !l.pb().click(".call button.round.answer") ||
      !wait_shown(l.pa(), ".call .head .kicker", "Connected")) {
    return false;
  }
  l.pa().script(kDrawTiming);
  return l.connected = true;
}

// Views shown by the renderer named ("webgl2", "cpu") or hidden ("").
bool show_views(Lab& l, const std::string& renderer) {
  l.write_record(false);
  if (!l.pa().wait_script("!document.querySelector('.stage')", 10000)) return false;
  if (renderer.empty()) return true;
  l.pa().script(std::string("window.__ostrelidNoWebGL = ") + (renderer == "cpu" ? "true" : "false") +
                "; return 1;");
  l.write_record(true);
  if (!l.pa().wait_script("document.querySelector('.stage.shown canvas')?.width === 640 &&"
                          " document.querySelector('.own.shown canvas')?.width === 240",
                          10000)) {
    return false;
  }
  l.pa().script(
      "window.__stage = document.querySelector('.stage canvas');"
      "window.__own = document.querySelector('.own canvas'); return 1;");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first frames
  return true;
}

struct Window {
  json draws;
  double web_busy = 0, ui_busy = 0, web_process = 0, long_share = -1, seconds = 0;
};

// Collects the page's draws and the main threads' time over kWindow.
Window collect(Lab& l, bool finish) {
  const std::string home = l.a->home();
  const auto web = ostrelid::bench::program_processes("WebKitWebProces", home);
  const auto ui = ostrelid::bench::program_processes("ostrelid", home);
  Window w;
  if (web.size() != 1 || ui.size() != 1) return w;
  const json start = l.pa().script(std::string("window.__finish = ") + (finish ? "true" : "false") +
                                   "; window.__draws = {steps: [], remote: [], local: [], arrivals: [], frames: 0, lastFrame: null};"
                                   " return performance.now();");
  const long web_ticks0 = ostrelid::bench::process_ticks(web[0]);
  const long long web0 = ostrelid::bench::thread_ns(web[0], web[0]);
  const long long ui0 = ostrelid::bench::thread_ns(ui[0], ui[0]);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const long long web1 = ostrelid::bench::thread_ns(web[0], web[0]);
  const long web_ticks1 = ostrelid::bench::process_ticks(web[0]);
  const long long ui1 = ostrelid::bench::thread_ns(ui[0], ui[0]);
  w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  w.draws = l.pa().script(
      "const d = window.__draws; window.__draws = null; window.__finish = false;"
      "const from = " + start.dump() + ";"
      "d.long = window.__longSupported ? window.__long.filter(([s]) => s >= from)"
      " .reduce((a, [, t]) => a + t, 0) : -1; return d;");
  w.web_busy = 100.0 * double(web1 - web0) / 1e9 / w.seconds;
  w.ui_busy = 100.0 * double(ui1 - ui0) / 1e9 / w.seconds;
  w.web_process = 100.0 * double(web_ticks1 - web_ticks0) / double(sysconf(_SC_CLK_TCK)) / w.seconds;
  if (w.draws.is_object() && w.draws["long"].get<double>() >= 0) {
    w.long_share = 100.0 * w.draws["long"].get<double>() / 1000.0 / w.seconds;
  }
  return w;
}

void busy_counters(benchmark::State& state, const Window& w) {
  state.counters["web_main_busy_pct"] = w.web_busy;
  state.counters["ui_main_busy_pct"] = w.ui_busy;
  // All the web process's threads (a software GL draws on threads of its own).
  state.counters["web_process_cpu_pct"] = w.web_process;
  if (w.draws.is_object()) state.counters["page_frames_per_s"] = w.draws["frames"].get<double>() / w.seconds;
  state.counters["longtask_pct"] = w.long_share;  // -1: the page cannot observe long tasks
}

void video(benchmark::State& state, const std::string& renderer) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  if (!connect(l)) return state.SkipWithError("the call did not connect");
  if (!show_views(l, renderer)) return state.SkipWithError("the views did not show");
  if (renderer.empty()) {
    for (auto _ : state) {
      const Window w = collect(l, false);
      state.SetIterationTime(w.seconds);
      busy_counters(state, w);
    }
    return;
  }
  const json kind = l.pa().script(
      "const gl = window.__stage.getContext('webgl2'); if (!gl) return 'cpu';"
      "const i = gl.getExtension('WEBGL_debug_renderer_info');"
      "return 'webgl2 ' + (i ? gl.getParameter(i.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER));");
  std::printf("  video/%s: the stage draws by %s\n", renderer.c_str(), kind.dump().c_str());
  if (renderer == "webgl2") {
    // The page names no real device; the web process's libraries do.
    for (pid_t p : ostrelid::bench::program_processes("WebKitWebProces", l.a->home())) {
      std::ifstream maps("/proc/" + std::to_string(p) + "/maps");
      std::set<std::string> gl;
      for (std::string line; std::getline(maps, line);) {
        const auto at = line.find('/');
        if (at == std::string::npos) continue;
        const std::string lib = line.substr(at);
        if (lib.find("dri") != std::string::npos || lib.find("gallium") != std::string::npos ||
            lib.find("GL") != std::string::npos || lib.find("llvm") != std::string::npos)
          gl.insert(lib);
      }
      for (const auto& lib : gl) std::printf("  web process maps %s\n", lib.c_str());
    }
  }
  if ((renderer == "cpu") != (kind == "cpu")) {
    return state.SkipWithError(("the stage draws by " + kind.dump()).c_str());
  }
  for (auto _ : state) {
    const Window w = collect(l, false);
    if (!w.draws.is_object()) return state.SkipWithError("no draws read");
    // The page's clock counts whole milliseconds: means, not medians.
    const double remote = mean(w.draws["remote"]);
    state.SetIterationTime(remote / 1000.0);
    state.counters["remote_draw_mean_ms"] = remote;
    state.counters["remote_draw_p95_ms"] = quantile(w.draws["remote"], 0.95);
    state.counters["local_draw_mean_ms"] = mean(w.draws["local"]);
    // Frames taken from each channel (the remote's is the first made), and
    // how far its index ran: what the program queued.
    std::map<int, std::pair<int, int>> by_channel;  // id: count, last index - first
    std::map<int, int> first;
    for (const auto& a : w.draws["arrivals"]) {
      const int id = a[0], index = a[1];
      if (!first.count(id)) first[id] = index;
      by_channel[id].first += 1;
      by_channel[id].second = index - first[id];
    }
    int n = 0;
    for (const auto& [id, c] : by_channel) {
      const std::string name = n++ == 0 ? "remote" : "local";
      state.counters[name + "_taken_fps"] = c.first / w.seconds;
      state.counters[name + "_index_fps"] = c.second / w.seconds;
    }
    state.counters["remote_fps"] = double(w.draws["remote"].size()) / w.seconds;
    state.counters["local_fps"] = double(w.draws["local"].size()) / w.seconds;
    double loop = 0;
    for (const auto& s : w.draws["steps"]) loop += s.get<double>();
    state.counters["draw_loop_pct"] = 100.0 * loop / 1000.0 / w.seconds;
    busy_counters(state, w);
    if (l.bare_ms > 0) state.counters["x_bare_2d"] = remote / l.bare_ms;
  }
  {
    // A frame's age on arrival (its capture stamp against the page's wall
    // clock): small when the program makes frames slower than the page
    // takes them, growing when they wait in the queue. Read apart, as the
    // copy it takes costs the page.
    l.pa().script("window.__ages = []; return 1;");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const json ages = l.pa().script("const a = window.__ages; window.__ages = null; return a;");
    json remote = json::array(), local = json::array();
    int lowest = 1 << 30;
    for (const auto& a : ages) lowest = std::min(lowest, a[0].get<int>());
    for (const auto& a : ages) (a[0].get<int>() == lowest ? remote : local).push_back(a[1]);
    state.counters["remote_age_p50_ms"] = quantile(remote, 0.5);
    state.counters["local_age_p50_ms"] = quantile(local, 0.5);
  }
  if (renderer == "webgl2") {
    const Window w = collect(l, true);
    if (w.draws.is_object()) {
      const double finished = mean(w.draws["remote"]);
      state.counters["remote_draw_finished_mean_ms"] = finished;
      state.counters["local_draw_finished_mean_ms"] = mean(w.draws["local"]);
      if (l.bare_ms > 0) state.counters["x_bare_2d_finished"] = finished / l.bare_ms;
    }
  }
  if (renderer == "cpu") {
    // The picture as the processor renderer drew it, for the bare draw.
    l.rgba_ready = l.pa().script(
        "const c = document.createElement('canvas'); c.width = 640; c.height = 480;"
        "const g = c.getContext('2d'); g.drawImage(window.__stage, 0, 0);"
        "window.__rgba = g.getImageData(0, 0, 640, 480); return true;");
  }
}

void bare_2d(benchmark::State& state) {
  Lab& l = lab();
  if (l.rgba_ready != true) return state.SkipWithError("no picture from the processor renderer");
  if (!show_views(l, "")) return state.SkipWithError("the views did not go");
  json times;
  for (auto _ : state) {
    times = l.pa().script(
        "const done = arguments[arguments.length - 1];"
        "const bare = document.createElement('canvas'); bare.width = 640; bare.height = 480;"
        "bare.style = 'position: fixed; left: 0; top: 0; z-index: 99999'; document.body.append(bare);"
        "const g = bare.getContext('2d'); const times = []; let n = 0; const until = performance.now() + 20000;"
        "const tick = () => { const t0 = performance.now(); g.putImageData(window.__rgba, 0, 0);"
        " times.push(performance.now() - t0);"
        " if (++n < 600 && performance.now() < until) requestAnimationFrame(tick); else { bare.remove(); done(times); } };"
        "requestAnimationFrame(tick);",
        true);
    if (!times.is_array()) return state.SkipWithError(("bare draw: " + times.dump()).c_str());
    state.SetIterationTime(mean(times) / 1000.0);
  }
  l.bare_ms = mean(times);
  state.counters["mean_ms"] = l.bare_ms;
  state.counters["p95_ms"] = quantile(times, 0.95);
}

const int registered = [] {
  benchmark::RegisterBenchmark("ring", ring)
      ->UseManualTime()
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond);
  // The processor's first: its picture is the bare draw's.
  benchmark::RegisterBenchmark("video/cpu", video, std::string("cpu"))
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video/bare_2d", bare_2d)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video/webgl2", video, std::string("webgl2"))
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video/cpu_again", video, std::string("cpu"))
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("video/none", video, std::string())
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  return 0;
}();

}  // namespace

int main(int argc, char** argv) {
  // The call agents need a host address beside loopback: before any thread.
  if (!ostrelid::e2e::enter_host_network()) {
    std::fprintf(stderr, "could not enter a network namespace of our own (run as root)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
