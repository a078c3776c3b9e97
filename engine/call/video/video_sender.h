// The sending half of a call's video: keeps recent frames for repair, cuts
// them into fragments, paces them with a token bucket, puts repairs ahead of
// new fragments and abandons a backlog that falls too far behind; and the
// rate controller that picks the send rate from the peer's feedback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/call/video/video_format.h"

namespace qn::call::video {

class VideoSender {
 public:
  // One encoded frame, shared read-only by the history and its queued fragments.
  struct Stored {
    std::uint32_t frame_id = 0;
    std::uint8_t keyframe = 0;
    std::uint8_t aux_bits = 0;
    std::uint32_t timestamp = 0;
    std::uint64_t stored_at = 0;
    std::vector<std::uint8_t> bytes;  // at most kMaxFrameBytes
  };

  struct Queued {
    std::shared_ptr<const Stored> frame;
    std::uint16_t index = 0;
    bool retransmit = false;
    std::uint64_t queued_at = 0;
  };

  static constexpr std::uint64_t kBacklogLimitMs = 500;
  static constexpr std::size_t kHistoryFrames = 64;
  static constexpr std::uint64_t kHistoryMs = 1000;
  static constexpr std::size_t kFragmentOverhead = 30;  // counted per fragment against the bucket

  // A frame source stores frames at the back of `history` and their
  // fragments at the back of `queue`; the two keyframe flags tell it when
  // to encode a keyframe.
  std::deque<std::shared_ptr<const Stored>> history;
  std::deque<Queued> queue;
  bool keyframe_due = true;
  bool keyframe_asked = true;
  double tokens = 0;
  std::uint64_t last_refill = 0;
  bool bucket_started = false;
  std::uint32_t retransmits_sent = 0;
  std::uint64_t bytes_sent = 0;

  void reset();
  // Writes one VideoFragment body into `buffer` when one is due and paid for.
  bool next(std::uint64_t now, std::uint32_t rate_bps, std::uint8_t* buffer, std::size_t capacity,
            std::size_t* length);
  void on_nack(const NackEntry* entries, std::size_t count, std::uint64_t now);
  std::uint64_t queue_delay_ms(std::uint64_t now) const;
  void forget_old(std::uint64_t now);
  void refill(std::uint64_t now, std::uint32_t rate_bps);

  // Bucket growth in bytes per millisecond and its size, at a rate.
  static double bytes_per_ms(std::uint32_t rate_bps);
  static double bucket_size(std::uint32_t rate_bps);

 private:
  void abandon_backlog();
  void insert_repairs(std::vector<Queued>& repairs);
};

class RateController {
 public:
  static constexpr std::uint32_t kStartRate = 300000;
  static constexpr std::uint32_t kMinRate = 100000;
  static constexpr std::uint32_t kMaxRate = 2500000;

  std::uint32_t rate = kStartRate;
  std::uint64_t last_report = 0;
  std::uint64_t last_tick_cut = 0;
  std::uint64_t last_queue_cut = 0;
  std::uint64_t last_voice_cut = 0;
  bool queue_cut_done = false;
  bool voice_cut_done = false;

  void reset(std::uint64_t now);
  // `measured_bps`: what this side really sent since the previous report.
  void on_report(const ReceiverReport& report, std::uint32_t measured_bps, std::uint64_t now);
  void on_queue_delay(std::uint64_t delay_ms, std::uint64_t now);
  void on_voice_loss(std::uint32_t loss_per_mille, std::uint64_t now);
  void tick(std::uint64_t now);
  void cut(std::uint32_t percent);
};

}  // namespace qn::call::video
