// Helpers for tests that run two ICE agents against each other: a network
// that names a fixed host address (the suite's namespace has no route
// outside, so the system network finds none), a network that answers
// nothing on virtual time, and a loop that trades two agents' candidates
// and credentials and checks both until each has selected a pair.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ice/ice_agent.h"
#include "engine/net/clock.h"

namespace qn::ice::testing {

// FixedHostNetwork is the system network with host as the host address of
// every socket it opens (the socket's own port kept).
class FixedHostNetwork final : public IceNetwork {
 public:
  explicit FixedHostNetwork(const std::string& host);
  std::unique_ptr<IceSocket> open_socket(net::AddressBytes& local, std::string& error) override;
  bool resolve(const std::string& host, std::uint16_t port,
               std::vector<net::AddressBytes>& out) override;
  std::unique_ptr<net::Transport> open_relay_link(const IceServer& server, std::int32_t timeout_ms,
                                                  const net::ProxyConfig& proxy,
                                                  std::string& error) override;

 private:
  net::AddressBytes host_;
};

// VirtualNetwork runs an agent on a VirtualClock without sockets: what the
// agent sends is recorded (and may be answered by on_send), datagrams are
// delivered at set virtual times, and a wait with nothing due moves the
// clock on by the whole time-out. One socket; no relays. One thread.
class VirtualNetwork final : public IceNetwork {
 public:
  struct Datagram {
    std::uint64_t at_ms = 0;
    net::AddressBytes peer;  // the source, or the destination of a sent one
    std::vector<std::uint8_t> bytes;
  };

  VirtualNetwork(net::VirtualClock& clock, const net::AddressBytes& host);

  std::unique_ptr<IceSocket> open_socket(net::AddressBytes& local, std::string& error) override;
  // resolve answers from names, and IP literals by themselves.
  bool resolve(const std::string& host, std::uint16_t port,
               std::vector<net::AddressBytes>& out) override;
  std::unique_ptr<net::Transport> open_relay_link(const IceServer& server, std::int32_t timeout_ms,
                                                  const net::ProxyConfig& proxy,
                                                  std::string& error) override;

  void deliver(std::uint64_t at_ms, const net::AddressBytes& source,
               std::vector<std::uint8_t> bytes);

  net::VirtualClock& clock;
  net::AddressBytes host;
  std::vector<std::pair<std::string, std::vector<net::AddressBytes>>> names;
  std::vector<Datagram> sent;
  std::vector<Datagram> pending;
  // Called after each datagram the agent sends.
  std::function<void(const Datagram& sent)> on_send;
  // The virtual times at which the agent began each wait, and how long.
  std::vector<std::pair<std::uint64_t, std::int32_t>> waits;
};

// address parses "a.b.c.d" or an IPv6 literal with a port.
net::AddressBytes address(const std::string& ip, std::uint16_t port);

// trade gives each agent the other's credentials and every local candidate.
void trade(IceAgent& a, IceAgent& b);

// connect_agents runs check on both agents, each on a thread of its own, in
// slices of 50 ms, until both have selected a pair or ms of real time have
// passed. True when both selected.
bool connect_agents(IceAgent& a, IceAgent& b, int ms);

// datagrams_both_ways sends a short datagram from a to b until one arrives
// (the first may pass before a relay's channel holds), then back; true
// when both arrived.
bool datagrams_both_ways(net::Transport& a, net::Transport& b);

// gather_or_report gathers and returns "" or the failure text.
std::string gather_or_report(IceAgent& agent, const IceAgent::Config& config);

}  // namespace qn::ice::testing
