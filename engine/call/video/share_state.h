// Where the two requests to show video stand; shared by the engine's video
// channel and the core's wrapper of the call (the C interface carries them
// as their numbers).
#pragma once

#include <cstdint>

namespace qn::call::video {

// Where our request to show our video stands.
enum class ShareState : std::uint8_t {
  None = 0,
  Asking = 1,
  Asked = 2,
  Accepted = 3,
  Declined = 4
};
// Where the peer's request to show us its video stands.
enum class PeerShareState : std::uint8_t { None = 0, Asked = 1, Accepted = 2, Declined = 3 };

}  // namespace qn::call::video
