// Per-frame cost of the speech codecs beside the references: spandsp's G.722
// beside our wideband codec, GSM 06.10 (same 33-byte 20 ms frames) beside our
// narrowband coder. Prints the time ratios (ours / reference) at the end;
// concealment has no counterpart in either reference and stands alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <gsm.h>
#include <spandsp/telephony.h>
// g722.h needs the types of telephony.h first.
#include <spandsp/g722.h>
}

#include "bench/ratio_main.h"
#include "engine/codec/g722.h"
#include "engine/codec/lpc.h"

namespace {

using namespace qn::codec;

// Speech of the test fixtures; a synthetic vowel-like signal if they are missing.
std::vector<int16_t> load_speech(const char* name, size_t frame) {
  // A file that can't be opened raises no error here: the read below yields no bytes, and the size
  // test further down then picks the synthetic signal.
  std::ifstream f(std::string(OSTRELID_FIXTURES) + "/codec/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Two bytes make one sample in the host's byte order. The division drops an odd last byte, so
  // the copy never reads past the input.
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  // Anything shorter than ten frames, not just a missing file, is replaced by fifty synthetic
  // frames.
  if (pcm.size() < frame * 10) {
    pcm.assign(frame * 50, 0);
    // The remainder runs from 0 to 96, which keeps samples within -4800 to 4800, and the pattern
    // repeats every 97 samples. For i = 1, 7919 % 97 is 62, giving 1400.
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>((i * 7919 % 97) * 100 - 4800);
  }
  // Cuts the tail to a whole number of frames. The loops below index by frame and hand out a
  // pointer to a full one, so a partial frame would be read past its end.
  pcm.resize(pcm.size() / frame * frame);
  return pcm;
}

// Loaded on the first call and then shared by both narrowband sides, so they code the same speech
// and no file is read inside a timed loop.
const std::vector<int16_t>& narrow_pcm() {
  static const std::vector<int16_t> pcm = load_speech("speech8k.raw", kFrameSamples);
  return pcm;
}

const std::vector<int16_t>& wide_pcm() {
  static const std::vector<int16_t> pcm = load_speech("speech16k.raw", kWideFrameSamples);
  return pcm;
}

// Input for the decoder benchmarks, coded before timing starts. One encoder runs through all
// frames in order, so the stream carries its state from frame to frame as in a call.
std::vector<uint8_t> narrow_bits() {
  const std::vector<int16_t>& pcm = narrow_pcm();
  std::vector<uint8_t> out(pcm.size() / kFrameSamples * kFrameBytes);
  Encoder enc;
  for (size_t f = 0; f < pcm.size() / kFrameSamples; ++f) {
    enc.encode(&pcm[f * kFrameSamples], &out[f * kFrameBytes]);
  }
  return out;
}

std::vector<uint8_t> gsm_bits() {
  const std::vector<int16_t>& pcm = narrow_pcm();
  std::vector<uint8_t> out(pcm.size() / kFrameSamples * sizeof(gsm_frame));
  gsm g = gsm_create();
  for (size_t f = 0; f < pcm.size() / kFrameSamples; ++f) {
    // gsm_encode takes a non-const pointer, so it gets a local copy and the shared samples stay as
    // loaded.
    gsm_signal buf[kFrameSamples];
    std::memcpy(buf, &pcm[f * kFrameSamples], sizeof buf);
    gsm_encode(g, buf, &out[f * sizeof(gsm_frame)]);
  }
  gsm_destroy(g);
  return out;
}

std::vector<uint8_t> wide_bits() {
  const std::vector<int16_t>& pcm = wide_pcm();
  // One byte for every two samples: at 64 kbit/s, 8000 bytes cover a second of 16000 samples.
  std::vector<uint8_t> out(pcm.size() / 2);
  WideEncoder enc;
  for (size_t f = 0; f < pcm.size() / kWideFrameSamples; ++f) {
    enc.encode(&pcm[f * kWideFrameSamples], &out[f * kWideFrameBytes]);
  }
  return out;
}

void Narrow_Encode_Ours(benchmark::State& state) {
  const std::vector<int16_t>& pcm = narrow_pcm();
  size_t frames = pcm.size() / kFrameSamples, f = 0;
  // The encoder lives across iterations, so each one measures a frame in mid-stream and not the
  // cost of a fresh start.
  Encoder enc;
  uint8_t out[kFrameBytes];
  for (auto _ : state) {
    enc.encode(&pcm[f * kFrameSamples], out);
    benchmark::DoNotOptimize(out);
    // Wraps to the first frame after the last, since the library and not the input length decides
    // how many iterations run. The codec state is not reset at the wrap.
    f = (f + 1) % frames;
  }
}

void Narrow_Encode_Gsm(benchmark::State& state) {
  const std::vector<int16_t>& pcm = narrow_pcm();
  size_t frames = pcm.size() / kFrameSamples, f = 0;
  gsm g = gsm_create();
  gsm_frame out;
  gsm_signal buf[kFrameSamples];
  for (auto _ : state) {
    // The copy sits inside the timed loop, so the reference's time includes it.
    std::memcpy(buf, &pcm[f * kFrameSamples], sizeof buf);  // gsm_encode may write its input
    gsm_encode(g, buf, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  gsm_destroy(g);
}

void Narrow_Decode_Ours(benchmark::State& state) {
  std::vector<uint8_t> bits = narrow_bits();
  size_t frames = bits.size() / kFrameBytes, f = 0;
  Decoder dec;
  int16_t out[kFrameSamples];
  for (auto _ : state) {
    dec.decode(&bits[f * kFrameBytes], out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
}

void Narrow_Decode_Gsm(benchmark::State& state) {
  // Each narrowband decoder reads a stream from its own side's encoder. The speech is the same,
  // the coded bytes are not interchangeable.
  std::vector<uint8_t> bits = gsm_bits();
  size_t frames = bits.size() / sizeof(gsm_frame), f = 0;
  gsm g = gsm_create();
  gsm_signal out[kFrameSamples];
  for (auto _ : state) {
    gsm_decode(g, &bits[f * sizeof(gsm_frame)], out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  gsm_destroy(g);
}

// A loss burst: one good frame, then five concealed ones, timed per concealment.
void Narrow_Conceal_Ours(benchmark::State& state) {
  std::vector<uint8_t> bits = narrow_bits();
  Decoder dec;
  int16_t out[kFrameSamples];
  dec.decode(&bits[40 * kFrameBytes], out);
  for (auto _ : state) {
    // After five concealments the next iteration starts a new burst. The good frame is decoded
    // with the clock stopped, so only conceal() counts.
    if (dec.lost() == 5) {
      state.PauseTiming();
      dec.decode(&bits[40 * kFrameBytes], out);
      state.ResumeTiming();
    }
    dec.conceal(out);
    benchmark::DoNotOptimize(out);
  }
}

void Wide_Encode_Ours(benchmark::State& state) {
  const std::vector<int16_t>& pcm = wide_pcm();
  size_t frames = pcm.size() / kWideFrameSamples, f = 0;
  WideEncoder enc;
  uint8_t out[kWideFrameBytes];
  for (auto _ : state) {
    enc.encode(&pcm[f * kWideFrameSamples], out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
}

void Wide_Encode_Spandsp(benchmark::State& state) {
  const std::vector<int16_t>& pcm = wide_pcm();
  size_t frames = pcm.size() / kWideFrameSamples, f = 0;
  // A null state makes spandsp allocate one, which is why it is freed after the loop. Option 0
  // selects 16 kHz samples and unpacked output, matching our codec's frames.
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  uint8_t out[kWideFrameBytes];
  for (auto _ : state) {
    // The length is in samples here, while g722_decode takes its length in coded bytes.
    g722_encode(s, out, &pcm[f * kWideFrameSamples], kWideFrameSamples);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  g722_encode_free(s);
}

void Wide_Decode_Ours(benchmark::State& state) {
  std::vector<uint8_t> bits = wide_bits();
  size_t frames = bits.size() / kWideFrameBytes, f = 0;
  WideDecoder dec;
  int16_t out[kWideFrameSamples];
  for (auto _ : state) {
    dec.decode(&bits[f * kWideFrameBytes], out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
}

void Wide_Decode_Spandsp(benchmark::State& state) {
  // Both wideband decoders read the bytes of our encoder, so their ratio compares decoding of an
  // identical stream.
  std::vector<uint8_t> bits = wide_bits();
  size_t frames = bits.size() / kWideFrameBytes, f = 0;
  g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
  int16_t out[kWideFrameSamples];
  for (auto _ : state) {
    g722_decode(s, out, &bits[f * kWideFrameBytes], kWideFrameBytes);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  g722_decode_free(s);
}

// A 20 ms frame through the encoder and back through the decoder: what a
// wideband call costs per frame on each side.
void Wide_Round_Ours(benchmark::State& state) {
  const std::vector<int16_t>& pcm = wide_pcm();
  size_t frames = pcm.size() / kWideFrameSamples, f = 0;
  WideEncoder enc;
  WideDecoder dec;
  uint8_t bits[kWideFrameBytes];
  int16_t out[kWideFrameSamples];
  for (auto _ : state) {
    enc.encode(&pcm[f * kWideFrameSamples], bits);
    // Decodes the bytes just written, so the encoder's work is used and can't be optimised away
    // although only the samples are passed to DoNotOptimize.
    dec.decode(bits, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
}

void Wide_Round_Spandsp(benchmark::State& state) {
  const std::vector<int16_t>& pcm = wide_pcm();
  size_t frames = pcm.size() / kWideFrameSamples, f = 0;
  // Encoder and decoder keep separate states, as the two directions of a codec share none.
  g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
  uint8_t bits[kWideFrameBytes];
  int16_t out[kWideFrameSamples];
  for (auto _ : state) {
    g722_encode(e, bits, &pcm[f * kWideFrameSamples], kWideFrameSamples);
    g722_decode(d, out, bits, kWideFrameBytes);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  g722_decode_free(d);
  g722_encode_free(e);
}

void Wide_Conceal_Ours(benchmark::State& state) {
  std::vector<uint8_t> bits = wide_bits();
  WideDecoder dec;
  int16_t out[kWideFrameSamples];
  dec.decode(&bits[20 * kWideFrameBytes], out);
  for (auto _ : state) {
    if (dec.lost() == 5) {  // the sixth and later would be plain silence
      state.PauseTiming();
      dec.decode(&bits[20 * kWideFrameBytes], out);
      state.ResumeTiming();
    }
    dec.conceal(out);
    benchmark::DoNotOptimize(out);
  }
}

// Names "ours/<case>" and "<peer>/<case>" pair up for the printed ratios.
BENCHMARK(Narrow_Encode_Ours)->Name("ours/narrow_encode");
BENCHMARK(Narrow_Encode_Gsm)->Name("gsm0610/narrow_encode");
BENCHMARK(Narrow_Decode_Ours)->Name("ours/narrow_decode");
BENCHMARK(Narrow_Decode_Gsm)->Name("gsm0610/narrow_decode");
BENCHMARK(Narrow_Conceal_Ours)->Name("ours/narrow_conceal");  // no peer conceals
BENCHMARK(Wide_Encode_Ours)->Name("ours/wide_encode");
BENCHMARK(Wide_Encode_Spandsp)->Name("spandsp/wide_encode");
BENCHMARK(Wide_Decode_Ours)->Name("ours/wide_decode");
BENCHMARK(Wide_Decode_Spandsp)->Name("spandsp/wide_decode");
BENCHMARK(Wide_Round_Ours)->Name("ours/wide_encode_decode");
BENCHMARK(Wide_Round_Spandsp)->Name("spandsp/wide_encode_decode");
BENCHMARK(Wide_Conceal_Ours)->Name("ours/wide_conceal");  // no peer conceals

}  // namespace

OSTRELID_BENCH_MAIN()
