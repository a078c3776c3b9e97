// Start to first interface pixel: the program beside the least WebKitGTK
// program showing a static page of the same look, each with the web
// process sandbox on and off; and the idle program's resident memory.
// Runs its own Xvfb and session bus. Every start is a repetition of its
// own and the repetitions of all cases run shuffled together, so that a
// change in the machine's load falls on ours and the floor alike; the
// ratios are of the medians.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/page_figures.h"
#include "bench/ratio_main.h"
#include "desktop/e2e/bus_lab.h"
#include "desktop/e2e/desktop_lab.h"

namespace {

using ostrelid::e2e::Child;
using ostrelid::e2e::Desktop;
using ostrelid::e2e::Env;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 15;  // per case

Desktop& desktop() {
  static Desktop lab;
  return lab;
}

// Polls the screen until the detail pane shows the brand-soft disc
// (#E1F5FE), which appears once the interface has mounted and painted.
bool wait_for_disc(Display* display, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  const Window root = DefaultRootWindow(display);
  while (Clock::now() < end) {
    XImage* image = XGetImage(display, root, 350, 0, 610, 680, AllPlanes, ZPixmap);
    bool found = false;
    for (int y = 0; image && y < image->height && !found; y += 2) {
      for (int x = 0; x < image->width; x += 2) {
        if ((XGetPixel(image, x, y) & 0xFFFFFF) == 0xE1F5FE) {
          found = true;
          break;
        }
      }
    }
    if (image) XDestroyImage(image);
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The program keeps its identity behind the keyring and shows no home
// screen until one answers: each bus gets an unlocked one.
void keyring_on_bus(const Env& env) {
  static std::map<std::string, Child> daemons;
  const std::string bus = env.at("DBUS_SESSION_BUS_ADDRESS");
  if (daemons.count(bus)) return;
  const std::string log = desktop().root() + "/keyring-" + std::to_string(daemons.size()) + ".log";
  daemons.emplace(bus, ostrelid::e2e::keyring(env, log));
}

// cpu_painting has the floor paint on the CPU, as ours does by itself on
// a machine without a graphics device, beside the floor as it comes.
Env environment(const std::string& name, bool sandbox, bool cpu_painting = false) {
  Env extra = {{"LANGUAGE", "en"}};
  if (!sandbox) extra["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  if (cpu_painting) extra["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1";
  Env env = desktop().home(name, extra);
  keyring_on_bus(env);
  return env;
}

void start_to_pixel(benchmark::State& state, const char* binary, bool sandbox, bool cpu_painting) {
  if (!desktop().ready()) {
    state.SkipWithError("no X server or session bus");
    return;
  }
  const Env env =
      environment(std::string("home-") + (sandbox ? "on" : "off"), sandbox, cpu_painting);
  Display* display = XOpenDisplay(env.at("DISPLAY").c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    Child program({binary}, env, desktop().root() + "/bench.log");
    if (!wait_for_disc(display, 30000)) {
      state.SkipWithError("no first pixel within 30 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    program.stop();
    // The next start must not find the window of this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  XCloseDisplay(display);
}

// The window titled "Ostrelid", as an id for close_window; "" when none.
std::string main_window(const Env& env) {
  const std::string line = "DISPLAY=" + env.at("DISPLAY") + " xwininfo -root -tree 2>/dev/null";
  std::string tree;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) tree.append(chunk, n);
    pclose(pipe);
  }
  const auto at = tree.find("\"Ostrelid\":");
  if (at == std::string::npos) return "";
  const auto start = tree.rfind("0x", at);
  return tree.substr(start, tree.find(' ', start) - start);
}

// A left click on the tray item of a program started with "--hidden" to
// the re-created window's first interface pixel; the window is closed
// between clicks. The program runs on a bus of its own, so that the cold
// starts of the other cases stay first instances.
void tray_to_pixel(benchmark::State& state) {
  if (!desktop().ready()) {
    state.SkipWithError("no X server or session bus");
    return;
  }
  static Env env = [] {
    Env e = environment("home-tray", true);
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + desktop().root() + "/tray-bus";
    return e;
  }();
  static Child bus({"dbus-daemon", "--session", "--address=" + env.at("DBUS_SESSION_BUS_ADDRESS"),
                    "--nofork", "--nopidfile"},
                   env, desktop().root() + "/tray-bus.log");
  static std::unique_ptr<ostrelid::e2e::FakeWatcher> watcher;
  static Child program;
  if (!watcher) {
    ostrelid::e2e::pump_until([] { return std::filesystem::exists(desktop().root() + "/tray-bus"); },
                              10000);
    keyring_on_bus(env);
    watcher = std::make_unique<ostrelid::e2e::FakeWatcher>(env.at("DBUS_SESSION_BUS_ADDRESS"));
    program = Child({OSTRELID_BINARY, "--hidden"}, env, desktop().root() + "/tray.log");
    ostrelid::e2e::pump_until([] { return !watcher->registered().empty(); }, 30000);
  }
  if (watcher->registered().empty()) {
    state.SkipWithError("the tray item did not register");
    return;
  }
  const std::string owner = watcher->registered()[0].first;
  ostrelid::e2e::BusClient client(env.at("DBUS_SESSION_BUS_ADDRESS"));
  Display* display = XOpenDisplay(env.at("DISPLAY").c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    ostrelid::e2e::printed(client.call(owner, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                       "Activate", g_variant_new("(ii)", 0, 0)));
    if (!wait_for_disc(display, 30000)) {
      state.SkipWithError("no first pixel within 30 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ostrelid::e2e::close_window(env.at("DISPLAY"), main_window(env));
    ostrelid::e2e::pump_until([&] { return main_window(env).empty(); }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  XCloseDisplay(display);
}

void idle_memory(benchmark::State& state, const char* binary) {
  if (!desktop().ready()) {
    state.SkipWithError("no X server or session bus");
    return;
  }
  const Env env = environment("home-memory", true);
  Display* display = XOpenDisplay(env.at("DISPLAY").c_str());
  long own = 0, total = 0, pss = 0, only = 0;
  // A program just linked has its file pages dirty in the page cache until
  // they are written back, and they count as its private dirty memory.
  ::sync();
  for (auto _ : state) {
    Child program({binary}, env, desktop().root() + "/bench.log");
    if (!wait_for_disc(display, 30000)) {
      state.SkipWithError("no first pixel within 30 s");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle after first paint
    own = ostrelid::bench::status_kb(program.pid(), "VmRSS");
    total = ostrelid::bench::tree_rss_kb(program.pid());
    pss = ostrelid::bench::tree_pss_kb(program.pid());
    only = ostrelid::bench::tree_private_dirty_kb(program.pid());
    program.stop();
  }
  XCloseDisplay(display);
  state.counters["ui_MiB"] = own / 1024.0;
  state.counters["with_web_processes_MiB"] = total / 1024.0;
  state.counters["with_web_processes_pss_MiB"] = pss / 1024.0;
  state.counters["with_web_processes_private_dirty_MiB"] = only / 1024.0;
}

// Named "ours/<case>" and "floor/<case>" so that the ratios are printed.
const int registered = [] {
  struct Row {
    const char* name;
    const char* binary;
    bool sandbox, cpu_painting;
  } rows[] = {{"ours/sandbox_on", OSTRELID_BINARY, true, false},
              {"floor/sandbox_on", WEBKIT_FLOOR, true, false},
              {"floor_cpu_painting/sandbox_on", WEBKIT_FLOOR, true, true},
              {"ours/sandbox_off", OSTRELID_BINARY, false, false},
              {"floor/sandbox_off", WEBKIT_FLOOR, false, false},
              {"floor_cpu_painting/sandbox_off", WEBKIT_FLOOR, false, true}};
  for (const auto& row : rows) {
    benchmark::RegisterBenchmark(row.name, start_to_pixel, row.binary, row.sandbox,
                                 row.cpu_painting)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kStarts)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("tray_reopen/sandbox_on", tray_to_pixel)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(kStarts)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond);
  for (const auto& [name, binary] :
       {std::pair{"memory/ours", OSTRELID_BINARY}, std::pair{"memory/floor", WEBKIT_FLOOR}}) {
    benchmark::RegisterBenchmark(name, idle_memory, binary)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);  // a later flag of the caller's still wins
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return ostrelid::bench::run_with_ratios(count, args.data());
}
