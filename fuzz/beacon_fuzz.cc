// The beacon reader and the peer table on arbitrary datagrams. The input is
// a run of records: a length byte (taken mod 48, so that 40-byte beacons are
// common), a time step in ms, then the datagram. What reads must write back
// to the same bytes; the table must never hold our own fingerprint or one
// fingerprint twice, nor a peer silent past the expiry.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/discovery/beacon.h"
#include "engine/net/clock.h"
#include "engine/net/endpoint.h"

namespace {

using qn::discovery::Beacon;
using qn::discovery::BeaconMessage;

void check_table(const Beacon& table, std::uint64_t now) {
  const auto peers = table.peers();
  const qn::discovery::FingerprintBytes own{};  // a never-started beacon's
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i].fingerprint == own) std::abort();
    if (now > peers[i].last_seen_ms + qn::discovery::kExpiryMs) std::abort();
    for (std::size_t j = i + 1; j < peers.size(); ++j) {
      if (peers[i].fingerprint == peers[j].fingerprint) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::net::VirtualClock clock;
  Beacon table(clock);
  qn::net::Endpoint source;
  qn::net::Endpoint::from_literal("198.18.0.9", 7788, source);
  std::uint64_t now = 1000;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::size_t len = std::min<std::size_t>(data[i] % 48, size - i - 2);
    now += data[i + 1] * 50u;
    const std::span<const std::uint8_t> datagram(data + i + 2, len);
    i += 2 + len;

    BeaconMessage m;
    if (qn::discovery::read_beacon(datagram, m)) {
      const auto back = qn::discovery::write_beacon(m);
      if (!std::equal(back.begin(), back.end(), datagram.begin(), datagram.end())) std::abort();
    }
    table.apply(datagram, source, now);
    table.expire(now);
    check_table(table, now);
  }
  return 0;
}
