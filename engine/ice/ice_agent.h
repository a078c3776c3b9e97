// The engine's ICE agent: gathers its own candidates (one host candidate,
// server-reflexive ones from STUN and TURN, relayed ones on TURN servers),
// pairs them with the peer's, checks the pairs until the controlling side
// has nominated one, and then carries a call's datagrams over that pair.
// UDP and one component only. No thread and no timer of its own: every
// operation runs on its caller's thread for at most the time it is given,
// measured on the agent's clock, and one thread uses an agent at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/random.h"
#include "engine/ice/candidate.h"
#include "engine/ice/ice_config.h"
#include "engine/ice/stun.h"
#include "engine/ice/turn_client.h"
#include "engine/net/clock.h"
#include "engine/net/endpoint.h"
#include "engine/net/proxy.h"
#include "engine/net/transport.h"

namespace qn::ice {

// The agent's datagram socket.
class IceSocket {
 public:
  virtual ~IceSocket() = default;
  // send_to: the count of bytes sent, or -1.
  virtual int send_to(const net::AddressBytes& destination, const std::uint8_t* bytes,
                      std::size_t length) = 0;
  // recv_from: the datagram's length (above 0) with source set, 0 when
  // nothing came within timeout_ms, negative on error.
  virtual int recv_from(std::uint8_t* buffer, std::size_t capacity, net::AddressBytes& source,
                        std::int32_t timeout_ms) = 0;
};

// The network the agent works through; tests put their own in its place.
class IceNetwork {
 public:
  virtual ~IceNetwork() = default;
  // open_socket opens the agent's UDP socket and sets local to the host
  // address with the socket's port (unset when there is none); none with
  // error set on failure.
  virtual std::unique_ptr<IceSocket> open_socket(net::AddressBytes& local, std::string& error) = 0;
  // resolve lists every address of host (a name or literal) with port.
  virtual bool resolve(const std::string& host, std::uint16_t port,
                       std::vector<net::AddressBytes>& out) = 0;
  // open_relay_link opens the link to a TURN server; none with error set.
  virtual std::unique_ptr<net::Transport> open_relay_link(const IceServer& server,
                                                          std::int32_t timeout_ms,
                                                          const net::ProxyConfig& proxy,
                                                          std::string& error) = 0;
};

// system_ice_network: the process-wide network over real sockets.
std::shared_ptr<IceNetwork> system_ice_network();

// Limits on what a peer can make us do: candidates past kMaxRemoteCandidates
// are refused, and pairs past kMaxPairs are not formed, so that a peer
// cannot make us send checks to any number of hosts.
inline constexpr std::size_t kMaxRemoteCandidates = 32;
inline constexpr std::size_t kMaxPairs = 100;

class IceAgent {
 public:
  struct LocalTransport {
    std::unique_ptr<IceSocket> socket;
    std::unique_ptr<TurnClient> turn;
    net::AddressBytes address;
    bool relay = false;
    // Peer IP addresses (port 0) a permission has been asked for.
    std::vector<net::AddressBytes> permitted;
  };

  struct Config {
    IceConfig servers;
    bool controlling = false;
    std::string turn_username;
    std::string turn_password;
    std::int32_t timeout_ms = 4000;
    net::ProxyConfig proxy;
    std::shared_ptr<IceNetwork> network;
    bool relay_only = false;
    std::function<void(const Candidate&)> on_candidate;
  };

  struct Pair {
    Candidate local;
    Candidate remote;
    std::uint64_t priority = 0;
    bool in_progress = false;
    bool succeeded = false;
    bool nominated = false;
    bool nominating = false;
    bool nomination_failed = false;
    StunTransactionId transaction_id;
    std::uint64_t last_sent_ms = 0;
    std::int32_t sends = 0;
  };

  // clock and random must outlive the agent.
  explicit IceAgent(net::Clock& clock = net::engine_clock(),
                    crypto::RandomSource& random = crypto::system_random());
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // gather closes the agent and gathers its local candidates anew; false
  // with error set when none could be had.
  bool gather(const Config& config, std::string& error);
  // set_remote_credentials survives gathering and closing.
  void set_remote_credentials(const std::string& ufrag, const std::string& password);
  void close();

  // add_remote_candidate: false for an address of no family 4 or 6, or past
  // the cap on remote candidates; true for one already known.
  bool add_remote_candidate(const Candidate& candidate);
  // check runs checks for up to timeout_ms; true once a pair is selected.
  bool check(std::int32_t timeout_ms);
  // send: one datagram over the selected pair; true when it went out.
  bool send(const std::uint8_t* bytes, std::size_t length);
  // recv: one data datagram from the selected pair's remote address; its
  // length, 0 when none came in time, negative on error or with no pair.
  int recv(std::uint8_t* buffer, std::size_t capacity, std::int32_t timeout_ms);
  // selected_description: "not connected", or both candidates' types and
  // addresses, "host 203.0.113.7:40000  ->  srflx 198.51.100.20:51000".
  std::string selected_description() const;

  // transport_for: the candidate's transport index when it names one, -1.
  int transport_for(const Candidate& candidate) const;

  bool gathered() const { return gathered_; }
  bool connected() const { return selected_ >= 0; }
  bool controlling() const { return controlling_; }
  const std::string& local_ufrag() const { return local_ufrag_; }
  const std::string& local_password() const { return local_password_; }
  const std::vector<Candidate>& local_candidates() const { return local_candidates_; }
  const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
  const std::vector<Pair>& pairs() const { return pairs_; }
  const Pair* selected_pair() const;
  std::size_t transport_count() const { return transports_.size(); }

  // The steps of gathering.
  void add_local(CandidateType type, const net::AddressBytes& address,
                 const net::AddressBytes& base, int transport_index,
                 std::uint32_t local_preference);
  void gather_host(const net::AddressBytes& address);
  void gather_reflexive(const IceServer& server, std::int32_t wait_ms);
  void gather_relay(const IceServer& server, const Config& config, std::int32_t time_left_ms);

  // handle_stun takes one datagram that came in on a transport from source;
  // public so that the fuzz target can feed it.
  void handle_stun(int transport_index, const std::uint8_t* bytes, std::size_t length,
                   const net::AddressBytes& source);

 private:
  void form_pairs();
  Pair* next_pair_to_check(std::uint64_t now);
  bool send_check(Pair& pair);
  bool run_checks(std::int32_t timeout_ms);
  bool service_socket(int transport_index, std::int32_t timeout_ms);
  void handle_request(int transport_index, const StunReader& message,
                      const net::AddressBytes& source);
  void handle_response(int transport_index, const StunReader& message,
                       const net::AddressBytes& source);
  void permit_on_relays(const net::AddressBytes& address);
  void bind_selected_channel();
  void keep_path_alive(std::uint64_t now);
  // read_from reads one datagram from a transport: its length, 0 or less.
  int read_from(int transport_index, std::uint8_t* buffer, std::size_t capacity,
                net::AddressBytes& source, std::int32_t timeout_ms);
  bool send_from(int transport_index, const net::AddressBytes& destination,
                 const std::uint8_t* bytes, std::size_t length);
  void select(std::size_t pair_index);
  std::uint64_t deadline_after(std::int32_t timeout_ms);

  net::Clock& clock_;
  crypto::RandomSource& random_;

  std::shared_ptr<IceNetwork> network_;
  std::vector<std::unique_ptr<LocalTransport>> transports_;
  std::vector<Candidate> local_candidates_;
  std::vector<Candidate> remote_candidates_;
  std::vector<Pair> pairs_;
  std::string local_ufrag_;
  std::string local_password_;
  std::string remote_ufrag_;
  std::string remote_password_;
  std::function<void(const Candidate&)> on_candidate_;
  std::uint64_t tie_breaker_ = 0;
  std::uint64_t next_check_ms_ = 0;
  std::uint64_t relay_cursor_ = 0;
  std::uint64_t next_keepalive_ms_ = 0;
  std::int32_t selected_ = -1;
  bool controlling_ = false;
  bool gathered_ = false;
};

// make_ice_transport: a transport named "ice" over the agent's selected
// pair, sharing the agent; none without an agent or a selected pair.
std::unique_ptr<net::Transport> make_ice_transport(std::shared_ptr<IceAgent> agent);

}  // namespace qn::ice
