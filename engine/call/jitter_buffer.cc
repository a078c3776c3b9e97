/*
 * Queues speech frames in a ring of 32 slots, frame n in slot n % 32, and hands them out in number
 * order. next_ is the frame due, and slots are filled only for numbers from next_ to next_ + 31,
 * so two waiting frames can't share a slot. push also feeds arrival times into the jitter
 * estimate, which sets target_, the number of frames that must be held before playout starts, or
 * restarts after running dry.
 */
#include "engine/call/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/call/packet_type.h"

namespace qn::call {

namespace {

constexpr float kJitterGain = 0.0625f;  // 1/16, the usual interarrival smoothing
constexpr std::uint32_t kMaxReferenceGap = 31;
constexpr int kMaxMarksPerPop = 32;

}  // namespace

// max_depth is settled first because start_depth is clamped to it. min_depth ends up no larger
// than max_depth, which std::clamp in recompute_target requires.
JitterBuffer::Config JitterBuffer::normalise(Config c) {
  if (c.min_depth <= 0) c.min_depth = 1;
  if (c.max_depth > kSlots / 2) c.max_depth = kSlots / 2;
  if (c.max_depth < c.min_depth) c.max_depth = c.min_depth;
  if (c.start_depth < c.min_depth) c.start_depth = c.min_depth;
  if (c.start_depth > c.max_depth) c.start_depth = c.max_depth;
  return c;
}

// Depth 3 gives min 2, max 12, start 3. Depth 40 asks for max 40 and start 40, and normalise cuts
// both to 16.
JitterBuffer::Config JitterBuffer::config_for_depth(std::int32_t d) {
  Config c;
  c.min_depth = d <= 1 ? 1 : 2;
  c.max_depth = std::max<std::int32_t>(d, 12);
  c.start_depth = d > 0 ? d : 1;
  c.jitter_factor = 2.5f;
  return normalise(c);
}

JitterBuffer::JitterBuffer(const Config& config) : config_(normalise(config)) { reset(); }

JitterBuffer::JitterBuffer(std::int32_t depth) : config_(config_for_depth(depth)) { reset(); }

void JitterBuffer::clear_slots() {
  for (Slot& s : slots_) {
    s.occupied = false;
    s.skip_mark = false;
  }
  held_ = 0;
}

void JitterBuffer::reset() {
  clear_slots();
  next_ = 0;
  target_ = config_.start_depth;
  started_ = false;
  playing_ = false;
  have_last_ = false;
  last_index_ = 0;
  last_time_ = 0;
  jitter_ = 0;
  last_mode_ = 0;
  skipped_since_ = 0;
}

// Smooths the difference between actual and expected spacing. If frame 13 follows frame 10 with
// one skip mark between them, two frames or 40 ms are expected; 56 ms elapsed is 16 ms off and
// lifts an estimate of 0 to 1 ms.
void JitterBuffer::update_jitter(std::uint32_t n, std::uint64_t t) {
  if (t == 0) return;
  if (!have_last_) {
    have_last_ = true;
    last_index_ = n;
    last_time_ = t;
    skipped_since_ = 0;
    return;
  }
  if (n <= last_index_) return;
  std::uint32_t d = n - last_index_;
  if (d <= kMaxReferenceGap) {
    // Skip marks take no playout time, so they shorten the expected spacing.
    std::uint32_t frames = d > skipped_since_ ? d - skipped_since_ : 1;
    float expected = static_cast<float>(kFrameMs * frames);
    // Signed: a caller whose clock steps back must not read as a huge gap.
    float elapsed = static_cast<float>(static_cast<std::int64_t>(t - last_time_));
    jitter_ += (std::fabs(elapsed - expected) - jitter_) * kJitterGain;
  }
  last_index_ = n;
  last_time_ = t;
  skipped_since_ = 0;
}

// With jitter 16 ms and factor 2.5, 40 ms make two frames. The 0.5 turns the cast's truncation
// into rounding, so min_depth 2 gives a target of 4.
void JitterBuffer::recompute_target() {
  float extra = jitter_ * config_.jitter_factor / static_cast<float>(kFrameMs) + 0.5f;
  std::int32_t t = config_.min_depth + static_cast<std::int32_t>(extra);
  target_ = std::clamp(t, config_.min_depth, config_.max_depth);
}

bool JitterBuffer::push(std::uint32_t n, const std::uint8_t* bytes, std::size_t length,
                        std::uint8_t mode, std::uint64_t now_ms) {
  if (bytes == nullptr || length == 0 || length > kMaxFrame) return false;
  if (!started_) {
    started_ = true;
    next_ = n;
  }
  // Comes before the late check, so a frame too late to play can still raise the estimate; pop
  // recomputes the target when it next buffers.
  update_jitter(n, now_ms);
  if (n < next_) return false;  // late: its turn has passed
  if (n - next_ >= kSlots) {
    // The stream jumped; start over from this frame and fill up again.
    clear_slots();
    next_ = n;
    playing_ = false;
  }
  Slot& s = slot_of(n);
  if (s.occupied && s.index == n && !s.skip_mark) return false;  // duplicate
  s.index = n;
  s.occupied = true;
  s.skip_mark = false;
  s.mode = mode;
  s.length = static_cast<std::uint8_t>(length);
  std::memcpy(s.data.data(), bytes, length);
  ++held_;
  recompute_target();
  return true;
}

bool JitterBuffer::push(std::uint32_t n, const std::uint8_t* bytes, std::uint64_t now_ms) {
  return push(n, bytes, kNarrowFrameBytes, 0, now_ms);
}

// A mark never displaces a stored frame, though push may replace a mark. Marks are not counted in
// held_, since they fill no playout time.
bool JitterBuffer::skip(std::uint32_t n) {
  if (!started_ || n < next_ || n - next_ >= kSlots) return false;
  Slot& s = slot_of(n);
  if (s.occupied) return false;
  s.index = n;
  s.occupied = true;
  s.skip_mark = true;
  if (have_last_ && n > last_index_) ++skipped_since_;
  return true;
}

JitterBuffer::PopResult JitterBuffer::pop(std::uint8_t* out, std::uint8_t* mode,
                                          std::size_t* length) {
  *length = 0;
  *mode = last_mode_;
  if (!started_) return PopResult::Nothing;
  if (!playing_) {
    recompute_target();
    if (held_ < target_) return PopResult::Nothing;
    playing_ = true;
  }
  for (int passed = 0; passed < kMaxMarksPerPop; ++passed) {
    Slot& s = slot_of(next_);
    if (!(s.occupied && s.skip_mark && s.index == next_)) break;
    s.occupied = false;
    s.skip_mark = false;
    ++next_;
  }
  Slot& s = slot_of(next_);
  if (s.occupied && !s.skip_mark && s.index == next_) {
    std::memcpy(out, s.data.data(), s.length);
    *length = s.length;
    *mode = s.mode;
    last_mode_ = s.mode;
    s.occupied = false;
    --held_;
    ++next_;
    return PopResult::Frame;
  }
  // A later frame is held, so this number is a real gap and uses up its tick. With nothing held,
  // next_ stays put and the frame due can still be played when it comes.
  if (held_ > 0) {
    ++next_;
    return PopResult::Missing;
  }
  playing_ = false;
  return PopResult::Nothing;
}

JitterBuffer::PopResult JitterBuffer::pop(std::uint8_t* out) {
  std::uint8_t frame[kMaxFrame] = {};
  std::uint8_t mode = 0;
  std::size_t length = 0;
  PopResult r = pop(frame, &mode, &length);
  if (r == PopResult::Frame) std::memcpy(out, frame, kNarrowFrameBytes);
  return r;
}

}  // namespace qn::call
