#include "engine/codec/g722.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
// g722.h needs the types of telephony.h first.
#include <spandsp/g722.h>
}

#include "engine/codec/tests/quality.h"

namespace qn::codec {
namespace {

using testing::read_bytes;
using testing::read_pcm;

std::string fixture(const std::string& name) {
  return std::string(OSTRELID_FIXTURES) + "/codec/" + name;
}

// Whole 20 ms frames of a signal through our encoder.
std::vector<uint8_t> encode_ours(const std::vector<int16_t>& pcm) {
  WideEncoder enc;
  size_t frames = pcm.size() / kWideFrameSamples;
  std::vector<uint8_t> out(frames * kWideFrameBytes);
  for (size_t f = 0; f < frames; ++f) {
    enc.encode(&pcm[f * kWideFrameSamples], &out[f * kWideFrameBytes]);
  }
  return out;
}

std::vector<int16_t> decode_ours(const std::vector<uint8_t>& bits) {
  WideDecoder dec;
  size_t frames = bits.size() / kWideFrameBytes;
  std::vector<int16_t> out(frames * kWideFrameSamples);
  for (size_t f = 0; f < frames; ++f) {
    dec.decode(&bits[f * kWideFrameBytes], &out[f * kWideFrameSamples]);
  }
  return out;
}

std::vector<uint8_t> encode_spandsp(const std::vector<int16_t>& pcm) {
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> out(pcm.size() / 2);
  int n = g722_encode(s, out.data(), pcm.data(), static_cast<int>(pcm.size()));
  g722_encode_free(s);
  out.resize(n);
  return out;
}

std::vector<int16_t> decode_spandsp(const std::vector<uint8_t>& bits) {
  g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
  std::vector<int16_t> out(bits.size() * 2);
  int n = g722_decode(s, out.data(), bits.data(), static_cast<int>(bits.size()));
  g722_decode_free(s);
  out.resize(n);
  return out;
}

// Our decoder saturates its output where the reference decoder lets the
// 16-bit value wrap around; everywhere else the samples must be equal.
void expect_equal_but_wraps(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref) {
  ASSERT_EQ(ours.size(), ref.size());
  int wrapped = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == ref[i]) continue;
    bool saturated = ours[i] == 32767 || ours[i] == -32768;
    ASSERT_TRUE(saturated && (ours[i] < 0) != (ref[i] < 0))
        << "sample " << i << ": ours " << ours[i] << ", reference " << ref[i];
    ++wrapped;
  }
  if (wrapped > 0)
    std::printf("  (%d samples where the reference wraps and we saturate)\n", wrapped);
}

std::vector<int16_t> whole_frames(std::vector<int16_t> pcm) {
  pcm.resize(pcm.size() / kWideFrameSamples * kWideFrameSamples);
  return pcm;
}

// Speech, a sweep and white noise: our bytes equal both references' bytes,
// and our decoding of them equals the reference decoder's samples.
TEST(WideCodec, MatchesReferenceEncodersAndDecoder) {
  for (const char* name : {"speech16k", "sweep16k", "noise16k"}) {
    SCOPED_TRACE(name);
    std::vector<int16_t> pcm = whole_frames(read_pcm(fixture(std::string(name) + ".raw")));
    ASSERT_GE(pcm.size(), 8000u);
    std::vector<uint8_t> ours = encode_ours(pcm);
    EXPECT_EQ(ours, encode_spandsp(pcm));
    std::vector<uint8_t> ffmpeg = read_bytes(fixture(std::string(name) + ".g722"));
    ASSERT_GE(ffmpeg.size(), ours.size());
    ffmpeg.resize(ours.size());
    EXPECT_EQ(ours, ffmpeg);

    std::vector<int16_t> decoded = decode_ours(ours);
    expect_equal_but_wraps(decoded, decode_spandsp(ours));
    testing::Quality q = testing::measure_best(pcm, decoded, 16000, 64);
    std::printf("  G.722 %-10s snr %6.2f dB  segsnr %6.2f dB  delay %d\n", name, q.snr_db,
                q.seg_snr_db, q.delay);
    EXPECT_GT(q.snr_db, 10.0);  // a broken band or QMF falls far below this
  }
}

// Arbitrary octets, lower-band codes 0 to 3 and saturating outputs included.
TEST(WideCodec, DecodesRandomOctetsLikeReferences) {
  std::vector<uint8_t> bits = read_bytes(fixture("random.g722"));
  ASSERT_EQ(bits.size() % kWideFrameBytes, 0u);
  std::vector<int16_t> ours = decode_ours(bits);
  expect_equal_but_wraps(ours, decode_spandsp(bits));
  std::vector<int16_t> ffmpeg = read_pcm(fixture("random_decoded16k.raw"));
  ASSERT_GE(ffmpeg.size(), ours.size());
  ffmpeg.resize(ours.size());
  EXPECT_EQ(ours, ffmpeg);

  // The stream drives the output past both 16-bit limits.
  EXPECT_NE(std::find(ours.begin(), ours.end(), int16_t{32767}), ours.end());
  EXPECT_NE(std::find(ours.begin(), ours.end(), int16_t{-32768}), ours.end());
}

// Signals that drive every limit: full-scale squares at several periods, a
// full-scale tone near the top of the band, full-range noise, and a near
// silence. Our bytes equal the reference encoder's, and our decoding of them
// the reference decoder's but where it wraps.
TEST(WideCodec, MatchesReferenceOnExtremeSignals) {
  std::mt19937 rng(722);
  const std::vector<std::function<int32_t(size_t)>> signals = {
      [](size_t i) { return i % 2 ? 32767 : -32768; },
      [](size_t i) { return (i / 7) % 2 ? 32767 : -32768; },
      [](size_t i) { return i % 320 < 160 ? 32767 : -32768; },
      [](size_t i) { return static_cast<int32_t>(32767 * std::sin(i * 2.9)); },
      [&](size_t) { return static_cast<int32_t>(rng() % 65536) - 32768; },
      [&](size_t) { return static_cast<int32_t>(rng() % 7) - 3; },
  };
  for (size_t k = 0; k < signals.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<int16_t> pcm(50 * kWideFrameSamples);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(signals[k](i));
    std::vector<uint8_t> ours = encode_ours(pcm);
    EXPECT_EQ(ours, encode_spandsp(pcm));
    expect_equal_but_wraps(decode_ours(ours), decode_spandsp(ours));
  }
}

std::vector<uint8_t> speech_frames(int count) {
  std::vector<int16_t> pcm = read_pcm(fixture("speech16k.raw"));
  pcm.resize(static_cast<size_t>(count) * kWideFrameSamples);
  return encode_ours(pcm);
}

TEST(WideCodec, ConcealOnResetDecoderGivesSilence) {
  WideDecoder dec;
  int16_t pcm[kWideFrameSamples];
  std::fill(pcm, pcm + kWideFrameSamples, int16_t{123});
  dec.conceal(pcm);
  for (int16_t v : pcm) ASSERT_EQ(v, 0);
  EXPECT_EQ(dec.lost(), 1);
  EXPECT_FALSE(dec.have_frame());

  // A later decode works as from a fresh decoder.
  std::vector<uint8_t> bits = speech_frames(1);
  WideDecoder fresh;
  int16_t a[kWideFrameSamples], b[kWideFrameSamples];
  dec.decode(bits.data(), a);
  fresh.decode(bits.data(), b);
  EXPECT_TRUE(std::equal(a, a + kWideFrameSamples, b));
  EXPECT_EQ(dec.lost(), 0);
}

TEST(WideCodec, ConcealmentRampsDownThenFallsSilent) {
  std::vector<uint8_t> bits = speech_frames(20);
  WideDecoder dec;
  int16_t last[kWideFrameSamples];
  for (int f = 0; f < 20; ++f) dec.decode(&bits[f * kWideFrameBytes], last);
  // Gains (Q15) at samples 0, 1 and 319 of each concealed frame.
  struct Row {
    int32_t g0, g1, g319;
  };
  const Row rows[] = {{32768, 32717, 16436},
                      {16384, 16359, 8218},
                      {8192, 8180, 4109},
                      {4096, 4090, 2055},
                      {2048, 2042, 7},
                      {0, 0, 0},
                      {0, 0, 0}};
  int16_t pcm[kWideFrameSamples];
  for (int n = 0; n < 7; ++n) {
    SCOPED_TRACE(n + 1);
    dec.conceal(pcm);
    EXPECT_EQ(dec.lost(), n + 1);
    const Row& r = rows[n];
    EXPECT_EQ(pcm[0], last[0] * r.g0 / 32768);
    EXPECT_EQ(pcm[1], last[1] * r.g1 / 32768);
    EXPECT_EQ(pcm[319], last[319] * r.g319 / 32768);
    for (int i = 0; i < kWideFrameSamples; ++i) ASSERT_LE(std::abs(pcm[i]), std::abs(last[i]));
  }
  dec.decode(&bits[0], pcm);
  EXPECT_EQ(dec.lost(), 0);
}

// Decoding A, concealing any number of frames, then B gives B's samples as if
// B had followed A directly.
TEST(WideCodec, ConcealmentLeavesDecodingStateAlone) {
  std::vector<uint8_t> bits = speech_frames(30);
  for (int losses : {1, 3, 9}) {
    SCOPED_TRACE(losses);
    WideDecoder straight, gapped;
    int16_t a[kWideFrameSamples], b[kWideFrameSamples];
    for (int f = 0; f < 29; ++f) {
      straight.decode(&bits[f * kWideFrameBytes], a);
      gapped.decode(&bits[f * kWideFrameBytes], b);
      if (f == 10) {
        for (int k = 0; k < losses; ++k) gapped.conceal(b);
      }
    }
    EXPECT_TRUE(std::equal(a, a + kWideFrameSamples, b));
  }
}

TEST(WideCodec, Block4FromResetWithZeroDifferenceStaysZero) {
  g722::Band band{};
  band.det = 32;
  for (int i = 0; i < 10; ++i) g722::block4(band, 0);
  EXPECT_EQ(band.s, 0);
  EXPECT_EQ(band.sz, 0);
  // A pole update still happens: the signs of zero compare equal.
  EXPECT_NE(band.a[1], 0);
}

// The coders step both bands at once (side by side in vector lanes where the
// processor has them); that must be block 4 exactly, band by band, over
// runs of any length. The differences reach the limits: runs of one sign or
// of a short sign pattern drive coefficients to their bounds, magnitudes
// past 16383 saturate the doubled differences, zeros take no step.
TEST(WideCodec, BothBandsStepAsBlock4) {
  auto state = [](const g722::Band& b) {
    std::vector<int32_t> v = {b.s, b.sz, b.r2, b.a[1], b.a[2], b.p[1], b.p[2], b.nb, b.det};
    v.insert(v.end(), b.d2, b.d2 + 8);
    v.insert(v.end(), b.b, b.b + 8);
    return v;
  };
  std::mt19937 rng(722);
  bool b_floor = false, a2_floor = false, d2_limit = false;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int pattern = static_cast<int>(rng() % 64), period = 1 + static_cast<int>(rng() % 6);
    auto difference = [&](int i) -> int32_t {
      const int32_t sign = (pattern >> (i % period)) & 1 ? 1 : -1;
      switch (round % 4) {
        case 0:
          return rng() % 8 == 0 ? 0 : static_cast<int32_t>(rng() % 40001) - 20000;
        case 1:
          return sign * (16000 + static_cast<int32_t>(rng() % 16768));
        case 2:
          return static_cast<int32_t>(rng() % 601) - 300;
        default:
          return sign * static_cast<int32_t>(rng() % 3000);
      }
    };
    std::vector<int32_t> dl(3000), dh(3000);
    for (int i = 0; i < 3000; ++i) {
      dl[i] = difference(i);
      dh[i] = difference(i + 1) / 3;
    }
    g722::Band low{}, high{};
    low.det = 32;
    high.det = 8;
    g722::Band low_ref = low, high_ref = high;
    for (int i = 0; i < 3000;) {
      const int n = std::min(3000 - i, 1 + static_cast<int>(rng() % 300));
      g722::block4_run(low, high, &dl[i], &dh[i], n);
      for (int k = i; k < i + n; ++k) {
        g722::block4(low_ref, dl[k]);
        g722::block4(high_ref, dh[k]);
        b_floor |= std::find(low_ref.b, low_ref.b + 6, int16_t{-32768}) != low_ref.b + 6;
        a2_floor |= low_ref.a[2] == -12288;
        d2_limit |= low_ref.d2[0] == 32767 || low_ref.d2[0] == -32768;
      }
      i += n;
      ASSERT_EQ(state(low), state(low_ref)) << "lower band after " << i;
      ASSERT_EQ(state(high), state(high_ref)) << "higher band after " << i;
    }
  }
  // The runs reached the limits they are meant to.
  EXPECT_TRUE(b_floor);
  EXPECT_TRUE(a2_floor);
  EXPECT_TRUE(d2_limit);
}

}  // namespace
}  // namespace qn::codec
