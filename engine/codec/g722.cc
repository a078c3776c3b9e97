#include "engine/codec/g722.h"

#include <array>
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
// The lower band's codes for the quantiser levels 1 to 30, for a
// difference that is not negative (IL_P) and for one that is (IL_N).
constexpr int32_t kIl[2][32] = {{0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0},
                                {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0}};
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

// The log scale factor's step for each 4-bit lower-band code (kWl through kRl42).
constexpr std::array<int32_t, 16> kLowStep = [] {
  std::array<int32_t, 16> t{};
  for (int i = 0; i < 16; ++i) t[i] = kWl[kRl42[i]];
  return t;
}();

// The scale factor depends on the log scale factor nb only through nb >> 6,
// so each band looks it up by that: kShift is 8 for the lower band and 10
// for the higher, and nb never exceeds kMaxNb. Every entry fits 16 bits
// (at most 16384) and none is below 8 (32 in the lower band).
template <int32_t kShift, int32_t kMaxNb>
constexpr std::array<int32_t, (kMaxNb >> 6) + 1> scale_factors() {
  std::array<int32_t, (kMaxNb >> 6) + 1> t{};
  for (int32_t i = 0; i < static_cast<int32_t>(t.size()); ++i) {
    const int32_t wd1 = i & 31;
    const int32_t wd2 = kShift - (i >> 5);  // (nb >> 11) is (nb >> 6) >> 5
    t[i] = (wd2 < 0 ? kIlb[wd1] << -wd2 : kIlb[wd1] >> wd2) << 2;
  }
  return t;
}
constexpr int32_t kMaxNbLow = 18432;
constexpr int32_t kMaxNbHigh = 22528;
constexpr auto kDetLow = scale_factors<8, kMaxNbLow>();
constexpr auto kDetHigh = scale_factors<10, kMaxNbHigh>();

// The lower-band quantiser takes the first level t in 1..29 whose threshold
// (kQ6[t] * det) >> 12 exceeds the magnitude wd, else 30. For whole numbers
//   wd >= (q * det) >> 12  <=>  q * det < (wd + 1) * 4096
//                          <=>  q <= ((wd + 1) * 4096 - 1) / det,
// so one division turns the 29 comparisons into a look-up by the quotient:
// kLevel[q] is t for every quotient q up to kQ6[29], which all larger
// ones reach as well.
constexpr int32_t kQ6Top = 2919;
constexpr std::array<uint8_t, kQ6Top + 1> kLevel = [] {
  std::array<uint8_t, kQ6Top + 1> t{};
  for (int32_t q = 0; q <= kQ6Top; ++q) {
    int32_t level = 1;
    while (level < 30 && kQ6[level] <= q) ++level;
    t[q] = static_cast<uint8_t>(level);
  }
  return t;
}();

// dot of a window with a row of taps; no sum can leave 32 bits.
int32_t dot24(const int16_t* h, const int16_t* taps) {
  int32_t sum = 0;
  for (int j = 0; j < 24; ++j) sum += h[j] * taps[j];
  return sum;
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int32_t sat(int32_t v) { return clamp(v, -32768, 32767); }

// v where `differ` is -1, -v where it is 0. The signs that choose are as
// good as random, so this is arithmetic rather than a branch.
int32_t keep_or_negate(int32_t v, int32_t differ) {
  const int32_t same = ~differ;
  return (v ^ same) - same;
}

// Lower-band adaptation with the 4-bit code of il; returns the quantised difference.
int32_t adapt_low(Band& band, int32_t il) {
  const int32_t ril = il >> 2;
  const int32_t d = (band.det * kQm4[ril]) >> 15;
  band.nb = clamp(((band.nb * 127) >> 7) + kLowStep[ril], 0, kMaxNbLow);
  band.det = kDetLow[band.nb >> 6];
  return d;
}

// Higher-band adaptation; returns the quantised difference.
int32_t adapt_high(Band& band, int32_t ih) {
  const int32_t d = (band.det * kQm2[ih]) >> 15;
  band.nb = clamp(((band.nb * 127) >> 7) + kWh[kRh2[ih]], 0, kMaxNbHigh);
  band.det = kDetHigh[band.nb >> 6];
  return d;
}

// The magnitude the quantisers compare: |e|, less one for negative e.
int32_t magnitude(int32_t e) { return e ^ (e >> 31); }

int32_t quantize_low(int32_t xl, int32_t s, int32_t det) {
  const int32_t el = sat(xl - s);
  const uint32_t q =
      (static_cast<uint32_t>(magnitude(el) + 1) * 4096 - 1) / static_cast<uint32_t>(det);
  const int32_t t = kLevel[q < kQ6Top ? q : kQ6Top];
  return kIl[el < 0][t];  // an index, not a branch: the sign is as good as random
}

int32_t quantize_high(int32_t xh, int32_t s, int32_t det) {
  const int32_t eh = sat(xh - s);
  const int32_t small = magnitude(eh) < ((564 * det) >> 12) ? 1 : 0;
  return (eh < 0 ? 0 : 2) + small;
}

void reset_band(Band& band, int32_t det) {
  std::memset(&band, 0, sizeof band);
  band.det = det;
}

// The zero section of block 4 (UPZERO, DELAYD, FILTEZ) for the new doubled
// difference d2: adapts each zero coefficient from the sign of its past
// difference against the new one, moves the differences along and returns
// the sum of the six taps, not yet limited. A coefficient needs no limit:
// from 16 bits, b * 32640 >> 15 plus or minus 128 stays within 16 bits.
int32_t zero_section_plain(Band& band, int32_t d2) {
  const int32_t step = d2 == 0 ? 0 : 128;
  int32_t sz = 0;
  int32_t moving = d2;  // the new difference one sample past
  for (int i = 0; i < 6; ++i) {
    const int32_t old = band.d2[i];
    const int32_t bi = ((old ^ d2) < 0 ? -step : step) + ((band.b[i] * 32640) >> 15);
    band.b[i] = static_cast<int16_t>(bi);
    band.d2[i] = static_cast<int16_t>(moving);
    sz += (bi * moving) >> 15;
    moving = old;
  }
  return sz;
}

// Block 4 of one band for the quantised difference d, in plain arithmetic.
[[gnu::always_inline]] inline void block4_plain(Band& b, int32_t d) {
  // RECONS, PARREC
  const int32_t r = sat(b.s + d);
  const int32_t p = sat(b.sz + d);
  // -1 where the sign of p differs from that one (two) samples past, else 0.
  const int32_t differ1 = (p ^ b.p[1]) >> 31;
  const int32_t differ2 = (p ^ b.p[2]) >> 31;
  // UPPOL2. The reference limits 4 * a1 to 16 bits, negates it where the
  // signs agree and limits it again; limiting once to +-32767 gives the
  // same wd2 >> 7.
  const int32_t wd2 = keep_or_negate(clamp(b.a[1] * 4, -32767, 32767), differ1);
  const int32_t wd3 = (wd2 >> 7) + 128 - (differ2 & 256) + ((b.a[2] * 32512) >> 15);
  const int32_t a2 = clamp(wd3, -12288, 12288);
  // UPPOL1. With a2 so bounded, |a1| <= 27648 and no sum here leaves 16 bits.
  const int32_t limit = 15360 - a2;
  const int32_t a1 = clamp(192 - (differ1 & 384) + ((b.a[1] * 32640) >> 15), -limit, limit);
  // UPZERO, DELAYD, FILTEZ
  const int32_t sz = zero_section_plain(b, sat(d + d));
  // DELAYA, FILTEP, PREDIC
  const int32_t r2 = sat(r + r);
  const int32_t sp = sat(((a1 * r2) >> 15) + ((a2 * b.r2) >> 15));
  b.r2 = r2;
  b.p[2] = b.p[1];
  b.p[1] = p;
  b.a[1] = a1;
  b.a[2] = a2;
  b.sz = sat(sz);
  b.s = sat(sp + b.sz);
}

// Both bands as the coders step them through a frame, in plain arithmetic.
class PlainBands {
 public:
  PlainBands(const Band& low, const Band& high) : low(low), high(high) {}
  int32_t s_low() const { return low.s; }
  int32_t s_high() const { return high.s; }
  void block4(int32_t dl, int32_t dh) {
    block4_plain(low, dl);
    block4_plain(high, dh);
  }
  void save(Band& to_low, Band& to_high) const {
    to_low = low;
    to_high = high;
  }

  Band low;
  Band high;
};

#if defined(__SSE2__)
// Both bands' block 4 at once in 16-bit vector lanes: every signal of the
// predictor has the lower band in lane 0 and the higher in lane 1, and each
// zero section has a register of its own, six taps side by side. All of the
// predictor's signals fit 16 bits, where the processor limits sums for free.
// The other lanes carry nothing that is ever read.
class VectorBands {
 public:
  VectorBands(const Band& from_low, const Band& from_high);
  int32_t s_low() const { return static_cast<int16_t>(_mm_extract_epi16(s_, 0)); }
  int32_t s_high() const { return static_cast<int16_t>(_mm_extract_epi16(s_, 1)); }
  [[gnu::always_inline]] void block4(int32_t dl, int32_t dh);
  void save(Band& to_low, Band& to_high) const;

  Band low;  // only nb and det are current during a frame
  Band high;

 private:
  [[gnu::always_inline]] static __m128i zero_section(__m128i& d2, __m128i& b, __m128i now);
  template <int kLane>
  void save_lane(Band& to, __m128i d2, __m128i b) const;

  __m128i s_, sz_, r2_, a1_, a2_, p1_, p2_;
  __m128i d2_low_, b_low_, d2_high_, b_high_;
};

// (a * b) >> 15 in each lane, for products whose result fits 16 bits.
[[gnu::always_inline]] inline __m128i mul_q15(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(a, b), 1),
                      _mm_srli_epi16(_mm_mullo_epi16(a, b), 15));
}

inline __m128i pair(int32_t low, int32_t high) {
  return _mm_insert_epi16(_mm_cvtsi32_si128(low), high, 1);
}

VectorBands::VectorBands(const Band& from_low, const Band& from_high)
    : low(from_low),
      high(from_high),
      s_(pair(low.s, high.s)),
      sz_(pair(low.sz, high.sz)),
      r2_(pair(low.r2, high.r2)),
      a1_(pair(low.a[1], high.a[1])),
      a2_(pair(low.a[2], high.a[2])),
      p1_(pair(low.p[1], high.p[1])),
      p2_(pair(low.p[2], high.p[2])),
      d2_low_(_mm_load_si128(reinterpret_cast<const __m128i*>(low.d2))),
      b_low_(_mm_load_si128(reinterpret_cast<const __m128i*>(low.b))),
      d2_high_(_mm_load_si128(reinterpret_cast<const __m128i*>(high.d2))),
      b_high_(_mm_load_si128(reinterpret_cast<const __m128i*>(high.b))) {}

void VectorBands::save(Band& to_low, Band& to_high) const {
  to_low = low;
  to_high = high;
  save_lane<0>(to_low, d2_low_, b_low_);
  save_lane<1>(to_high, d2_high_, b_high_);
}

template <int kLane>
void VectorBands::save_lane(Band& to, __m128i d2, __m128i b) const {
  to.s = static_cast<int16_t>(_mm_extract_epi16(s_, kLane));
  to.sz = static_cast<int16_t>(_mm_extract_epi16(sz_, kLane));
  to.r2 = static_cast<int16_t>(_mm_extract_epi16(r2_, kLane));
  to.a[1] = static_cast<int16_t>(_mm_extract_epi16(a1_, kLane));
  to.a[2] = static_cast<int16_t>(_mm_extract_epi16(a2_, kLane));
  to.p[1] = static_cast<int16_t>(_mm_extract_epi16(p1_, kLane));
  to.p[2] = static_cast<int16_t>(_mm_extract_epi16(p2_, kLane));
  _mm_store_si128(reinterpret_cast<__m128i*>(to.d2), d2);
  _mm_store_si128(reinterpret_cast<__m128i*>(to.b), b);
}

// One band's zero section as zero_section_plain, for the new doubled
// difference in every lane of `now`; returns the six products, each
// >> 15, summed into four 32-bit lanes. The two pad lanes stay zero.
inline __m128i VectorBands::zero_section(__m128i& d2, __m128i& b, __m128i now) {
  const __m128i taps = _mm_set_epi16(0, 0, -1, -1, -1, -1, -1, -1);
  // +128 where the signs agree and -128 where not; none for a zero difference.
  const __m128i differ = _mm_srai_epi16(_mm_xor_si128(d2, now), 15);
  __m128i step = _mm_sub_epi16(_mm_and_si128(taps, _mm_set1_epi16(128)),
                               _mm_and_si128(differ, _mm_and_si128(taps, _mm_set1_epi16(256))));
  step = _mm_andnot_si128(_mm_cmpeq_epi16(now, _mm_setzero_si128()), step);
  // b * 32640 >> 15 is b + floor(-b / 256), the high half of b * -256.
  b = _mm_add_epi16(_mm_add_epi16(b, _mm_mulhi_epi16(b, _mm_set1_epi16(-256))), step);
  d2 = _mm_or_si128(_mm_and_si128(_mm_slli_si128(d2, 2), taps),
                    _mm_and_si128(now, _mm_cvtsi32_si128(0xffff)));
  // Each product to 32 bits and >> 15 on its own.
  const __m128i lo = _mm_mullo_epi16(b, d2);
  const __m128i hi = _mm_mulhi_epi16(b, d2);
  return _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15),
                       _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15));
}

// block4_plain for both bands, step by step in the same order.
inline void VectorBands::block4(int32_t dl, int32_t dh) {
  const __m128i d = pair(dl, dh);
  // RECONS, PARREC
  const __m128i r = _mm_adds_epi16(s_, d);
  const __m128i p = _mm_adds_epi16(sz_, d);
  // -1 where the sign of p agrees with that one (two) samples past, else 0.
  const __m128i none = _mm_set1_epi16(-1);
  const __m128i same1 = _mm_cmpgt_epi16(_mm_xor_si128(p, p1_), none);
  const __m128i same2 = _mm_cmpgt_epi16(_mm_xor_si128(p, p2_), none);
  // UPPOL2. 4 * a1 limited to +-32767, negated where the signs agree; the
  // high half of a2 * -512 is floor(-a2 / 128), which a2 * 32512 >> 15 adds to a2.
  __m128i wd1 = _mm_adds_epi16(a1_, a1_);
  wd1 = _mm_max_epi16(_mm_adds_epi16(wd1, wd1), _mm_set1_epi16(-32767));
  const __m128i wd2 = _mm_sub_epi16(_mm_xor_si128(wd1, same1), same1);
  __m128i wd3 =
      _mm_add_epi16(_mm_srai_epi16(wd2, 7),
                    _mm_add_epi16(_mm_and_si128(same2, _mm_set1_epi16(256)), _mm_set1_epi16(-128)));
  wd3 = _mm_add_epi16(wd3, _mm_add_epi16(a2_, _mm_mulhi_epi16(a2_, _mm_set1_epi16(-512))));
  const __m128i a2 =
      _mm_max_epi16(_mm_min_epi16(wd3, _mm_set1_epi16(12288)), _mm_set1_epi16(-12288));
  // UPPOL1, with a1 * 32640 >> 15 as a1 + floor(-a1 / 256).
  const __m128i limit = _mm_sub_epi16(_mm_set1_epi16(15360), a2);
  __m128i a1 = _mm_add_epi16(_mm_and_si128(same1, _mm_set1_epi16(384)), _mm_set1_epi16(-192));
  a1 = _mm_add_epi16(a1, _mm_add_epi16(a1_, _mm_mulhi_epi16(a1_, _mm_set1_epi16(-256))));
  a1 = _mm_max_epi16(_mm_min_epi16(a1, limit), _mm_sub_epi16(_mm_setzero_si128(), limit));
  // UPZERO, DELAYD, FILTEZ: the two sums side by side, limited.
  const __m128i d2 = _mm_adds_epi16(d, d);
  const __m128i sum_low =
      zero_section(d2_low_, b_low_, _mm_shuffle_epi32(_mm_shufflelo_epi16(d2, 0x00), 0));
  const __m128i sum_high =
      zero_section(d2_high_, b_high_, _mm_shuffle_epi32(_mm_shufflelo_epi16(d2, 0x55), 0));
  __m128i sums =
      _mm_add_epi32(_mm_unpacklo_epi32(sum_low, sum_high), _mm_unpackhi_epi32(sum_low, sum_high));
  sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
  sz_ = _mm_packs_epi32(sums, sums);
  // DELAYA, FILTEP, PREDIC
  const __m128i r2 = _mm_adds_epi16(r, r);
  const __m128i sp = _mm_adds_epi16(mul_q15(a1, r2), mul_q15(a2, r2_));
  r2_ = r2;
  p2_ = p1_;
  p1_ = p;
  a1_ = a1;
  a2_ = a2;
  s_ = _mm_adds_epi16(sp, sz_);
}

using Bands = VectorBands;
#else
using Bands = PlainBands;
#endif

}  // namespace

void QmfHistory::reset() {
  std::memset(x, 0, sizeof x);
  pos = 0;
}

void block4(Band& band, int32_t d) { block4_plain(band, d); }

void block4_run(Band& low, Band& high, const int32_t* dl, const int32_t* dh, int n) {
  Bands bands(low, high);
  for (int i = 0; i < n; ++i) bands.block4(dl[i], dh[i]);
  bands.save(low, high);
}

}  // namespace g722

void WideEncoder::reset() {
  g722::reset_band(low_, 32);
  g722::reset_band(high_, 8);
  qmf_.reset();
}

void WideEncoder::encode(const int16_t* pcm, uint8_t* out) {
  // Working copies that nothing else can alias keep the state in registers
  // (a store to out could otherwise touch any member).
  g722::Bands bands(low_, high_);
  g722::QmfHistory qmf = qmf_;
  for (int i = 0; i < kWideFrameBytes; ++i) {
    const int16_t* h = qmf.push(pcm[2 * i], pcm[2 * i + 1]);
    const int32_t a = g722::dot24(h, g722::kQmfOdd);
    const int32_t b = g722::dot24(h, g722::kQmfEven);
    const int32_t il = g722::quantize_low((a + b) >> 14, bands.s_low(), bands.low.det);
    const int32_t ih = g722::quantize_high((a - b) >> 14, bands.s_high(), bands.high.det);
    bands.block4(g722::adapt_low(bands.low, il), g722::adapt_high(bands.high, ih));
    out[i] = static_cast<uint8_t>(ih * 64 + il);
  }
  bands.save(low_, high_);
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
  g722::Bands bands(low_, high_);
  g722::QmfHistory qmf = qmf_;
  for (int i = 0; i < kWideFrameBytes; ++i) {
    const int32_t il = frame[i] & 63;
    const int32_t ih = frame[i] >> 6;
    const int32_t rl =
        g722::clamp(bands.s_low() + ((bands.low.det * g722::kQm6[il]) >> 15), -16384, 16383);
    const int32_t dl = g722::adapt_low(bands.low, il);
    const int32_t dh = g722::adapt_high(bands.high, ih);
    const int32_t rh = g722::clamp(bands.s_high() + dh, -16384, 16383);
    bands.block4(dl, dh);

    const int16_t* h = qmf.push(rl + rh, rl - rh);
    const int32_t x1 = g722::dot24(h, g722::kQmfOdd);
    const int32_t x2 = g722::dot24(h, g722::kQmfEven);
    pcm[2 * i] = static_cast<int16_t>(g722::sat(x1 >> 11));
    pcm[2 * i + 1] = static_cast<int16_t>(g722::sat(x2 >> 11));
  }
  bands.save(low_, high_);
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
