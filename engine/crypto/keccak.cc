/*
 * Builds the SHA-3 and SHAKE functions from one permutation template, compiled for a single state
 * and for four states in vector lanes. On x86-64, processor checks at start-up set two flags,
 * which the public permutation functions read to pick a build. The sponges sit on top: input is
 * XORed into the first rate bytes of the state, a permutation follows each full block, finish
 * pads, and output is read from those same bytes. The calls must come in that order.
 */
#include "engine/crypto/keccak.h"

#include <array>
#include <atomic>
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
      // The register carries on from round to round. It starts at 1, so the first seven steps set
      // bit 0 alone and the first constant is 1; the next seven pick bits 1, 7 and 15, giving
      // 0x8082.
      if (lfsr & 1) c ^= std::uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<std::uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : lfsr << 1);
    }
  }
  return rc;
}
constexpr auto kRoundConstants = make_round_constants();

// A macro, not a function: the lanes may be vectors, which must not be
// passed by value between functions built for different instruction sets.
#define QN_KECCAK_ROTL(v, n) (((v) << (n)) | ((v) >> (64 - (n))))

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

// Shifting instead of using a byte pointer gives the same result on either endianness: byte 9 is
// bits 8 to 15 of lane 1.
inline void xor_byte(std::uint64_t* s, std::size_t i, std::uint8_t b) {
  s[i / 8] ^= std::uint64_t{b} << (8 * (i % 8));
}

inline std::uint8_t get_byte(const std::uint64_t* s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

// Lanes live in locals named a<x><y> so the compiler keeps them in registers.
// L is one 64-bit lane, or a vector of lanes from several states.
template <typename L>
[[gnu::always_inline]] inline void permute(L* s) {
  L a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  L a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  L a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  L a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  L a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (std::uint64_t rc : kRoundConstants) {
    const L c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const L c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const L c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const L c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const L c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const L d0 = c4 ^ QN_KECCAK_ROTL(c1, 1);
    const L d1 = c0 ^ QN_KECCAK_ROTL(c2, 1);
    const L d2 = c1 ^ QN_KECCAK_ROTL(c3, 1);
    const L d3 = c2 ^ QN_KECCAK_ROTL(c4, 1);
    const L d4 = c3 ^ QN_KECCAK_ROTL(c0, 1);
    // Each lane (x, y) is rotated and moved to (y, 2x + 3y mod 5), so a31 becomes b14. a00 has
    // rotation 0 and skips the macro, whose right shift by 64 would be undefined.
    const L b00 = a00 ^ d0;
    const L b13 = QN_KECCAK_ROTL(a01 ^ d0, 36);
    const L b21 = QN_KECCAK_ROTL(a02 ^ d0, 3);
    const L b34 = QN_KECCAK_ROTL(a03 ^ d0, 41);
    const L b42 = QN_KECCAK_ROTL(a04 ^ d0, 18);
    const L b02 = QN_KECCAK_ROTL(a10 ^ d1, 1);
    const L b10 = QN_KECCAK_ROTL(a11 ^ d1, 44);
    const L b23 = QN_KECCAK_ROTL(a12 ^ d1, 10);
    const L b31 = QN_KECCAK_ROTL(a13 ^ d1, 45);
    const L b44 = QN_KECCAK_ROTL(a14 ^ d1, 2);
    const L b04 = QN_KECCAK_ROTL(a20 ^ d2, 62);
    const L b12 = QN_KECCAK_ROTL(a21 ^ d2, 6);
    const L b20 = QN_KECCAK_ROTL(a22 ^ d2, 43);
    const L b33 = QN_KECCAK_ROTL(a23 ^ d2, 15);
    const L b41 = QN_KECCAK_ROTL(a24 ^ d2, 61);
    const L b01 = QN_KECCAK_ROTL(a30 ^ d3, 28);
    const L b14 = QN_KECCAK_ROTL(a31 ^ d3, 55);
    const L b22 = QN_KECCAK_ROTL(a32 ^ d3, 25);
    const L b30 = QN_KECCAK_ROTL(a33 ^ d3, 21);
    const L b43 = QN_KECCAK_ROTL(a34 ^ d3, 56);
    const L b03 = QN_KECCAK_ROTL(a40 ^ d4, 27);
    const L b11 = QN_KECCAK_ROTL(a41 ^ d4, 20);
    const L b24 = QN_KECCAK_ROTL(a42 ^ d4, 39);
    const L b32 = QN_KECCAK_ROTL(a43 ^ d4, 8);
    const L b40 = QN_KECCAK_ROTL(a44 ^ d4, 14);
    // This step reads only b lanes, so the a lanes can be overwritten in turn.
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
#undef QN_KECCAK_ROTL

// Four states side by side: with AVX2 one instruction works on all four; the
// portable form is the same code for the compiler's generic vectors.
// may_alias: the vectors are read straight from 32-byte aligned state arrays.
using Lanes4 = std::uint64_t __attribute__((vector_size(32), may_alias));

void permute_x4_portable(Lanes4* s) { permute(s); }

#if defined(__x86_64__)
// permute is always inlined, so its body is compiled here for AVX2. Running this on a processor
// without AVX2 would fault, hence the flag test in keccak_f1600_x4.
[[gnu::target("avx2")]] void permute_x4_avx2(Lanes4* s) { permute(s); }
// BMI's and-not and rotate-by-immediate shorten each round by a fifth.
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::uint64_t* s) { permute(s); }

// Looks at the first letter alone: 'a' asks for AVX2, and other names ask for BMI and BMI2
// together, since permute_bmi is built with both.
bool cpu_has(const char* what) {
  __builtin_cpu_init();
  if (what[0] == 'a') return __builtin_cpu_supports("avx2");
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
#else
bool cpu_has(const char*) { return false; }
#endif

std::atomic<bool> g_use_avx2{cpu_has("avx2")};
std::atomic<bool> g_use_bmi{cpu_has("bmi")};

}  // namespace

void keccak_f1600(std::uint64_t s[25]) {
#if defined(__x86_64__)
  // Relaxed order is enough: both builds give the same result, and the flag guards no other data.
  if (g_use_bmi.load(std::memory_order_relaxed)) return permute_bmi(s);
#endif
  permute(s);
}

void keccak_f1600_x4(std::uint64_t s[25][4]) {
  Lanes4* v = reinterpret_cast<Lanes4*>(s);
#if defined(__x86_64__)
  if (g_use_avx2.load(std::memory_order_relaxed)) return permute_x4_avx2(v);
#endif
  permute_x4_portable(v);
}

bool keccak_accelerate(bool on) {
  const bool avx2 = on && cpu_has("avx2"), bmi = on && cpu_has("bmi");
  g_use_avx2.store(avx2);
  g_use_bmi.store(bmi);
  return avx2 || bmi;
}

// The rate must be a multiple of 8, because absorb and squeeze_blocks treat a full block as rate /
// 8 lanes.
Sponge::Sponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {
  std::memset(state_, 0, sizeof state_);
}

Sponge::~Sponge() { secure_zero(state_, sizeof state_); }

// Whole blocks go in by lanes when the block is empty; other bytes go in singly. With rate 136,
// 300 bytes make two lane-wise blocks and leave pos_ at 28. A filled block is permuted at once, so
// pos_ is below the rate on return, as finish requires.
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
  // The suffix goes right after the message and 0x80 into the last byte of the block. If one byte
  // is left, both land in it: 0x06 and 0x80 make 0x86, which is why they are XORed and not stored.
  xor_byte(state_, pos_, suffix_);
  xor_byte(state_, rate_ - 1, 0x80);
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

// Permutes after each block, whereas squeeze permutes only when it needs more bytes. pos_ is
// neither read nor moved, so squeeze may follow this call, but this call after a squeeze would
// repeat bytes already given out.
void Sponge::squeeze_blocks(std::uint8_t* out, std::size_t n) {
  for (; n > 0; --n) {
    for (std::size_t i = 0; i < rate_ / 8; ++i) store64_le(out + 8 * i, state_[i]);
    keccak_f1600(state_);
    out += rate_;
  }
}

void Sponge::squeeze(std::uint8_t* out, std::size_t len) {
  while (len > 0) {
    // The permutation waits until more output is wanted, so a 32-byte SHA3-256 digest costs none
    // here. For SHAKE128, 200 bytes take 168, one permutation, then 32.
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

SpongeX4::~SpongeX4() { secure_zero(state_, sizeof state_); }

// XORs into the state without clearing it, so each object serves one set of inputs. Padding is
// placed as in Sponge::finish: with len 34 the suffix enters lane 4 at bit 16. A len below the
// rate keeps it inside the block.
void SpongeX4::absorb_final(const std::uint8_t* const in[4], std::size_t len) {
  for (int k = 0; k < 4; ++k) {
    for (std::size_t i = 0; i < len; ++i)
      state_[i / 8][k] ^= std::uint64_t{in[k][i]} << (8 * (i % 8));
    state_[len / 8][k] ^= std::uint64_t{suffix_} << (8 * (len % 8));
    state_[(rate_ - 1) / 8][k] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  }
  keccak_f1600_x4(state_);
}

void SpongeX4::squeeze_blocks(std::uint8_t* const out[4], std::size_t n) {
  for (std::size_t b = 0; b < n; ++b) {
    for (int k = 0; k < 4; ++k) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) {
        // Block b of stream k starts at out[k] + b * rate_, so each output needs room for n *
        // rate_ bytes.
        store64_le(out[k] + b * rate_ + 8 * i, state_[i][k]);
      }
    }
    keccak_f1600_x4(state_);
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
