// Quality reports and the choice between narrowband and wideband speech.
// Each side reports once a second how the speech it receives plays; from the
// peer's reports the controller climbs to wideband after a clean stretch and
// drops back at once on heavy loss or silence. Reads no clock: now is passed in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::call::quality {

// Speech the sender of a report can receive (Report::caps).
inline constexpr std::uint8_t kCapsNarrow = 1;
inline constexpr std::uint8_t kCapsWide = 2;

// The 12-byte body of a QualityReport packet, integers big-endian.
struct Report {
  std::uint8_t version = 1;
  std::uint8_t caps = 0;        // kCapsNarrow | kCapsWide; 0 in the closing report
  std::uint16_t loss = 0;       // frames lost per mille of frames covered
  std::uint16_t underrun = 0;   // playout underruns per mille
  std::uint16_t jitter_ms = 0;  // receive jitter estimate
  std::uint16_t frames = 0;     // played + lost + underruns, at most 65535
  std::uint16_t reserved = 0;

  static constexpr std::size_t kSize = 12;

  // encode writes the 12 bytes; 12, or 0 when buffer is null or too short.
  std::size_t encode(std::uint8_t* buffer, std::size_t capacity) const;
  // decode reads a body of at least 12 bytes (more are ignored) whose
  // version byte is not 0; false otherwise.
  static bool decode(const std::uint8_t* bytes, std::size_t length, Report* out);
};

// Counts playout outcomes between two reports.
class ReceiveWindow {
 public:
  void played() { ++played_count_; }
  void lost() { ++lost_count_; }
  void underrun() { ++underrun_count_; }
  // take gives the report of the counts so far and starts a new window.
  Report take(std::uint8_t caps, std::uint16_t jitter_ms);

 private:
  std::uint32_t played_count_ = 0;
  std::uint32_t lost_count_ = 0;
  std::uint32_t underrun_count_ = 0;
};

class QualityController {
 public:
  static constexpr std::uint64_t kFirstHoldMs = 4000;
  static constexpr std::uint64_t kHoldAfterDropMs = 10000;
  static constexpr std::uint64_t kMaxHoldMs = 80000;
  static constexpr std::uint64_t kSilenceMs = 3000;        // no report this long: leave wideband
  static constexpr std::uint64_t kForgiveAfterMs = 60000;  // wideband this long forgives drops

  // set_allowed: whether this side allows wideband (the call's setting).
  void set_allowed(bool allowed, std::uint64_t now);
  void on_report(const Report& r, std::uint64_t now);
  // tick gives the send mode for the next frame: 1 wideband, 0 narrowband.
  std::uint8_t tick(std::uint64_t now);
  bool eligible() const;

  std::uint8_t wide() const { return wide_; }
  std::uint64_t hold_ms() const { return hold_ms_; }

 private:
  void fall();

  std::uint8_t wide_ = 0;
  bool allowed_ = false;
  bool heard_ = false;
  std::uint8_t peer_caps_ = 0;
  bool clean_run_ = false;
  std::uint64_t clean_since_ = 0;
  std::int32_t bad_reports_ = 0;
  std::uint64_t last_report_ = 0;
  std::uint64_t wide_since_ = 0;
  std::uint64_t hold_ms_ = kFirstHoldMs;
  bool fell_ = false;
};

}  // namespace qn::call::quality
