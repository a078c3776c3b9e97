// Network probes for the desktop's network check: the local address of the
// default route, and a late timer that tells the machine slept.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ostrelid::network {

// default_route: the local IPv4 address the system would use for traffic
// to the internet, or nothing (no network, no IPv4 address). Nothing is
// sent: a UDP socket is only connected.
std::optional<std::string> default_route();

// slept: the elapsed time exceeds the expected time by more than 30 s.
bool slept(std::chrono::nanoseconds expected, std::chrono::nanoseconds elapsed);

}  // namespace ostrelid::network
