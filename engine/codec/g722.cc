#include "engine/codec/g722.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qn::codec {
namespace g722 {
namespace {

// G.722 tables.
constexpr int32_t kQ6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                             473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                             1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr int32_t kIln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                              18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int32_t kIlp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                              46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr int32_t kQm6[64] = {
    -136,   -136,   -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360, -8576, -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168, -2776, -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704, 14984, 13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,  5456,  4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,  1040,  728,    432,    136,    -432,   -136};
constexpr int32_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                              20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int32_t kQm2[4] = {-7408, -1616, 7408, 1616};
constexpr int32_t kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int32_t kWh[3] = {0, -214, 798};
constexpr int32_t kRh2[4] = {2, 1, 2, 1};
constexpr int32_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                              2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                              3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
// The QMF taps over a window of 24 samples, oldest first, split between the
// odd and the even samples (zero elsewhere) so that both sums are plain
// 16-bit dot products.
constexpr int16_t kQmfOdd[24] = {0, -11, 0, 53,   0, -156, 0, 362, 0, -805, 0, 3876,
                                 0, 951, 0, -210, 0, 32,   0, 12,  0, -11,  0, 3};
constexpr int16_t kQmfEven[24] = {3,    0, -11,  0, 12,  0, 32,   0, -210, 0, 951, 0,
                                  3876, 0, -805, 0, 362, 0, -156, 0, 53,   0, -11, 0};

// dot of a window with a row of taps; no sum can leave 32 bits.
int32_t dot24(const int16_t* h, const int16_t* taps) {
  int32_t sum = 0;
  for (int j = 0; j < 24; ++j) sum += h[j] * taps[j];
  return sum;
}

int32_t sat(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return v;
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Scale factor from the log scale factor; `shift` is 8 (lower) or 10 (higher).
int32_t scale_factor(int32_t nb, int32_t shift) {
  int32_t wd1 = (nb >> 6) & 31;
  int32_t wd2 = shift - (nb >> 11);
  int32_t wd3 = wd2 < 0 ? kIlb[wd1] << -wd2 : kIlb[wd1] >> wd2;
  return wd3 << 2;
}

// Lower-band adaptation with the 4-bit code of il; returns the quantised difference.
int32_t adapt_low(Band& band, int32_t il) {
  int32_t ril = il >> 2;
  int32_t d = (band.det * kQm4[ril]) >> 15;
  band.nb = clamp(((band.nb * 127) >> 7) + kWl[kRl42[ril]], 0, 18432);
  band.det = scale_factor(band.nb, 8);
  return d;
}

// Higher-band adaptation; returns the quantised difference.
int32_t adapt_high(Band& band, int32_t ih) {
  int32_t d = (band.det * kQm2[ih]) >> 15;
  band.nb = clamp(((band.nb * 127) >> 7) + kWh[kRh2[ih]], 0, 22528);
  band.det = scale_factor(band.nb, 10);
  return d;
}

// The first level t in 1..29 whose threshold exceeds the magnitude, else 30.
// The thresholds grow with t, so that level is one past the number of
// thresholds the magnitude reaches: a count with no branch and no chain.
int32_t quantize_low(const Band& band, int32_t xl) {
  int32_t el = sat(xl - band.s);
  int32_t wd = el >= 0 ? el : -(el + 1);
  int32_t reached = 0;
  for (int k = 1; k < 30; ++k) reached += wd >= ((kQ6[k] * band.det) >> 12) ? 1 : 0;
  const int32_t t = reached + 1;
  return el < 0 ? kIln[t] : kIlp[t];
}

int32_t quantize_high(const Band& band, int32_t xh) {
  int32_t eh = sat(xh - band.s);
  int32_t wd = eh >= 0 ? eh : -(eh + 1);
  bool big = wd >= ((564 * band.det) >> 12);
  if (eh < 0) return big ? 0 : 1;
  return big ? 2 : 3;
}

void reset_band(Band& band, int32_t det) {
  std::memset(&band, 0, sizeof band);
  band.det = det;
}

}  // namespace

void QmfHistory::reset() {
  std::memset(x, 0, sizeof x);
  pos = 0;
}

// zero_section adapts each zero coefficient b[i] from the sign of the old
// d[i], moves d[i-1] into d[i] and returns the sum of the six taps, before
// saturation. Every value it works on fits 16 bits, so the six taps go
// side by side in vector lanes where the processor has them.
#if defined(__SSE2__)
[[gnu::always_inline]] static inline int32_t zero_section(Band& b, int32_t d) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.d[1]));  // d1..d4
  const __m128i d_hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&b.d[5]));  // d5 d6 0 0
  const __m128i b_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b.b[1]));
  const __m128i b_hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&b.b[5]));
  const __m128i sign = _mm_set1_epi32(d >> 15);
  const __m128i step = _mm_set1_epi32(d == 0 ? 0 : 128);
  const __m128i minus_step = _mm_sub_epi32(zero, step);
  // b * 32640 >> 15 is b + floor(-b / 256); the step is +128 where the
  // signs agree, -128 where not (0 for a zero difference).
  auto adapt = [&](__m128i dv, __m128i bv) {
    const __m128i same = _mm_cmpeq_epi32(_mm_srai_epi32(dv, 15), sign);
    const __m128i wd2 = _mm_or_si128(_mm_and_si128(same, step), _mm_andnot_si128(same, minus_step));
    const __m128i leak = _mm_add_epi32(bv, _mm_srai_epi32(_mm_sub_epi32(zero, bv), 8));
    return _mm_add_epi32(wd2, leak);
  };
  const __m128i nb = _mm_packs_epi32(adapt(d_lo, b_lo), adapt(d_hi, b_hi));  // saturated
  const __m128i dn_lo = _mm_or_si128(_mm_slli_si128(d_lo, 4), _mm_cvtsi32_si128(d));
  const __m128i dn_hi =
      _mm_and_si128(_mm_or_si128(_mm_slli_si128(d_hi, 4), _mm_srli_si128(d_lo, 12)),
                    _mm_set_epi32(0, 0, -1, -1));  // d4 d5 0 0
  const __m128i x = _mm_packs_epi32(_mm_add_epi32(dn_lo, dn_lo), _mm_add_epi32(dn_hi, dn_hi));
  const __m128i lo = _mm_mullo_epi16(nb, x);
  const __m128i hi = _mm_mulhi_epi16(nb, x);
  __m128i sum = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15),
                              _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&b.b[1]),
                   _mm_srai_epi32(_mm_unpacklo_epi16(nb, nb), 16));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&b.b[5]),
                   _mm_srai_epi32(_mm_unpackhi_epi16(nb, nb), 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&b.d[1]), dn_lo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&b.d[5]), dn_hi);
  return _mm_cvtsi128_si32(sum);
}
#else
static inline int32_t zero_section(Band& b, int32_t d) {
  const int32_t wd1 = d == 0 ? 0 : 128;
  const int32_t sgd = d >> 15;
  int32_t sz = 0;
  int32_t moving = d;  // the new d[1]
  for (int i = 1; i < 7; ++i) {
    const int32_t old = b.d[i];
    const int32_t wd2 = (old >> 15) == sgd ? wd1 : -wd1;
    const int32_t bi = sat(wd2 + ((b.b[i] * 32640) >> 15));
    b.b[i] = bi;
    b.d[i] = moving;
    sz += (bi * sat(moving + moving)) >> 15;
    moving = old;
  }
  return sz;
}
#endif

// Block 4 itself, inlined into the coders; block4 is its outside name.
[[gnu::always_inline]] static inline void block4_inline(Band& b, int32_t d) {
  // RECONS, PARREC
  b.d[0] = d;
  b.r[0] = sat(b.s + d);
  b.p[0] = sat(b.sz + d);
  // UPPOL2
  const int32_t sg0 = b.p[0] >> 15;
  const int32_t sg1 = b.p[1] >> 15;
  const int32_t sg2 = b.p[2] >> 15;
  int32_t wd1 = sat(b.a[1] << 2);
  int32_t wd2 = sg0 == sg1 ? -wd1 : wd1;
  if (wd2 > 32767) wd2 = 32767;
  int32_t wd3 = (wd2 >> 7) + (sg0 == sg2 ? 128 : -128);
  wd3 += (b.a[2] * 32512) >> 15;
  const int32_t ap2 = clamp(wd3, -12288, 12288);
  // UPPOL1
  wd1 = sg0 == sg1 ? 192 : -192;
  wd2 = (b.a[1] * 32640) >> 15;
  wd3 = sat(15360 - ap2);
  const int32_t ap1 = clamp(sat(wd1 + wd2), -wd3, wd3);
  // UPZERO, DELAYA and FILTEZ of the zero section in one pass.
  const int32_t sz = zero_section(b, d);
  b.r[2] = b.r[1];
  b.r[1] = b.r[0];
  b.p[2] = b.p[1];
  b.p[1] = b.p[0];
  b.a[2] = ap2;
  b.a[1] = ap1;
  // FILTEP
  wd1 = (b.a[1] * sat(b.r[1] + b.r[1])) >> 15;
  wd2 = (b.a[2] * sat(b.r[2] + b.r[2])) >> 15;
  b.sp = sat(wd1 + wd2);
  b.sz = sat(sz);
  // PREDIC
  b.s = sat(b.sp + b.sz);
}

void block4(Band& band, int32_t d) { block4_inline(band, d); }

}  // namespace g722

using g722::Band;

void WideEncoder::reset() {
  g722::reset_band(low_, 32);
  g722::reset_band(high_, 8);
  qmf_.reset();
}

void WideEncoder::encode(const int16_t* pcm, uint8_t* out) {
  // Working copies that nothing else can alias keep the state in registers
  // (a store to out could otherwise touch any member).
  Band low = low_;
  Band high = high_;
  g722::QmfHistory qmf = qmf_;
  for (int i = 0; i < kWideFrameBytes; ++i) {
    const int16_t* h = qmf.push(pcm[2 * i], pcm[2 * i + 1]);
    int32_t a = g722::dot24(h, g722::kQmfOdd);
    int32_t b = g722::dot24(h, g722::kQmfEven);
    int32_t xl = (a + b) >> 14;
    int32_t xh = (a - b) >> 14;

    int32_t il = g722::quantize_low(low, xl);
    g722::block4_inline(low, g722::adapt_low(low, il));
    int32_t ih = g722::quantize_high(high, xh);
    g722::block4_inline(high, g722::adapt_high(high, ih));
    out[i] = static_cast<uint8_t>(ih * 64 + il);
  }
  low_ = low;
  high_ = high;
  qmf_ = qmf;
}

void WideDecoder::reset() {
  g722::reset_band(low_, 32);
  g722::reset_band(high_, 8);
  qmf_.reset();
  std::memset(last_frame_, 0, sizeof last_frame_);
  lost_ = 0;
  have_frame_ = false;
}

void WideDecoder::decode(const uint8_t* frame, int16_t* pcm) {
  Band low = low_;
  Band high = high_;
  g722::QmfHistory qmf = qmf_;
  for (int i = 0; i < kWideFrameBytes; ++i) {
    int32_t il = frame[i] & 63;
    int32_t ih = frame[i] >> 6;

    int32_t rl = g722::clamp(low.s + ((low.det * g722::kQm6[il]) >> 15), -16384, 16383);
    g722::block4_inline(low, g722::adapt_low(low, il));
    int32_t dh = g722::adapt_high(high, ih);
    int32_t rh = g722::clamp(high.s + dh, -16384, 16383);
    g722::block4_inline(high, dh);

    const int16_t* h = qmf.push(rl + rh, rl - rh);
    int32_t x1 = g722::dot24(h, g722::kQmfOdd);
    int32_t x2 = g722::dot24(h, g722::kQmfEven);
    pcm[2 * i] = static_cast<int16_t>(g722::sat(x1 >> 11));
    pcm[2 * i + 1] = static_cast<int16_t>(g722::sat(x2 >> 11));
  }
  low_ = low;
  high_ = high;
  qmf_ = qmf;
  std::memcpy(last_frame_, pcm, sizeof last_frame_);
  have_frame_ = true;
  lost_ = 0;
}

void WideDecoder::conceal(int16_t* pcm) {
  int32_t n = ++lost_;
  if (!have_frame_ || n > 5) {
    std::memset(pcm, 0, kWideFrameSamples * sizeof pcm[0]);
    return;
  }
  // Each lost frame ramps towards the gain at which the next one starts.
  int32_t g0 = 32768 >> (n - 1);
  int32_t g1 = n == 5 ? 0 : 32768 >> n;
  for (int i = 0; i < kWideFrameSamples; ++i) {
    int32_t gain = g0 + (i * (g1 - g0)) / kWideFrameSamples;
    pcm[i] = static_cast<int16_t>((last_frame_[i] * gain) / 32768);
  }
}

}  // namespace qn::codec
