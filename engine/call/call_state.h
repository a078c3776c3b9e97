// The states of a call, shared by the engine's call and the core's wrapper
// of it (the C interface carries them as their numbers).
#pragma once

#include <cstdint>

namespace qn::call {

enum class CallState : std::int32_t {
  New = 0,
  Started = 1,
  Handshaking = 2,
  InCall = 3,
  Ended = 4,
  Failed = 5,
};

// state_name: the state's printable name.
constexpr const char* state_name(CallState state) {
  switch (state) {
    case CallState::New:
      return "New";
    case CallState::Started:
      return "Started";
    case CallState::Handshaking:
      return "Handshaking";
    case CallState::InCall:
      return "InCall";
    case CallState::Ended:
      return "Ended";
    case CallState::Failed:
      return "Failed";
  }
  return "Failed";
}

}  // namespace qn::call
