/*
 * Does arithmetic on polynomials of 256 signed 16-bit coefficients modulo 3329 and converts them
 * to and from bytes. Uniform polynomials are drawn directly in the NTT domain by rejection, while
 * small noise polynomials are drawn as plain coefficients and need poly_ntt before a product.
 * poly_mulcache must run on the transformed second factor before dot_ntt, whose result carries a
 * factor 2^-16. poly_invntt_tomont cancels that factor on the way back, and poly_tomont can cancel
 * it for a result that stays in the NTT domain. Additions do not reduce, so poly_reduce has to
 * come before the compressing encoders, which need |c| < q.
 */
#include "engine/crypto/mlkem_poly.h"

#include <cstring>

#include "engine/crypto/keccak.h"
#include "engine/crypto/random.h"

namespace qn::crypto::mlkem {
namespace {

// Check: 3329 * -3327 = -11075583 = 1 - 169 * 2^16, which is 1 modulo 2^16.
constexpr std::int32_t kQinv = -3327;         // q^-1 mod 2^16, signed
constexpr std::int16_t kMont2 = 1353;         // 2^32 mod q
constexpr std::int16_t kInvNttFactor = 1441;  // 2^32 / 128 mod q
// 2^26 / q rounded to nearest, 20159.
constexpr std::int32_t kBarrettV = ((1 << 26) + kQ / 2) / kQ;
// floor(y / q) for y < 2^24 equals (y * kDivQ) >> 36 exactly.
constexpr std::uint64_t kDivQ = ((std::uint64_t{1} << 36) + kQ - 1) / kQ;

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96; this is the order in which the
// butterfly layers consume the roots.
constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^bitrev7(i) for zeta = 17, in Montgomery form, centred.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t v = 1;
    for (int e = 0; e < bitrev7(i); ++e) v = v * 17 % kQ;
    // The factor 2^16 cancels the 2^-16 of a Montgomery product, so multiplying by a table entry
    // gives the plain product. Entry 0 is 2^16 mod q = 2285, centred to -1044.
    v = (v << 16) % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr auto kZetas = make_zetas();

constexpr std::array<std::int16_t, 128> make_zetas_qinv() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = static_cast<std::int16_t>(kZetas[i] * kQinv);
  return z;
}
constexpr auto kZetasQinv = make_zetas_qinv();

// Returns a * 2^-16 mod q with |result| < q, provided |a| < q * 2^15. t is chosen so that a - t *
// q is divisible by 2^16, which makes the shift exact. For a = 1, t = -3327 and the result is
// 11075584 >> 16 = 169, and 169 * 2^16 is indeed 1 mod q.
inline std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// mulhi and mullo are the high and low halves of a 16 x 16-bit product.
inline std::int16_t mulhi(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
}

inline std::int16_t mullo(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(a) * b);
}

// fqmul_pre is fqmul(a, b) with b_qinv = b * q^-1 mod 2^16 given: the same
// value from 16-bit halves only, which vectorises (a Montgomery product's low
// half is zero by construction, so the high halves subtract exactly).
inline std::int16_t fqmul_pre(std::int16_t a, std::int16_t b, std::int16_t b_qinv) {
  return static_cast<std::int16_t>(mulhi(a, b) - mulhi(mullo(a, b_qinv), kQ));
}

// t is a / q rounded to nearest, so any 16-bit input comes out within -1664..1664. For a = 3000, t
// is 1 and the result is -329.
inline std::int16_t barrett_reduce(std::int16_t a) {
  std::int32_t t = (kBarrettV * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// to_unsigned maps a centred value (|a| < q) into 0..q-1 without a branch.
inline std::uint32_t to_unsigned(std::int16_t a) {
  // The shift gives all ones for a negative a and zero otherwise, so q is added only when needed:
  // -1 becomes 3328.
  return static_cast<std::uint32_t>(a + ((a >> 15) & kQ));
}

}  // namespace

// Computes round(x * 2^d / q) mod 2^d, multiplying by a reciprocal because the time of a division
// could depend on a secret x. The largest y here, for d = 10, is 3328 * 1024 + 1664 = 3409536,
// inside the 2^24 bound of kDivQ. The mask wraps the top: for d = 1, x = 2497 rounds to 2 and
// becomes 0.
std::uint32_t compress_coeff(std::uint32_t x, int d) {
  const std::uint64_t y = (std::uint64_t{x} << d) + (kQ - 1) / 2;
  return static_cast<std::uint32_t>((y * kDivQ) >> 36) & ((1u << d) - 1);
}

// Computes round(y * q / 2^d) and needs d >= 1 for the rounding term. With d = 4, y = 1 gives 3337
// >> 4 = 208.
std::uint32_t decompress_coeff(std::uint32_t y, int d) { return (y * kQ + (1u << (d - 1))) >> d; }

namespace {

// One layer of Cooley-Tukey butterflies; len a constant so the inner loop
// has a fixed length and vectorises.
template <int len>
void ntt_layer(Poly& p, int& k) {
  // k runs on from layer to layer through the reference: len 128 uses root 1, len 64 roots 2 and
  // 3, and len 2 roots 64 to 127.
  for (int start = 0; start < kN; start += 2 * len, ++k) {
    const std::int16_t zeta = kZetas[k], zeta_qinv = kZetasQinv[k];
    for (int j = start; j < start + len; ++j) {
      const std::int16_t t = fqmul_pre(p.c[j + len], zeta, zeta_qinv);
      // The upper half is written first because both results need the old p.c[j]. Each layer adds
      // less than q to the magnitude, so inputs below q stay under 8q = 26632 after seven layers
      // and fit 16 bits unreduced.
      p.c[j + len] = static_cast<std::int16_t>(p.c[j] - t);
      p.c[j] = static_cast<std::int16_t>(p.c[j] + t);
    }
  }
}

// One layer of Gentleman-Sande butterflies, k counting down.
template <int len>
void invntt_layer(Poly& p, int& k) {
  for (int start = 0; start < kN; start += 2 * len, --k) {
    const std::int16_t zeta = kZetas[k], zeta_qinv = kZetasQinv[k];
    for (int j = start; j < start + len; ++j) {
      const std::int16_t t = p.c[j];
      p.c[j] = barrett_reduce(static_cast<std::int16_t>(t + p.c[j + len]));
      // The difference is taken as upper minus lower, the reverse of the usual order, because the
      // table holds no inverse roots. As 17^128 = -1, the inverse of 17^64 is -17^64, and the
      // swapped sign supplies that minus.
      p.c[j + len] = fqmul_pre(static_cast<std::int16_t>(p.c[j + len] - t), zeta, zeta_qinv);
    }
  }
}

}  // namespace

// Seven layers, not eight: q has 256th but no 512th roots of unity, so the result is 128
// polynomials of degree one. The layers must run from 128 down to 2 to match k.
void poly_ntt(Poly& p) {
  int k = 1;
  ntt_layer<128>(p, k);
  ntt_layer<64>(p, k);
  ntt_layer<32>(p, k);
  ntt_layer<16>(p, k);
  ntt_layer<8>(p, k);
  ntt_layer<4>(p, k);
  ntt_layer<2>(p, k);
  poly_reduce(p);
}

void poly_invntt_tomont(Poly& p) {
  int k = 127;
  invntt_layer<2>(p, k);
  invntt_layer<4>(p, k);
  invntt_layer<8>(p, k);
  invntt_layer<16>(p, k);
  invntt_layer<32>(p, k);
  invntt_layer<64>(p, k);
  invntt_layer<128>(p, k);
  // Seven inverse layers leave a factor 128. Multiplying by 2^32 / 128 with a Montgomery product
  // removes it and leaves 2^16, which offsets the 2^-16 from dot_ntt.
  constexpr auto f_qinv = static_cast<std::int16_t>(kInvNttFactor * kQinv);
  for (auto& c : p.c) c = fqmul_pre(c, kInvNttFactor, f_qinv);
}

void poly_tomont(Poly& p) {
  // The product with 2^32 loses 2^16 in the reduction, so each coefficient is multiplied by 2^16:
  // 1 becomes -1044, which is 2285 mod q.
  constexpr auto m_qinv = static_cast<std::int16_t>(kMont2 * kQinv);
  for (auto& c : p.c) c = fqmul_pre(c, kMont2, m_qinv);
}

void poly_reduce(Poly& p) {
  for (auto& c : p.c) c = barrett_reduce(c);
}

void poly_add(Poly& r, const Poly& a) {
  // No reduction happens, so the caller must keep the sum within 16 bits. Nine terms below q fit,
  // since 9 * 3328 = 29952.
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}

void poly_mulcache(MulCache& cache, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    // Neighbouring coefficient pairs live modulo X^2 - zeta and X^2 + zeta, so one root of the
    // last NTT layer serves two cache entries, the second with its sign flipped.
    const std::int16_t zeta = kZetas[64 + i];
    cache.c[2 * i] = fqmul(b.c[4 * i + 1], zeta);
    cache.c[2 * i + 1] = fqmul(b.c[4 * i + 3], static_cast<std::int16_t>(-zeta));
  }
}

// Products over Z_q[X]/(X^2 - zeta) summed in 32 bits: six products below q^2
// stay under q * 2^15, the Montgomery input bound.
void dot_ntt(Poly& r, const PolyRefs& a, const PolyVec& b, const MulCacheVec& cache) {
  for (int i = 0; i < kN / 2; ++i) {
    std::int32_t even = 0, odd = 0;
    for (int j = 0; j < kK; ++j) {
      const std::int32_t a0 = a[j]->c[2 * i], a1 = a[j]->c[2 * i + 1];
      // Since X^2 = zeta, (a0 + a1 X)(b0 + b1 X) has constant term a0 b0 + a1 b1 zeta, and the
      // cache already holds b1 zeta. Six products of at most 3328^2 sum to 66453504, below q *
      // 2^15 = 109084672.
      even += a0 * b[j].c[2 * i] + a1 * cache[j].c[i];
      odd += a0 * b[j].c[2 * i + 1] + a1 * b[j].c[2 * i];
    }
    r.c[2 * i] = montgomery_reduce(even);
    r.c[2 * i + 1] = montgomery_reduce(odd);
  }
}

namespace {

// rej_uniform appends the 12-bit values below q found in buf (a multiple of
// 3 bytes) to r from index n on; returns the new count. Public data only.
int rej_uniform(Poly& r, int n, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos < len && n < kN; pos += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) r.c[n++] = static_cast<std::int16_t>(d1);
    // The count is tested again because d1 may just have filled the last slot. Bytes 01 2d 00 give
    // d1 = 3329, rejected, and d2 = 2, kept.
    if (d2 < kQ && n < kN) r.c[n++] = static_cast<std::int16_t>(d2);
  }
  return n;
}

// Each nibble yields one coefficient, the set bits of its low pair minus those of its high pair,
// so values lie in -2..2. Nibble 0111 gives 2 - 1 = 1.
void cbd2(Poly& r, const std::uint8_t buf[kCbdBytes]) {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) |
                      static_cast<std::uint32_t>(buf[4 * i + 1]) << 8 |
                      static_cast<std::uint32_t>(buf[4 * i + 2]) << 16 |
                      static_cast<std::uint32_t>(buf[4 * i + 3]) << 24;
    // Each 2-bit group becomes the count of its set bits.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

}  // namespace

// Three blocks nearly always give 256 values; more are drawn one at a time.
void sample_ntt(Poly& r, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  const std::uint8_t idx[2] = {x, y};
  xof.absorb(rho, 32);
  xof.absorb(idx, 2);
  xof.finish();
  std::uint8_t buf[3 * kShake128Rate];
  xof.squeeze_blocks(buf, 3);
  int n = rej_uniform(r, 0, buf, sizeof buf);
  // Each further squeeze continues the same stream, so the result does not depend on how many
  // blocks were taken at first. A block of 168 bytes is a multiple of 3, as rej_uniform requires.
  while (n < kN) {
    xof.squeeze_blocks(buf, 1);
    n = rej_uniform(r, n, buf, kShake128Rate);
  }
}

void sample_ntt_x4(Poly* const r[4], const std::uint8_t rho[32], const std::uint8_t xy[4][2]) {
  std::uint8_t in[4][34], buf[4][3 * kShake128Rate];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], rho, 32);
    in[k][32] = xy[k][0];
    in[k][33] = xy[k][1];
  }
  const std::uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  std::uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  SpongeX4 xof(kShake128Rate, 0x1f);
  xof.absorb_final(ins, sizeof in[0]);
  xof.squeeze_blocks(outs, 3);
  int n[4];
  for (int k = 0; k < 4; ++k) n[k] = rej_uniform(*r[k], 0, buf[k], sizeof buf[k]);
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    xof.squeeze_blocks(outs, 1);
    // All four lanes advance together; a lane that is already full ignores its block, because
    // rej_uniform returns at once when n is kN.
    for (int k = 0; k < 4; ++k) n[k] = rej_uniform(*r[k], n[k], buf[k], kShake128Rate);
  }
}

void sample_cbd2(Poly& r, const std::uint8_t seed[32], std::uint8_t nonce) {
  std::uint8_t buf[kCbdBytes];
  Shake256 prf;
  prf.absorb(seed, 32);
  prf.absorb(&nonce, 1);
  prf.finish();
  prf.squeeze(buf, sizeof buf);
  cbd2(r, buf);
  // These bytes determine the secret noise, so they are cleared once used.
  secure_zero(buf, sizeof buf);
}

void sample_cbd2_x4(Poly* const r[4], const std::uint8_t seed[32], const std::uint8_t nonce[4]) {
  // Guarantees that the single block squeezed below holds all the bytes cbd2 reads.
  static_assert(kCbdBytes <= kShake256Rate);
  std::uint8_t in[4][33], buf[4][kShake256Rate];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], seed, 32);
    in[k][32] = nonce[k];
  }
  const std::uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  std::uint8_t* const outs[4] = {buf[0], buf[1], buf[2], buf[3]};
  SpongeX4 prf(kShake256Rate, 0x1f);
  prf.absorb_final(ins, sizeof in[0]);
  prf.squeeze_blocks(outs, 1);
  for (int k = 0; k < 4; ++k) cbd2(*r[k], buf[k]);
  // The inputs hold four copies of the secret seed and are cleared along with the output.
  secure_zero(in, sizeof in);
  secure_zero(buf, sizeof buf);
}

// Reducing and then mapping to 0..q-1 gives each residue a single encoding. Two values fill three
// bytes, low bits first: 0x123 and 0x456 become 23 61 45.
void encode12(std::uint8_t out[kPolyBytes], const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t t0 = to_unsigned(barrett_reduce(p.c[2 * i]));
    const std::uint32_t t1 = to_unsigned(barrett_reduce(p.c[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

bool decode12(Poly& p, const std::uint8_t in[kPolyBytes]) {
  // Only public keys are decoded here, so the check may branch.
  bool canonical = true;
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = static_cast<std::uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    const std::uint16_t t1 =
        static_cast<std::uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    // The loop carries on after a bad value, so p is filled even when the result is false,
    // possibly with values up to 4095.
    canonical &= t0 < kQ && t1 < kQ;
    p.c[2 * i] = static_cast<std::int16_t>(t0);
    p.c[2 * i + 1] = static_cast<std::int16_t>(t1);
  }
  return canonical;
}

// Packs four 10-bit values into five bytes, lowest bits first. to_unsigned does not reduce, so p
// must already satisfy |c| < q.
void compress_u(std::uint8_t out[kPolyBytesU], const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint32_t t[4];
    for (int k = 0; k < 4; ++k) t[k] = compress_coeff(to_unsigned(p.c[4 * i + k]), 10);
    out[5 * i] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress_u(Poly& p, const std::uint8_t in[kPolyBytesU]) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t t[4] = {
        static_cast<std::uint32_t>(b[0] | ((b[1] & 0x03) << 8)),
        static_cast<std::uint32_t>((b[1] >> 2) | ((b[2] & 0x0f) << 6)),
        static_cast<std::uint32_t>((b[2] >> 4) | ((b[3] & 0x3f) << 4)),
        static_cast<std::uint32_t>((b[3] >> 6) | (b[4] << 2)),
    };
    // Rounding to 10 bits and back moves a coefficient by at most 2 modulo q.
    for (int k = 0; k < 4; ++k)
      p.c[4 * i + k] = static_cast<std::int16_t>(decompress_coeff(t[k], 10));
  }
}

// Two 4-bit values share a byte, the even-indexed one in the low nibble; p needs |c| < q here too.
void compress_v(std::uint8_t out[kPolyBytesV], const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t t0 = compress_coeff(to_unsigned(p.c[2 * i]), 4);
    const std::uint32_t t1 = compress_coeff(to_unsigned(p.c[2 * i + 1]), 4);
    out[i] = static_cast<std::uint8_t>(t0 | (t1 << 4));
  }
}

void decompress_v(Poly& p, const std::uint8_t in[kPolyBytesV]) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(decompress_coeff(in[i] & 0x0f, 4));
    p.c[2 * i + 1] = static_cast<std::int16_t>(decompress_coeff(in[i] >> 4, 4));
  }
}

void poly_from_message(Poly& p, const std::uint8_t msg[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 8; ++j) {
      // A mask, not a branch: the message is secret.
      const auto bit = static_cast<std::int16_t>((msg[i] >> j) & 1);
      // Negating the bit gives a mask of all zeros or all ones, so the coefficient is 0 or 1665,
      // about half of q.
      p.c[8 * i + j] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
    }
  }
}

void poly_to_message(std::uint8_t msg[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    // Values 833 to 2496 decode to 1 and the rest to 0, so 1665 survives an error of up to 831
    // either way and 0 one of up to 832.
    for (int j = 0; j < 8; ++j) byte |= compress_coeff(to_unsigned(p.c[8 * i + j]), 1) << j;
    msg[i] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace qn::crypto::mlkem
