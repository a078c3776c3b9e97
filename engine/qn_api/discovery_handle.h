// The discovery functions on a clock of the caller's choosing, for tests
// that run beacons on virtual time. Not part of the C interface.
#pragma once

#include <cstdint>

#include "engine/net/clock.h"
#include "engine/qn_api/qn_api.h"

namespace qn::api {

// discovery_start is qn_discovery_start with every time read from clock,
// which must outlive the handle.
qn_status discovery_start(const std::uint8_t* fp, std::uint16_t call_port,
                          std::uint16_t discovery_port, net::Clock& clock, qn_discovery** out);

}  // namespace qn::api
