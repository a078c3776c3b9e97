// The local-network discovery functions of the C interface.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/discovery/beacon.h"
#include "engine/net/socket.h"
#include "engine/qn_api/discovery_handle.h"
#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

// Separates the beacon's live table from the copy that callers read by index, so that indexes and
// the count stay consistent from one poll to the next.
struct qn_discovery {
  explicit qn_discovery(qn::net::Clock& clock) : beacon(clock) {}
  qn::discovery::Beacon beacon;
  // The table as the last poll left it; the read functions see only this.
  std::vector<qn::discovery::BeaconPeer> snapshot;
};

namespace {

// The one range check for the functions that read by index. The pointer leads into the snapshot,
// which the next poll replaces, so it must not be kept across a poll.
const qn::discovery::BeaconPeer* snapshot_peer(const qn_discovery* discovery, std::int32_t index) {
  if (discovery == nullptr || index < 0 ||
      static_cast<std::size_t>(index) >= discovery->snapshot.size()) {
    return nullptr;
  }
  return &discovery->snapshot[static_cast<std::size_t>(index)];
}

}  // namespace

namespace qn::api {

qn_status discovery_start(const std::uint8_t* fp, std::uint16_t call_port,
                          std::uint16_t discovery_port, net::Clock& clock, qn_discovery** out) {
  // Cleared ahead of the argument check, so a null fp also leaves the caller with a null handle.
  if (out != nullptr) *out = nullptr;
  if (fp == nullptr || out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  try {
    if (!net::ensure_network()) return QN_ERR_NETWORK;
    // The unique_ptr owns the handle until release, so a failed start or an exception frees it.
    std::unique_ptr<qn_discovery> handle(new (std::nothrow) qn_discovery(clock));
    if (!handle) return QN_ERR_OUT_OF_MEMORY;
    qn::discovery::FingerprintBytes own;
    // The length comes from own, so fp must point to at least that many bytes.
    std::memcpy(own.data(), fp, own.size());
    std::string error;  // the reason does not cross the interface
    if (!handle->beacon.start(own, call_port, discovery_port, error)) return QN_ERR_NETWORK;
    *out = handle.release();
    return QN_OK;
  } catch (const std::bad_alloc&) {
    return QN_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return QN_ERR_NETWORK;
  }
}

}  // namespace qn::api

extern "C" {

qn_status qn_discovery_start(const uint8_t* fp, uint16_t call_port, uint16_t discovery_port,
                             qn_discovery** out) {
  return qn::api::discovery_start(fp, call_port, discovery_port, qn::net::engine_clock(), out);
}

void qn_discovery_free(qn_discovery* discovery) { delete discovery; }

int32_t qn_discovery_poll(qn_discovery* discovery) {
  if (discovery == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // Memory running out while the table grows or is copied is the one way
  // this can fail.
  try {
    // Polling comes before the copy so that the snapshot includes what this poll applied. The
    // returned number is what poll reports, not the size of the table; qn_discovery_peer_count
    // gives that, and is 0 until the first poll has filled the snapshot.
    const std::int32_t applied = discovery->beacon.poll();
    discovery->snapshot = discovery->beacon.peers();
    return applied;
  } catch (...) {
    return QN_ERR_NETWORK;
  }
}

int32_t qn_discovery_peer_count(const qn_discovery* discovery) {
  if (discovery == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return static_cast<std::int32_t>(discovery->snapshot.size());
}

qn_status qn_discovery_peer_at(const qn_discovery* discovery, int32_t index,
                               qn_discovery_peer* out) {
  const qn::discovery::BeaconPeer* peer = snapshot_peer(discovery, index);
  if (peer == nullptr || out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return qn::api::guarded([&] {
    // Starts zeroed and is copied to *out only when complete, so an exception while the host text
    // is made leaves the caller's record unchanged.
    qn_discovery_peer record{};
    std::memcpy(record.fingerprint, peer->fingerprint.data(), sizeof record.fingerprint);
    qn::api::write_text(peer->endpoint.to_string(), record.host, sizeof record.host);
    record.port = peer->port;
    record.last_seen_ms = peer->last_seen_ms;
    *out = record;
    return QN_OK;
  });
}

qn_status qn_discovery_set_data_port(qn_discovery* discovery, uint16_t port) {
  if (discovery == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // Goes to the beacon directly, while a peer's data port is read from the snapshot and so changes
  // only with a poll.
  discovery->beacon.set_data_port(port);
  return QN_OK;
}

int32_t qn_discovery_peer_data_port(const qn_discovery* discovery, int32_t index) {
  const qn::discovery::BeaconPeer* peer = snapshot_peer(discovery, index);
  // The error code is negative, which keeps it apart from a port number, 0 included.
  return peer != nullptr ? peer->data_port : QN_ERR_INVALID_ARGUMENT;
}

}  // extern "C"
