#include "engine/crypto/mlkem_poly.h"

#include <cstring>

#include "engine/crypto/keccak.h"
#include "engine/crypto/random.h"

namespace qn::crypto::mlkem {
namespace {

constexpr std::int32_t kQinv = -3327;         // q^-1 mod 2^16, signed
constexpr std::int16_t kMont2 = 1353;         // 2^32 mod q
constexpr std::int16_t kInvNttFactor = 1441;  // 2^32 / 128 mod q
constexpr std::int32_t kBarrettV = ((1 << 26) + kQ / 2) / kQ;
// floor(y / q) for y < 2^24 equals (y * kDivQ) >> 36 exactly.
constexpr std::uint64_t kDivQ = ((std::uint64_t{1} << 36) + kQ - 1) / kQ;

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
    v = (v << 16) % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr auto kZetas = make_zetas();

inline std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

inline std::int16_t barrett_reduce(std::int16_t a) {
  std::int32_t t = (kBarrettV * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// to_unsigned maps a centred value (|a| < q) into 0..q-1 without a branch.
inline std::uint32_t to_unsigned(std::int16_t a) {
  return static_cast<std::uint32_t>(a + ((a >> 15) & kQ));
}

void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2],
             std::int16_t zeta) {
  r[0] = fqmul(fqmul(a[1], b[1]), zeta);
  r[0] = static_cast<std::int16_t>(r[0] + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

void poly_basemul(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    basemul(&r.c[4 * i], &a.c[4 * i], &b.c[4 * i], zeta);
    basemul(&r.c[4 * i + 2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<std::int16_t>(-zeta));
  }
}

}  // namespace

std::uint32_t compress_coeff(std::uint32_t x, int d) {
  const std::uint64_t y = (std::uint64_t{x} << d) + (kQ - 1) / 2;
  return static_cast<std::uint32_t>((y * kDivQ) >> 36) & ((1u << d) - 1);
}

std::uint32_t decompress_coeff(std::uint32_t y, int d) {
  return (y * kQ + (1u << (d - 1))) >> d;
}

void poly_ntt(Poly& p) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, p.c[j + len]);
        p.c[j + len] = static_cast<std::int16_t>(p.c[j] - t);
        p.c[j] = static_cast<std::int16_t>(p.c[j] + t);
      }
    }
  }
  poly_reduce(p);
}

void poly_invntt_tomont(Poly& p) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = p.c[j];
        p.c[j] = barrett_reduce(static_cast<std::int16_t>(t + p.c[j + len]));
        p.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(p.c[j + len] - t));
      }
    }
  }
  for (auto& c : p.c) c = fqmul(c, kInvNttFactor);
}

void poly_tomont(Poly& p) {
  for (auto& c : p.c) c = fqmul(c, kMont2);
}

void poly_reduce(Poly& p) {
  for (auto& c : p.c) c = barrett_reduce(c);
}

void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}

void dot_ntt(Poly& r, const PolyVec& a, const PolyVec& b) {
  Poly t;
  poly_basemul(r, a[0], b[0]);
  for (int j = 1; j < kK; ++j) {
    poly_basemul(t, a[j], b[j]);
    poly_add(r, t);
  }
  poly_reduce(r);
  secure_zero(&t, sizeof t);
}

void sample_ntt(Poly& r, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  const std::uint8_t idx[2] = {x, y};
  xof.absorb(rho, 32);
  xof.absorb(idx, 2);
  xof.finish();
  // Three blocks nearly always give 256 values; more are drawn one at a time.
  std::uint8_t buf[3 * kShake128Rate];
  xof.squeeze_blocks(buf, 3);
  std::size_t len = sizeof buf, pos = 0;
  int n = 0;
  while (n < kN) {
    if (pos == len) {
      xof.squeeze_blocks(buf, 1);
      len = kShake128Rate;
      pos = 0;
    }
    const std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) r.c[n++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) r.c[n++] = static_cast<std::int16_t>(d2);
  }
}

void sample_cbd2(Poly& r, const std::uint8_t seed[32], std::uint8_t nonce) {
  std::uint8_t buf[kCbdBytes];
  Shake256 prf;
  prf.absorb(seed, 32);
  prf.absorb(&nonce, 1);
  prf.finish();
  prf.squeeze(buf, sizeof buf);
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
  secure_zero(buf, sizeof buf);
}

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
    const std::uint16_t t1 = static_cast<std::uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    canonical &= t0 < kQ && t1 < kQ;
    p.c[2 * i] = static_cast<std::int16_t>(t0);
    p.c[2 * i + 1] = static_cast<std::int16_t>(t1);
  }
  return canonical;
}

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
    for (int k = 0; k < 4; ++k) p.c[4 * i + k] = static_cast<std::int16_t>(decompress_coeff(t[k], 10));
  }
}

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
      p.c[8 * i + j] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
    }
  }
}

void poly_to_message(std::uint8_t msg[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= compress_coeff(to_unsigned(p.c[8 * i + j]), 1) << j;
    msg[i] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace qn::crypto::mlkem
