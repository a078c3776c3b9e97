/*
 * Builds the lab by running ip, sysctl and nft commands. start checks the namespaces, wires both
 * sides in one loop, adds the void route when masquerading, and launches the TURN server last,
 * since it listens on an address that the wiring creates. The first failing step ends start with a
 * text naming it, and what was built by then stays until the lab is destroyed. in_home and uri are
 * meant for use after start has returned an empty string.
 */
#include "engine/ice/testing/nat_lab.h"

#include <string>
#include <vector>

namespace qn::ice::testing {
namespace {

using net::testing::NetNamespace;
using net::testing::run_command;

bool in_ns(const NetNamespace& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "netns", "exec", ns.name()});
  return run_command(args);
}

// link joins a and b with a veth pair named a_name in a and b_name in b.
bool link(const NetNamespace& a, const std::string& a_name, const std::string& a_address,
          const NetNamespace& b, const std::string& b_name, const std::string& b_address) {
  // The peer end is created directly inside b, so the later b.ip calls find it there under b_name.
  // The && chain stops at the first command that fails.
  return a.ip({"link", "add", a_name, "type", "veth", "peer", "name", b_name, "netns", b.name()}) &&
         a.ip({"addr", "add", a_address, "dev", a_name}) &&
         b.ip({"addr", "add", b_address, "dev", b_name}) && a.ip({"link", "set", a_name, "up"}) &&
         b.ip({"link", "set", b_name, "up"});
}

}  // namespace

std::string NatLab::start(bool masquerade) {
  if (!public_.ok() || !router_[0].ok() || !router_[1].ok() || !home_[0].ok() || !home_[1].ok()) {
    return "cannot make the namespaces";
  }
  if (!in_ns(public_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) {
    return "cannot turn forwarding on";
  }
  for (int s = 0; s < 2; ++s) {
    const std::string n = std::to_string(s);
    // Each side takes its own /30: side 0 gets .1 and .2, side 1 gets .5 and .6. The void link
    // below uses the next block, .9 and .10.
    const std::string pub_ip = "198.18.0." + std::to_string(1 + 4 * s);
    const std::string router_public = "198.18.0." + std::to_string(2 + 4 * s);
    const std::string lan = "198.19." + std::to_string(s + 1) + ".";
    const NetNamespace& r = router_[s];
    const NetNamespace& h = home_[s];
    if (!link(public_, "pub" + n, pub_ip + "/30", r, "wan", router_public + "/30") ||
        !link(r, "lan", lan + "1/24", h, "eth0", lan + "2/24") ||
        !r.ip({"route", "add", "default", "via", pub_ip}) ||
        !h.ip({"route", "add", "default", "via", lan + "1"}) ||
        !in_ns(r, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) {
      return "cannot wire side " + n;
    }
    if (masquerade) {
      // Table, chain and rule must come in this order, since each command names what the one
      // before it made. The rule matches packets leaving by "wan", so traffic towards the home
      // keeps its addresses.
      if (!in_ns(r, {"nft", "add", "table", "ip", "nat"}) ||
          !in_ns(r, {"nft", "add", "chain", "ip", "nat", "post",
                     "{ type nat hook postrouting priority 100 ; }"}) ||
          !in_ns(r, {"nft", "add", "rule", "ip", "nat", "post", "oifname", "wan", "masquerade"})) {
        return "cannot set up masquerading on side " + n;
      }
    } else if (!public_.ip({"route", "add", lan + "0/24", "via", router_public})) {
      return "cannot route to side " + n;
    }
  }
  // Home addresses lead nowhere on the public side: what is sent there is
  // lost, as on the internet, instead of failing at once.
  // The void namespace does not forward, so it drops them without a word.
  if (masquerade &&
      (!void_.ok() || !link(public_, "void", "198.18.0.9/30", void_, "eth0", "198.18.0.10/30") ||
       !public_.ip({"route", "add", "198.19.0.0/16", "via", "198.18.0.10"}))) {
    return "cannot route home addresses into the void";
  }
  CoturnOptions options;
  options.netns = &public_;
  options.public_ip = kPublicIp;
  if (!turn_.start(options)) return "the TURN server did not start: " + turn_.log();
  return "";
}

bool NatLab::in_home(int side, const std::function<void()>& fn) const {
  return home_[side].run_inside(fn);
}

std::string NatLab::uri(const char* scheme, const char* query) const {
  return std::string(scheme) + ":" + kPublicIp + ":" + std::to_string(turn_.port()) + query;
}

}  // namespace qn::ice::testing
