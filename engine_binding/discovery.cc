/*
 * Owns one engine discovery handle and turns its C records into Peer values. start obtains the
 * handle on a given clock or the engine's own, poll drives it, and peers copies out what the
 * handle holds at that moment. Numbers and texts from the engine are bounded or repaired before
 * they reach a Peer.
 */
#include "engine_binding/discovery.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "engine/qn_api/discovery_handle.h"
#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::discovery {

std::string Peer::host() const {
  // The last colon is the one before the port, as an IPv6 address has colons of its own. Without a
  // colon the whole endpoint is returned.
  const std::size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

Result<Discovery, Error> Discovery::start(const std::array<std::uint8_t, 32>& fingerprint,
                                          std::uint16_t call_port, std::uint16_t discovery_port) {
  return start(fingerprint, call_port, discovery_port, net::engine_clock());
}

Result<Discovery, Error> Discovery::start(const std::array<std::uint8_t, 32>& fingerprint,
                                          std::uint16_t call_port, std::uint16_t discovery_port,
                                          net::Clock& clock) {
  qn_discovery* handle = nullptr;
  const qn_status s =
      api::discovery_start(fingerprint.data(), call_port, discovery_port, clock, &handle);
  if (s != QN_OK) return fail(Error(s));
  return Discovery(handle);
}

Discovery::Discovery(Discovery&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Discovery& Discovery::operator=(Discovery&& other) noexcept {
  if (this != &other) {
    // The old handle is freed before other's is taken, and self-assignment is skipped so that it
    // is not freed while still in use.
    qn_discovery_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Discovery::~Discovery() { qn_discovery_free(handle_); }

Result<std::int32_t, Error> Discovery::poll() {
  const std::int32_t n = qn_discovery_poll(handle_);
  // Count and status share one number: below zero it is an error, while 0 is a success with no
  // beacons applied.
  if (n < 0) return fail(Error(n));
  return n;
}

std::vector<Peer> Discovery::peers() const {
  std::vector<Peer> out;
  // A negative status counts as no peers, so the loop does not run.
  const std::int32_t n = std::max<std::int32_t>(qn_discovery_peer_count(handle_), 0);
  for (std::int32_t i = 0; i < n; ++i) {
    qn_discovery_peer record{};
    if (qn_discovery_peer_at(handle_, i, &record) != QN_OK) continue;
    Peer p;
    p.endpoint =
        text::utf8_lossy(std::string_view(record.host, strnlen(record.host, sizeof record.host)));
    std::memcpy(p.fingerprint.data(), record.fingerprint, p.fingerprint.size());
    p.last_seen_ms = record.last_seen_ms;
    p.port = record.port;
    const std::int32_t data_port = qn_discovery_peer_data_port(handle_, i);
    // Anything outside the port range becomes 0, meaning none. A bare cast would turn 70000 into
    // port 4464 and a negative status into some other port.
    p.data_port = data_port >= 0 && data_port <= 65535 ? static_cast<std::uint16_t>(data_port) : 0;
    out.push_back(std::move(p));
  }
  return out;
}

void Discovery::set_data_port(std::uint16_t port) { qn_discovery_set_data_port(handle_, port); }

}  // namespace qn::discovery
