// The core's handle on local-network discovery: one engine discovery handle
// that beacons our fingerprint and call port, and the peers it has heard.
// One thread owns a Discovery; poll it regularly (beacons go out every 2 s
// and peers silent for 8 s are forgotten). Dropping it says goodbye.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/net/clock.h"
#include "engine_binding/error.h"

struct qn_discovery;

namespace qn::discovery {

using error::Error;

struct Peer {
  // Where the peer's latest presence beacon came from: "a.b.c.d:port".
  std::string endpoint;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t last_seen_ms = 0;
  std::uint16_t port = 0;       // call port
  std::uint16_t data_port = 0;  // 0 for none

  // host is endpoint without its port (an IPv6 address keeps its brackets).
  std::string host() const;
};

class Discovery {
 public:
  static Result<Discovery, Error> start(const std::array<std::uint8_t, 32>& fingerprint,
                                        std::uint16_t call_port, std::uint16_t discovery_port);
  // The same on a clock of the caller's, which must outlive the Discovery:
  // for tests on virtual time.
  static Result<Discovery, Error> start(const std::array<std::uint8_t, 32>& fingerprint,
                                        std::uint16_t call_port, std::uint16_t discovery_port,
                                        net::Clock& clock);

  Discovery(Discovery&& other) noexcept;
  Discovery& operator=(Discovery&& other) noexcept;
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;
  ~Discovery();

  // poll returns how many beacons were applied, which is often non-zero on
  // a steady network: read peers to see who is there.
  Result<std::int32_t, Error> poll();
  // peers lists the peers as the last poll left them.
  std::vector<Peer> peers() const;
  void set_data_port(std::uint16_t port);

 private:
  explicit Discovery(qn_discovery* handle) : handle_(handle) {}
  qn_discovery* handle_ = nullptr;
};

}  // namespace qn::discovery
