#include "engine/codec/lpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <gsm.h>
}

#include "engine/codec/tests/quality.h"

namespace qn::codec {
namespace {

using testing::read_pcm;

std::string fixture(const std::string& name) {
  return std::string(OSTRELID_FIXTURES) + "/codec/" + name;
}

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

const char* kSilenceFrame =
    "82 08 42 22 4a"
    " 00 00 49 24 92 49 24 00 00 49 24 92 49 24 00 00 49 24 92 49 24 00 00 49 24 92 49 24";

FrameParams neutral_frame() {
  FrameParams p{};
  for (int i = 0; i < kOrder; ++i) p.lar[i] = static_cast<uint8_t>(1 << (kLarBits[i] - 1));
  for (SubframeParams& s : p.sub) std::memset(s.pulse, 4, sizeof s.pulse);
  return p;
}

TEST(NarrowCodec, NeutralFramePacksToTheKnownBytes) {
  uint8_t frame[kFrameBytes];
  pack_frame(neutral_frame(), frame);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + kFrameBytes), hex(kSilenceFrame));

  // A reset decoder given it, or asked to conceal, plays silence.
  Decoder dec;
  int16_t out[kFrameSamples];
  std::fill(out, out + kFrameSamples, int16_t{99});
  dec.decode(frame, out);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  Decoder fresh;
  std::fill(out, out + kFrameSamples, int16_t{99});
  fresh.conceal(out);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_EQ(fresh.lost(), 1);
  EXPECT_FALSE(fresh.have_frame());
}

// A reset encoder given silence sends the neutral log-area ratios and a
// neutral first subframe. Pulse code 4 stands for +1/7 of the step, so that
// subframe leaves a faint excitation in the history; with no correlation the
// smallest long-term gain (0.1) still feeds it back, the residual of the
// following subframes turns slightly negative or positive in turn, and
// subframes 1 and 3 carry pulse code 3.
TEST(NarrowCodec, SilenceFromResetEncoder) {
  Encoder enc;
  int16_t pcm[kFrameSamples] = {};
  uint8_t frame[kFrameBytes];
  enc.encode(pcm, frame);
  std::vector<uint8_t> expect = hex(kSilenceFrame);
  EXPECT_TRUE(std::equal(frame, frame + 12, expect.begin()));

  FrameParams p;
  unpack_frame(frame, p);
  FrameParams neutral = neutral_frame();
  EXPECT_EQ(0, std::memcmp(p.lar, neutral.lar, sizeof p.lar));
  const int pulses[kSubframes] = {4, 3, 4, 3};
  for (int j = 0; j < kSubframes; ++j) {
    const SubframeParams& sub = p.sub[j];
    EXPECT_EQ(sub.lag + sub.gain + sub.grid + sub.xmax, 0) << j;
    for (uint8_t pulse : sub.pulse) EXPECT_EQ(pulse, pulses[j]) << j;
  }
  // The decoder follows the same history, and the output stays silent.
  Decoder dec;
  int16_t out[kFrameSamples];
  for (int f = 0; f < 5; ++f) {
    if (f > 0) enc.encode(pcm, frame);
    dec.decode(frame, out);
    for (int16_t v : out) ASSERT_EQ(v, 0);
  }
}

TEST(NarrowCodec, PackUnpackRoundTripAndMasking) {
  std::mt19937 rng(33);
  for (int round = 0; round < 200; ++round) {
    FrameParams p;
    for (int i = 0; i < kOrder; ++i) p.lar[i] = rng() % (1u << kLarBits[i]);
    for (SubframeParams& s : p.sub) {
      s.lag = rng() % 128;
      s.gain = rng() % 4;
      s.grid = rng() % 4;
      s.xmax = rng() % 64;
      for (uint8_t& pulse : s.pulse) pulse = rng() % 8;
    }
    uint8_t frame[kFrameBytes];
    pack_frame(p, frame);
    FrameParams back;
    unpack_frame(frame, back);
    ASSERT_EQ(0, std::memcmp(&p, &back, sizeof p)) << round;

    // Setting the high bits of every field changes nothing on the wire.
    FrameParams wide = p;
    for (int i = 0; i < kOrder; ++i) wide.lar[i] |= static_cast<uint8_t>(0xff << kLarBits[i]);
    for (SubframeParams& s : wide.sub) {
      s.lag |= 0x80;
      s.gain |= 0xfc;
      s.grid |= 0xfc;
      s.xmax |= 0xc0;
      for (uint8_t& pulse : s.pulse) pulse |= 0xf8;
    }
    uint8_t wide_frame[kFrameBytes];
    pack_frame(wide, wide_frame);
    ASSERT_EQ(0, std::memcmp(frame, wide_frame, kFrameBytes)) << round;
  }
  // Every one of the 264 bits belongs to some field.
  uint8_t ones[kFrameBytes];
  std::memset(ones, 0xff, sizeof ones);
  FrameParams p;
  unpack_frame(ones, p);
  uint8_t again[kFrameBytes];
  pack_frame(p, again);
  EXPECT_EQ(0, std::memcmp(ones, again, kFrameBytes));
}

TEST(NarrowCodec, LogAreaQuantiser) {
  // Coefficient 4 has 16 levels of 0.25, so the halfway points are exact.
  struct Row {
    float value;
    int i;
    int code;
  };
  const Row rows[] = {
      {0.0f, 4, 8},    {0.125f, 4, 8},  {-0.125f, 4, 8}, {0.375f, 4, 10}, {-0.375f, 4, 6},
      {0.625f, 4, 10}, {1.875f, 4, 15}, {5.0f, 4, 15},   {-2.0f, 4, 0},   {-9.0f, 4, 0},
      {10.0f, 0, 63},  {-10.0f, 0, 0},  {0.9f, 9, 3},    {-1.2f, 9, 0},   {0.6f, 8, 3},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(lar_quantize(r.value, r.i), r.code) << r.value << " " << r.i;
  }
  // Just past a halfway point rounds up, though value / step + 32 would
  // round back onto 32.5 in single precision.
  float step0 = lar_dequantize(33, 0);
  EXPECT_EQ(lar_quantize(step0 * 0.5000001f, 0), 33);
  EXPECT_EQ(lar_quantize(step0 * 0.5f, 0), 32);
  EXPECT_EQ(lar_quantize(step0 * -0.5000001f, 0), 31);
  EXPECT_FLOAT_EQ(lar_dequantize(0, 0), -3.6f);
  EXPECT_FLOAT_EQ(lar_dequantize(63, 0), 3.4875f);
  EXPECT_FLOAT_EQ(lar_dequantize(3, 9), 0.6f);
  EXPECT_FLOAT_EQ(lar_dequantize(200, 9), 0.6f);  // codes clamp first
  EXPECT_FLOAT_EQ(lar_dequantize(-4, 9), -1.2f);
}

TEST(NarrowCodec, LevinsonDurbin) {
  // First-order process: k(0) = -rho (negative for positive correlation), rest ~0.
  float r[kOrder + 1];
  for (int k = 0; k <= kOrder; ++k) r[k] = std::pow(0.8f, static_cast<float>(k));
  float k[kOrder];
  levinson_durbin(r, kOrder, k);
  EXPECT_NEAR(k[0], -0.8f, 1e-5);
  for (int i = 1; i < kOrder; ++i) EXPECT_NEAR(k[i], 0.0f, 1e-4) << i;

  // Fully correlated input clamps at -0.99 with a finite log-area ratio,
  // which quantises to the lowest code.
  for (float& v : r) v = 5.0f;
  levinson_durbin(r, kOrder, k);
  EXPECT_FLOAT_EQ(k[0], -0.99f);
  float lar = std::log((1.0f + k[0]) / (1.0f - k[0]));
  EXPECT_TRUE(std::isfinite(lar));
  EXPECT_EQ(lar_quantize(lar, 0), 0);

  // Zero energy: all coefficients 0.
  for (float& v : r) v = 0.0f;
  std::fill(k, k + kOrder, 1.0f);
  levinson_durbin(r, kOrder, k);
  for (float v : k) EXPECT_EQ(v, 0.0f);

  // The autocorrelation floor keeps r(0) >= 1 for silence.
  float silence[kFrameSamples] = {};
  autocorrelation(silence, kFrameSamples, r, kOrder);
  EXPECT_EQ(r[0], 1.0f);
}

TEST(NarrowCodec, BlockMaximumQuantiser) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float value;
    int code;
  };
  const Row rows[] = {{-5.0f, 0}, {0.0f, 0}, {1.0f, 0}, {std::nanf(""), 0},
                      {1.01f, 1}, {2.0f, 4}, {2.1f, 5}, {std::exp2(15.75f), 63},
                      {1e6f, 63}, {inf, 63}};
  for (const Row& r : rows) EXPECT_EQ(xmax_quantize(r.value), r.code) << r.value;
  EXPECT_FLOAT_EQ(xmax_dequantize(0), 1.0f);
  EXPECT_FLOAT_EQ(xmax_dequantize(8), 4.0f);
  EXPECT_FLOAT_EQ(xmax_dequantize(99), std::exp2(15.75f));
}

// Lag code 127 reads the oldest stored excitation, lag code 0 the 40 samples
// just before the subframe; the history then moves on by one subframe.
TEST(NarrowCodec, ReconstructReadsTheRightPast) {
  for (int lag : {0, 127, 50}) {
    SCOPED_TRACE(lag);
    float h[kHistory];
    for (int i = 0; i < kHistory; ++i) h[i] = static_cast<float>(i + 1);
    float old[kHistory];
    std::memcpy(old, h, sizeof h);
    SubframeParams sub{};
    sub.lag = static_cast<uint8_t>(lag);
    sub.gain = 3;
    sub.grid = 2;
    sub.xmax = 8;  // X = 4: pulses at +-4 * k/7
    for (int i = 0; i < kPulses; ++i) sub.pulse[i] = static_cast<uint8_t>(i % 8);
    float out[kSubframeSamples];
    reconstruct_subframe(sub, 1.0f, h, out);
    int delay = lag + kMinLag;
    for (int i = 0; i < kSubframeSamples; ++i) {
      float exc = 0.0f;
      if (i % 3 == 2 && i / 3 < kPulses)
        exc = (static_cast<float>((i / 3) % 8) - 3.5f) * 8.0f / 7.0f;
      EXPECT_NEAR(out[i], old[kMaxLag - delay + i] * 0.95f + exc, 1e-3) << i;
    }
    for (int i = 0; i < kMaxLag - kSubframeSamples; ++i) ASSERT_EQ(h[i], old[i + kSubframeSamples]);
    for (int i = 0; i < kSubframeSamples; ++i) ASSERT_EQ(h[kMaxLag - kSubframeSamples + i], out[i]);
  }
}

// A pulse train of period 57 samples is found by the long-term search.
TEST(NarrowCodec, LongTermSearchFindsThePitch) {
  Encoder enc;
  int16_t pcm[kFrameSamples];
  int lag_hits = 0;
  int strong = 0;
  for (int f = 0; f < 10; ++f) {
    for (int n = 0; n < kFrameSamples; ++n) {
      int t = f * kFrameSamples + n;
      pcm[n] = static_cast<int16_t>(t % 57 == 0 ? 12000 : (t % 57 == 1 ? -4000 : 0));
    }
    uint8_t frame[kFrameBytes];
    enc.encode(pcm, frame);
    FrameParams p;
    unpack_frame(frame, p);
    if (f < 3) continue;
    for (const SubframeParams& s : p.sub) {
      lag_hits += (s.lag + kMinLag) % 57 == 0;
      strong += s.gain >= 2;
    }
  }
  // Of 28 subframes; a subframe whose 40 samples hold no pulse has little to match.
  EXPECT_GE(lag_hits, 22);
  EXPECT_GE(strong, 22);
}

std::vector<std::vector<uint8_t>> encode_all(const std::vector<int16_t>& pcm) {
  Encoder enc;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t f = 0; f + kFrameSamples <= pcm.size(); f += kFrameSamples) {
    frames.emplace_back(kFrameBytes);
    enc.encode(&pcm[f], frames.back().data());
  }
  return frames;
}

TEST(NarrowCodec, EncoderAndDecoderHistoriesStayEqual) {
  for (const char* name : {"speech8k", "noise8k"}) {
    SCOPED_TRACE(name);
    std::vector<int16_t> pcm = read_pcm(fixture(std::string(name) + ".raw"));
    Encoder enc;
    Decoder dec;
    for (size_t f = 0; f + kFrameSamples <= pcm.size(); f += kFrameSamples) {
      uint8_t frame[kFrameBytes];
      int16_t out[kFrameSamples];
      enc.encode(&pcm[f], frame);
      dec.decode(frame, out);
      ASSERT_EQ(0, std::memcmp(enc.history(), dec.history(), kHistory * sizeof(float))) << f;
      ASSERT_EQ(0, std::memcmp(enc.prev_lar(), dec.prev_lar(), kOrder * sizeof(float))) << f;
    }
  }
}

double energy(const int16_t* pcm) {
  double e = 0;
  for (int i = 0; i < kFrameSamples; ++i) e += static_cast<double>(pcm[i]) * pcm[i];
  return e;
}

// Each lost frame replays the last one at scale 0.5^n, from the sixth on at
// scale 0; the next good frame plays at full scale at once.
TEST(NarrowCodec, ConcealmentFades) {
  std::vector<int16_t> pcm = read_pcm(fixture("speech8k.raw"));
  std::vector<std::vector<uint8_t>> frames = encode_all(pcm);
  int loud = 0;  // the loudest frame
  for (int f = 1; f + 1 < static_cast<int>(frames.size()); ++f) {
    if (energy(&pcm[f * kFrameSamples]) > energy(&pcm[loud * kFrameSamples])) loud = f;
  }
  Decoder dec;
  int16_t out[kFrameSamples];
  for (int f = 0; f <= loud; ++f) dec.decode(frames[f].data(), out);
  double last_energy = energy(out);
  ASSERT_GT(last_energy, 1e8);
  FrameParams params;
  unpack_frame(frames[loud].data(), params);

  const float scales[] = {0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 0.0f, 0.0f, 0.0f};
  double previous = last_energy;
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    Decoder replay = dec;
    int16_t want[kFrameSamples];
    replay.synthesize(params, scales[n - 1], want);
    dec.conceal(out);
    EXPECT_EQ(dec.lost(), n);
    EXPECT_TRUE(std::equal(out, out + kFrameSamples, want));
    double e = energy(out);
    EXPECT_LT(e, previous);
    previous = e;
  }
  EXPECT_LT(previous, last_energy * 1e-4);

  // No fade-in: the first good frame comes back at once (only its long-term
  // prediction lacks the lost excitation).
  dec.decode(frames[loud + 1].data(), out);
  EXPECT_EQ(dec.lost(), 0);
  EXPECT_TRUE(dec.have_frame());
  EXPECT_GT(energy(out), previous * 1000);
}

TEST(NarrowCodec, LoudInputClampsAndOutputSaturates) {
  // Full-scale square wave: block maxima beyond the top code, pulses at the ends.
  Encoder enc;
  Decoder dec;
  int16_t pcm[kFrameSamples];
  int top_xmax = 0, end_pulses = 0, top = 0, bottom = 0;
  for (int f = 0; f < 10; ++f) {
    for (int n = 0; n < kFrameSamples; ++n) pcm[n] = (n / 4) % 2 ? -32768 : 32767;
    uint8_t frame[kFrameBytes];
    enc.encode(pcm, frame);
    FrameParams p;
    unpack_frame(frame, p);
    for (const SubframeParams& s : p.sub) {
      if (s.xmax != 63) continue;
      ++top_xmax;
      for (uint8_t pulse : s.pulse) end_pulses += pulse == 0 || pulse == 7;
    }
    int16_t out[kFrameSamples];
    dec.decode(frame, out);
    for (int n = 0; n < kFrameSamples; ++n) {
      top += out[n] == 32767;
      bottom += out[n] == -32768;
    }
  }
  EXPECT_GT(top_xmax, 0);
  EXPECT_GT(end_pulses, 0);
  EXPECT_GT(top, 0);
  EXPECT_GT(bottom, 0);
}

// Strong positive pulses through a resonant filter: the output clips at the
// top while the de-emphasis memory keeps the value it was clipped from.
TEST(NarrowCodec, DeemphasisMemoryStaysUnclipped) {
  FrameParams p = neutral_frame();
  p.lar[0] = 0;
  for (SubframeParams& s : p.sub) {
    s.gain = 3;
    s.xmax = 63;
    std::memset(s.pulse, 7, sizeof s.pulse);
  }
  uint8_t frame[kFrameBytes];
  pack_frame(p, frame);
  Decoder dec;
  int16_t out[kFrameSamples];
  dec.decode(frame, out);
  EXPECT_EQ(out[kFrameSamples - 1], 32767);
  EXPECT_GT(dec.deemphasis(), 40000.0f);
  for (int16_t v : out) ASSERT_GE(v, 0);  // no wrap to negative
}

}  // namespace
}  // namespace qn::codec

namespace qn::codec {
namespace {

struct Coded {
  std::vector<int16_t> ours;
  std::vector<int16_t> gsm;
};

Coded code_both(const std::vector<int16_t>& pcm) {
  Coded c;
  size_t frames = pcm.size() / kFrameSamples;
  c.ours.resize(frames * kFrameSamples);
  c.gsm.resize(frames * kFrameSamples);
  Encoder enc;
  Decoder dec;
  gsm g_enc = gsm_create();
  gsm g_dec = gsm_create();
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* in = &pcm[f * kFrameSamples];
    uint8_t frame[kFrameBytes];
    enc.encode(in, frame);
    dec.decode(frame, &c.ours[f * kFrameSamples]);
    gsm_signal buf[kFrameSamples];
    std::memcpy(buf, in, sizeof buf);
    gsm_frame g;
    gsm_encode(g_enc, buf, g);
    gsm_decode(g_dec, g, &c.gsm[f * kFrameSamples]);
  }
  gsm_destroy(g_enc);
  gsm_destroy(g_dec);
  return c;
}

// Same input, same 33-byte 20 ms frames: our quality beside GSM 06.10's.
TEST(NarrowCodec, QualityBesideGsm) {
  for (const char* name : {"speech8k", "sweep8k", "noise8k"}) {
    SCOPED_TRACE(name);
    std::vector<int16_t> pcm = read_pcm(fixture(std::string(name) + ".raw"));
    ASSERT_GE(pcm.size(), 8000u);
    Coded c = code_both(pcm);
    testing::Quality ours = testing::measure(pcm, c.ours, 8000);
    testing::Quality gsm = testing::measure(pcm, c.gsm, 8000);
    std::printf(
        "  %-9s ours snr %6.2f dB segsnr %6.2f dB | GSM 06.10 snr %6.2f dB segsnr %6.2f dB"
        " (%d segments)\n",
        name, ours.snr_db, ours.seg_snr_db, gsm.snr_db, gsm.seg_snr_db, ours.segments);
    if (std::string(name) != "noise8k") {
      // Floors well below what the coder reaches; a broken stage drops far under them.
      EXPECT_GT(ours.seg_snr_db, 7.0);
      EXPECT_GT(ours.snr_db, 6.0);
    }
  }
}

}  // namespace
}  // namespace qn::codec
