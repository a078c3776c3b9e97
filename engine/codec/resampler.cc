/*
 * Halves or doubles the sample rate by sliding samples through a 63-entry delay line and
 * convolving it with the half-band taps. Each object's line survives between calls, so consecutive
 * blocks join seamlessly until reset() clears it.
 */
#include "engine/codec/resampler.h"

#include <cstring>

namespace qn::codec {

const int32_t kHalfBand[kHalfBandTaps] = {
    -3,    0, 10,    0, -21,  0, 39,    0, -66,   0, 105,  0, -159,  0, 232,   0,
    -331,  0, 464,   0, -643, 0, 896,   0, -1277, 0, 1929, 0, -3381, 0, 10398, 16384,
    10398, 0, -3381, 0, 1929, 0, -1277, 0, 896,   0, -643, 0, 464,   0, -331,  0,
    232,   0, -159,  0, 105,  0, -66,   0, 39,    0, -21,  0, 10,    0, -3};

namespace {

void shift_in(int16_t* memory, int16_t sample) {
  std::memmove(memory, memory + 1, (kHalfBandTaps - 1) * sizeof memory[0]);
  memory[kHalfBandTaps - 1] = sample;
}

// The zero taps (even offsets from the centre, except the centre) are skipped.
int64_t filter(const int16_t* memory) {
  int64_t f = int64_t{kHalfBand[31]} * memory[31];
  for (int k = 0; k < 31; k += 2) {
    // Symmetric taps let samples k and 62 - k share one multiplication.
    f += int64_t{kHalfBand[k]} * (memory[k] + memory[62 - k]);
  }
  return f;
}

int16_t round_shift(int64_t f, int shift) {
  // Adding half the divisor rounds to nearest; the clamps catch filter overshoot, since absolute
  // tap values sum beyond 32768.
  int64_t v = (f + (int64_t{1} << (shift - 1))) >> shift;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

void Decimator::reset() { std::memset(memory_, 0, sizeof memory_); }

void Decimator::process(const int16_t* in, int16_t* out, int count) {
  for (int j = 0; j < count; ++j) {
    shift_in(memory_, in[2 * j]);
    shift_in(memory_, in[2 * j + 1]);
    out[j] = round_shift(filter(memory_), 15);
  }
}

void Interpolator::reset() { std::memset(memory_, 0, sizeof memory_); }

void Interpolator::process(const int16_t* in, int16_t* out, int count) {
  for (int i = 0; i < count; ++i) {
    shift_in(memory_, in[i]);
    // Shift 14 doubles the gain, making up for the inserted zeros. Buffers must not overlap:
    // out[1] would overwrite in[1] before it is read.
    out[2 * i] = round_shift(filter(memory_), 14);
    shift_in(memory_, 0);
    // Here only the centre tap meets real samples, so this outputs in[i - 15] exactly.
    out[2 * i + 1] = round_shift(filter(memory_), 14);
  }
}

}  // namespace qn::codec
