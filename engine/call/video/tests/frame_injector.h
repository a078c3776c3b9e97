// Test-only frame source: stores encoded frames in a sender the way a real
// encoder would, numbering them consecutively and making a keyframe
// whenever the sender asks for one.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/call/video/video_sender.h"

namespace qn::call::video::testing {

class FrameInjector {
 public:
  struct Pushed {
    std::uint32_t frame_id;
    bool keyframe;
  };

  // Stores `bytes` as the next frame and queues all its fragments.
  Pushed push(VideoSender& sender, std::uint64_t now, std::vector<std::uint8_t> bytes,
              std::uint32_t timestamp, std::uint8_t aux_bits = 0) {
    bool key = sender.keyframe_due || sender.keyframe_asked;
    sender.keyframe_due = sender.keyframe_asked = false;
    auto frame = std::make_shared<VideoSender::Stored>();
    frame->frame_id = next_id_++;
    frame->keyframe = key ? 1 : 0;
    frame->aux_bits = aux_bits;
    frame->timestamp = timestamp;
    frame->stored_at = now;
    frame->bytes = std::move(bytes);
    std::uint32_t n = fragment_count(static_cast<std::uint32_t>(frame->bytes.size()));
    sender.history.push_back(frame);
    for (std::uint32_t i = 0; i < n; ++i) {
      sender.queue.push_back({frame, static_cast<std::uint16_t>(i), false, now});
    }
    sender.forget_old(now);
    return {frame->frame_id, key};
  }

  std::uint32_t next_id() const { return next_id_; }

 private:
  std::uint32_t next_id_ = 0;
};

}  // namespace qn::call::video::testing
