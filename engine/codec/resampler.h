// Fixed 2:1 rate converters between 16 kHz and 8 kHz mono PCM, sharing one
// 63-tap linear-phase half-band low-pass filter in Q15 (31 samples of delay).
#pragma once

#include <cstdint>

namespace qn::codec {

inline constexpr int kHalfBandTaps = 63;

// The filter h(0..62); sums to 32768 (unity gain).
extern const int32_t kHalfBand[kHalfBandTaps];

class Decimator {
 public:
  Decimator() { reset(); }
  void reset();
  // Reads 2 * count samples at 16 kHz, writes count samples at 8 kHz.
  void process(const int16_t* in, int16_t* out, int count);

 private:
  int16_t memory_[kHalfBandTaps];
};

class Interpolator {
 public:
  Interpolator() { reset(); }
  void reset();
  // Reads count samples at 8 kHz, writes 2 * count samples at 16 kHz.
  void process(const int16_t* in, int16_t* out, int count);

 private:
  int16_t memory_[kHalfBandTaps];
};

}  // namespace qn::codec
