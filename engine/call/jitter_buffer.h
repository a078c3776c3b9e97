// Reorders received speech frames and releases one per 20 ms playout tick,
// holding back enough frames to ride out the network's timing variation.
// Reads no clock: every arrival time is passed in by the media loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qn::call {

class JitterBuffer {
 public:
  struct Config {
    std::int32_t min_depth;    // fewest frames wanted queued before playing
    std::int32_t max_depth;    // most frames ever wanted queued
    std::int32_t start_depth;  // target depth before any jitter is known
    float jitter_factor;       // how many times the jitter estimate is covered
  };

  // Outcome of one playout tick.
  enum class PopResult : int {
    Frame = 0,    // a frame was written out
    Missing = 1,  // the frame due is missing: conceal it
    Nothing = 2,  // nothing can be played yet (not started, buffering, or dry)
  };

  static constexpr int kSlots = 32;
  static constexpr std::size_t kMaxFrame = 160;

  explicit JitterBuffer(const Config& config);
  // The call's form: depth d as set by the call (default 3).
  explicit JitterBuffer(std::int32_t depth = 3);

  // config_for_depth gives the normalised Config that JitterBuffer(d) uses.
  static Config config_for_depth(std::int32_t depth);

  void reset();

  // push stores frame n (length bytes of kind mode, 0 narrowband, 1 wideband)
  // that arrived at now_ms; false when refused (bad length, late, duplicate).
  // An arrival time of 0 stores the frame but leaves the jitter estimate alone.
  bool push(std::uint32_t n, const std::uint8_t* bytes, std::size_t length, std::uint8_t mode,
            std::uint64_t now_ms);
  // push of a 33-byte narrowband frame.
  bool push(std::uint32_t n, const std::uint8_t* bytes, std::uint64_t now_ms);

  // skip marks frame number n as carrying no speech, so playout passes it
  // without a loss; false when refused.
  bool skip(std::uint32_t n);

  // pop writes the frame due into out (room for kMaxFrame bytes). On Missing
  // and Nothing, *length is 0 and *mode is the mode of the last frame popped,
  // so the caller knows which decoder conceals.
  PopResult pop(std::uint8_t* out, std::uint8_t* mode, std::size_t* length);
  // pop copying exactly 33 bytes on Frame.
  PopResult pop(std::uint8_t* out);

  // Interarrival jitter estimate in milliseconds.
  float jitter() const { return jitter_; }
  std::int32_t target() const { return target_; }
  std::int32_t held() const { return held_; }
  bool playing() const { return playing_; }
  const Config& config() const { return config_; }

 private:
  struct Slot {
    std::uint32_t index = 0;
    bool occupied = false;
    bool skip_mark = false;
    std::uint8_t mode = 0;
    std::uint8_t length = 0;
    std::array<std::uint8_t, kMaxFrame> data{};
  };

  static Config normalise(Config c);
  Slot& slot_of(std::uint32_t n) { return slots_[n % kSlots]; }
  void clear_slots();
  void update_jitter(std::uint32_t n, std::uint64_t t);
  void recompute_target();

  Config config_;
  std::array<Slot, kSlots> slots_{};
  std::int32_t target_ = 0;
  std::int32_t held_ = 0;
  std::uint32_t next_ = 0;
  bool started_ = false;
  bool playing_ = false;
  bool have_last_ = false;
  std::uint32_t last_index_ = 0;
  std::uint64_t last_time_ = 0;
  float jitter_ = 0;
  std::uint8_t last_mode_ = 0;
  std::uint32_t skipped_since_ = 0;
};

}  // namespace qn::call
