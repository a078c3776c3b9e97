// Narrowband speech: a single-precision RPE-LTP coder turning 20 ms at 8 kHz
// (160 samples) into 33-byte frames (13.2 kbit/s) and back, with an order-10
// short-term predictor carried as log-area ratios, and fading replay of the
// last frame for lost frames.
#pragma once

#include <array>
#include <cstdint>

namespace qn::codec {

inline constexpr int kFrameSamples = 160;
inline constexpr int kFrameBytes = 33;
inline constexpr int kSubframes = 4;
inline constexpr int kSubframeSamples = 40;
inline constexpr int kPulses = 13;
inline constexpr int kOrder = 10;
inline constexpr int kMinLag = 40;
inline constexpr int kMaxLag = 167;
// Excitation history: 167 past samples, then the 40 of the subframe being built.
inline constexpr int kHistory = kMaxLag + kSubframeSamples;

struct SubframeParams {
  uint8_t lag;             // delay minus 40 (7 bits)
  uint8_t gain;            // index into kLtpGain (2 bits)
  uint8_t grid;            // pulse grid position (2 bits)
  uint8_t xmax;            // block maximum code (6 bits)
  uint8_t pulse[kPulses];  // pulse codes (3 bits each)
};

struct FrameParams {
  uint8_t lar[kOrder];  // log-area ratio codes, widths kLarBits
  SubframeParams sub[kSubframes];
};

extern const int32_t kLarBits[kOrder];
extern const float kLarRange[kOrder];
extern const float kLtpGain[4];
extern const float kWeight[kSubframes];
// Hamming analysis window (entries 0..159), then the lag window for lags 0..10.
inline constexpr int kWindowCount = kFrameSamples + kOrder + 1;
extern const std::array<float, kWindowCount> kWindows;

// Building blocks of the encoder and decoder.
// length <= 160 and lags <= 10.
void autocorrelation(const float* signal, int length, float* r, int lags);
void levinson_durbin(const float* r, int order, float* k);
int lar_quantize(float value, int i);
float lar_dequantize(int code, int i);
void interpolate_lar(const float* prev, const float* next, int j, float* out);
void lattice_analysis(const float* k, float* state, float* x, int count);
void lattice_synthesis(const float* k, float* state, float* x, int count);
void rpe_weighting_filter(const float* e, float* x);
int xmax_quantize(float value);
float xmax_dequantize(int code);
// Builds the subframe's excitation into history[167..206] and out, then
// drops the oldest 40 samples of the history.
void reconstruct_subframe(const SubframeParams& sub, float scale, float* history, float* out);
void pack_frame(const FrameParams& params, uint8_t* out);
void unpack_frame(const uint8_t* frame, FrameParams& params);

class Encoder {
 public:
  Encoder() { reset(); }
  void reset();
  // pcm: 160 samples at 8 kHz; out: exactly 33 bytes.
  void encode(const int16_t* pcm, uint8_t* out);
  // Offset compensation and pre-emphasis of one frame.
  void preprocess(const int16_t* pcm, float* out);

  const float* history() const { return history_; }
  const float* prev_lar() const { return prev_lar_; }

 private:
  void encode_subframe(const float* c, const float* s, SubframeParams& sub);

  float last_input_;
  float offset_memory_;
  float emphasis_memory_;
  float prev_lar_[kOrder];
  float analysis_state_[kOrder];
  float history_[kHistory];
};

class Decoder {
 public:
  Decoder() { reset(); }
  void reset();
  // frame: 33 bytes (any value is valid); pcm: 160 samples out.
  void decode(const uint8_t* frame, int16_t* pcm);
  // Writes 160 samples for a frame that did not arrive.
  void conceal(int16_t* pcm);
  void synthesize(const FrameParams& params, float scale, int16_t* pcm);

  const float* history() const { return history_; }
  const float* prev_lar() const { return prev_lar_; }
  int32_t lost() const { return lost_; }
  bool have_frame() const { return have_frame_; }
  float deemphasis() const { return deemphasis_; }

 private:
  float prev_lar_[kOrder];
  float synthesis_state_[kOrder + 1];
  float history_[kHistory];
  float deemphasis_;
  int32_t lost_;
  bool have_frame_;
  FrameParams last_frame_;
};

}  // namespace qn::codec
