// Single-producer single-consumer rings of 20 ms audio frames between the
// audio device's threads and a call's thread. Neither side ever waits: the
// producer overwrites the oldest frames when the consumer falls behind, and a
// consumer that finds nothing gets "no frame" at once. No lock, no
// allocation, no system call, so real-time audio callbacks may use them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn::call {

template <std::size_t Samples>
class FrameRing {
  static_assert(Samples % 4 == 0, "frames are copied as 64-bit words of four samples");

 public:
  static constexpr std::size_t kSamples = Samples;
  // The consumer never trails the producer by more than this many frames
  // (480 ms of delay at most after a stall).
  static constexpr std::uint32_t kMaxLag = 24;
  // A power of two above kMaxLag: the slot of a counter value must stay the
  // same across the counter's wrap at 2^32, which 25 slots would not.
  static constexpr std::uint32_t kSlots = 32;
  static_assert(kSlots > kMaxLag && (std::uint64_t{1} << 32) % kSlots == 0);

  FrameRing() = default;
  // Starts every counter at start (which is 0 for a call's rings); lets a test
  // run the counters across their wrap.
  explicit FrameRing(std::uint32_t start) : written_(start), read_(start) {}

  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // write copies one frame in; producer only. Never fails.
  void write(const std::int16_t* frame) {
    std::uint32_t w = written_.load(std::memory_order_relaxed);
    store_slot(w % kSlots, frame);
    written_.store(w + 1, std::memory_order_release);
  }

  // read copies the oldest frame still safe to read into out; consumer only.
  // False when there is none, with out filled with silence.
  bool read(std::int16_t* out) {
    std::uint32_t pos = read_.load(std::memory_order_relaxed);
    if (reset_pending_.load(std::memory_order_relaxed) &&
        reset_pending_.exchange(false, std::memory_order_acq_rel)) {
      std::uint32_t to = reset_to_.load(std::memory_order_relaxed);
      std::uint32_t w = written_.load(std::memory_order_acquire);
      // Drop what was written before the request, but never jump past the
      // producer nor move backwards.
      if (to - pos <= w - pos) {
        pos = to;
        read_.store(pos, std::memory_order_relaxed);
      }
    }
    std::uint32_t w = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      w = written_.load(std::memory_order_acquire);
      if (w == pos) return silence(out);
      if (w - pos > kMaxLag) pos = w - kMaxLag;  // lapped: resume at the newest frames
      load_slot(pos % kSlots, out);
      // The slot is next rewritten by frame pos + kSlots, which the producer
      // starts after publishing written = pos + kSlots; if the copy saw any of
      // it, this load sees that count (the acquire loads in load_slot order it).
      w = written_.load(std::memory_order_relaxed);
      if (w - pos <= kMaxLag) {
        read_.store(pos + 1, std::memory_order_relaxed);
        return true;
      }
    }
    read_.store(w - kMaxLag, std::memory_order_relaxed);
    return silence(out);
  }

  // request_reset makes the consumer drop every frame written before now. It
  // is called by the media loop, which is also this ring's producer or
  // consumer, so there is one writer of reset_to_.
  void request_reset() {
    reset_to_.store(written_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    reset_pending_.store(true, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kWords = Samples / 4;

  // Word-wise atomic copies keep the slot free of data races; the recheck in
  // read discards a frame the producer may have overwritten meanwhile.
  void store_slot(std::uint32_t slot, const std::int16_t* frame) {
    for (std::size_t i = 0; i < kWords; ++i) {
      std::uint64_t word;
      std::memcpy(&word, frame + 4 * i, sizeof word);
      slots_[slot][i].store(word, std::memory_order_release);
    }
  }

  void load_slot(std::uint32_t slot, std::int16_t* out) const {
    for (std::size_t i = 0; i < kWords; ++i) {
      std::uint64_t word = slots_[slot][i].load(std::memory_order_acquire);
      std::memcpy(out + 4 * i, &word, sizeof word);
    }
  }

  static bool silence(std::int16_t* out) {
    std::memset(out, 0, Samples * sizeof(std::int16_t));
    return false;
  }

  // reset_to_ is atomic because a second request may be made while the
  // consumer is still reading the first.
  std::atomic<std::uint32_t> reset_to_{0};
  std::atomic<bool> reset_pending_{false};
  std::atomic<std::uint32_t> written_{0};
  std::atomic<std::uint32_t> read_{0};
  std::atomic<std::uint64_t> slots_[kSlots][kWords] = {};
};

using WideFrameRing = FrameRing<320>;    // 20 ms at 16 kHz
using NarrowFrameRing = FrameRing<160>;  // 20 ms at 8 kHz

}  // namespace qn::call
