// What the window benchmarks share: the page's own clock and paint stamps
// installed by script, percentiles of what the page measured, and the web
// process of a program found in /proc with its memory and main thread time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/e2e/desktop_lab.h"

namespace ostrelid::bench {

// Installed once per page: painted(what) resolves with performance.now()
// after the frame that first draws what (a selector, or a function that
// answers whether it shows) has been painted (a timeout queued from that
// frame's animation callback runs after its paint; also after whatever the
// page queued before it, so work done after the paint may count).
// shown(what) answers the first frame whose painted state shows what: a
// frame loop of its own, begun before the page asks for frames, so that its
// callback runs first in each frame and the timeout it queues is the first
// task after that frame's paint; there, on the layout just painted, what is
// asked. It gives up after a minute.
inline const char* kPaintStamps =
    "if (!window.__figures) window.__figures = {"
    " painted(what) { return new Promise((resolve) => {"
    "  const shows = typeof what === 'function' ? what : () => document.querySelector(what);"
    "  const hit = () => { if (!shows()) return false;"
    "   requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)); return true; };"
    "  if (hit()) return;"
    "  const o = new MutationObserver(() => { if (hit()) o.disconnect(); });"
    "  o.observe(document.body, {childList: true, subtree: true, characterData: true}); }); },"
    " shown(what) { return new Promise((resolve) => {"
    "  const until = performance.now() + 60000; let done = false;"
    "  const frame = () => { if (done || performance.now() > until) return;"
    "   requestAnimationFrame(frame);"
    "   setTimeout(() => { if (!done && what()) { done = true; resolve(performance.now()); } },"
    "    0); };"
    "  requestAnimationFrame(frame); }); } };"
    "return 1;";

inline bool wait_for(const std::function<bool()>& condition, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// quantile of a JSON array of numbers (nearest rank); 0 when empty.
inline double quantile(const nlohmann::json& values, double q) {
  std::vector<double> v;
  for (const auto& x : values) {
    if (x.is_number()) v.push_back(x.get<double>());
  }
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

// mean of a JSON array of numbers; 0 when empty. The page's clock counts
// whole milliseconds, so a mean of many intervals is finer than any one.
inline double mean(const nlohmann::json& values) {
  double sum = 0;
  int n = 0;
  for (const auto& x : values) {
    if (!x.is_number()) continue;
    sum += x.get<double>();
    ++n;
  }
  return n ? sum / n : 0;
}

inline std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

inline std::string environ_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "";
}

// The processes named comm (as /proc shows it, at most 15 characters)
// below the program "ostrelid" whose HOME is home: its web process is
// "WebKitWebProces" (a sandbox may hide the environment below it).
inline std::vector<pid_t> program_processes(const std::string& comm, const std::string& home) {
  std::vector<pid_t> found, todo = e2e::children_of(getpid()), below;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (comm_of(p) == "ostrelid" && environ_value(p, "HOME") == home) {
      if (comm == "ostrelid") found.push_back(p);
      for (pid_t c : e2e::children_of(p)) below.push_back(c);
      continue;
    }
    for (pid_t c : e2e::children_of(p)) todo.push_back(c);
  }
  while (!below.empty()) {
    const pid_t p = below.back();
    below.pop_back();
    if (comm_of(p) == comm) found.push_back(p);
    for (pid_t c : e2e::children_of(p)) below.push_back(c);
  }
  return found;
}

// A line's kilobytes in /proc/<pid>/status ("VmRSS", "RssAnon", "VmHWM").
inline long status_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Proportional set size of a process in kB, from smaps_rollup: shared
// pages count by their share, so a tree's sum is what it costs.
inline long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return -1;
}

// Private dirty kB of a process, from smaps_rollup: the memory it wrote
// and only it holds. Its proportional size, and its private clean pages,
// move with whatever else on the machine maps the same libraries.
inline long private_dirty_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::atol(line.c_str() + 14);
  }
  return -1;
}

// kB of pid and every process below it, each read by of(pid).
inline long tree_kb(pid_t pid, const std::function<long(pid_t)>& of) {
  long total = 0;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    total += std::max(0L, of(p));
    for (pid_t c : e2e::children_of(p)) todo.push_back(c);
  }
  return total;
}
inline long tree_pss_kb(pid_t pid) { return tree_kb(pid, pss_kb); }
inline long tree_private_dirty_kb(pid_t pid) { return tree_kb(pid, private_dirty_kb); }
inline long tree_rss_kb(pid_t pid) {
  return tree_kb(pid, [](pid_t p) { return status_kb(p, "VmRSS"); });
}

// Ticks (user + system) all of a process's threads have run, from its
// stat (fields 14 and 15).
inline long process_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

// Nanoseconds a thread has run, from its schedstat (the main thread's id
// is the process's).
inline long long thread_ns(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  long long ns = -1;
  in >> ns;
  return ns;
}

}  // namespace ostrelid::bench
