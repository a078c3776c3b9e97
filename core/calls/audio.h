// Audio: how the calls service drives a call's media. The desktop plugs in
// the computer's microphone and speaker; tests plug in a recording side.
// The service calls start when a call's media begins and whenever it holds
// no handle; dropping the handle stops the media. Neither operation may
// call back into the calls service: it calls them under its state lock.
#pragma once

#include <memory>
#include <string>

#include "engine/base/result.h"
#include "engine_binding/call.h"

namespace ostrelid::calls {

// MediaHandle: whatever keeps the media of one call running; destroying it
// stops them. Handles move between threads.
class MediaHandle {
 public:
  virtual ~MediaHandle() = default;
};

class Audio {
 public:
  virtual ~Audio() = default;
  // start connects call's audio; an error text is shown as the active
  // view's audio problem and start is tried again later.
  virtual qn::Result<std::unique_ptr<MediaHandle>, std::string> start(
      const std::shared_ptr<qn::call::Call>& call, const std::string& route) = 0;
  // drives_capture: true when this side feeds the call's outgoing audio, so
  // a stall of that audio means the capture stopped and start runs again.
  virtual bool drives_capture() const = 0;
};

}  // namespace ostrelid::calls
