// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256, one-shot and as an incremental sponge.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::crypto {

inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;
inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

// keccak_f1600 permutes the 25 lanes in place (lane x + 5y at index x + 5y).
void keccak_f1600(std::uint64_t state[25]);
// keccak_f1600_x4 permutes four states at once; lane i of state k is at [i][k].
// The array must be aligned to 32 bytes.
void keccak_f1600_x4(std::uint64_t state[25][4]);
// keccak_accelerate picks the processor's extensions where present (AVX2 for
// keccak_f1600_x4, BMI for keccak_f1600) or the portable forms, and returns
// whether any extension is now in use. The extensions are chosen at start;
// tests switch to check the portable forms too.
bool keccak_accelerate(bool on);

// One sponge: absorb any number of times, finish once, then squeeze any number
// of times. The state is wiped on destruction.
class Sponge {
 public:
  // rate in bytes (below 200); suffix is the domain bits with their first
  // padding bit (0x06 for SHA-3, 0x1f for SHAKE).
  Sponge(std::size_t rate, std::uint8_t suffix);
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(const std::uint8_t* data, std::size_t len);
  void finish();
  void squeeze(std::uint8_t* out, std::size_t len);
  // squeeze_blocks writes n whole blocks of rate bytes; only right after
  // finish or after earlier whole blocks.
  void squeeze_blocks(std::uint8_t* out, std::size_t n);
  std::size_t rate() const { return rate_; }

 private:
  std::uint64_t state_[25];
  std::size_t rate_;
  std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the block
  std::uint8_t suffix_;
  bool squeezing_ = false;
};

class Shake128 : public Sponge {
 public:
  Shake128() : Sponge(kShake128Rate, 0x1f) {}
};
class Shake256 : public Sponge {
 public:
  Shake256() : Sponge(kShake256Rate, 0x1f) {}
};
class Sha3_256 : public Sponge {
 public:
  Sha3_256() : Sponge(kSha3_256Rate, 0x06) {}
};
class Sha3_512 : public Sponge {
 public:
  Sha3_512() : Sponge(kSha3_512Rate, 0x06) {}
};

// Four sponges of one rate side by side, for four inputs of one length below
// the rate (as ML-KEM's matrix and noise sampling have).
class SpongeX4 {
 public:
  SpongeX4(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  ~SpongeX4();
  SpongeX4(const SpongeX4&) = delete;
  SpongeX4& operator=(const SpongeX4&) = delete;

  // absorb_final absorbs in[k] (len < rate bytes each) and pads.
  void absorb_final(const std::uint8_t* const in[4], std::size_t len);
  // squeeze_blocks writes n whole blocks to each of out[0..3].
  void squeeze_blocks(std::uint8_t* const out[4], std::size_t n);

 private:
  alignas(32) std::uint64_t state_[25][4] = {};
  std::size_t rate_;
  std::uint8_t suffix_;
};

void sha3_256(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]);
void sha3_512(const std::uint8_t* data, std::size_t len, std::uint8_t out[64]);
void shake128(const std::uint8_t* data, std::size_t len, std::uint8_t* out, std::size_t out_len);
void shake256(const std::uint8_t* data, std::size_t len, std::uint8_t* out, std::size_t out_len);

}  // namespace qn::crypto
