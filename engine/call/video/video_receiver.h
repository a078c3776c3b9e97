// The receiving half of a call's video: reassembles fragments into frames
// within fixed bounds, hands frames out strictly in order (or from the next
// complete keyframe when the order is lost), and produces the feedback the
// sender needs: Nacks, keyframe requests and receiver reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "engine/call/video/video_format.h"

namespace qn::call::video {

// No member is a lock or an atomic, so callers must keep calls on one object from overlapping.
// Time comes in through the `now` arguments.
class VideoReceiver {
 public:
  struct Partial {
    FragmentHeader header;  // as first seen, with retransmit and index kept 0
    std::vector<std::uint8_t> bytes;
    std::vector<bool> have;
    std::uint16_t received = 0;
    std::uint16_t highest_index = 0;
    std::uint64_t first_arrival = 0;
    std::uint64_t gap_since = 0;  // 0 while no gap is known
    std::uint64_t last_nack = 0;
    int nacks = 0;
    // Compares counts instead of scanning `have`, so `received` may grow only once per distinct
    // index. With a count of 3, taking indexes 0, 1 and 1 as three would make a frame with a hole
    // look whole.
    bool complete() const { return received == header.count; }
  };

  // Unlike Partial this has no header, so the frame's fragment count is unknown and single indexes
  // cannot be named; on the sending side kNackWholeFrame covers that case.
  struct Missing {
    std::uint64_t since = 0;
    std::uint64_t last_nack = 0;
    int nacks = 0;
  };

  static constexpr std::size_t kMaxPartials = 24;
  // 4 MiB, which over kMaxPartials frames is about 174 KB each.
  static constexpr std::uint64_t kMaxBuffered = 4194304;
  static constexpr std::size_t kMaxReady = 8;
  // Shorter than VideoSender::kHistoryMs (1000), the age past which the sender forgets a frame and
  // can no longer repair it.
  static constexpr std::uint64_t kGiveUpMs = 500;
  static constexpr std::size_t kMissingPerStep = 32;

  // Ordered by frame id, so begin() is the lowest one held; erasing an entry leaves iterators to
  // the others valid.
  std::map<std::uint32_t, Partial> partials;
  std::map<std::uint32_t, Missing> missing;
  std::deque<std::pair<FrameInfo, std::vector<std::uint8_t>>> ready;
  std::uint64_t buffered = 0;
  // Starts true because a new receiver has no earlier frame to build on, just like one that has
  // lost the order.
  bool broken = true;
  std::uint32_t next_id = 0;
  std::uint32_t last_delivered = 0;
  std::uint32_t highest = 0;
  bool started = false;
  bool keyframe_wanted = false;
  std::uint64_t last_keyframe_request = 0;
  bool keyframe_requested = false;
  std::uint64_t first_fragment_at = 0;
  // Kept apart from the numbers below, since 0 is a counter value like any other.
  bool seq_started = false;
  std::uint32_t seq_base = 0;
  std::uint32_t seq_highest = 0;
  std::uint32_t seq_count = 0;
  std::uint64_t last_report_at = 0;
  bool report_started = false;
  std::uint64_t report_bytes = 0;
  std::uint32_t delivered_since = 0;
  std::uint32_t dropped_since = 0;
  std::uint32_t delivered_total = 0;
  std::uint32_t dropped_total = 0;
  std::uint32_t keyframe_requests = 0;

  void reset();
  void on_sequence(std::uint32_t counter);
  void on_fragment(const FragmentHeader& header, const std::uint8_t* payload, std::size_t length,
                   std::uint64_t now);
  void tick(std::uint64_t now);
  std::size_t take_nacks(NackEntry* entries, std::size_t max, std::uint64_t now);
  bool take_keyframe_request(std::uint64_t now, std::uint32_t* frame_id);
  ReceiverReport take_report(std::uint64_t now, bool silence_is_loss);
  bool next_frame(std::vector<std::uint8_t>* bytes, FrameInfo* info);

 private:
  void note_overtaken(std::uint32_t frame_id, std::uint64_t now);
  bool make_room(std::uint32_t frame_bytes);
  void deliver_ready();
  void deliver(std::uint32_t id);
  void break_chain(std::uint64_t now);
  void drop_partial(std::map<std::uint32_t, Partial>::iterator it);
  void give_up(std::uint32_t frames);
  void mark_missing_up_to(std::uint32_t from, std::uint32_t end, std::uint64_t now);
  void tick_broken(std::uint64_t now);
  void tick_in_order(std::uint64_t now);
  std::size_t nack_missing(NackEntry* entries, std::size_t max, std::uint64_t now);
  std::size_t nack_partials(NackEntry* entries, std::size_t max, std::uint64_t now);
};

}  // namespace qn::call::video
