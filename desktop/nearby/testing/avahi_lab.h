// Two hosts of a test's own for local-network discovery: network namespaces
// joined by a veth pair (198.18.47.1 and .2), each with a private system bus
// and a confined avahi-daemon on its veth side. Every process is started by
// the lab and stopped by its own id.
#pragma once

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/testing/netns.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::nearby::testing {

using qn::net::testing::NetNamespace;
using qn::net::testing::ServerProcess;
using qn::net::testing::TempDir;

// run_text runs a shell command line and answers its output and success.
inline bool run_text(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return status == 0;
}

// An nftables ruleset (for AvahiHost::nft) that drops every beacon that
// arrives, counting them. Incoming only: a refused send would turn the
// sender's beacon to broadcast for good.
inline constexpr char kDrop7788[] = R"(table inet beacon {
  chain in { type filter hook input priority 0; udp dport 7788 counter drop; }
}
)";

class AvahiHost {
 public:
  AvahiHost(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {}
  ~AvahiHost() {
    for (auto& p : extra_) p->stop();
    stop_avahi();
    bus_.stop();
  }

  NetNamespace& ns() { return ns_; }
  const std::string& address() const { return address_; }
  const std::string& veth() const { return veth_; }
  std::string bus_address() const { return "unix:path=" + dir_.path() + "/system_bus"; }
  // env: the prefix that points a command at this host's bus.
  std::string env() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address() + " "; }

  bool start_bus() {
    const std::string conf = dir_.write("bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>" + bus_address() + "</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
        "<allow send_type=\"method_call\"/></policy></busconfig>\n");
    if (!bus_.start({"dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"},
                    dir_.path() + "/bus.log"))
      return false;
    return wait([&] { return std::ifstream(dir_.path() + "/system_bus").good() ||
                             run_text("test -S " + dir_.path() + "/system_bus"); }, 10000);
  }

  // start_avahi: the daemon in the namespace, on the veth only; true once
  // it runs (announces and answers).
  bool start_avahi(int max_objects = 1024) {
    const std::string conf = dir_.write("avahi.conf",
        "[server]\nhost-name=" + name_ + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + veth_ +
        "\nenable-dbus=yes\ncache-entries-max=20000\nobjects-per-client-max=" +
        std::to_string(max_objects) +
        "\nentries-per-entry-group-max=" + std::to_string(max_objects) +
        "\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
        "publish-workstation=no\n");
    if (!avahi_.start({"ip", "netns", "exec", ns_.name(), "sh", "-c",
                       "mount -n -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec env " +
                           env() + "avahi-daemon -f " + conf +
                           " --no-drop-root --no-chroot --no-rlimits --no-proc-title"},
                      dir_.path() + "/avahi.log"))
      return false;
    return wait([&] {
      std::string out;
      return run_text(env() + "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
                              "org.freedesktop.Avahi.Server.GetState", &out) &&
             out.find("int32 2") != std::string::npos;
    }, 15000);
  }
  void stop_avahi() { avahi_.stop(); }
  std::string avahi_log() const { return avahi_.log(); }

  // spawn: a process of the test's own (avahi-publish, a script), stopped
  // by its id with the lab or by the handle.
  ServerProcess& spawn(const std::vector<std::string>& argv) {
    extra_.push_back(std::make_unique<ServerProcess>());
    const std::string log = dir_.path() + "/spawn" + std::to_string(extra_.size()) + ".log";
    std::vector<std::string> full = {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()};
    full.insert(full.end(), argv.begin(), argv.end());
    extra_.back()->start(full, log);
    return *extra_.back();
  }

  // browse: the resolved services of our type as this host sees them now.
  // avahi-browse can wait for ever on a service that goes while it
  // resolves it: it is stopped after 5 s, keeping the lines it printed.
  std::string browse() const {
    std::string out;
    run_text("ip netns exec " + ns_.name() + " env " + env() +
                 "timeout 5 stdbuf -oL avahi-browse -rpt _qorelqorel._udp",
             &out);
    return out;
  }

  // nft applies a ruleset file's text inside the namespace.
  bool nft(const std::string& rules) const {
    const std::string file = dir_.write("rules.nft", rules);
    return run_text("ip netns exec " + ns_.name() + " nft -f " + file);
  }

  static bool wait(const std::function<bool()>& pred, int ms) {
    return qn::net::testing::wait_for(pred, ms);
  }

  void set_veth(std::string v) { veth_ = std::move(v); }

 private:
  std::string name_, address_, veth_;
  NetNamespace ns_;
  TempDir dir_;
  ServerProcess bus_, avahi_;
  std::vector<std::unique_ptr<ServerProcess>> extra_;
};

// Lab: host a (198.18.47.1) and host b (198.18.47.2) on one veth pair,
// with a multicast route on each side.
struct Lab {
  AvahiHost a{"peer-a", "198.18.47.1"};
  AvahiHost b{"peer-b", "198.18.47.2"};
  std::string error;

  Lab() {
    a.set_veth("va");
    b.set_veth("vb");
    if (!a.ns().ok() || !b.ns().ok()) {
      error = "no namespaces";
      return;
    }
    const bool wired =
        a.ns().ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b.ns().name()}) &&
        a.ns().ip({"addr", "add", "198.18.47.1/24", "dev", "va"}) &&
        b.ns().ip({"addr", "add", "198.18.47.2/24", "dev", "vb"}) &&
        a.ns().ip({"link", "set", "va", "up"}) && b.ns().ip({"link", "set", "vb", "up"}) &&
        a.ns().ip({"route", "add", "224.0.0.0/4", "dev", "va"}) &&
        b.ns().ip({"route", "add", "224.0.0.0/4", "dev", "vb"});
    if (!wired) {
      error = "cannot wire the veth pair";
      return;
    }
    if (!a.start_bus() || !b.start_bus()) error = "the system buses did not start";
  }
  bool ok() const { return error.empty(); }
};

}  // namespace ostrelid::nearby::testing
