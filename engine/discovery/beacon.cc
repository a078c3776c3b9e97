/*
 * Announces this engine on the local network and keeps a table of the peers heard there. start
 * opens the socket, and each poll then sends what is due, feeds waiting datagrams through apply
 * into the table and finally expires silent entries. Whether beacons go to the multicast group or
 * to broadcast is not kept in a member: the socket's own SO_BROADCAST flag records it. Setting
 * next_send_ms_ to 0 is how other methods ask the next poll to send.
 */
#include "engine/discovery/beacon.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/bytes.h"

namespace qn::discovery {
namespace {

net::Endpoint ipv4_endpoint(const std::uint8_t (&addr)[4], std::uint16_t port) {
  net::AddressBytes a;
  a.family = 4;
  a.port = port;
  std::memcpy(a.addr, addr, 4);
  net::Endpoint e;
  net::Endpoint::from_address(a, e);
  return e;
}

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Multicast TTL and loop take one byte.
void set_byte(int fd, int name, unsigned char value) {
  ::setsockopt(fd, IPPROTO_IP, name, &value, sizeof value);
}

// fail_with closes fd and keeps the text; errno must still be the failed
// call's when the text is made from it.
int fail_with(int fd, std::string text, std::string& error) {
  error = std::move(text);
  ::close(fd);
  return -1;
}

// open_beacon_socket binds an IPv4 socket that several engines on one host
// can share, and joins the group on the default interface, or falls back to
// broadcast. Returns the descriptor, or -1 with error set.
int open_beacon_socket(std::uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = net::err_str("socket");
    return -1;
  }
  // Must come before bind: it is what lets a second engine bind the same port.
  if (!set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    return fail_with(fd, net::err_str("SO_REUSEADDR"), error);
  }
  // The result is ignored because a refusal here need not stop the beacon.
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return fail_with(fd, net::err_str("bind"), error);
  }
  // A TTL of 1 keeps the beacons from being routed beyond the local network.
  set_byte(fd, IP_MULTICAST_TTL, 1);
  // Loop delivers our multicasts to other engines on this host, and to ourselves, which apply
  // filters out.
  set_byte(fd, IP_MULTICAST_LOOP, 1);
  ip_mreq join{};
  // kGroup is already in network byte order, so it is copied without htonl.
  std::memcpy(&join.imr_multiaddr, kGroup, 4);
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  // Returning here leaves SO_BROADCAST off, which send_beacon reads as multicast being in use.
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) return fd;
  if (set_int(fd, SOL_SOCKET, SO_BROADCAST, 1)) return fd;
  return fail_with(
      fd, "neither multicast nor broadcast is available (" + std::to_string(errno) + ")", error);
}

// A failed query counts as off, so send_beacon then tries multicast first.
bool broadcast_on(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, &len) == 0 && on != 0;
}

// receive_now takes one waiting datagram without blocking: its length (0 for
// an empty one), or -1 when nothing waits or the read failed.
int receive_now(int fd, std::uint8_t* buffer, std::size_t capacity, net::Endpoint& source) {
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    // A datagram longer than capacity is cut and its cut length returned, so the buffer must be
    // larger than a valid beacon for oversized ones to be told apart.
    n = ::recvfrom(fd, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   &from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  source.clear();
  if (from_len > 0 && from_len <= sizeof source.storage) {
    std::memcpy(&source.storage, &from, from_len);
    source.len = from_len;
  }
  return static_cast<int>(n);
}

}  // namespace

// The fields fill the array exactly: 4 bytes of magic, 1 of version, 1 of kind, 2 of port and 32
// of fingerprint make 40.
std::array<std::uint8_t, kBeaconSize> write_beacon(const BeaconMessage& message) {
  std::array<std::uint8_t, kBeaconSize> out{};
  ByteWriter w{std::span<std::uint8_t>(out)};
  w.bytes(kMagic, sizeof kMagic)
      .u8(kBeaconVersion)
      .u8(message.kind)
      .u16(message.port)
      .bytes(message.fingerprint);
  return out;
}

bool read_beacon(std::span<const std::uint8_t> datagram, BeaconMessage& out) {
  if (datagram.size() != kBeaconSize) return false;
  ByteReader r(datagram);
  std::span<const std::uint8_t> magic;
  std::uint8_t version = 0;
  // Fields are read into a local first, because the chain below can stop half way and out must not
  // be left partly filled.
  BeaconMessage m;
  if (!r.bytes(sizeof kMagic, magic) || !std::equal(magic.begin(), magic.end(), kMagic) ||
      !r.u8(version) || version != kBeaconVersion || !r.u8(m.kind) || !r.u16(m.port) ||
      !r.copy(m.fingerprint)) {
    return false;
  }
  out = m;
  return true;
}

bool Beacon::start(const FingerprintBytes& fingerprint, std::uint16_t call_port,
                   std::uint16_t discovery_port, std::string& error) {
  // Comes first because the goodbye still needs the old socket, fingerprint and call port. It also
  // means that a start refused below has already ended the earlier run.
  stop();
  if (discovery_port == 0) {
    error = "discovery port must not be 0";
    return false;
  }
  const int fd = open_beacon_socket(discovery_port, error);
  if (fd < 0) return false;
  socket_.adopt(fd);
  // data_port_ is not reset, so a port set before start is announced from the first poll.
  fingerprint_ = fingerprint;
  call_port_ = call_port;
  discovery_port_ = discovery_port;
  peers_.clear();
  next_send_ms_ = 0;
  running_ = true;
  return true;
}

void Beacon::send_beacon(BeaconKind kind, std::uint16_t port) {
  if (socket_.fd < 0) return;
  BeaconMessage m;
  m.kind = static_cast<std::uint8_t>(kind);
  m.port = port;
  m.fingerprint = fingerprint_;
  const auto bytes = write_beacon(m);
  // Once multicast has failed, the socket stays on broadcast.
  if (!broadcast_on(socket_.fd)) {
    // Only a send of the full length counts as success.
    if (socket_.send_to(ipv4_endpoint(kGroup, discovery_port_), bytes.data(), bytes.size()) ==
        static_cast<int>(bytes.size())) {
      return;
    }
    // Turning the flag on moves this and later beacons to broadcast; the same bytes are then sent
    // again below, so the failed beacon is not lost.
    if (!set_int(socket_.fd, SOL_SOCKET, SO_BROADCAST, 1)) return;
  }
  socket_.send_to(ipv4_endpoint(kBroadcast, discovery_port_), bytes.data(), bytes.size());
}

int Beacon::poll() {
  if (!running_) return 0;
  const std::uint64_t now = clock_.now_ms();
  if (now >= next_send_ms_) {
    send_beacon(BeaconKind::kPresence, call_port_);
    // Sent after the presence because receivers ignore a data port from a peer they do not know
    // yet.
    if (data_port_ != 0) send_beacon(BeaconKind::kDataPort, data_port_);
    // Counted from now rather than from the missed due time, so a late poll causes no burst: due
    // at 2000 but polled at 5000, the next is due at 7000.
    next_send_ms_ = now + kIntervalMs;
  }
  // Bounded, so that a flood on the port cannot hold the polling thread;
  // the rest waits for the next poll.
  int applied = 0;
  std::uint8_t buffer[kReceiveBuffer];
  for (int i = 0; i < kMaxReadsPerPoll; ++i) {
    net::Endpoint source;
    const int n = receive_now(socket_.fd, buffer, sizeof buffer, source);
    if (n < 0) break;
    if (apply({buffer, static_cast<std::size_t>(n)}, source, now)) ++applied;
  }
  // Runs after the reads, so a beacon already waiting can refresh its peer before that peer is
  // judged silent.
  expire(now);
  return applied;
}

// The pointer goes into peers_ and is valid only until an entry is added or erased.
BeaconPeer* Beacon::find(const FingerprintBytes& fingerprint) {
  for (BeaconPeer& p : peers_) {
    if (p.fingerprint == fingerprint) return &p;
  }
  return nullptr;
}

bool Beacon::apply(std::span<const std::uint8_t> datagram, const net::Endpoint& source,
                   std::uint64_t now_ms) {
  BeaconMessage m;
  // Our own beacons come back through multicast loop and broadcast.
  if (!read_beacon(datagram, m) || m.fingerprint == fingerprint_) return false;
  BeaconPeer* peer = find(m.fingerprint);
  switch (static_cast<BeaconKind>(m.kind)) {
    case BeaconKind::kGoodbye:
      // The pointer's offset from data() gives the index to erase; the others keep their order.
      if (peer != nullptr) peers_.erase(peers_.begin() + (peer - peers_.data()));
      return true;
    case BeaconKind::kDataPort:
      // A data port is only taken from a peer already known by its presence.
      if (peer == nullptr) return false;
      peer->data_port = m.port;
      // last_seen_ms is left alone, so data-port beacons alone do not keep a peer listed.
      peer->data_port_seen_ms = now_ms;
      return true;
    case BeaconKind::kPresence:
      if (peer == nullptr) {
        peer = &peers_.emplace_back();
        peer->fingerprint = m.fingerprint;
      }
      // Overwritten by each presence, so a peer that changes address is followed without a new
      // entry.
      peer->endpoint = source;
      peer->port = m.port;
      peer->last_seen_ms = now_ms;
      return true;
  }
  return false;
}

void Beacon::expire(std::uint64_t now_ms) {
  // Walks backwards, so that an erase only shifts entries already checked.
  for (std::size_t i = peers_.size(); i-- > 0;) {
    BeaconPeer& p = peers_[i];
    // The first test guards the unsigned subtraction: a peer seen at 30000 with now at 18000 would
    // otherwise wrap to a huge age and be dropped. The limit is strict: seen at 10000, a peer
    // stays at 18000 and goes at 18001.
    if (p.last_seen_ms < now_ms && now_ms - p.last_seen_ms > kExpiryMs) {
      peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (p.data_port != 0 && p.data_port_seen_ms < now_ms &&
               now_ms - p.data_port_seen_ms > kExpiryMs) {
      p.data_port = 0;
    }
  }
}

void Beacon::set_data_port(std::uint16_t port) {
  // Without this, setting the same port repeatedly would send beacons on every poll.
  if (port == data_port_) return;
  data_port_ = port;
  next_send_ms_ = 0;
}

void Beacon::say_goodbye() {
  if (running_) send_beacon(BeaconKind::kGoodbye, call_port_);
}

void Beacon::stop() {
  if (running_) {
    // Has to go out before the socket is closed below.
    say_goodbye();
    running_ = false;
  }
  socket_.close();
  peers_.clear();
  next_send_ms_ = 0;
}

}  // namespace qn::discovery
