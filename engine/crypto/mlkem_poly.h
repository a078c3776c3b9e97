// Polynomial arithmetic of ML-KEM over Z_q[X]/(X^256 + 1), q = 3329: the NTT
// with Montgomery and Barrett reduction, sampling and the byte encodings.
// Every routine that may see secret data runs in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qn::crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;
inline constexpr std::size_t kPolyBytes = 384;   // 12 bits a coefficient
inline constexpr std::size_t kPolyBytesU = 320;  // du = 10
inline constexpr std::size_t kPolyBytesV = 128;  // dv = 4
inline constexpr std::size_t kCbdBytes = 128;    // 64 * eta with eta = 2

// Coefficients are kept as signed 16-bit values congruent to the true ones;
// which range holds is stated per routine.
struct Poly {
  std::int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
// b[2i+1] * zeta_i for each pair of an NTT-domain polynomial b, so that a
// product reduces once per output coefficient.
struct MulCache {
  std::int16_t c[kN / 2];
};
using MulCacheVec = std::array<MulCache, kK>;
using PolyRefs = std::array<const Poly*, kK>;

// compress_coeff rounds x (0 <= x < q) to d bits; decompress_coeff goes back.
std::uint32_t compress_coeff(std::uint32_t x, int d);
std::uint32_t decompress_coeff(std::uint32_t y, int d);

void poly_ntt(Poly& p);            // any |c| < q in, Barrett-reduced out
void poly_invntt_tomont(Poly& p);  // multiplies by the Montgomery factor
void poly_tomont(Poly& p);
void poly_reduce(Poly& p);  // centred representatives
void poly_add(Poly& r, const Poly& a);
void poly_sub(Poly& r, const Poly& a, const Poly& b);  // r = a - b
void poly_mulcache(MulCache& cache, const Poly& b);
// dot_ntt: r = sum of a[j] * b[j] in the NTT domain, times 2^-16; |r| < q.
// Inputs |a| < q and |b| < q, cache made from b.
void dot_ntt(Poly& r, const PolyRefs& a, const PolyVec& b, const MulCacheVec& cache);

// sample_ntt draws a uniform NTT-domain polynomial from SHAKE128(rho || x || y).
void sample_ntt(Poly& r, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y);
// sample_ntt_x4: r[k] from SHAKE128(rho || xy[k][0] || xy[k][1]), four at once.
void sample_ntt_x4(Poly* const r[4], const std::uint8_t rho[32], const std::uint8_t xy[4][2]);
// sample_cbd2 draws from the centred binomial distribution with eta = 2 over
// PRF(seed, nonce) = SHAKE256(seed || nonce, 128 bytes).
void sample_cbd2(Poly& r, const std::uint8_t seed[32], std::uint8_t nonce);
void sample_cbd2_x4(Poly* const r[4], const std::uint8_t seed[32], const std::uint8_t nonce[4]);

void encode12(std::uint8_t out[kPolyBytes], const Poly& p);  // reduces first
// decode12 reads 12-bit values as they stand; false if any is q or more.
bool decode12(Poly& p, const std::uint8_t in[kPolyBytes]);
void compress_u(std::uint8_t out[kPolyBytesU], const Poly& p);
void decompress_u(Poly& p, const std::uint8_t in[kPolyBytesU]);
void compress_v(std::uint8_t out[kPolyBytesV], const Poly& p);
void decompress_v(Poly& p, const std::uint8_t in[kPolyBytesV]);
void poly_from_message(Poly& p, const std::uint8_t msg[32]);
void poly_to_message(std::uint8_t msg[32], const Poly& p);

}  // namespace qn::crypto::mlkem
