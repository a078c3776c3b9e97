// Why a resend runs: one byte, as the resend engine's callers pass it.
#pragma once

#include <cstdint>

namespace ostrelid::chats {

enum class ResendTrigger : std::uint8_t {
  kStart = 0,
  kNetwork = 1,
  kCallUp = 2,
  kCallDown = 3,
  kArrived = 4,
  kTimer = 5,
  kRetry = 6,
  kLink = 7,
};

}  // namespace ostrelid::chats
