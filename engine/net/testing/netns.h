// Network namespaces of a test's own, for tests that need several hosts or
// routes that the suite's loopback-only namespace does not have. Each is
// made with `ip netns add` under a name unique to the process and deleted
// when the object goes. Sockets opened inside one (run_inside) stay in it,
// so one test process can hold hosts in several namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qn::net::testing {

// run_command runs argv[0] from PATH with those arguments; true when it
// exited with status 0.
inline bool run_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NetNamespace {
 public:
  NetNamespace() : name_(unique_name()) {
    ok_ = run_command({"ip", "netns", "add", name_}) && ip({"link", "set", "lo", "up"});
  }
  ~NetNamespace() { run_command({"ip", "netns", "delete", name_}); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // ok is false when the namespace could not be made.
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // ip runs `ip -n <name> <args>` inside the namespace.
  bool ip(std::initializer_list<std::string> args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args);
    return run_command(argv);
  }

  // run_inside runs fn on a thread that has entered the namespace and waits
  // for it; false when the namespace could not be entered (fn not run).
  bool run_inside(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  static std::string unique_name() {
    static std::atomic<int> counter{0};
    return "qnt" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  std::string name_;
  bool ok_ = false;
};

// give_host_address makes ns's loopback carry a routable address,
// 198.18.77.1, with a route over it toward 192.0.2.0/24, where the engine's
// ICE agents look for their host address: agents gathering inside then
// find a host candidate, and nothing else is routed.
inline bool give_host_address(const NetNamespace& ns) {
  return ns.ip({"addr", "add", "198.18.77.1/24", "dev", "lo"}) &&
         ns.ip({"route", "add", "192.0.2.0/24", "via", "198.18.77.2", "dev", "lo"});
}

// join_veth links two namespaces by a veth pair named "veth0" on both sides,
// with the given addresses (CIDR form, e.g. "198.18.0.1/24"), and brings both
// ends up.
inline bool join_veth(const NetNamespace& a, const std::string& a_address, const NetNamespace& b,
                      const std::string& b_address) {
  return a.ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns",
               b.name()}) &&
         a.ip({"addr", "add", a_address, "dev", "veth0"}) &&
         b.ip({"addr", "add", b_address, "dev", "veth0"}) && a.ip({"link", "set", "veth0", "up"}) &&
         b.ip({"link", "set", "veth0", "up"});
}

// unreachable_name_servers gives ns an unreachable route to each IPv4
// name server of /etc/resolv.conf. Behind a default route that leads
// nowhere a lookup waits out its time-outs (12 s a name was measured);
// this way it fails at once, as on a host that is offline.
inline bool unreachable_name_servers(const NetNamespace& ns) {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  bool ok = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, address;
    words >> key >> address;
    if (key != "nameserver" || address.find(':') != std::string::npos || address.empty()) continue;
    ok = ns.ip({"route", "add", "unreachable", address + "/32"}) && ok;
  }
  return ok;
}

// drop_new_inbound_udp makes the namespace of the calling thread drop
// every UDP datagram that opens no flow it has itself sent on, as a
// stateful firewall or home router does; open_port (when not 0) stays
// open to all, for a server of the namespace's own.
inline bool drop_new_inbound_udp(std::uint16_t open_port = 0) {
  return run_command({"nft", "add table inet wall"}) &&
         run_command({"nft", "add chain inet wall in { type filter hook input priority 0 ; }"}) &&
         (open_port == 0 ||
          run_command({"nft", "add rule inet wall in udp dport " + std::to_string(open_port) +
                                  " accept"})) &&
         run_command({"nft", "add rule inet wall in meta l4proto udp ct state new drop"});
}

}  // namespace qn::net::testing
