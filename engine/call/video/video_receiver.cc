/*
 * Rebuilds frames from fragments, releases them in frame id order and works out the feedback to
 * send back. on_fragment() fills a partial per frame; a completed one lets deliver_ready() move
 * frames to the ready queue, which next_frame() empties. next_id is the next frame the in-order
 * chain needs, and once the chain is broken only a complete keyframe restarts it. tick() must run
 * regularly, as it gives up on overdue frames. The take_ methods hand out nacks, keyframe requests
 * and reports, and update the state that paces them.
 */
#include "engine/call/video/video_receiver.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qn::call::video {
namespace {

constexpr std::uint64_t kNackDelayMs = 20;
constexpr std::uint64_t kNackSpacingMs = 120;
constexpr int kMaxNacks = 3;
constexpr std::uint64_t kKeyframeRequestSpacingMs = 1000;

// With a gap first seen at 1000, the nacks fall due at 1020, 1140 and 1260 at the earliest, and
// then stop. last_nack has no meaning until nacks is above 0.
bool nack_due(int nacks, std::uint64_t last_nack, std::uint64_t since, std::uint64_t now) {
  if (now < since + kNackDelayMs || nacks >= kMaxNacks) return false;
  return nacks == 0 || now >= last_nack + kNackSpacingMs;
}

bool length_fits_count(const FragmentHeader& h) {
  return std::uint64_t{kFragmentPayloadBytes} * (h.count - 1) < h.frame_bytes &&
         h.frame_bytes <= std::uint64_t{kFragmentPayloadBytes} * h.count;
}

}  // namespace

// The chain starts out broken, so the first frame delivered has to be a keyframe. The running
// totals are left alone here.
void VideoReceiver::reset() {
  partials.clear();
  missing.clear();
  ready.clear();
  buffered = 0;
  broken = true;
  next_id = last_delivered = highest = 0;
  started = keyframe_wanted = keyframe_requested = false;
  seq_started = false;
  seq_base = seq_highest = seq_count = 0;
  last_report_at = 0;
  report_started = false;
  report_bytes = 0;
  delivered_since = dropped_since = 0;
}

void VideoReceiver::on_sequence(std::uint32_t counter) {
  if (!seq_started) {
    seq_started = true;
    seq_base = seq_highest = counter;
    seq_count = 1;
    return;
  }
  // Counters below the base belong to a window already reported, so a late packet stays counted as
  // lost there.
  if (counter < seq_base) return;
  seq_highest = std::max(seq_highest, counter);
  ++seq_count;
}

void VideoReceiver::give_up(std::uint32_t frames) {
  dropped_since += frames;
  dropped_total += frames;
}

// buffered holds the full frame length from the first fragment on, not the bytes received, so the
// same length comes off here.
void VideoReceiver::drop_partial(std::map<std::uint32_t, Partial>::iterator it) {
  buffered -= std::min<std::uint64_t>(buffered, it->second.header.frame_bytes);
  partials.erase(it);
}

// Covers from up to but not including end. The cap limits new entries per call; after a large jump
// in ids, later ticks add the rest, whose clocks start only then.
void VideoReceiver::mark_missing_up_to(std::uint32_t from, std::uint32_t end, std::uint64_t now) {
  std::size_t added = 0;
  for (std::uint64_t id = from; id < end && added < kMissingPerStep; ++id) {
    auto key = static_cast<std::uint32_t>(id);
    if (partials.count(key) != 0 || missing.count(key) != 0) continue;
    missing.emplace(key, Missing{now, 0, 0});
    ++added;
  }
}

// A newer frame has begun, so the tails of older partials are overdue and their nack clocks start.
// If highest is 10 and frame 13 arrives, 11 and 12 are marked missing. A broken chain skips this,
// as it waits for a keyframe.
void VideoReceiver::note_overtaken(std::uint32_t frame_id, std::uint64_t now) {
  for (auto& [id, p] : partials) {
    if (id < frame_id && !p.complete() && p.gap_since == 0) p.gap_since = now;
  }
  if (!broken) {
    // frame_id > highest, so highest + 1 cannot wrap.
    mark_missing_up_to(std::max(highest + 1, next_id), frame_id, now);
  }
  highest = frame_id;
}

// Frees assembly space for a new frame; true when a frame the in-order
// chain still needs had to go.
bool VideoReceiver::make_room(std::uint32_t frame_bytes) {
  bool must_break = false;
  while (!partials.empty() &&
         (partials.size() >= kMaxPartials || buffered + frame_bytes > kMaxBuffered)) {
    auto oldest = partials.begin();
    // Losing a frame at or after next_id leaves a hole in the chain, which the caller must answer
    // with break_chain().
    if (!broken && oldest->first >= next_id) must_break = true;
    drop_partial(oldest);
  }
  return must_break;
}

void VideoReceiver::on_fragment(const FragmentHeader& header, const std::uint8_t* payload,
                                std::size_t length, std::uint64_t now) {
  if (payload == nullptr || length == 0 || length != header.payload_bytes()) return;
  if (header.count < 1 || header.index >= header.count || header.frame_bytes > kMaxFrameBytes)
    return;
  // The count must hold the frame length, or the payload would land outside the frame.
  if (!length_fits_count(header) || header.frame_id < next_id) return;
  // Counted before the duplicate check, so repeated fragments of a pending frame still add to the
  // measured rate.
  report_bytes += length;
  if (!report_started) {
    report_started = true;
    last_report_at = now;
  }
  if (!started) {
    started = true;
    first_fragment_at = now;
    highest = header.frame_id;
  } else if (header.frame_id > highest) {
    note_overtaken(header.frame_id, now);
  }
  auto it = partials.find(header.frame_id);
  if (it == partials.end()) {
    // Room is made before the insert, so the new frame cannot evict itself.
    bool must_break = make_room(header.frame_bytes);
    Partial p;
    p.header = header;
    p.header.retransmit = false;
    p.header.index = 0;
    p.bytes.assign(header.frame_bytes, 0);
    p.have.assign(header.count, false);
    p.first_arrival = now;
    it = partials.emplace(header.frame_id, std::move(p)).first;
    buffered += header.frame_bytes;
    missing.erase(header.frame_id);
    if (must_break) {
      // This can drop the new partial or deliver a later keyframe past it, so the iterator must be
      // looked up again.
      break_chain(now);
      it = partials.find(header.frame_id);
      if (it == partials.end() || header.frame_id < next_id) return;
    }
  }
  Partial& p = it->second;
  // The first fragment fixes the frame's shape. One that disagrees could index outside have or
  // bytes, and a duplicate would make received too high.
  if (p.header.count != header.count || p.header.frame_bytes != header.frame_bytes ||
      p.header.keyframe != header.keyframe || p.have[header.index]) {
    return;
  }
  // If index 1 is the highest so far and 3 arrives, 2 was expected, so the gap clock starts.
  std::uint32_t expected = p.received == 0 ? 0 : std::uint32_t{p.highest_index} + 1;
  if (header.index > expected && p.gap_since == 0) p.gap_since = now;
  std::memcpy(p.bytes.data() + std::size_t{header.index} * kFragmentPayloadBytes, payload, length);
  p.have[header.index] = true;
  p.highest_index = std::max(p.highest_index, header.index);
  ++p.received;
  if (p.complete()) deliver_ready();
}

void VideoReceiver::deliver_ready() {
  for (;;) {
    if (!broken) {
      auto it = partials.find(next_id);
      if (it != partials.end() && it->second.complete()) {
        deliver(next_id);
        continue;
      }
    }
    auto key = std::find_if(partials.lower_bound(next_id), partials.end(), [](const auto& e) {
      return e.second.header.keyframe && e.second.complete();
    });
    if (key == partials.end()) return;
    std::uint32_t id = key->first;
    // Jumping from next_id 5 to keyframe 8 counts 5, 6 and 7 as dropped.
    if (!broken && id > next_id) give_up(id - next_id);
    while (partials.begin()->first < id) drop_partial(partials.begin());
    deliver(id);
  }
}

// The caller must have checked that id is present and complete.
void VideoReceiver::deliver(std::uint32_t id) {
  auto it = partials.find(id);
  Partial p = std::move(it->second);
  drop_partial(it);
  bool keyframe = p.header.keyframe;
  last_delivered = id;
  next_id = id + 1;
  if (keyframe) broken = keyframe_wanted = keyframe_requested = false;
  missing.erase(missing.begin(), missing.upper_bound(id));
  // A full queue is thrown away whole. A keyframe can start afresh after that, but any other frame
  // builds on the lost ones, so it goes too and the chain breaks.
  if (ready.size() >= kMaxReady) {
    give_up(static_cast<std::uint32_t>(ready.size()));
    ready.clear();
    if (!keyframe) {
      give_up(1);
      broken = keyframe_wanted = true;
      return;
    }
  }
  FrameInfo info{id, p.header.timestamp, static_cast<std::uint8_t>(keyframe ? 1 : 0),
                 p.header.aux_bits};
  ready.emplace_back(info, std::move(p.bytes));
  ++delivered_since;
  ++delivered_total;
}

// Gives up on next_id and on the partials that are not keyframes, which cannot be shown without
// it. With next_id 5 and partials 5, 6 and keyframe 7, two frames count as dropped and 7 stays as
// a restart point.
void VideoReceiver::break_chain(std::uint64_t now) {
  give_up(1);
  for (auto it = partials.begin(); it != partials.end();) {
    auto cur = it++;
    if (cur->second.header.keyframe) continue;
    if (cur->first != next_id) give_up(1);
    drop_partial(cur);
  }
  missing.clear();
  ++next_id;
  broken = keyframe_wanted = true;
  deliver_ready();
}

void VideoReceiver::tick(std::uint64_t now) {
  if (broken) {
    tick_broken(now);
  } else {
    tick_in_order(now);
  }
}

void VideoReceiver::tick_broken(std::uint64_t now) {
  bool key_left = false;
  for (auto it = partials.begin(); it != partials.end();) {
    // The iterator moves on before the erase, which invalidates only the erased entry.
    auto cur = it++;
    if (cur->second.first_arrival + kGiveUpMs <= now) {
      give_up(1);
      if (cur->second.header.keyframe) keyframe_wanted = true;
      drop_partial(cur);
    } else if (cur->second.header.keyframe) {
      key_left = true;
    }
  }
  // No request is raised here before the first fragment arrives, or while a keyframe is still
  // being assembled.
  if (started && !key_left) keyframe_wanted = true;
}

// Only next_id can break the chain here; later frames wait their turn. Its time runs from its
// first fragment, or from when it was marked missing.
void VideoReceiver::tick_in_order(std::uint64_t now) {
  mark_missing_up_to(next_id, highest, now);
  auto p = partials.find(next_id);
  if (p != partials.end()) {
    if (p->second.first_arrival + kGiveUpMs <= now) break_chain(now);
    return;
  }
  auto m = missing.find(next_id);
  if (m != missing.end() && m->second.since + kGiveUpMs <= now) break_chain(now);
}

std::size_t VideoReceiver::nack_missing(NackEntry* entries, std::size_t max, std::uint64_t now) {
  std::size_t n = 0;
  if (broken) return 0;
  for (auto it = missing.lower_bound(next_id); it != missing.end() && n < max; ++it) {
    Missing& m = it->second;
    if (!nack_due(m.nacks, m.last_nack, m.since, now)) continue;
    // No fragment of this frame is held, so its count is unknown and the whole frame is asked for.
    entries[n++] = NackEntry{it->first, kNackWholeFrame};
    ++m.nacks;
    m.last_nack = now;
  }
  return n;
}

std::size_t VideoReceiver::nack_partials(NackEntry* entries, std::size_t max, std::uint64_t now) {
  std::size_t n = 0;
  for (auto it = partials.begin(); it != partials.end() && n < max; ++it) {
    Partial& p = it->second;
    if (p.complete() || p.gap_since == 0 || (broken && !p.header.keyframe)) continue;
    if (!nack_due(p.nacks, p.last_nack, p.gap_since, now)) continue;
    // The newest frame's later fragments may still be on their way.
    std::uint32_t limit = it->first < highest ? p.header.count : p.highest_index;
    std::size_t before = n;
    for (std::uint32_t i = 0; i < limit && n < max; ++i) {
      if (!p.have[i]) entries[n++] = NackEntry{it->first, static_cast<std::uint16_t>(i)};
    }
    if (n > before) {
      // A round counts once per frame however many entries it wrote. Fragments cut off by max wait
      // for the next round.
      ++p.nacks;
      p.last_nack = now;
    }
  }
  return n;
}

std::size_t VideoReceiver::take_nacks(NackEntry* entries, std::size_t max, std::uint64_t now) {
  if (entries == nullptr) return 0;
  std::size_t n = nack_missing(entries, max, now);
  return n + nack_partials(entries + n, max - n, now);
}

// keyframe_wanted stays set, so the request repeats at most once a second until a keyframe is
// delivered.
bool VideoReceiver::take_keyframe_request(std::uint64_t now, std::uint32_t* frame_id) {
  if (!keyframe_wanted) return false;
  if (keyframe_requested && now < last_keyframe_request + kKeyframeRequestSpacingMs) return false;
  keyframe_requested = true;
  last_keyframe_request = now;
  if (frame_id != nullptr) *frame_id = last_delivered;
  ++keyframe_requests;
  return true;
}

ReceiverReport VideoReceiver::take_report(std::uint64_t now, bool silence_is_loss) {
  ReceiverReport r;
  // Base 100, highest 109 and 8 arrivals give 10 expected, 2 lost and a loss of 200. After a
  // report the base is highest + 1, so equality means nothing new came.
  if (seq_started && seq_highest + 1 != seq_base) {
    std::uint64_t expected = std::uint64_t{seq_highest} + 1 - seq_base;
    std::uint64_t lost = expected - std::min<std::uint64_t>(expected, seq_count);
    r.loss = static_cast<std::uint16_t>(lost * 1000 / expected);
    seq_base = seq_highest + 1;
  } else {
    r.loss = silence_is_loss ? 1000 : 0;
  }
  // A span of 0 would divide by zero; the rate and interval then stay 0. 30000 bytes in 1000 ms
  // give 240000 bits per second.
  if (report_started && now > last_report_at) {
    std::uint64_t span = now - last_report_at;
    r.interval_ms = static_cast<std::uint16_t>(std::min<std::uint64_t>(span, 65535));
    r.rate_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        report_bytes * 8000 / span, std::numeric_limits<std::uint32_t>::max()));
  }
  r.frames = static_cast<std::uint16_t>(std::min<std::uint32_t>(delivered_since, 65535));
  r.dropped = static_cast<std::uint16_t>(std::min<std::uint32_t>(dropped_since, 65535));
  last_report_at = now;
  report_started = true;
  seq_count = 0;
  report_bytes = 0;
  delivered_since = dropped_since = 0;
  return r;
}

// Either pointer may be null; the frame is removed from the queue all the same.
bool VideoReceiver::next_frame(std::vector<std::uint8_t>* bytes, FrameInfo* info) {
  if (ready.empty()) return false;
  if (bytes != nullptr) *bytes = std::move(ready.front().second);
  if (info != nullptr) *info = ready.front().first;
  ready.pop_front();
  return true;
}

}  // namespace qn::call::video
