// Wideband speech: G.722 at 64 kbit/s in 20 ms frames (320 samples at 16 kHz
// <-> 160 octets), with a fading replay of the last frame for lost frames.
#pragma once

#include <cstdint>

namespace qn::codec {

namespace g722 {

// ADPCM state of one sub-band, after the G.722 reference description
// (lower band: SL, SZL, ...; higher: SH, ...). The updated coefficients and
// signs of one step (AP, BP, SG) live only inside that step. Signals that
// the predictor only ever doubles are kept doubled (and limited to 16 bits,
// as the reference limits them where it doubles them). The zero section's
// two rows are 16-bit lanes padded to eight with zeros, so that its six
// taps go side by side in one vector register where the processor has one.
struct Band {
  int32_t s;                  // predictor output
  int32_t sz;                 // zero section output
  int32_t r2;                 // last reconstructed signal, doubled
  int32_t a[3];               // pole coefficients (1 and 2 used)
  int32_t p[3];               // partially reconstructed signal, one and two samples past
  alignas(16) int16_t d2[8];  // quantised difference 1 to 6 samples past, doubled
  alignas(16) int16_t b[8];   // zero coefficients 1 to 6 (b[0] is the first)
  int32_t nb;                 // log scale factor
  int32_t det;                // scale factor
};

// The last 24 samples of the QMF, oldest first, kept twice over in a ring so
// that a pair of samples is written in place instead of moving the rest.
// Every sample fits 16 bits: the encoder's input, and the decoder's sum and
// difference of two bands limited to -16384..16383.
struct QmfHistory {
  int16_t x[48];
  int32_t pos;  // where the next pair goes; the window starts there

  void reset();
  // push adds a pair and returns the window of 24 samples, oldest first.
  const int16_t* push(int32_t first, int32_t second) {
    x[pos] = x[pos + 24] = static_cast<int16_t>(first);
    x[pos + 1] = x[pos + 25] = static_cast<int16_t>(second);
    pos = pos == 22 ? 0 : pos + 2;
    return x + pos;
  }
};

// G.722's block 4: reconstruction and predictor adaptation of one band
// for the quantised difference d.
void block4(Band& band, int32_t d);
// Block 4 for both bands over n pairs of differences, the way the coders
// step them: side by side in vector lanes where the processor has them,
// else as block4. It is here so that a test can hold the two equal.
void block4_run(Band& low, Band& high, const int32_t* dl, const int32_t* dh, int n);

}  // namespace g722

inline constexpr int kWideFrameSamples = 320;
inline constexpr int kWideFrameBytes = 160;

class WideEncoder {
 public:
  WideEncoder() { reset(); }
  void reset();
  // pcm: 320 samples at 16 kHz; out: exactly 160 octets.
  void encode(const int16_t* pcm, uint8_t* out);

 private:
  g722::Band low_;
  g722::Band high_;
  g722::QmfHistory qmf_;
};

class WideDecoder {
 public:
  WideDecoder() { reset(); }
  void reset();
  // frame: 160 octets (any value is valid); pcm: 320 samples out.
  void decode(const uint8_t* frame, int16_t* pcm);
  // Writes 320 samples for a frame that did not arrive. Leaves the decoding
  // state alone, so the next good frame decodes as if it followed the last.
  void conceal(int16_t* pcm);

  int32_t lost() const { return lost_; }
  bool have_frame() const { return have_frame_; }

 private:
  g722::Band low_;
  g722::Band high_;
  g722::QmfHistory qmf_;
  int16_t last_frame_[kWideFrameSamples];
  int32_t lost_;
  bool have_frame_;
};

}  // namespace qn::codec
