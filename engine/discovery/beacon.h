// The local-network beacon: a 40-byte "QND1" datagram sent every 2 seconds
// to an IPv4 multicast group (or, where multicast does not work, to the
// broadcast address) on one UDP port, and the table of peers heard on it.
// Nothing in a beacon is authenticated; it only says where a fingerprint
// can be dialled. The call handshake proves who answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/net/clock.h"
#include "engine/net/endpoint.h"
#include "engine/net/socket.h"

namespace qn::discovery {

using FingerprintBytes = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBeaconSize = 40;
inline constexpr std::uint8_t kMagic[4] = {'Q', 'N', 'D', '1'};
inline constexpr std::uint8_t kBeaconVersion = 1;
inline constexpr std::uint8_t kGroup[4] = {239, 255, 77, 66};  // administratively scoped
inline constexpr std::uint8_t kBroadcast[4] = {255, 255, 255, 255};
inline constexpr std::uint16_t kDiscoveryPort = 7788;
inline constexpr std::uint64_t kIntervalMs = 2000;
// A peer (or its data port) silent for more than this is forgotten.
inline constexpr std::uint64_t kExpiryMs = 8000;
inline constexpr int kMaxReadsPerPoll = 64;
inline constexpr std::size_t kReceiveBuffer = 1024;

enum class BeaconKind : std::uint8_t { kPresence = 1, kGoodbye = 2, kDataPort = 3 };

// One beacon as it travels. kind is kept as read: the table ignores kinds it
// does not know.
struct BeaconMessage {
  std::uint8_t kind = 0;
  std::uint16_t port = 0;  // call port (presence, goodbye) or data port
  FingerprintBytes fingerprint{};
};

std::array<std::uint8_t, kBeaconSize> write_beacon(const BeaconMessage& message);
// read_beacon accepts exactly 40 bytes that start with the magic and carry
// version 1; out is untouched otherwise.
bool read_beacon(std::span<const std::uint8_t> datagram, BeaconMessage& out);

// One entry of the peer table.
struct BeaconPeer {
  FingerprintBytes fingerprint{};
  net::Endpoint endpoint;  // source of the latest presence beacon
  std::uint16_t port = 0;  // call port of the latest presence beacon
  std::uint64_t last_seen_ms = 0;
  std::uint16_t data_port = 0;  // 0 for none
  std::uint64_t data_port_seen_ms = 0;
};

// Beacon sends and hears beacons on one IPv4 socket. One thread owns it;
// poll never blocks. Time comes from the clock given at construction, which
// must outlive the beacon.
class Beacon {
 public:
  explicit Beacon(net::Clock& clock = net::engine_clock()) : clock_(clock) {}
  ~Beacon() { stop(); }
  Beacon(const Beacon&) = delete;
  Beacon& operator=(const Beacon&) = delete;

  // start stops a running beacon (with its goodbye), opens and joins, and
  // begins afresh with an empty table and beacons due at once. On failure
  // error says why and the beacon is stopped.
  bool start(const FingerprintBytes& fingerprint, std::uint16_t call_port,
             std::uint16_t discovery_port, std::string& error);
  // poll sends due beacons, reads at most 64 waiting datagrams and expires
  // silent peers. Returns how many beacons were applied (not whether the
  // table changed); 0 when not running.
  int poll();
  // apply is what poll does with one received datagram: true when it
  // counted as an applied beacon.
  bool apply(std::span<const std::uint8_t> datagram, const net::Endpoint& source,
             std::uint64_t now_ms);
  // expire drops peers silent for more than 8000 ms and data ports not
  // refreshed for as long.
  void expire(std::uint64_t now_ms);

  std::vector<BeaconPeer> peers() const { return peers_; }
  // set_data_port: a new value makes beacons due at once; 0 stops the
  // data-port beacons.
  void set_data_port(std::uint16_t port);
  void say_goodbye();
  // stop says goodbye when running, closes the socket and empties the table.
  void stop();

  bool running() const { return running_; }
  std::uint16_t data_port() const { return data_port_; }
  std::uint64_t next_send_ms() const { return next_send_ms_; }

 private:
  void send_beacon(BeaconKind kind, std::uint16_t port);
  BeaconPeer* find(const FingerprintBytes& fingerprint);

  net::Clock& clock_;
  net::UdpSocket socket_;
  FingerprintBytes fingerprint_{};
  std::uint16_t call_port_ = 0;
  std::uint16_t data_port_ = 0;
  std::uint16_t discovery_port_ = kDiscoveryPort;
  std::uint64_t next_send_ms_ = 0;
  bool running_ = false;
  std::vector<BeaconPeer> peers_;  // in order of first arrival
};

}  // namespace qn::discovery
