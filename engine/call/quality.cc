/*
 * Turns playout counts into reports, and the peer's reports into a choice of speech mode.
 * ReceiveWindow produces what one side sends; on_report records what the other side sent, and tick
 * reads that record to pick the mode for the next frame. The climb to wideband happens in tick,
 * while a drop can come from either method or from a withdrawn permission.
 */
#include "engine/call/quality.h"

#include <algorithm>

#include "engine/base/bytes.h"

namespace qn::call::quality {

namespace {

constexpr std::uint16_t kCleanMaxLoss = 9;   // below 1 %
constexpr std::uint16_t kHeavyMinLoss = 30;  // 3 % or more
constexpr int kHeavyReportsToFall = 2;

// An empty window reports zero loss but proves nothing, so it does not count as clean.
bool clean(const Report& r) { return r.frames != 0 && r.loss <= kCleanMaxLoss; }
bool heavy(const Report& r) { return r.loss >= kHeavyMinLoss; }

}  // namespace

std::size_t Report::encode(std::uint8_t* buffer, std::size_t capacity) const {
  if (buffer == nullptr || capacity < kSize) return 0;
  ByteWriter({buffer, kSize})
      .u8(version)
      .u8(caps)
      .u16(loss)
      .u16(underrun)
      .u16(jitter_ms)
      .u16(frames)
      .u16(reserved);
  return kSize;
}

bool Report::decode(const std::uint8_t* bytes, std::size_t length, Report* out) {
  if (bytes == nullptr) return false;
  ByteReader in(bytes, length);  // bytes past the report are ignored
  // Fields are parsed into a local, so *out keeps its old value when decoding fails.
  Report r;
  if (!in.u8(r.version) || !in.u8(r.caps) || !in.u16(r.loss) || !in.u16(r.underrun) ||
      !in.u16(r.jitter_ms) || !in.u16(r.frames) || !in.u16(r.reserved) || r.version == 0) {
    return false;
  }
  *out = r;
  return true;
}

Report ReceiveWindow::take(std::uint8_t caps, std::uint16_t jitter_ms) {
  std::uint32_t total = played_count_ + lost_count_ + underrun_count_;
  Report r;
  r.caps = caps;
  r.jitter_ms = jitter_ms;
  // An empty window keeps both rates at 0 and avoids dividing by zero. With 3 lost of 50 frames,
  // loss is 3000 / 50 = 60 per mille.
  if (total > 0) {
    // 64-bit products: a window's counts times 1000 can pass 2^32.
    r.loss = static_cast<std::uint16_t>(std::uint64_t{lost_count_} * 1000 / total);
    r.underrun = static_cast<std::uint16_t>(std::uint64_t{underrun_count_} * 1000 / total);
  }
  r.frames = static_cast<std::uint16_t>(std::min<std::uint32_t>(total, 65535));
  played_count_ = lost_count_ = underrun_count_ = 0;
  return r;
}

void QualityController::set_allowed(bool allowed, std::uint64_t /*now*/) {
  // Setting the same value again must not restart a clean run in progress.
  if (allowed == allowed_) return;
  allowed_ = allowed;
  clean_run_ = false;
  bad_reports_ = 0;
  if (!allowed && wide_ == 1) wide_ = 0;
}

bool QualityController::eligible() const {
  return allowed_ && heard_ && (peer_caps_ & (kCapsNarrow | kCapsWide)) == 3;
}

// Successive drops give holds of 10000, 20000, 40000 and 80000 ms, then stay at 80000 until
// on_report forgives them.
void QualityController::fall() {
  wide_ = 0;
  bad_reports_ = 0;
  clean_run_ = false;
  // Each drop doubles the wait before the next attempt.
  hold_ms_ = fell_ ? std::min(hold_ms_ * 2, kMaxHoldMs) : kHoldAfterDropMs;
  fell_ = true;
}

void QualityController::on_report(const Report& r, std::uint64_t now) {
  heard_ = true;
  last_report_ = now;
  peer_caps_ = r.caps;
  if (wide_ == 0) {
    if (!clean(r)) {
      clean_run_ = false;
    } else if (!clean_run_) {
      clean_run_ = true;
      // Set on the first clean report of a run and kept by later ones, so tick measures the whole
      // stretch.
      clean_since_ = now;
    }
    return;
  }
  if (heavy(r)) {
    if (++bad_reports_ >= kHeavyReportsToFall) {
      fall();
      return;
    }
  } else {
    // Heavy reports must be consecutive: a middling loss such as 15 per mille also resets the
    // count.
    bad_reports_ = 0;
  }
  if (fell_ && now - wide_since_ >= kForgiveAfterMs) {
    fell_ = false;
    hold_ms_ = kHoldAfterDropMs;
  }
}

std::uint8_t QualityController::tick(std::uint64_t now) {
  // Losing eligibility is not a drop for bad quality, so the hold time is not doubled as fall
  // would do.
  if (!eligible()) {
    wide_ = 0;
    return 0;
  }
  if (wide_ == 1) {
    if (now - last_report_ >= kSilenceMs) {
      fall();
      return 0;
    }
    return 1;
  }
  // With the first clean report at 1000 ms and a hold of 4000, wideband starts at the first tick
  // from 5000 on.
  if (clean_run_ && now - clean_since_ >= hold_ms_) {
    wide_ = 1;
    wide_since_ = now;
    bad_reports_ = 0;
    return 1;
  }
  return 0;
}

}  // namespace qn::call::quality
