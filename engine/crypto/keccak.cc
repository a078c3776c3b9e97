#include "engine/crypto/keccak.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

constexpr std::array<std::uint64_t, 24> make_round_constants() {
  // The LFSR of FIPS 202 (x^8 + x^6 + x^5 + x^4 + 1), bits placed at 2^j - 1.
  std::array<std::uint64_t, 24> rc{};
  std::uint8_t lfsr = 1;
  for (auto& c : rc) {
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) c ^= std::uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<std::uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : lfsr << 1);
    }
  }
  return rc;
}
constexpr auto kRoundConstants = make_round_constants();

inline std::uint64_t rotl(std::uint64_t v, int n) { return std::rotl(v, n); }

inline std::uint64_t load64_le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64_le(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline void xor_byte(std::uint64_t* s, std::size_t i, std::uint8_t b) {
  s[i / 8] ^= std::uint64_t{b} << (8 * (i % 8));
}

inline std::uint8_t get_byte(const std::uint64_t* s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

}  // namespace

// Lanes live in locals named a<x><y> so the compiler keeps them in registers.
void keccak_f1600(std::uint64_t s[25]) {
  std::uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  std::uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  std::uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  std::uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  std::uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (std::uint64_t rc : kRoundConstants) {
    const std::uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const std::uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const std::uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const std::uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const std::uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ rotl(c0, 1);
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b13 = rotl(a01 ^ d0, 36);
    const std::uint64_t b21 = rotl(a02 ^ d0, 3);
    const std::uint64_t b34 = rotl(a03 ^ d0, 41);
    const std::uint64_t b42 = rotl(a04 ^ d0, 18);
    const std::uint64_t b02 = rotl(a10 ^ d1, 1);
    const std::uint64_t b10 = rotl(a11 ^ d1, 44);
    const std::uint64_t b23 = rotl(a12 ^ d1, 10);
    const std::uint64_t b31 = rotl(a13 ^ d1, 45);
    const std::uint64_t b44 = rotl(a14 ^ d1, 2);
    const std::uint64_t b04 = rotl(a20 ^ d2, 62);
    const std::uint64_t b12 = rotl(a21 ^ d2, 6);
    const std::uint64_t b20 = rotl(a22 ^ d2, 43);
    const std::uint64_t b33 = rotl(a23 ^ d2, 15);
    const std::uint64_t b41 = rotl(a24 ^ d2, 61);
    const std::uint64_t b01 = rotl(a30 ^ d3, 28);
    const std::uint64_t b14 = rotl(a31 ^ d3, 55);
    const std::uint64_t b22 = rotl(a32 ^ d3, 25);
    const std::uint64_t b30 = rotl(a33 ^ d3, 21);
    const std::uint64_t b43 = rotl(a34 ^ d3, 56);
    const std::uint64_t b03 = rotl(a40 ^ d4, 27);
    const std::uint64_t b11 = rotl(a41 ^ d4, 20);
    const std::uint64_t b24 = rotl(a42 ^ d4, 39);
    const std::uint64_t b32 = rotl(a43 ^ d4, 8);
    const std::uint64_t b40 = rotl(a44 ^ d4, 14);
    a00 = b00 ^ (~b10 & b20);
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
    a00 ^= rc;
  }
  s[0] = a00, s[1] = a10, s[2] = a20, s[3] = a30, s[4] = a40;
  s[5] = a01, s[6] = a11, s[7] = a21, s[8] = a31, s[9] = a41;
  s[10] = a02, s[11] = a12, s[12] = a22, s[13] = a32, s[14] = a42;
  s[15] = a03, s[16] = a13, s[17] = a23, s[18] = a33, s[19] = a43;
  s[20] = a04, s[21] = a14, s[22] = a24, s[23] = a34, s[24] = a44;
}

Sponge::Sponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {
  std::memset(state_, 0, sizeof state_);
}

Sponge::~Sponge() { secure_zero(state_, sizeof state_); }

void Sponge::absorb(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (pos_ == 0 && len >= rate_) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) state_[i] ^= load64_le(data + 8 * i);
      keccak_f1600(state_);
      data += rate_;
      len -= rate_;
      continue;
    }
    std::size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    for (std::size_t i = 0; i < take; ++i) xor_byte(state_, pos_ + i, data[i]);
    pos_ += take;
    data += take;
    len -= take;
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  xor_byte(state_, pos_, suffix_);
  xor_byte(state_, rate_ - 1, 0x80);
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze_blocks(std::uint8_t* out, std::size_t n) {
  for (; n > 0; --n) {
    for (std::size_t i = 0; i < rate_ / 8; ++i) store64_le(out + 8 * i, state_[i]);
    keccak_f1600(state_);
    out += rate_;
  }
}

void Sponge::squeeze(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    std::size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    for (std::size_t i = 0; i < take; ++i) out[i] = get_byte(state_, pos_ + i);
    pos_ += take;
    out += take;
    len -= take;
  }
}

void sha3_256(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) {
  Sha3_256 h;
  h.absorb(data, len);
  h.finish();
  h.squeeze(out, 32);
}

void sha3_512(const std::uint8_t* data, std::size_t len, std::uint8_t out[64]) {
  Sha3_512 h;
  h.absorb(data, len);
  h.finish();
  h.squeeze(out, 64);
}

void shake128(const std::uint8_t* data, std::size_t len, std::uint8_t* out, std::size_t out_len) {
  Shake128 x;
  x.absorb(data, len);
  x.finish();
  x.squeeze(out, out_len);
}

void shake256(const std::uint8_t* data, std::size_t len, std::uint8_t* out, std::size_t out_len) {
  Shake256 x;
  x.absorb(data, len);
  x.finish();
  x.squeeze(out, out_len);
}

}  // namespace qn::crypto
