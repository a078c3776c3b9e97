// The two texts that a client signs with its identity: registration, and
// reading its own mailbox. Both name the lower-cased fingerprint URI and
// the hour, so a signature is good for that identity and hour only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/rendezvous/deployment.h"

namespace ostrelid::rendezvous {

// hours_since_epoch: whole hours since 1970-01-01 00:00 UTC; 0 before then.
std::uint64_t hours_since_epoch(std::chrono::system_clock::time_point now);

// register_text: register label, lower-cased URI, "::", hours.
std::string register_text(const SignedLabels& labels, std::string_view uri, std::uint64_t hours);
// mailbox_text: mailbox label, lower-cased URI, ":", hours.
std::string mailbox_text(const SignedLabels& labels, std::string_view uri, std::uint64_t hours);

}  // namespace ostrelid::rendezvous
