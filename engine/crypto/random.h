// Kernel randomness and constant-time helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::crypto {

// random_bytes fills len bytes from getrandom, else /dev/urandom; false when
// neither can be read, and the buffer must then not be used.
bool random_bytes(std::uint8_t* out, std::size_t len);
bool secure_equals(const std::uint8_t* a, const std::uint8_t* b, std::size_t len);
void secure_zero(void* p, std::size_t len);

// The random source that components with random choices (transaction ids,
// jitter on timers) take, so that tests can make them repeatable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual bool fill(std::uint8_t* out, std::size_t len) = 0;
};

// system_random draws from random_bytes.
RandomSource& system_random();

// SeededRandom repeats the same bytes for the same seed; for tests only.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  bool fill(std::uint8_t* out, std::size_t len) override {
    for (std::size_t i = 0; i < len; ++i) {
      // splitmix64, one byte a step
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      out[i] = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
    return true;
  }

 private:
  std::uint64_t state_;
};

}  // namespace qn::crypto
