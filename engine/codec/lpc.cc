/*
 * Codes 160-sample speech frames with linear prediction, a long-term predictor and a sparse grid
 * of 3-bit pulses, and decodes them again. The encoder filters the frame, derives ten quantised
 * log-area ratios, then handles each subframe in turn: lattice filter, delay search, pulse coding.
 * The decoder rebuilds the excitation and runs the inverse lattice. Both sides call
 * reconstruct_subframe and work from quantised values, so their excitation histories match as long
 * as frames are decoded in the order they were encoded. A lost frame is replaced by a fading
 * replay, which moves the decoder's state on as well.
 */
#include "engine/codec/lpc.h"

#include <cmath>
#include <cstring>

namespace qn::codec {

const int32_t kLarBits[kOrder] = {6, 6, 5, 5, 4, 4, 3, 3, 2, 2};
const float kLarRange[kOrder] = {3.6f, 3.2f, 2.8f, 2.4f, 2.0f, 1.8f, 1.6f, 1.4f, 1.2f, 1.2f};
const float kLtpGain[4] = {0.1f, 0.35f, 0.65f, 0.95f};
// Share of the previous frame's ratios in each subframe; the last subframe uses the new frame's
// ratios alone.
const float kWeight[kSubframes] = {0.75f, 0.5f, 0.25f, 0.0f};

namespace {

// Two tables in one array: a Hamming window for the frame, then a Gaussian taper indexed by
// autocorrelation lag, which is 1 at lag 0 and falls from there.
std::array<float, kWindowCount> build_windows() {
  std::array<float, kWindowCount> w{};
  w[0] = 0.08f;
  for (int i = 1; i < kFrameSamples; ++i) {
    w[i] = 0.54f - 0.46f * std::cos(static_cast<float>(i) * 6.2831855f / 159.0f);
  }
  for (int k = 0; k <= kOrder; ++k) {
    float a = static_cast<float>(k) * 376.99112f / 8000.0f;
    w[kFrameSamples + k] = std::exp((-0.5f * a) * a);
  }
  return w;
}

// Weighting filter taps -5..+5.
constexpr float kH[11] = {-134.0f / 8192, -374.0f / 8192, 0.0f,           2054.0f / 8192,
                          5741.0f / 8192, 8192.0f / 8192, 5741.0f / 8192, 2054.0f / 8192,
                          0.0f,           -374.0f / 8192, -134.0f / 8192};

// Rounds half to even (the default rounding mode) and clamps to lo..hi
// before converting, so that out-of-range and NaN values stay defined.
int round_clamp(float v, int lo, int hi) {
  float r = std::nearbyint(v);
  // The negated test is also true for NaN, which therefore comes out as lo.
  if (!(r >= static_cast<float>(lo))) return lo;
  if (r > static_cast<float>(hi)) return hi;
  return static_cast<int>(r);
}

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The range is one-sided, so the step is twice the range over the number of codes: for coefficient
// 0, 7.2 / 64 = 0.1125.
float lar_step(int i) {
  float range = kLarRange[i];
  return (range + range) / static_cast<float>(1 << kLarBits[i]);
}

// Bit writer and reader, most significant bit first.
struct BitWriter {
  uint8_t* out;
  int pos = 0;
  // Only sets bits, never clears them, so the buffer must be zeroed first, as pack_frame does.
  // Bits of value above width are dropped.
  void put(unsigned value, int width) {
    for (int b = width - 1; b >= 0; --b, ++pos) {
      if ((value >> b) & 1u) out[pos >> 3] |= static_cast<uint8_t>(0x80u >> (pos & 7));
    }
  }
};

struct BitReader {
  const uint8_t* in;
  int pos = 0;
  // The result is one octet, so width may be at most 8.
  uint8_t get(int width) {
    unsigned v = 0;
    for (int b = 0; b < width; ++b, ++pos) v = (v << 1) | ((in[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return static_cast<uint8_t>(v);
  }
};

void reflection_coefficients(const float* prev, const float* next, int j, float* c) {
  float lar[kOrder];
  interpolate_lar(prev, next, j, lar);
  for (int i = 0; i < kOrder; ++i) c[i] = std::tanh(0.5f * lar[i]);
}

// C(D) for D = 40..167, each summed in increasing i. Sixteen delays run side
// by side, lane l holding delay top - l so that the lanes read consecutive
// history: independent sums in vector registers, with the same results.
using Vec4 = float __attribute__((vector_size(16)));

Vec4 load4(const float* p) {
  Vec4 v;
  // The history pointer advances one float at a time, so the address is rarely 16-byte aligned;
  // memcpy makes the load valid at any address.
  std::memcpy(&v, p, sizeof v);
  return v;
}

void cross_correlations(const float* d, const float* h, float* corrs) {
  constexpr int kLanes = 16;
  static_assert((kMaxLag - kMinLag + 1) % kLanes == 0);
  // Tops run 167, 151, ... 55. In the last round the furthest read is history index kMaxLag - 1,
  // so no lane reaches beyond the stored past.
  for (int top = kMaxLag; top >= kMinLag; top -= kLanes) {
    Vec4 acc[kLanes / 4] = {};
    const float* past = h + kMaxLag - top;  // past of delay top; lane l starts l later
    for (int i = 0; i < kSubframeSamples; ++i) {
      Vec4 di = {d[i], d[i], d[i], d[i]};
      for (int v = 0; v < kLanes / 4; ++v) acc[v] += di * load4(past + i + 4 * v);
    }
    for (int lane = 0; lane < kLanes; ++lane) corrs[top - lane - kMinLag] = acc[lane / 4][lane % 4];
  }
}

int16_t to_pcm(float y) {
  if (y > 32767.0f) return 32767;
  if (y < -32768.0f) return -32768;
  return static_cast<int16_t>(std::nearbyint(y));
}

}  // namespace

const std::array<float, kWindowCount> kWindows = build_windows();

// Needs length <= kFrameSamples and lags <= kOrder; r receives lags + 1 values.
void autocorrelation(const float* signal, int length, float* r, int lags) {
  // Zeros past the end let every lag run over the same n, so the lags are
  // summed side by side (each still in increasing n).
  float v[kFrameSamples + kOrder + 1] = {};
  for (int n = 0; n < length; ++n) v[n] = signal[n] * kWindows[n];
  float acc[kOrder + 1] = {};
  for (int n = 0; n < length; ++n) {
    for (int k = 0; k <= kOrder; ++k) acc[k] += v[n] * v[n + k];
  }
  for (int k = 0; k <= lags; ++k) r[k] = acc[k];
  // White-noise correction, plus a floor that keeps r(0) >= 1.
  r[0] = 1.0001f * r[0] + 1.0f;
  for (int k = 1; k <= lags; ++k) r[k] *= kWindows[kFrameSamples + k];
}

// Solves for the reflection coefficients one order at a time, with e as the remaining prediction
// error. For r = {1, 0.9} the first step gives k = -0.9 and e = 0.19. Coefficients not reached
// when e runs out stay zero.
void levinson_durbin(const float* r, int order, float* k) {
  for (int i = 0; i < order; ++i) k[i] = 0.0f;
  float e = r[0];
  if (!(e > 0.0f)) return;
  float a[kOrder + 1] = {1.0f};
  for (int i = 0; i < order; ++i) {
    float acc = r[i + 1];
    for (int j = 1; j <= i; ++j) acc += a[j] * r[i + 1 - j];
    float ki = -acc / e;
    // Keeping the magnitude below 1 leaves e positive in the next step and the encoder's logarithm
    // finite.
    if (ki > 0.99f) ki = 0.99f;
    if (ki < -0.99f) ki = -0.99f;
    k[i] = ki;
    float f = 1.0f - ki * ki;
    float old[kOrder + 1];
    // The update reads a from both ends, so it needs the values from before this step.
    std::memcpy(old, a, sizeof a);
    for (int j = 1; j <= i; ++j) a[j] = old[j] + ki * old[i + 1 - j];
    a[i + 1] = ki;
    e = e * f;
    if (!(e > 0.0f)) return;
  }
}

// Codes are offset so that n / 2 means zero. For i = 0, 1.0 / 0.1125 rounds to 9 and gives code
// 41, which dequantises to 1.0125. Values beyond the range saturate at the end codes.
int lar_quantize(float value, int i) {
  int n = 1 << kLarBits[i];
  // Rounded before the offset is added: adding first could move a value
  // that lies just off a halfway point onto it.
  return round_clamp(value / lar_step(i), -n / 2, n / 2 - 1) + n / 2;
}

float lar_dequantize(int code, int i) {
  int n = 1 << kLarBits[i];
  code = clamp_int(code, 0, n - 1);
  return lar_step(i) * static_cast<float>(code - n / 2);
}

void interpolate_lar(const float* prev, const float* next, int j, float* out) {
  float w = kWeight[j];
  float v = 1.0f - w;
  for (int i = 0; i < kOrder; ++i) out[i] = prev[i] * w + next[i] * v;
}

// Turns x into the prediction residual in place. state[t] holds the backward signal of stage t
// from the previous sample and must persist between calls, or the filter restarts at each
// subframe.
void lattice_analysis(const float* k, float* state, float* x, int count) {
  for (int n = 0; n < count; ++n) {
    float f = x[n];
    float carry = f;  // becomes the new u(t)
    for (int t = 0; t < kOrder; ++t) {
      float u = state[t];
      float b = u + k[t] * f;
      f = f + k[t] * u;
      state[t] = carry;
      carry = b;
    }
    x[n] = f;
  }
}

// Exact inverse of lattice_analysis for the same coefficients, again in place. It writes
// state[kOrder], so state needs kOrder + 1 entries.
void lattice_synthesis(const float* k, float* state, float* x, int count) {
  for (int n = 0; n < count; ++n) {
    float t = x[n];
    // Stages run from last to first so that state[i] is still the previous sample's value when it
    // is read.
    for (int i = kOrder - 1; i >= 0; --i) {
      t = t - k[i] * state[i];
      state[i + 1] = state[i] + k[i] * t;
    }
    state[0] = t;
    x[n] = t;
  }
}

void rpe_weighting_filter(const float* e, float* x) {
  // Five zeros on either side let the centred filter run over the edges without delaying the
  // signal.
  float padded[kSubframeSamples + 10] = {};
  std::memcpy(padded + 5, e, kSubframeSamples * sizeof e[0]);
  for (int n = 0; n < kSubframeSamples; ++n) x[n] = 0.0f;
  // Taps outside, samples inside: each x(n) still adds its taps in order -5..5.
  for (int t = 0; t < 11; ++t) {
    for (int n = 0; n < kSubframeSamples; ++n) x[n] += kH[t] * padded[n + t];
  }
}

int xmax_quantize(float value) {
  if (!(value > 1.0f)) return 0;
  // Quarter-octave steps, rounded up so that the decoded peak is not below the real one until code
  // 63 caps it: 100 gives ceil(26.58) = 27, which decodes to 107.6.
  float q = std::ceil(4.0f * std::log2(value));
  if (!(q < 63.0f)) return 63;
  return static_cast<int>(q);
}

float xmax_dequantize(int code) {
  return std::exp2(static_cast<float>(clamp_int(code, 0, 63)) * 0.25f);
}

// Adds the pulses to the scaled past excitation and advances the history. h must hold kMaxLag past
// samples plus room for one subframe. The encoder passes scale 1; concealment passes less, which
// shrinks pulses and gain alike.
void reconstruct_subframe(const SubframeParams& sub, float scale, float* h, float* out) {
  float exc[kSubframeSamples] = {};
  float amp = xmax_dequantize(sub.xmax) * 2.0f / 7.0f * scale;
  int m = sub.grid & 3;
  for (int i = 0; i < kPulses; ++i) {
    exc[m + 3 * i] = (static_cast<float>(sub.pulse[i]) - 3.5f) * amp;
  }
  float gain = kLtpGain[sub.gain & 3] * scale;
  int delay = (sub.lag & 127) + kMinLag;
  // The delay is never shorter than a subframe, so this loop reads only samples from before it,
  // not ones it has just written.
  for (int i = 0; i < kSubframeSamples; ++i) {
    float v = h[kMaxLag - delay + i] * gain + exc[i];
    h[kMaxLag + i] = v;
    out[i] = v;
  }
  std::memmove(h, h + kSubframeSamples, kMaxLag * sizeof h[0]);
}

void pack_frame(const FrameParams& p, uint8_t* out) {
  // BitWriter only sets bits. The field order below has to stay the same as in unpack_frame.
  std::memset(out, 0, kFrameBytes);
  BitWriter w{out};
  for (int i = 0; i < kOrder; ++i) w.put(p.lar[i], kLarBits[i]);
  for (const SubframeParams& s : p.sub) {
    w.put(s.lag, 7);
    w.put(s.gain, 2);
    w.put(s.grid, 2);
    w.put(s.xmax, 6);
    for (uint8_t pulse : s.pulse) w.put(pulse, 3);
  }
}

void unpack_frame(const uint8_t* frame, FrameParams& p) {
  BitReader r{frame};
  for (int i = 0; i < kOrder; ++i) p.lar[i] = r.get(kLarBits[i]);
  for (SubframeParams& s : p.sub) {
    s.lag = r.get(7);
    s.gain = r.get(2);
    s.grid = r.get(2);
    s.xmax = r.get(6);
    for (uint8_t& pulse : s.pulse) pulse = r.get(3);
  }
}

// ---- Encoder ----

void Encoder::reset() {
  last_input_ = 0.0f;
  offset_memory_ = 0.0f;
  emphasis_memory_ = 0.0f;
  std::memset(prev_lar_, 0, sizeof prev_lar_);
  std::memset(analysis_state_, 0, sizeof analysis_state_);
  std::memset(history_, 0, sizeof history_);
}

// Removes the constant offset with a first-order high-pass, then applies pre-emphasis; the
// decoder's 0.86 recursion undoes the latter. The memories carry over, so frames join without a
// step.
void Encoder::preprocess(const int16_t* pcm, float* out) {
  float x_prev = last_input_;
  float y_prev = offset_memory_;
  for (int n = 0; n < kFrameSamples; ++n) {
    float x = static_cast<float>(pcm[n]);
    float y = 0.999f * y_prev + (x - x_prev);
    out[n] = y - 0.86f * y_prev;
    x_prev = x;
    y_prev = y;
  }
  last_input_ = x_prev;
  offset_memory_ = y_prev;
  emphasis_memory_ = y_prev;
}

void Encoder::encode(const int16_t* pcm, uint8_t* out) {
  float s[kFrameSamples];
  preprocess(pcm, s);

  float r[kOrder + 1];
  float k[kOrder];
  autocorrelation(s, kFrameSamples, r, kOrder);
  levinson_durbin(r, kOrder, k);

  FrameParams params;
  float lq[kOrder];
  for (int i = 0; i < kOrder; ++i) {
    float lar = std::log((1.0f + k[i]) / (1.0f - k[i]));
    params.lar[i] = static_cast<uint8_t>(lar_quantize(lar, i));
    // The filters use the dequantised ratios, the only ones the decoder can know.
    lq[i] = lar_dequantize(params.lar[i], i);
  }
  for (int j = 0; j < kSubframes; ++j) {
    float c[kOrder];
    reflection_coefficients(prev_lar_, lq, j, c);
    encode_subframe(c, s + j * kSubframeSamples, params.sub[j]);
  }
  std::memcpy(prev_lar_, lq, sizeof prev_lar_);
  pack_frame(params, out);
}

void Encoder::encode_subframe(const float* c, const float* s, SubframeParams& sub) {
  float d[kSubframeSamples];
  std::memcpy(d, s, sizeof d);
  lattice_analysis(c, analysis_state_, d, kSubframeSamples);

  // Long-term search; the energy term slides with the delay.
  const float* h = history_;
  // Energy of the past segment at the shortest delay. Each longer delay then adds one older sample
  // and drops the newest.
  float energy = 0.0f;
  for (int i = kMaxLag - kMinLag; i < kMaxLag; ++i) energy += h[i] * h[i];
  float corrs[kMaxLag - kMinLag + 1];
  cross_correlations(d, h, corrs);
  float best = -1.0f;
  int best_delay = kMinLag;
  for (int delay = kMinLag; delay <= kMaxLag; ++delay) {
    float corr = corrs[delay - kMinLag];
    // Maximises corr² / energy over positive correlations only, as all gains are positive. Ties
    // keep the shorter delay, and if nothing qualifies kMinLag stands.
    if (corr > 0.0f && energy > 0.0f && corr * corr / energy > best) {
      best = corr * corr / energy;
      best_delay = delay;
    }
    if (delay < kMaxLag) {
      energy += h[kMaxLag - 1 - delay] * h[kMaxLag - 1 - delay] -
                h[kHistory - 1 - delay] * h[kHistory - 1 - delay];
    }
  }
  sub.lag = static_cast<uint8_t>(best_delay - kMinLag);

  const float* past = h + kMaxLag - best_delay;
  // Summed afresh for the chosen delay, which avoids the rounding error built up by the sliding
  // energy.
  float corr = 0.0f;
  energy = 0.0f;
  for (int i = 0; i < kSubframeSamples; ++i) {
    corr += d[i] * past[i];
    energy += past[i] * past[i];
  }
  int gain_code = 0;
  float best_err = 0.0f;
  for (int g = 0; g < 4; ++g) {
    float v = kLtpGain[g];
    // Squared error of the prediction without the constant energy of d. With energy 100 and corr
    // 60 the four gains give -11, -29.75, -35.75 and -23.75, so code 2 wins.
    float err = (v * v) * energy - (v + v) * corr;
    if (g == 0 || err < best_err) {
      best_err = err;
      gain_code = g;
    }
  }
  sub.gain = static_cast<uint8_t>(gain_code);
  float gain = kLtpGain[gain_code];

  float e[kSubframeSamples];
  for (int i = 0; i < kSubframeSamples; ++i) e[i] = d[i] - gain * past[i];
  float x[kSubframeSamples];
  rpe_weighting_filter(e, x);

  int grid = 0;
  float best_energy = 0.0f;
  // Keeps the grid offset with the most energy; offset m takes every third sample from m.
  for (int m = 0; m < 4; ++m) {
    float sum = 0.0f;
    for (int i = 0; i < kPulses; ++i) sum += x[m + 3 * i] * x[m + 3 * i];
    if (m == 0 || sum > best_energy) {
      best_energy = sum;
      grid = m;
    }
  }
  sub.grid = static_cast<uint8_t>(grid);

  float peak = 0.0f;
  for (int i = 0; i < kPulses; ++i) peak = std::fmax(peak, std::fabs(x[grid + 3 * i]));
  sub.xmax = static_cast<uint8_t>(xmax_quantize(peak));
  float step = xmax_dequantize(sub.xmax) * 2.0f / 7.0f;
  for (int i = 0; i < kPulses; ++i) {
    // Eight cells of width step span the decoded peak on both sides, and the decoder returns each
    // cell's middle. With peak 107.6 the step is 30.75: 40 falls in code 5 and decodes to 46.1.
    float q = std::floor(x[grid + 3 * i] / step) + 4.0f;
    sub.pulse[i] = static_cast<uint8_t>(q < 0.0f ? 0 : (q > 7.0f ? 7 : q));
  }

  float scratch[kSubframeSamples];
  // Run for its effect on history_, which must follow what the decoder will hold; the output is
  // discarded.
  reconstruct_subframe(sub, 1.0f, history_, scratch);
}

// ---- Decoder ----

void Decoder::reset() {
  std::memset(prev_lar_, 0, sizeof prev_lar_);
  std::memset(synthesis_state_, 0, sizeof synthesis_state_);
  std::memset(history_, 0, sizeof history_);
  deemphasis_ = 0.0f;
  lost_ = 0;
  have_frame_ = false;
  std::memset(&last_frame_, 0, sizeof last_frame_);
}

// Shared by decode and conceal, so a concealed frame also advances the history, filter state and
// previous ratios.
void Decoder::synthesize(const FrameParams& params, float scale, int16_t* pcm) {
  float lq[kOrder];
  for (int i = 0; i < kOrder; ++i) lq[i] = lar_dequantize(params.lar[i], i);
  float speech[kFrameSamples];
  for (int j = 0; j < kSubframes; ++j) {
    float c[kOrder];
    reflection_coefficients(prev_lar_, lq, j, c);
    float* exc = speech + j * kSubframeSamples;
    reconstruct_subframe(params.sub[j], scale, history_, exc);
    lattice_synthesis(c, synthesis_state_, exc, kSubframeSamples);
  }
  std::memcpy(prev_lar_, lq, sizeof prev_lar_);
  for (int n = 0; n < kFrameSamples; ++n) {
    // The memory keeps the unclamped value, so clipping in to_pcm does not feed back into the
    // filter.
    float y = 0.86f * deemphasis_ + speech[n];
    deemphasis_ = y;
    pcm[n] = to_pcm(y);
  }
}

void Decoder::decode(const uint8_t* frame, int16_t* pcm) {
  FrameParams params;
  unpack_frame(frame, params);
  have_frame_ = true;
  lost_ = 0;
  // Kept for conceal, which replays these parameters rather than the samples.
  last_frame_ = params;
  synthesize(params, 1.0f, pcm);
}

void Decoder::conceal(int16_t* pcm) {
  if (!have_frame_) {
    // Nothing to replay: a neutral frame at scale 0 lets the memories decay.
    FrameParams neutral{};
    // The middle code, such as 32 of 64, dequantises to a ratio of exactly 0.
    for (int i = 0; i < kOrder; ++i) neutral.lar[i] = static_cast<uint8_t>(1 << (kLarBits[i] - 1));
    for (SubframeParams& s : neutral.sub) std::memset(s.pulse, 4, sizeof s.pulse);
    synthesize(neutral, 0.0f, pcm);
    ++lost_;
    return;
  }
  // The first loss replays at 0.5, the fifth at 0.03125, and later ones add no excitation, leaving
  // only the filters to ring out.
  int n = ++lost_;
  // The scale fades both pulses and long-term gain, so the replay dies out fast.
  float scale = n <= 5 ? std::ldexp(1.0f, -n) : 0.0f;
  synthesize(last_frame_, scale, pcm);
}

}  // namespace qn::codec
