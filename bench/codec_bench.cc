// Per-frame cost of the speech codecs beside the references: spandsp's G.722
// beside our wideband codec, GSM 06.10 (same 33-byte 20 ms frames) beside our
// narrowband coder. Prints the time ratios (ours / reference) at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <gsm.h>
#include <spandsp/telephony.h>
// g722.h needs the types of telephony.h first.
#include <spandsp/g722.h>
}

#include "engine/codec/g722.h"
#include "engine/codec/lpc.h"

namespace {

using namespace qn::codec;

// Speech of the test fixtures; a synthetic vowel-like signal if they are missing.
std::vector<int16_t> load_speech(const char* name, size_t frame) {
  std::ifstream f(std::string(OSTRELID_FIXTURES) + "/codec/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  if (pcm.size() < frame * 10) {
    pcm.assign(frame * 50, 0);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>((i * 7919 % 97) * 100 - 4800);
  }
  pcm.resize(pcm.size() / frame * frame);
  return pcm;
}

const std::vector<int16_t>& narrow_pcm() {
  static const std::vector<int16_t> pcm = load_speech("speech8k.raw", kFrameSamples);
  return pcm;
}

const std::vector<int16_t>& wide_pcm() {
  static const std::vector<int16_t> pcm = load_speech("speech16k.raw", kWideFrameSamples);
  return pcm;
}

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
    gsm_signal buf[kFrameSamples];
    std::memcpy(buf, &pcm[f * kFrameSamples], sizeof buf);
    gsm_encode(g, buf, &out[f * sizeof(gsm_frame)]);
  }
  gsm_destroy(g);
  return out;
}

std::vector<uint8_t> wide_bits() {
  const std::vector<int16_t>& pcm = wide_pcm();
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
  Encoder enc;
  uint8_t out[kFrameBytes];
  for (auto _ : state) {
    enc.encode(&pcm[f * kFrameSamples], out);
    benchmark::DoNotOptimize(out);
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
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  uint8_t out[kWideFrameBytes];
  for (auto _ : state) {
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

BENCHMARK(Narrow_Encode_Ours);
BENCHMARK(Narrow_Encode_Gsm);
BENCHMARK(Narrow_Decode_Ours);
BENCHMARK(Narrow_Decode_Gsm);
BENCHMARK(Narrow_Conceal_Ours);
BENCHMARK(Wide_Encode_Ours);
BENCHMARK(Wide_Encode_Spandsp);
BENCHMARK(Wide_Decode_Ours);
BENCHMARK(Wide_Decode_Spandsp);
BENCHMARK(Wide_Conceal_Ours);

// Console output as usual, and each run's time per frame kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nPer-frame CPU time, ours / reference (below 1: ours is faster)\n");
    const char* pairs[][2] = {{"Narrow_Encode_Ours", "Narrow_Encode_Gsm"},
                              {"Narrow_Decode_Ours", "Narrow_Decode_Gsm"},
                              {"Wide_Encode_Ours", "Wide_Encode_Spandsp"},
                              {"Wide_Decode_Ours", "Wide_Decode_Spandsp"}};
    for (const auto& p : pairs) {
      auto a = ns_.find(p[0]);
      auto b = ns_.find(p[1]);
      if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
      std::printf("  %-20s / %-20s %6.2f\n", p[0], p[1], a->second / b->second);
    }
    std::printf(
        "  (no reference conceals: Narrow_Conceal_Ours and Wide_Conceal_Ours stand alone)\n");
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
