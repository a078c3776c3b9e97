// ML-KEM-768 (FIPS 203): K-PKE and the key encapsulation around it.
#include <cstring>

#include "engine/crypto/keccak.h"
#include "engine/crypto/mlkem_internal.h"
#include "engine/crypto/mlkem_poly.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"

namespace qn::crypto::mlkem {
namespace {

constexpr std::size_t kPublicSize = kMlkemPublicSize;
constexpr std::size_t kCiphertextSize = kMlkemCiphertextSize;
constexpr std::size_t kVectorBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kUBytes = kK * kPolyBytesU;      // 960
static_assert(kPublicSize == kVectorBytes + 32);
static_assert(kCiphertextSize == kUBytes + kPolyBytesV);

// The public half of a key: t-hat, the matrix A expanded from rho, and
// H(ek). The matrix is kept untransposed: A[i][j] = SampleNTT(rho || j || i).
struct PublicKey {
  PolyVec t_hat;
  Matrix a;
  std::uint8_t rho[32];
  std::uint8_t h[32];
};

// A key pair expanded from the seed d || z.
struct KeyPair {
  PublicKey pub;
  PolyVec s_hat;
  std::uint8_t ek[kPublicSize];
  std::uint8_t z[32];
};

template <typename T>
void wipe(T& v) {
  secure_zero(&v, sizeof v);
}

// Only the secret half is wiped: A, t-hat and ek are public.
void wipe_secret(KeyPair& key) {
  wipe(key.s_hat);
  wipe(key.z);
}

// expand_matrix fills A four entries at a time; the ninth alone.
void expand_matrix(Matrix& a, const std::uint8_t rho[32]) {
  for (int first = 0; first + 4 <= kK * kK; first += 4) {
    Poly* r[4];
    std::uint8_t xy[4][2];
    for (int k = 0; k < 4; ++k) {
      const int i = (first + k) / kK, j = (first + k) % kK;
      r[k] = &a[i][j];
      xy[k][0] = static_cast<std::uint8_t>(j);
      xy[k][1] = static_cast<std::uint8_t>(i);
    }
    sample_ntt_x4(r, rho, xy);
  }
  sample_ntt(a[kK - 1][kK - 1], rho, kK - 1, kK - 1);
}

// sample_noise fills polys[n] from PRF(seed, first_nonce + n), four at a time;
// a short last group is padded with a scratch polynomial.
void sample_noise(Poly* const* polys, int count, const std::uint8_t seed[32],
                  std::uint8_t first_nonce) {
  Poly scratch;
  for (int first = 0; first < count; first += 4) {
    Poly* r[4];
    std::uint8_t nonces[4];
    for (int k = 0; k < 4; ++k) {
      r[k] = first + k < count ? polys[first + k] : &scratch;
      nonces[k] = static_cast<std::uint8_t>(first_nonce + first + k);
    }
    sample_cbd2_x4(r, seed, nonces);
  }
  secure_zero(&scratch, sizeof scratch);
}

PolyRefs row(const PolyVec& v) { return {&v[0], &v[1], &v[2]}; }

void make_cache(MulCacheVec& cache, const PolyVec& v) {
  for (int i = 0; i < kK; ++i) poly_mulcache(cache[i], v[i]);
}

// K-PKE.KeyGen and ML-KEM.KeyGen_internal from the seed d || z.
void expand_key(KeyPair& key, const std::uint8_t seed[64]) {
  std::uint8_t g_in[33], g_out[64];
  std::memcpy(g_in, seed, 32);
  g_in[32] = kK;
  sha3_512(g_in, sizeof g_in, g_out);
  const std::uint8_t* rho = g_out;
  const std::uint8_t* sigma = g_out + 32;
  std::memcpy(key.pub.rho, rho, 32);
  expand_matrix(key.pub.a, rho);
  PolyVec e;
  Poly* const noise[2 * kK] = {&key.s_hat[0], &key.s_hat[1], &key.s_hat[2], &e[0], &e[1], &e[2]};
  sample_noise(noise, 2 * kK, sigma, 0);
  for (int i = 0; i < kK; ++i) {
    poly_ntt(key.s_hat[i]);
    poly_ntt(e[i]);
  }
  MulCacheVec cache;
  make_cache(cache, key.s_hat);
  for (int i = 0; i < kK; ++i) {  // t = A s + e
    dot_ntt(key.pub.t_hat[i], row(key.pub.a[i]), key.s_hat, cache);
    poly_tomont(key.pub.t_hat[i]);
    poly_add(key.pub.t_hat[i], e[i]);
    poly_reduce(key.pub.t_hat[i]);
    encode12(key.ek + i * kPolyBytes, key.pub.t_hat[i]);
  }
  std::memcpy(key.ek + kVectorBytes, rho, 32);
  sha3_256(key.ek, kPublicSize, key.pub.h);
  std::memcpy(key.z, seed + 32, 32);
  wipe(e);
  wipe(cache);
  wipe(g_in);
  wipe(g_out);
}

// parse_public runs the modulus check of ML-KEM.Encaps while decoding.
bool parse_public(PublicKey& pub, const std::uint8_t ek[kPublicSize]) {
  bool canonical = true;
  for (int i = 0; i < kK; ++i) canonical &= decode12(pub.t_hat[i], ek + i * kPolyBytes);
  if (!canonical) return false;
  std::memcpy(pub.rho, ek + kVectorBytes, 32);
  expand_matrix(pub.a, pub.rho);
  sha3_256(ek, kPublicSize, pub.h);
  return true;
}

// K-PKE.Encrypt of the message m with randomness r.
void encrypt(std::uint8_t ct[kCiphertextSize], const PublicKey& pub, const std::uint8_t m[32],
             const std::uint8_t r[32]) {
  PolyVec y, e1;
  Poly e2, t;
  Poly* const noise[2 * kK + 1] = {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2};
  sample_noise(noise, 2 * kK + 1, r, 0);
  for (auto& p : y) poly_ntt(p);
  MulCacheVec cache;
  make_cache(cache, y);
  for (int i = 0; i < kK; ++i) {  // u = NTT^-1(A^T y) + e1
    const PolyRefs column = {&pub.a[0][i], &pub.a[1][i], &pub.a[2][i]};
    dot_ntt(t, column, y, cache);
    poly_invntt_tomont(t);
    poly_add(t, e1[i]);
    poly_reduce(t);
    compress_u(ct + i * kPolyBytesU, t);
  }
  dot_ntt(t, row(pub.t_hat), y, cache);  // v = NTT^-1(t^T y) + e2 + mu
  poly_invntt_tomont(t);
  poly_add(t, e2);
  poly_from_message(e2, m);
  poly_add(t, e2);
  poly_reduce(t);
  compress_v(ct + kUBytes, t);
  wipe(y), wipe(cache), wipe(e1), wipe(e2), wipe(t);
}

// K-PKE.Decrypt.
void decrypt(std::uint8_t m[32], const PolyVec& s_hat, const std::uint8_t ct[kCiphertextSize]) {
  PolyVec u;
  Poly v, w;
  for (int i = 0; i < kK; ++i) {
    decompress_u(u[i], ct + i * kPolyBytesU);
    poly_ntt(u[i]);
  }
  decompress_v(v, ct + kUBytes);
  MulCacheVec cache;
  make_cache(cache, u);
  dot_ntt(w, row(s_hat), u, cache);
  poly_invntt_tomont(w);
  poly_sub(w, v, w);
  poly_reduce(w);
  poly_to_message(m, w);
  wipe(w);  // u and v come from the public ciphertext
}

// ML-KEM.Encaps_internal: (K, r) = G(m || H(ek)), c = Encrypt(ek, m, r).
void encapsulate(const PublicKey& pub, const std::uint8_t m[32], std::uint8_t ct[kCiphertextSize],
                 std::uint8_t secret[32]) {
  std::uint8_t g_in[64], g_out[64];
  std::memcpy(g_in, m, 32);
  std::memcpy(g_in + 32, pub.h, 32);
  sha3_512(g_in, sizeof g_in, g_out);
  encrypt(ct, pub, m, g_out + 32);
  std::memcpy(secret, g_out, 32);
  wipe(g_in);
  wipe(g_out);
}

inline std::uint32_t value_barrier(std::uint32_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// equal_mask is 0xff when the buffers are equal, else 0, without a branch.
std::uint8_t equal_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < len; ++i) acc |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  return static_cast<std::uint8_t>((value_barrier(acc) - 1) >> 8);
}

// ML-KEM.Decaps_internal with implicit rejection: the secret is K' when the
// re-encryption matches, else J(z || c), chosen by mask.
void decapsulate(const KeyPair& key, const std::uint8_t ct[kCiphertextSize],
                 std::uint8_t secret[32]) {
  std::uint8_t m[32], g_in[64], g_out[64], reject[32], ct2[kCiphertextSize];
  decrypt(m, key.s_hat, ct);
  std::memcpy(g_in, m, 32);
  std::memcpy(g_in + 32, key.pub.h, 32);
  sha3_512(g_in, sizeof g_in, g_out);
  Shake256 j;
  j.absorb(key.z, 32);
  j.absorb(ct, kCiphertextSize);
  j.finish();
  j.squeeze(reject, 32);
  encrypt(ct2, key.pub, m, g_out + 32);
  const std::uint8_t keep = equal_mask(ct, ct2, kCiphertextSize);
  for (int i = 0; i < 32; ++i) {
    secret[i] = static_cast<std::uint8_t>((g_out[i] & keep) | (reject[i] & ~keep));
  }
  wipe(m), wipe(g_in), wipe(g_out), wipe(reject), wipe(ct2);
}

bool encap_checked(const std::uint8_t* public_key, std::size_t public_len, const std::uint8_t m[32],
                   std::uint8_t* ct, std::uint8_t* secret) {
  if (public_key == nullptr || public_len != kPublicSize || ct == nullptr || secret == nullptr) {
    return false;
  }
  PublicKey pub;
  if (!parse_public(pub, public_key)) return false;
  encapsulate(pub, m, ct, secret);
  return true;
}

}  // namespace

bool encap_with_message(const std::uint8_t* public_key, std::size_t public_len,
                        const std::uint8_t m[32], std::uint8_t out_ciphertext[1088],
                        std::uint8_t out_secret[32]) {
  if (m == nullptr) return false;
  return encap_checked(public_key, public_len, m, out_ciphertext, out_secret);
}

}  // namespace qn::crypto::mlkem

namespace qn::crypto::vetted {

using mlkem::KeyPair;

bool mlkem_public_from_seed(const std::uint8_t seed[64], std::uint8_t out[1184]) {
  if (seed == nullptr || out == nullptr) return false;
  KeyPair key;
  mlkem::expand_key(key, seed);
  std::memcpy(out, key.ek, kMlkemPublicSize);
  mlkem::wipe_secret(key);
  return true;
}

bool mlkem_encap(const std::uint8_t* public_key, std::size_t public_len,
                 std::uint8_t out_ciphertext[1088], std::uint8_t out_secret[32]) {
  std::uint8_t m[32];
  if (!random_bytes(m, sizeof m)) return false;
  const bool ok = mlkem::encap_checked(public_key, public_len, m, out_ciphertext, out_secret);
  mlkem::wipe(m);
  return ok;
}

bool mlkem_decap(const std::uint8_t seed[64], const std::uint8_t ciphertext[1088],
                 std::uint8_t out_secret[32]) {
  if (seed == nullptr || ciphertext == nullptr || out_secret == nullptr) return false;
  KeyPair key;
  mlkem::expand_key(key, seed);
  mlkem::decapsulate(key, ciphertext, out_secret);
  mlkem::wipe_secret(key);
  return true;
}

}  // namespace qn::crypto::vetted
