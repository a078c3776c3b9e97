/*
 * Sends queued fragments at a paced rate and adjusts that rate from feedback. A frame source fills
 * the history and the queue; next() takes at most one fragment off the front per call, once the
 * token bucket can pay for it, and on_nack() queues lost fragments again from the history. Both
 * containers share a frame through shared_ptr, so a queued fragment keeps its frame alive after
 * the history drops it. RateController is independent of the sender: reports can raise or lower
 * its rate, while queue delay, voice loss and silence only cut it.
 */
#include "engine/call/video/video_sender.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace qn::call::video {
namespace {

// The index fills the low 16 bits, so no two pairs collide: frame 1, index 2 gives 65538.
std::uint64_t fragment_key(std::uint32_t frame_id, std::uint16_t index) {
  return (std::uint64_t{frame_id} << 16) | index;
}

}  // namespace

void VideoSender::reset() {
  history.clear();
  queue.clear();
  keyframe_due = true;
  keyframe_asked = true;
  tokens = 0;
  bucket_started = false;
}

// Pays out 2.5 times the nominal rate: 300000 bps gives 93.75 bytes per ms, not 37.5.
double VideoSender::bytes_per_ms(std::uint32_t rate_bps) {
  return static_cast<double>(rate_bps) * 250.0 / 100.0 / 8000.0;
}

// Holds 40 ms of growth, 3750 bytes at 300000 bps. The floor applies below 192000 bps; a fragment
// costing more than the cap could never be paid for.
double VideoSender::bucket_size(std::uint32_t rate_bps) {
  return std::max(40.0 * bytes_per_ms(rate_bps), 2400.0);
}

void VideoSender::refill(std::uint64_t now, std::uint32_t rate_bps) {
  double cap = bucket_size(rate_bps);
  if (!bucket_started) {
    tokens = cap;
    bucket_started = true;
    last_refill = now;
    return;
  }
  // The test keeps a clock that steps back from wrapping the unsigned difference.
  if (now > last_refill) {
    tokens += bytes_per_ms(rate_bps) * static_cast<double>(now - last_refill);
    last_refill = now;
  }
  tokens = std::min(tokens, cap);
}

std::uint64_t VideoSender::queue_delay_ms(std::uint64_t now) const {
  if (queue.empty()) return 0;
  // Repairs sit in front with a fresh queued_at and would hide the age of the new fragments behind
  // them.
  auto it = std::find_if(queue.begin(), queue.end(), [](const Queued& q) { return !q.retransmit; });
  const Queued& oldest = it == queue.end() ? queue.front() : *it;
  return now > oldest.queued_at ? now - oldest.queued_at : 0;
}

void VideoSender::abandon_backlog() {
  queue.clear();
  history.clear();
  keyframe_due = true;
  keyframe_asked = true;
}

bool VideoSender::next(std::uint64_t now, std::uint32_t rate_bps, std::uint8_t* buffer,
                       std::size_t capacity, std::size_t* length) {
  if (queue_delay_ms(now) > kBacklogLimitMs) abandon_backlog();
  refill(now, rate_bps);
  if (queue.empty()) return false;
  const Queued& entry = queue.front();
  const Stored& frame = *entry.frame;
  FragmentHeader h;
  h.keyframe = frame.keyframe != 0;
  h.retransmit = entry.retransmit;
  h.aux_bits = frame.aux_bits;
  h.frame_id = frame.frame_id;
  h.timestamp = frame.timestamp;
  h.index = entry.index;
  h.count =
      static_cast<std::uint16_t>(fragment_count(static_cast<std::uint32_t>(frame.bytes.size())));
  h.frame_bytes = static_cast<std::uint32_t>(frame.bytes.size());
  std::size_t p = h.payload_bytes();
  double cost = static_cast<double>(p + kFragmentOverhead);
  // A refusal here or below leaves the fragment queued and its tokens unspent, so a later call can
  // retry it.
  if (tokens < cost || buffer == nullptr || length == nullptr) return false;
  if (capacity < p + kFragmentHeaderBytes) return false;
  h.encode(buffer, capacity);
  if (p > 0) {
    std::memcpy(buffer + kFragmentHeaderBytes,
                frame.bytes.data() + std::size_t{entry.index} * kFragmentPayloadBytes, p);
  }
  bytes_sent += p + kFragmentOverhead;
  tokens -= cost;
  if (entry.retransmit) ++retransmits_sent;
  // Destroys what `entry` refers to and perhaps the last reference to `frame`, so neither may be
  // used after this.
  queue.pop_front();
  *length = p + kFragmentHeaderBytes;
  return true;
}

void VideoSender::forget_old(std::uint64_t now) {
  while (!history.empty() &&
         (history.size() > kHistoryFrames || history.front()->stored_at + kHistoryMs < now)) {
    history.pop_front();
  }
}

void VideoSender::on_nack(const NackEntry* entries, std::size_t count, std::uint64_t now) {
  if (entries == nullptr || count == 0) return;
  // Runs before the lookup, so an expired frame leads to a keyframe instead of a late repair.
  forget_old(now);
  std::unordered_set<std::uint64_t> taken;
  // Seeding with the queue keeps a fragment that still waits, new or repair, from being queued
  // twice.
  for (const Queued& q : queue) taken.insert(fragment_key(q.frame->frame_id, q.index));
  std::vector<Queued> repairs;
  for (std::size_t i = 0; i < count; ++i) {
    const NackEntry& e = entries[i];
    auto it = std::find_if(history.begin(), history.end(),
                           [&](const auto& s) { return s->frame_id == e.frame_id; });
    if (it == history.end()) {
      keyframe_asked = true;
      continue;
    }
    std::uint32_t n = fragment_count(static_cast<std::uint32_t>((*it)->bytes.size()));
    std::uint32_t first = e.index == kNackWholeFrame ? 0 : e.index;
    // An index past the end gives an empty range: with n = 3 and index 5, first is 5 and last is
    // 3.
    std::uint32_t last = e.index == kNackWholeFrame ? n : std::min<std::uint32_t>(e.index + 1, n);
    for (std::uint32_t index = first; index < last; ++index) {
      if (!taken.insert(fragment_key(e.frame_id, static_cast<std::uint16_t>(index))).second)
        continue;
      repairs.push_back(Queued{*it, static_cast<std::uint16_t>(index), true, now});
    }
  }
  insert_repairs(repairs);
}

void VideoSender::insert_repairs(std::vector<Queued>& repairs) {
  // Lands behind earlier repairs and before the first new fragment, or at the end if there is
  // none.
  auto at = std::find_if(queue.begin(), queue.end(), [](const Queued& q) { return !q.retransmit; });
  queue.insert(at, std::make_move_iterator(repairs.begin()),
               std::make_move_iterator(repairs.end()));
}

// `percent` is the share kept: 85 turns 300000 into 255000.
void RateController::cut(std::uint32_t percent) {
  std::uint64_t scaled = std::uint64_t{rate} * percent;
  rate =
      scaled < std::uint64_t{kMinRate} * 100 ? kMinRate : static_cast<std::uint32_t>(scaled / 100);
}

void RateController::reset(std::uint64_t now) {
  rate = kStartRate;
  last_report = now;
  last_tick_cut = now;
  last_queue_cut = 0;
  last_voice_cut = 0;
  queue_cut_done = false;
  voice_cut_done = false;
}

void RateController::on_report(const ReceiverReport& report, std::uint32_t measured_bps,
                               std::uint64_t now) {
  last_report = now;
  std::uint64_t r = rate;
  if (report.loss > 1000) {
    r = r * 500 / 1000;
  } else if (report.loss >= 101) {
    // Takes off half the loss: 200 turns 300000 into 270000. From 20 to 100 the rate holds.
    r = r * (1000 - report.loss / 2) / 1000;
  } else if (report.loss < 20 && std::uint64_t{measured_bps} * 2 >= rate) {
    // Grows 8% only if at least half the rate was really used; the bound is where the quotient
    // would pass kMaxRate.
    r = r * 108 > 250000099 ? kMaxRate : r * 108 / 100;
  }
  rate = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(r, kMinRate, kMaxRate));
}

void RateController::on_queue_delay(std::uint64_t delay_ms, std::uint64_t now) {
  if (delay_ms < 250) return;
  if (queue_cut_done && now < last_queue_cut + 500) return;
  cut(85);
  last_queue_cut = now;
  queue_cut_done = true;
}

void RateController::on_voice_loss(std::uint32_t loss_per_mille, std::uint64_t now) {
  if (loss_per_mille < 30) return;
  if (voice_cut_done && now < last_voice_cut + 1000) return;
  cut(75);
  last_voice_cut = now;
  voice_cut_done = true;
}

void RateController::tick(std::uint64_t now) {
  // Without reports this cuts once per 3 seconds: 300000, 150000, then the floor of 100000.
  if (now >= std::max(last_report, last_tick_cut) + 3000) {
    cut(50);
    last_tick_cut = now;
  }
}

}  // namespace qn::call::video
