// ML-KEM-768 through the engine's calls: key generation (public key from the
// seed), encapsulation to encoded key bytes, decapsulation from the seed.
// bench/mlkem_python.py times Python cryptography (OpenSSL) on the same jobs.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/crypto/vetted.h"

namespace {

namespace vetted = qn::crypto::vetted;

struct Fixture {
  std::uint8_t seed[64];
  std::uint8_t pk[1184];
  std::uint8_t ct[1088];
  std::uint8_t ss[32];
  Fixture() {
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + 1);
    vetted::mlkem_public_from_seed(seed, pk);
    vetted::mlkem_encap(pk, sizeof pk, ct, ss);
  }
};

void keygen(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.seed[0]++;
    benchmark::DoNotOptimize(vetted::mlkem_public_from_seed(f.seed, f.pk));
  }
}

void encap(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vetted::mlkem_encap(f.pk, sizeof f.pk, f.ct, f.ss));
  }
}

void decap(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vetted::mlkem_decap(f.seed, f.ct, f.ss));
  }
}

}  // namespace

BENCHMARK(keygen)->Name("ours/mlkem768_keygen");
BENCHMARK(encap)->Name("ours/mlkem768_encap");
BENCHMARK(decap)->Name("ours/mlkem768_decap");

BENCHMARK_MAIN();
