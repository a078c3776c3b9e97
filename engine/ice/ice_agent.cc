// The agent's life and its gathering; the checks and the data path are in
// ice_checks.cc.
#include "engine/ice/ice_agent.h"

#include <algorithm>
#include <array>
#include <new>

#include "engine/crypto/base64.h"
#include "engine/ice/relay_link.h"
#include "engine/ice/tls_link.h"
#include "engine/net/socket.h"

namespace qn::ice {
namespace {

// Nothing is sent there: it only asks the routing table which interface
// would carry traffic toward the outside (TEST-NET-1).
constexpr const char* kRouteProbe = "192.0.2.1";
constexpr std::uint16_t kRouteProbePort = 9;
// gather stops asking further servers once less than this remains of its time.
constexpr std::int32_t kLeastTimeForAServerMs = 300;
// Caps the wait for each STUN address, so that one silent server leaves time for those after it.
constexpr std::int32_t kLongestStunWaitMs = 1200;

bool has_family(const net::AddressBytes& a) { return a.family == 4 || a.family == 6; }

// Returns the base64 text of count random bytes without '+', '/' and '='. The length therefore
// varies: 6 bytes give at most 8 characters and 18 at most 24. An empty result means that count
// was over 32 or the random source failed, and gather treats it as an error.
std::string random_token(crypto::RandomSource& random, std::size_t count) {
  std::array<std::uint8_t, 32> bytes{};
  if (count > bytes.size() || !random.fill(bytes.data(), count)) return "";
  std::string text = crypto::base64_encode(bytes.data(), count);
  // The raw bytes are wiped because a password can be derived from them.
  crypto::secure_zero(bytes.data(), bytes.size());
  std::erase_if(text, [](char c) { return c == '+' || c == '/' || c == '='; });
  return text;
}

class SystemSocket final : public IceSocket {
 public:
  net::UdpSocket socket;

  int send_to(const net::AddressBytes& destination, const std::uint8_t* bytes,
              std::size_t length) override {
    net::Endpoint e;
    if (!net::Endpoint::from_address(destination, e)) return -1;
    return socket.send_to(e, bytes, length);
  }

  int recv_from(std::uint8_t* buffer, std::size_t capacity, net::AddressBytes& source,
                std::int32_t timeout_ms) override {
    net::Endpoint from;
    const int n = socket.recv_from(buffer, capacity, from, timeout_ms);
    // A datagram whose sender cannot be converted is still returned, but with source cleared, so
    // the caller does not take an earlier address for its sender.
    if (n > 0 && !from.to_address(source)) source = net::AddressBytes{};
    return n;
  }
};

class SystemNetwork final : public IceNetwork {
 public:
  std::unique_ptr<IceSocket> open_socket(net::AddressBytes& local, std::string& error) override {
    local = net::AddressBytes{};
    std::unique_ptr<SystemSocket> s(new (std::nothrow) SystemSocket());
    if (!s) {
      error = "out of memory";
      return nullptr;
    }
    if (!s->socket.open(0, error)) return nullptr;
    net::Endpoint probe, here;
    if (net::Endpoint::from_literal(kRouteProbe, kRouteProbePort, probe) &&
        net::local_address_toward(probe, here) && here.to_address(local)) {
      // The route lookup supplies only the interface's address. The port has to come from the
      // socket just opened, as that is where a peer's datagrams must arrive.
      local.port = s->socket.local_port();
    } else {
      // Unset, but the port stays readable for networks that wrap this one.
      local = net::AddressBytes{};
      local.port = s->socket.local_port();
    }
    return s;
  }

  bool resolve(const std::string& host, std::uint16_t port,
               std::vector<net::AddressBytes>& out) override {
    out.clear();
    std::vector<net::Endpoint> endpoints;
    std::string error;
    const bool ok = net::Endpoint::resolve_all(host, port, endpoints, error);
    for (const net::Endpoint& e : endpoints) {
      net::AddressBytes a;
      if (e.to_address(a)) out.push_back(a);
    }
    // The result is the resolver's own: out can be empty on true if no endpoint converts to
    // address bytes.
    return ok;
  }

  std::unique_ptr<net::Transport> open_relay_link(const IceServer& server, std::int32_t timeout_ms,
                                                  const net::ProxyConfig& proxy,
                                                  std::string& error) override {
    // Only the TCP and TLS links are given the proxy. The UDP link is made without one, which is
    // why gather_relay skips UDP servers when a proxy is set.
    switch (server.transport) {
      case ServerTransport::udp:
        return net::make_udp_transport(server.host, server.port, false, error);
      case ServerTransport::tcp:
        return make_turn_tcp_link(server.host, server.port, timeout_ms, error, proxy);
      case ServerTransport::tls:
        if (!tls_available()) {
          error = "no TLS connector is installed";
          return nullptr;
        }
        return make_turn_tls_link(server.host, server.port, timeout_ms, error, proxy);
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<IceNetwork> system_ice_network() {
  // Built on first use and shared from then on; C++ makes this initialization safe when several
  // threads arrive together.
  static const std::shared_ptr<IceNetwork> network = std::make_shared<SystemNetwork>();
  return network;
}

IceAgent::IceAgent(net::Clock& clock, crypto::RandomSource& random)
    : clock_(clock), random_(random) {}

IceAgent::~IceAgent() { close(); }

// Returns the agent to its ungathered state. It runs at the start of gather and from the
// destructor, so it must work on an agent that has gathered nothing. Both sides' credentials and
// the tie breaker are left as they are.
void IceAgent::close() {
  on_candidate_ = nullptr;
  // Sockets and TURN clients are destroyed while the network that opened them is still held.
  transports_.clear();
  network_.reset();
  local_candidates_.clear();
  remote_candidates_.clear();
  pairs_.clear();
  // Must be reset along with pairs_, because selected_pair uses it as an index without checking
  // the upper bound.
  selected_ = -1;
  next_keepalive_ms_ = 0;
  next_check_ms_ = 0;
  relay_cursor_ = 0;
  gathered_ = false;
}

void IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& password) {
  remote_ufrag_ = ufrag;
  remote_password_ = password;
}

std::uint64_t IceAgent::deadline_after(std::int32_t timeout_ms) {
  // A negative timeout counts as 0. Cast directly to unsigned it would become an enormous wait.
  return clock_.now_ms() + static_cast<std::uint64_t>(std::max<std::int32_t>(timeout_ms, 0));
}

int IceAgent::transport_for(const Candidate& candidate) const {
  const int index = candidate.transport_index;
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  return index >= 0 && static_cast<std::size_t>(index) < transports_.size() ? index : -1;
}

const IceAgent::Pair* IceAgent::selected_pair() const {
  // The pointer leads into pairs_, so it is good only until that vector changes or the agent
  // closes.
  return selected_ >= 0 ? &pairs_[static_cast<std::size_t>(selected_)] : nullptr;
}

// Starts from a closed agent, makes fresh credentials, opens the socket, then tries the servers in
// their configured order. A server that fails is passed over without an error; the result depends
// only on whether at least one local candidate was found.
bool IceAgent::gather(const Config& config, std::string& error) {
  close();
  controlling_ = config.controlling;
  on_candidate_ = config.on_candidate;
  local_ufrag_ = random_token(random_, 6);
  local_password_ = random_token(random_, 18);
  if (local_ufrag_.empty() || local_password_.empty()) {
    error = "no entropy for ICE credentials";
    return false;
  }
  std::uint8_t tie[8];
  if (!random_.fill(tie, sizeof tie)) {
    error = "no entropy for the tie breaker";
    return false;
  }
  tie_breaker_ = 0;
  // Assembles the eight random bytes into one 64-bit number, first byte highest.
  for (std::uint8_t b : tie) tie_breaker_ = tie_breaker_ << 8 | b;

  std::shared_ptr<IceNetwork> network = config.network ? config.network : system_ice_network();
  std::unique_ptr<LocalTransport> entry(new (std::nothrow) LocalTransport());
  if (!entry) {
    error = "out of memory";
    return false;
  }
  net::AddressBytes host;
  std::string socket_error;
  entry->socket = network->open_socket(host, socket_error);
  if (!entry->socket) {
    error = socket_error.empty() ? "cannot open the ICE socket" : socket_error;
    return false;
  }
  // The network and the socket are stored only after the opening succeeds, so a failure above
  // leaves the agent with no transports.
  network_ = std::move(network);
  // The socket must be the first entry: host and server-reflexive candidates name transport 0, and
  // relays take the indexes from 1 up. It is opened even for relay_only, where no host candidate
  // is added for it.
  transports_.push_back(std::move(entry));
  if (!config.relay_only) gather_host(host);

  // All servers draw on this single deadline, so a slow one shortens the time of those after it.
  const std::uint64_t deadline = deadline_after(config.timeout_ms);
  for (const IceServer& server : config.servers.servers) {
    const std::uint64_t now = clock_.now_ms();
    // The first test guards the subtraction, which is unsigned and would wrap once the deadline
    // has passed. With a timeout of 4000 ms and 3750 ms used, 250 ms remain and the loop ends.
    if (now >= deadline || deadline - now < kLeastTimeForAServerMs) break;
    const auto left = static_cast<std::int32_t>(deadline - now);
    if (server.kind == ServerKind::stun) {
      // A reflexive candidate describes the mapping of the agent's own UDP socket, so a STUN
      // server reached over TCP or TLS would be of no use. With relay_only none is asked.
      if (server.transport == ServerTransport::udp && !config.relay_only) {
        gather_reflexive(server, std::min(left, kLongestStunWaitMs));
      }
    } else {
      gather_relay(server, config, left);
    }
  }
  // Set before the test for candidates, so gathered() is true even when the failure below is
  // returned.
  gathered_ = true;
  if (local_candidates_.empty()) {
    error = config.relay_only ? "no relay could be reached, and this call hides your address"
                              : "no local candidates could be gathered";
    return false;
  }
  return true;
}

void IceAgent::add_local(CandidateType type, const net::AddressBytes& address,
                         const net::AddressBytes& base, int transport_index,
                         std::uint32_t local_preference) {
  if (!has_family(address)) return;
  for (const Candidate& c : local_candidates_) {
    // The first candidate of a type and address wins and keeps its priority and base. The same
    // address under another type is still added.
    if (c.type == type && c.address == address) return;
  }
  Candidate c;
  c.type = type;
  c.address = address;
  c.base = base;
  c.component = 1;
  c.priority = candidate_priority(type, local_preference, 1);
  // Candidates of one type on one transport share a foundation, such as "srflx-0" or "relay-1".
  c.foundation = std::string(candidate_type_name(type)) + "-" + std::to_string(transport_index);
  c.transport_index = transport_index;
  local_candidates_.push_back(c);
  // The callback runs inside gather, on the caller's thread. Its argument refers to an element of
  // the vector, which a later candidate may move, so a callback must copy what it wants to keep.
  if (on_candidate_) on_candidate_(local_candidates_.back());
}

void IceAgent::gather_host(const net::AddressBytes& address) {
  if (!has_family(address)) return;
  // Reflexive candidates found later take this address as their base, so it has to be stored
  // before any server is asked.
  transports_[0]->address = address;
  add_local(CandidateType::host, address, address, 0, kLocalPreferenceHost);
}

// Sends one Binding request, without repeats, from the agent's socket to each resolved address in
// turn and adds the address each server reports back. Servers that map the socket alike yield one
// candidate, as add_local drops the duplicates.
void IceAgent::gather_reflexive(const IceServer& server, std::int32_t wait_ms) {
  std::vector<net::AddressBytes> addresses;
  if (!network_->resolve(server.host, server.port, addresses)) return;
  IceSocket& socket = *transports_[0]->socket;
  std::array<std::uint8_t, kStunMaxMessage> buffer;
  for (const net::AddressBytes& to : addresses) {
    StunMessage request(StunClass::request, stun_method::kBinding,
                        StunTransactionId::random(random_));
    request.add_fingerprint();
    // An address that cannot be sent to, perhaps of a family this machine lacks, is skipped
    // without waiting.
    if (socket.send_to(to, request.data(), request.size()) <= 0) continue;
    const std::uint64_t until = deadline_after(wait_ms);
    // The clock is read again for every datagram and the wait shrinks to what is left, so
    // unrelated traffic cannot prolong it.
    for (std::uint64_t now = clock_.now_ms(); now < until; now = clock_.now_ms()) {
      net::AddressBytes from;
      const int n = socket.recv_from(buffer.data(), buffer.size(), from,
                                     static_cast<std::int32_t>(until - now));
      if (n <= 0) break;
      StunReader response;
      if (!StunReader::parse(buffer.data(), static_cast<std::size_t>(n), response) ||
          !(response.transaction_id() == request.transaction_id())) {
        // The socket may also deliver a late answer to an earlier request or other traffic. Such
        // datagrams are dropped and the wait goes on.
        continue;
      }
      net::AddressBytes mapped;
      if (response.stun_class() == StunClass::success &&
          (response.address(stun_attr::kXorMappedAddress, mapped) ||
           response.address(stun_attr::kMappedAddress, mapped))) {
        add_local(CandidateType::srflx, mapped, transports_[0]->address, 0,
                  kLocalPreferenceStunReflexive);
      }
      // Any answer to this request ends the wait, including an error response, which adds no
      // candidate.
      break;
    }
  }
}

// Allocates an address on one TURN server and adds it as a relay candidate, plus a reflexive one
// if the server reveals a new public IP. Each early return drops the link or client made so far,
// and the error text goes no further.
void IceAgent::gather_relay(const IceServer& server, const Config& config,
                            std::int32_t time_left_ms) {
  if (server.transport == ServerTransport::udp && config.proxy.kind != net::kProxyNone &&
      !config.proxy.host.empty()) {
    return;
  }
  std::string error;
  std::unique_ptr<net::Transport> link =
      network_->open_relay_link(server, time_left_ms, config.proxy, error);
  if (!link) return;
  TurnClient::Config turn;
  // Name and password fall back to the call-wide values independently of each other.
  turn.username = server.username.empty() ? config.turn_username : server.username;
  turn.password = server.credential.empty() ? config.turn_password : server.credential;
  turn.realm.clear();
  turn.software = std::string(kStunSoftware);
  turn.lifetime = 600;
  if (turn.username.empty() || turn.password.empty()) return;
  auto client = std::make_unique<TurnClient>(clock_, random_);
  if (!client->open(std::move(link), turn, error) || !client->allocate(time_left_ms, error)) {
    return;
  }
  auto entry = std::make_unique<LocalTransport>();
  entry->address = client->relayed();
  entry->relay = true;
  // Copied out here because client is empty after the move into entry.
  const net::AddressBytes relayed = client->relayed();
  const net::AddressBytes mapped = client->mapped();
  entry->turn = std::move(client);
  transports_.push_back(std::move(entry));
  // The transport is already in the list, so its candidates carry a valid index; the first relay
  // gets 1.
  const int index = static_cast<int>(transports_.size() - 1);
  add_local(CandidateType::relay, relayed, relayed, index, kLocalPreferenceRelay);
  // The mapped address is this machine's as the server sees it, which a relay_only call must not
  // disclose.
  if (config.relay_only || !has_family(mapped)) return;
  for (const Candidate& c : local_candidates_) {
    if (c.type != CandidateType::srflx || c.address.family != mapped.family) continue;
    const std::size_t n = mapped.family == 4 ? 4 : 16;
    // Only the IP is compared, 4 bytes for IPv4 or 16 for IPv6, not the port. If STUN found port
    // 40000 and the TURN server reports 51000 on the same IP, no second candidate is added.
    if (std::equal(c.address.addr, c.address.addr + n, mapped.addr)) return;
  }
  add_local(CandidateType::srflx, mapped, transports_[0]->address, 0,
            kLocalPreferenceTurnReflexive);
}

}  // namespace qn::ice
