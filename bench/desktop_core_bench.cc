// The core inside the real program and the nearby thread, as figures:
//   start_to_registration: a "--hidden" start to its first /rtc/register on
//                 the loopback rendezvous test server (1,000 conversations
//                 in the history; the first start also makes the identity);
//   hidden_idle:  the hidden program with the core up and that history: its
//                 resident memory (own and with its children) and its CPU
//                 over a quiet minute, from /proc;
//   post_to_notification: a peer's text (the test chat stack) to the Notify
//                 on the session bus (dbusmock's notification server);
//   post_to_chat_change: the same with the window open, to the page's
//                 "chat-change" carrying the line, as the page stamps it;
//   nearby_idle/{alone,peer}: CPU of the nearby thread ("nearby" in
//                 /proc/self/task) per hour, extrapolated from a window, in
//                 two network namespaces joined by a veth pair, each with a
//                 confined avahi-daemon; the peer is a beacon and a DNS-SD
//                 service on the other side.
// Run it as root inside a network namespace of its own (unshare --net, lo
// up): the program's packets then stay on loopback.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/store.h"
#include "core/local/testing/recording_roads.h"
#include "core/local/txt.h"
#include "core/session/testing/memory_keystore.h"
#include "desktop/e2e/bus_lab.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/nearby/nearby.h"
#include "desktop/nearby/testing/avahi_lab.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ostrelid::chat::messenger::testing::ChatStack;
using ostrelid::e2e::Child;
using ostrelid::e2e::Env;
using Clock = std::chrono::steady_clock;

// Runs the real program among a test server, a keyring and a peer, and reads its speed from what
// those see and its cost from /proc. CoreLab holds that setting and NearbyLab a nearby service run
// in this very process; both are built on first use, keep a failed set-up as text in error, and
// have the benchmarks skip on it. State passes from one benchmark to the next, so their order
// counts: post_to_notification needs the program that an earlier one left running and the
// fingerprint learnt from its registration. Times are set by hand, which leaves restarts and
// set-up out of them.
constexpr int kSlow = 30000;
constexpr int kConversations = 1000;
constexpr int kLinesEach = 5;
constexpr auto kQuiet = 60s;
constexpr auto kNearbyWindow = 90s;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Tests the condition before the clock, so it is evaluated at least once and something already
// true never fails. It looks about every millisecond, which bounds how late a timed event is
// noticed, apart from the cost of the condition itself.
bool wait_until(const std::function<bool()>& condition, int ms = kSlow) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// user + system ticks of a /proc/.../stat line (fields 14 and 15).
long stat_ticks(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // The command name is in parentheses and may itself hold spaces or a ')', so fields are counted
  // from the last one. In "12 (a b) S 1" the text taken starts at "S", which is field 3, hence the
  // loop's first index.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Nanoseconds on a CPU, from schedstat's first field (finer than ticks).
long long schedstat_ns(const std::string& dir) {
  std::ifstream in(dir + "/schedstat");
  // Stays -1 when the file cannot be opened.
  long long ns = -1;
  in >> ns;
  return ns;
}

// Each task of a process: its name and its ticks so far.
std::map<std::string, std::pair<std::string, long>> thread_ticks(const std::string& proc) {
  std::map<std::string, std::pair<std::string, long>> out;
  for (const auto& task : fs::directory_iterator(proc + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Keyed by thread id, because several threads can bear the same name.
    out[task.path().filename().string()] = {name, stat_ticks(task.path().string() + "/stat")};
  }
  return out;
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of the label; atol passes over the blanks and stops before "kB". A
    // process that is gone gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Adds up the whole tree of descendants by recursion. Pages shared between processes count once in
// each, so the sum can exceed the memory really taken.
long tree_rss_kb(pid_t pid) {
  long total = rss_kb(pid);
  for (pid_t c : ostrelid::e2e::children_of(pid)) total += tree_rss_kb(c);
  return total;
}

// The program's surroundings, built in order of need: desktop, server, deployment file, keyring,
// history, peer. The constructor stops at the first failure, so with a non-empty error the later
// members may be null and must not be used.
struct CoreLab {
  CoreLab() {
    if (!desktop.ready()) {
      error = "no X server or session bus";
      return;
    }
    server = ostrelid::chat::messenger::testing::test_server();
    const std::string deployment =
        ostrelid::e2e::deployment_file(desktop.root(), server->base_url(), server->pin());
    env = desktop.home("core", {{"LANGUAGE", "en"}, {"OSTRELID_DEPLOYMENT", deployment}});
    keyring = ostrelid::e2e::keyring(env, desktop.root() + "/keyring.log");
    if (!ostrelid::e2e::secrets_owned(env)) {
      error = "no keyring";
      return;
    }
    // The history, written before the first start.
    const fs::path data = fs::path(env.at("XDG_DATA_HOME")) / "app.ostrelid.desktop";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    {
      // The store lives in this block alone, so that it is closed before the program opens the
      // same database.
      auto store = ostrelid::chat::store::ChatStore::open((data / "ostrelid.db").string());
      if (!store.ok()) {
        error = "the history did not open";
        return;
      }
      // Room for 64 hex digits and the closing zero, the length of a 32-byte fingerprint in hex.
      // Conversation 9 gets the key that ends in "00a".
      char key[65];
      for (int c = 0; c < kConversations; ++c) {
        std::snprintf(key, sizeof key, "%064x", c + 1);
        for (int i = 0; i < kLinesEach; ++i) {
          const std::int64_t at_ms = 1'700'000'000'000 + c * 100 + i;
          auto line = ostrelid::chat::ChatLine::make("l" + std::to_string(c) + "-" + std::to_string(i),
                                                     i % 2 == 0, "text " + std::to_string(i), at_ms);
          // The same moment in microseconds, kept in step with at_ms.
          line.at_us = at_ms * 1000;
          if (!store->upsert(key, line).ok()) {
            error = "the history could not be written";
            return;
          }
        }
      }
    }
    ostrelid::chat::messenger::testing::ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(*server)};
    peer = ChatStack::open(rt, desktop.root() + "/peer", options);
    if (!peer) error = "the peer did not open";
  }

  // The program's registrations so far, and its fingerprint from them.
  int registrations() {
    // Counts afresh over all the requests the server has seen, so the number covers earlier starts
    // too and callers compare it with one taken before. The peer registers at the same server and
    // is left out by its fingerprint. As a side effect me becomes the last program found.
    int n = 0;
    for (const auto& r : server->seen()) {
      if (r.path != "/rtc/register") continue;
      // Parses without exceptions; a body that is no JSON comes back as a discarded value, which
      // is not an object and is passed over.
      auto doc = json::parse(r.body, nullptr, false);
      if (!doc.is_object()) continue;
      auto fp = qn::identity::Fingerprint::of_public_key(doc.value("identity_key", ""));
      if (fp && *fp != peer->fingerprint()) {
        me = *fp;
        ++n;
      }
    }
    return n;
  }
  // Blocks until the peer's send has finished. me must hold a value by then, which registrations()
  // gives it.
  bool send(const std::string& text) {
    return rt.block_on(peer->messenger().send_text_as(*me, text, false)).ok();
  }
  // hidden starts the program with "--hidden" and waits for a registration.
  bool hidden() {
    // Taken before the launch, as the server still remembers registrations of earlier runs.
    const int before = registrations();
    program = Child({OSTRELID_BINARY, "--hidden"}, env, desktop.root() + "/hidden.log");
    return wait_until([&] { return registrations() > before; });
  }

  // Members are destroyed from the last to the first, so the order matters: the page and the
  // program go before the peer, the peer before the runtime it was opened on, and the desktop
  // last.
  ostrelid::e2e::Desktop desktop;
  std::string error;
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  Env env;
  Child keyring;
  ostrelid::runtime::Runtime rt{4};
  std::unique_ptr<ChatStack> peer;
  std::optional<qn::identity::Fingerprint> me;
  Child program;
  std::unique_ptr<ostrelid::e2e::NotificationDaemon> notes;
  std::unique_ptr<ostrelid::e2e::WebDriver> page;
  // Shared by both post benchmarks and never reset, so that no text is repeated in a run.
  int sent = 0;
};

CoreLab& core() {
  static CoreLab lab;
  return lab;
}

void start_to_registration(benchmark::State& state) {
  CoreLab& lab = core();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  for (auto _ : state) {
    lab.program.stop();
    // Counted after the stop, so that a late registration of the old program is not taken for the
    // new one's.
    const int before = lab.registrations();
    const auto t0 = Clock::now();
    lab.program = Child({OSTRELID_BINARY, "--hidden"}, lab.env, lab.desktop.root() + "/hidden.log");
    if (!wait_until([&] { return lab.registrations() > before; })) {
      return state.SkipWithError("no registration within 30 s");
    }
    state.SetIterationTime(seconds_since(t0));
  }
}

void hidden_idle(benchmark::State& state) {
  CoreLab& lab = core();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  lab.program.stop();
  if (!lab.hidden()) return state.SkipWithError("no registration within 30 s");
  std::this_thread::sleep_for(5s);  // the warm-up's tail
  const pid_t pid = lab.program.pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  long own_kb = 0, tree_kb = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    const long ticks0 = stat_ticks(proc + "/stat");  // all its threads
    const auto threads0 = thread_ticks(proc);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kQuiet);
    const double window = seconds_since(t0);
    // The process total in seconds. 30 ticks at 100 per second are 0.3 s, which over a 60 s window
    // gives a cpu_percent of 0.5.
    cpu_s = double(stat_ticks(proc + "/stat") - ticks0) / double(sysconf(_SC_CLK_TCK));
    // Where the minute went, by thread name.
    std::map<std::string, long> by_name;
    for (const auto& [task, at] : thread_ticks(proc)) {
      const auto before = threads0.find(task);
      // A thread born during the window counts from zero. One that ended in it is missing here
      // though its time is in the process total, so the names may add up to less.
      const long ticks = at.second - (before == threads0.end() ? 0 : before->second.second);
      by_name[at.first] += ticks;
      // Unnamed threads carry the program's name: the busy ones singly.
      if (ticks >= 10) {
        std::printf("  hidden_idle task %s%s %ld ticks\n", task.c_str(),
                    task == std::to_string(pid) ? " (main)" : "", ticks);
      }
    }
    for (const auto& [name, ticks] : by_name) {
      if (ticks > 0) std::printf("  hidden_idle thread %-16s %ld ticks\n", name.c_str(), ticks);
    }
    // Memory is read after the quiet window, so that walking the process tree does not fall into
    // the measured time.
    own_kb = rss_kb(pid);
    tree_kb = tree_rss_kb(pid);
    state.SetIterationTime(window);
    state.counters["cpu_percent"] = 100.0 * cpu_s / window;
  }
  state.counters["cpu_s_in_minute"] = cpu_s;
  state.counters["rss_MiB"] = own_kb / 1024.0;
  state.counters["rss_with_children_MiB"] = tree_kb / 1024.0;
}

void post_to_notification(benchmark::State& state) {
  CoreLab& lab = core();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  if (!lab.notes) {
    lab.notes = std::make_unique<ostrelid::e2e::NotificationDaemon>(
        lab.desktop.env(), "body", lab.desktop.root() + "/notes.log");
    if (!lab.notes->ready()) return state.SkipWithError("no notification server");
  }
  if (!lab.me || lab.program.pid() <= 0) return state.SkipWithError("the program is not up");
  for (auto _ : state) {
    // Without this the notification of the round before would end the wait at once.
    lab.notes->clear();
    const auto t0 = Clock::now();
    if (!lab.send("note " + std::to_string(++lab.sent))) return state.SkipWithError("send failed");
    if (!ostrelid::e2e::pump_until([&] { return !lab.notes->notes().empty(); }, kSlow)) {
      return state.SkipWithError("no notification within 30 s");
    }
    state.SetIterationTime(seconds_since(t0));
    // Outside the measured time, which is already set. A straggler of this round that comes in the
    // pause is dropped by the next clear().
    std::this_thread::sleep_for(300ms);
  }
}

void post_to_chat_change(benchmark::State& state) {
  CoreLab& lab = core();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  if (!lab.page) {
    // The driver starts the program itself and on the same home, so the hidden one has to go
    // first.
    lab.program.stop();
    lab.page = std::make_unique<ostrelid::e2e::WebDriver>(lab.env, lab.desktop.root() + "/driver.log");
    if (!lab.page->ready() || !lab.page->open(OSTRELID_BINARY) ||
        !lab.page->wait_script("window.__ostrelid !== undefined", kSlow)) {
      return state.SkipWithError("the window did not open");
    }
    // The page stamps each "chat-change" on arrival (the wall clock, as
    // the bench's), so that the WebDriver polling below adds no time.
    lab.page->script(
        "window.__stamped = []; const deliver = window.__ostrelid.event;"
        "window.__ostrelid.event = (n, p) => { if (n === 'chat-change')"
        " window.__stamped.push([performance.timeOrigin + performance.now(), p]); deliver(n, p); };"
        "return 1;");
  }
  const std::string peer_hex = lab.peer->hex();
  for (auto _ : state) {
    const std::string text = "line " + std::to_string(++lab.sent);
    // The wall clock and not the steady Clock, because the page's stamp, timeOrigin plus now(), is
    // in milliseconds since the same epoch and the two are subtracted.
    const double t0_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!lab.send(text)) return state.SkipWithError("send failed");
    double at_ms = 0;
    const bool seen = wait_until([&] {
      // Each look fetches the full list, older rounds included; the match on the unique text below
      // picks out this round's change.
      for (const auto& e : lab.page->script("return window.__stamped;")) {
        // The payload may come as JSON text or as an object already; text that does not parse
        // fails the object test and is skipped.
        const json c = e[1].is_string() ? json::parse(e[1].get<std::string>(), nullptr, false) : e[1];
        if (!c.is_object() || c.value("key", "") != peer_hex) continue;
        for (const auto& line : c["changed"]) {
          if (line.value("text", "") == text) {
            at_ms = e[0].get<double>();
            return true;
          }
        }
      }
      return false;
    });
    if (!seen) return state.SkipWithError("no chat-change within 30 s");
    // From milliseconds to the seconds SetIterationTime wants: a stamp 250 ms after the send gives
    // 0.25.
    state.SetIterationTime((at_ms - t0_ms) / 1000.0);
  }
}

// The nearby side: host a runs the nearby service, host b the peer.
struct NearbyLab {
  NearbyLab() {
    if (!lab.ok()) {
      error = lab.error;
      return;
    }
    if (!lab.a.start_avahi() || !lab.b.start_avahi()) {
      error = "avahi-daemon did not start";
      return;
    }
    auto opened = ostrelid::session::Session::open(
        dir.path() + "/profile",
        ostrelid::session::KeystoreSealer(
            "app.ostrelid.bench", "identity-vault",
            std::make_shared<ostrelid::session::testing::MemoryKeystore>()));
    if (!opened.ok()) {
      error = "no session";
      return;
    }
    session = opened.value();
    auto roads = std::make_shared<ostrelid::lan::testing::RecordingRoads>(
        ostrelid::lan::engine_environment().wall);
    link = ostrelid::lan::LanLink::create(session->identity(), roads, {});
    // Has to precede the start below, so that the service finds host a's system bus and not the
    // machine's. The setting holds for the whole process.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", lab.a.bus_address().c_str(), 1);
    // A new thread inherits the network namespace of the one that makes it, so starting the
    // service in here keeps its thread on host a.
    lab.a.ns().run_inside([&] {
      nearby = ostrelid::nearby::Nearby::start([](const nlohmann::ordered_json&) {}, link, session,
                                               true, [](const qn::identity::Fingerprint&) {});
    });
    // The thread names itself on its first turn.
    if (!wait_until([&] { return !(thread = named("nearby")).empty(); }, 5000)) {
      error = "no thread named nearby";
    }
  }
  ~NearbyLab() {
    // The beacon thread is ended first, as it polls a member, and the service goes before the
    // links of the LanLink it was given are closed. Both steps also fit a constructor that stopped
    // early.
    stop.store(true);
    if (beacon_thread.joinable()) beacon_thread.join();
    nearby.reset();
    if (link) link->close_all();
  }

  // Gives the /proc directory of the first thread in this process with that name, or "" when there
  // is none yet.
  static std::string named(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string got;
      std::getline(comm, got);
      if (got == name) return task.path().string();
    }
    return "";
  }

  // peer_in_view: host b's beacon and DNS-SD service, until a lists it.
  bool peer_in_view() {
    std::array<std::uint8_t, 32> bytes{};
    // A fixed, made-up fingerprint: 3, 10, 17 and so on up to 220 for the last index, 31, so no
    // value overflows a byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const qn::identity::Fingerprint fp(bytes);
    // A socket stays in the namespace it was opened in, so the beacon remains on host b though a
    // thread outside polls it later.
    lab.b.ns().run_inside([&] {
      auto started = qn::discovery::Discovery::start(fp.bytes(), ostrelid::nearby::kCallPort,
                                                     ostrelid::nearby::kDiscoveryPort);
      if (started) beacon.emplace(std::move(started).value());
    });
    if (!beacon) return false;
    // Set before the polling thread exists, so that two threads never use the beacon at once.
    beacon->set_data_port(ostrelid::nearby::kDataPort);
    beacon_thread = std::thread([this] {
      while (!stop.load()) {
        (void)beacon->poll();
        std::this_thread::sleep_for(100ms);
      }
    });
    // Announces the same fingerprint as the beacon, so that both ways of discovery point to one
    // peer.
    lab.b.spawn({"ip", "netns", "exec", lab.b.ns().name(), "avahi-publish", "-s", "bench-peer",
                 "_qorelqorel._udp", "7001", "v=1", "fp=" + ostrelid::lan::code_of(fp), "dp=7001",
                 "cp=7000"});
    const std::string key = fp.hex();
    return wait_until([&] {
      for (const auto& v : nearby->list()) {
        if (v.key == key) return true;
      }
      return false;
    }, 20000);
  }

  ostrelid::nearby::testing::Lab lab;
  std::string error;
  qn::net::testing::TempDir dir;
  std::shared_ptr<ostrelid::session::Session> session;
  std::shared_ptr<ostrelid::lan::LanLink> link;
  std::shared_ptr<ostrelid::nearby::Nearby> nearby;
  std::string thread;  // its /proc/self/task/<tid>
  // Empty until the peer is set up, which is also how nearby_idle tells that it still has to be.
  std::optional<qn::discovery::Discovery> beacon;
  std::atomic<bool> stop{false};
  std::thread beacon_thread;
};

NearbyLab& nearby_lab() {
  static NearbyLab lab;
  return lab;
}

void nearby_idle(benchmark::State& state, bool with_peer) {
  NearbyLab& lab = nearby_lab();
  if (!lab.error.empty()) return state.SkipWithError(lab.error.c_str());
  // The peer is never taken down again, so the run without one must come first.
  if (with_peer && !lab.beacon && !lab.peer_in_view()) {
    return state.SkipWithError("the peer was not listed within 20 s");
  }
  std::this_thread::sleep_for(3s);  // past the first passes
  for (auto _ : state) {
    // Both counters are read over the same window: ticks are coarse, 10 ms each at 100 per second,
    // while schedstat also shows shorter bursts.
    const long ticks0 = stat_ticks(lab.thread + "/stat");
    const long long ns0 = schedstat_ns(lab.thread);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kNearbyWindow);
    const double window = seconds_since(t0);
    const double tick_s =
        double(stat_ticks(lab.thread + "/stat") - ticks0) / double(sysconf(_SC_CLK_TCK));
    const double ns_s = double(schedstat_ns(lab.thread) - ns0) / 1e9;
    state.SetIterationTime(window);
    state.counters["window_s"] = window;
    // Scaled to an hour: 9 ticks of 10 ms in a 90 s window are 0.09 s, times 40 gives 3.6.
    state.counters["cpu_s_per_hour_stat"] = tick_s * 3600.0 / window;
    state.counters["cpu_s_per_hour_schedstat"] = ns_s * 3600.0 / window;
    // Shows whether the run really had a peer in view or none.
    state.counters["listed"] = double(lab.nearby->list().size());
  }
}

// Registration happens while this constant is initialised, before main runs; the 0 only gives it a
// value. One iteration each keeps the library from repeating the long waits on its own.
const int registered = [] {
  benchmark::RegisterBenchmark("start_to_registration", start_to_registration)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("hidden_idle", hidden_idle)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("post_to_notification", post_to_notification)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(10)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("post_to_chat_change", post_to_chat_change)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(10)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nearby_idle/alone", nearby_idle, false)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("nearby_idle/peer", nearby_idle, true)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
