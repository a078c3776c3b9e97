/*
 * Supplies networks and driving loops for tests of ICE agents. FixedHostNetwork hands the work to
 * the system network and replaces just the host address. VirtualNetwork keeps everything in
 * memory: deliver queues datagrams, the socket's recv_from takes them in order of time and moves
 * the virtual clock, and send_to records what the agent sends. The free functions exchange
 * credentials and candidates between two agents, run their checks on real time and try the
 * resulting transports.
 */
#include "engine/ice/testing/ice_lab.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace qn::ice::testing {

FixedHostNetwork::FixedHostNetwork(const std::string& host) {
  net::Endpoint e;
  // A host that is not an IP literal leaves host_ at its default value.
  if (net::Endpoint::from_literal(host, 0, e)) e.to_address(host_);
}

std::unique_ptr<IceSocket> FixedHostNetwork::open_socket(net::AddressBytes& local,
                                                         std::string& error) {
  auto socket = system_ice_network()->open_socket(local, error);
  // Saved before local is overwritten, because the system network reports the socket's own port
  // there.
  const std::uint16_t port = local.port;
  local = host_;
  local.port = port;
  return socket;
}

bool FixedHostNetwork::resolve(const std::string& host, std::uint16_t port,
                               std::vector<net::AddressBytes>& out) {
  return system_ice_network()->resolve(host, port, out);
}

std::unique_ptr<net::Transport> FixedHostNetwork::open_relay_link(const IceServer& server,
                                                                  std::int32_t timeout_ms,
                                                                  const net::ProxyConfig& proxy,
                                                                  std::string& error) {
  return system_ice_network()->open_relay_link(server, timeout_ms, proxy, error);
}

namespace {

// Holds a reference to its network, which must therefore outlive the socket.
class VirtualSocket final : public IceSocket {
 public:
  explicit VirtualSocket(VirtualNetwork& net) : net_(net) {}
  int send_to(const net::AddressBytes& destination, const std::uint8_t* bytes,
              std::size_t length) override {
    if (destination.family != 4 && destination.family != 6) return -1;
    VirtualNetwork::Datagram d{net_.clock.now_ms(), destination,
                               std::vector<std::uint8_t>(bytes, bytes + length)};
    net_.sent.push_back(d);
    // on_send runs before send_to returns, so a reply it delivers is already pending at the
    // agent's next recv_from. It gets the local d, not the element in sent, so the reference stays
    // good if sent grows meanwhile.
    if (net_.on_send) net_.on_send(d);
    return static_cast<int>(length);
  }
  int recv_from(std::uint8_t* buffer, std::size_t capacity, net::AddressBytes& source,
                std::int32_t timeout_ms) override {
    const std::uint64_t now = net_.clock.now_ms();
    // A negative time-out waits as 0, though waits records the value as given.
    const std::uint64_t until = now + static_cast<std::uint64_t>(std::max(timeout_ms, 0));
    net_.waits.emplace_back(now, timeout_ms);
    auto& q = net_.pending;
    // min_element returns the first of equals, so datagrams due at the same time arrive in the
    // order they were delivered.
    auto first = std::min_element(q.begin(), q.end(),
                                  [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
    if (first == q.end() || first->at_ms > until) {
      // Nothing is due in time, so the whole wait passes. At 1000 with a time-out of 50 and a
      // datagram due at 1080, the clock moves to 1050 and 0 is returned; the next wait of 50 moves
      // it to 1080 and returns the datagram.
      net_.clock.advance(until - now);
      return 0;
    }
    // An overdue datagram is handed out without moving the clock, which must not run backwards.
    if (first->at_ms > now) net_.clock.advance(first->at_ms - now);
    // A datagram longer than the buffer is cut, and the rest is lost when the entry is erased.
    const std::size_t n = std::min(capacity, first->bytes.size());
    std::copy_n(first->bytes.begin(), n, buffer);
    source = first->peer;
    q.erase(first);
    return static_cast<int>(n);
  }

 private:
  VirtualNetwork& net_;
};

}  // namespace

VirtualNetwork::VirtualNetwork(net::VirtualClock& c, const net::AddressBytes& h)
    : clock(c), host(h) {}

std::unique_ptr<IceSocket> VirtualNetwork::open_socket(net::AddressBytes& local, std::string&) {
  local = host;
  return std::make_unique<VirtualSocket>(*this);
}

bool VirtualNetwork::resolve(const std::string& name, std::uint16_t port,
                             std::vector<net::AddressBytes>& out) {
  out.clear();
  for (const auto& [n, list] : names) {
    // The loop goes on after a match, so several entries with one name all add their addresses.
    // The stored ports are replaced by the requested one.
    if (n != name) continue;
    for (net::AddressBytes a : list) {
      a.port = port;
      out.push_back(a);
    }
  }
  // A name that is no literal comes back with family 0 and adds nothing.
  net::AddressBytes literal = address(name, port);
  if (literal.family != 0) out.push_back(literal);
  return !out.empty();
}

std::unique_ptr<net::Transport> VirtualNetwork::open_relay_link(const IceServer&, std::int32_t,
                                                                const net::ProxyConfig&,
                                                                std::string& error) {
  error = "no relays on the virtual network";
  return nullptr;
}

void VirtualNetwork::deliver(std::uint64_t at_ms, const net::AddressBytes& source,
                             std::vector<std::uint8_t> bytes) {
  pending.push_back(Datagram{at_ms, source, std::move(bytes)});
}

net::AddressBytes address(const std::string& ip, std::uint16_t port) {
  net::Endpoint e;
  net::AddressBytes a;
  if (net::Endpoint::from_literal(ip, port, e)) e.to_address(a);
  return a;
}

// Call this after both agents have gathered: it passes on the candidates present now, not later
// ones. Each goes through its text form, so the test covers to_string and parse too, and one that
// does not parse is skipped.
void trade(IceAgent& a, IceAgent& b) {
  a.set_remote_credentials(b.local_ufrag(), b.local_password());
  b.set_remote_credentials(a.local_ufrag(), a.local_password());
  for (const Candidate& c : b.local_candidates()) {
    Candidate line;
    if (Candidate::parse(c.to_string(), line)) a.add_remote_candidate(line);
  }
  for (const Candidate& c : a.local_candidates()) {
    Candidate line;
    if (Candidate::parse(c.to_string(), line)) b.add_remote_candidate(line);
  }
}

bool connect_agents(IceAgent& a, IceAgent& b, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Each agent needs the other to answer while it waits, hence two threads. check runs at least
  // once even when ms is 0, and the deadline is looked at between slices, so it can be overrun by
  // about one slice.
  auto drive = [&](IceAgent& agent) {
    while (!agent.check(50) && std::chrono::steady_clock::now() < end) {
    }
  };
  std::thread ta([&] { drive(a); });
  std::thread tb([&] { drive(b); });
  ta.join();
  tb.join();
  return a.connected() && b.connected();
}

bool datagrams_both_ways(net::Transport& a, net::Transport& b) {
  std::uint8_t buf[1500];
  const std::uint8_t hello[] = {0x41, 9, 8, 7};
  // Each direction gets up to 20 tries of 100 ms, but a failed send ends the test at once. Only
  // the size of what arrives is compared, and resent copies may still be queued when the function
  // returns.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    bool got = false;
    for (int i = 0; i < 20 && !got; ++i) {
      if (!from->send(hello, sizeof hello)) return false;
      got = to->recv(buf, sizeof buf, 100) == static_cast<int>(sizeof hello);
    }
    if (!got) return false;
  }
  return true;
}

std::string gather_or_report(IceAgent& agent, const IceAgent::Config& config) {
  std::string error;
  if (agent.gather(config, error)) return "";
  // An empty string means success, so a failure without a text needs one of its own.
  return error.empty() ? "gathering failed without a reason" : error;
}

}  // namespace qn::ice::testing
