/*
 * Wraps OpenSSL to generate, check and use RSA keys with OAEP encryption and PKCS #1 v1.5
 * signatures, both over SHA-256. Keys arrive as BigInt numbers, are copied into BIGNUMs, checked,
 * and then handed to a library key object that takes ownership of them. The free functions build
 * that object on each call, while RsaSigner builds its objects once in make and reuses them.
 * Operations check sizes first, then call count_vetted and open an ErrorScope before they touch
 * the library. The modulus is limited to 512 bytes throughout.
 */
#include "engine/crypto/rsa.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <memory>
#include <new>
#include <utility>

#include "engine/base/bytes.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"

namespace qn::crypto {
namespace {

// Clears the number before freeing it, since the same holder carries private values.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Drops one reference; the key goes away only when an EVP_PKEY sharing it has been released as
// well.
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Rsa = std::unique_ptr<RSA, RsaFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Failures leave nothing on the thread's error queue, where a later TLS
// call on the same thread would take them for its own.
class ErrorScope {
 public:
  // Only errors raised after the mark are dropped, so earlier entries survive. Declare the scope
  // ahead of the library objects, so that it is destroyed after them.
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// OAEP spends two SHA-256 hashes and two bytes of the modulus, so 66 bytes leave room for an empty
// message only.
constexpr int kMinOaepBytes = 66;  // 2 * 32 + 2
constexpr int kMinSignBytes = 62;  // 19 + 32 DigestInfo, 11 padding
constexpr int kMaxModulusBytes = 512;

Bn to_bn(const BigInt& v) {
  std::uint8_t buf[BigInt::kMaxBytes];
  std::size_t len = v.byte_length();
  v.to_bytes(buf, len);
  Bn bn(BN_bin2bn(buf, static_cast<int>(len), nullptr));
  // The number may be private, so the stack copy is cleared whether or not the conversion worked.
  // A failed allocation comes back as null for the caller to check.
  secure_zero(buf, len);
  return bn;
}

bool from_bn(const BIGNUM* bn, BigInt& v) {
  if (bn == nullptr) return false;
  int len = BN_num_bytes(bn);
  // BN_bn2bin takes no buffer size, so the length has to be checked before it writes.
  if (len < 0 || static_cast<std::size_t>(len) > BigInt::kMaxBytes) return false;
  std::uint8_t buf[BigInt::kMaxBytes];
  BN_bn2bin(bn, buf);
  bool ok = v.from_bytes(buf, static_cast<std::size_t>(len));
  secure_zero(buf, static_cast<std::size_t>(len));
  return ok;
}

int modulus_bytes(const BigInt& n) { return static_cast<int>(n.byte_length()); }

// The library takes any numbers; refuse what cannot be an RSA public key.
Rsa public_rsa(const RsaPublicKey& key) {
  // Both numbers must be odd, and e must be at least 3 and below n; the bit length test rules out
  // e = 1.
  if (!key.n.is_odd() || !key.e.is_odd() || key.e.bit_length() < 2 ||
      BigInt::compare(key.e, key.n) >= 0) {
    return nullptr;
  }
  Rsa rsa(RSA_new());
  Bn n = to_bn(key.n);
  Bn e = to_bn(key.e);
  if (!rsa || !n || !e || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) {
    return nullptr;
  }
  // RSA_set0_key takes ownership only when it succeeds. Releasing earlier would leak on failure,
  // and not releasing would free the numbers twice.
  n.release();
  e.release();
  return rsa;
}

struct PrivateBns {
  Bn n, e, d, p, q, dp, dq, qinv;
  // Must hold before bns_consistent runs, which dereferences the numbers unchecked.
  bool all() const { return n && e && d && p && q && dp && dq && qinv; }
};

PrivateBns to_bns(const RsaPrivateKey& k) {
  PrivateBns b{to_bn(k.n), to_bn(k.e),  to_bn(k.d),  to_bn(k.p),
               to_bn(k.q), to_bn(k.dp), to_bn(k.dq), to_bn(k.qinv)};
  // The flag asks the library for its constant-time paths on the private numbers; n and e are
  // public and go without it.
  for (BIGNUM* secret : {b.d.get(), b.p.get(), b.q.get(), b.dp.get(), b.dq.get(), b.qinv.get()}) {
    if (secret != nullptr) BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  return b;
}

// want must already lie in 0..m-1, because BN_nnmod yields the non-negative remainder and the
// comparison is exact. A library failure counts as unequal.
bool equal_mod(const BIGNUM* a, const BIGNUM* m, const BIGNUM* want, BN_CTX* ctx) {
  Bn r(BN_new());
  return r && BN_nnmod(r.get(), a, m, ctx) == 1 && BN_cmp(r.get(), want) == 0;
}

// Ties all eight numbers together. A toy key that passes: p = 11, q = 5, n = 55, e = 3, d = 27, dp
// = 27 mod 10 = 7, dq = 27 mod 4 = 3, and qinv = 9, since 5 * 9 = 45 = 1 mod 11.
bool bns_consistent(const PrivateBns& k, BN_CTX* ctx) {
  // With p and q above 1, the moduli p-1 and q-1 used below cannot be zero.
  if (BN_cmp(k.p.get(), BN_value_one()) <= 0 || BN_cmp(k.q.get(), BN_value_one()) <= 0 ||
      BN_is_odd(k.n.get()) == 0 || BN_is_odd(k.e.get()) == 0 ||
      BN_cmp(k.qinv.get(), k.p.get()) >= 0) {
    return false;
  }
  Bn pq(BN_new()), pm1(BN_dup(k.p.get())), qm1(BN_dup(k.q.get())), t(BN_new());
  if (!pq || !pm1 || !qm1 || !t) return false;
  if (BN_mul(pq.get(), k.p.get(), k.q.get(), ctx) != 1 || BN_cmp(pq.get(), k.n.get()) != 0 ||
      BN_sub_word(pm1.get(), 1) != 1 || BN_sub_word(qm1.get(), 1) != 1) {
    return false;
  }
  // dp and dq reduced (so below p-1, q-1) and matching d.
  if (BN_cmp(k.dp.get(), pm1.get()) >= 0 || BN_cmp(k.dq.get(), qm1.get()) >= 0 ||
      !equal_mod(k.d.get(), pm1.get(), k.dp.get(), ctx) ||
      !equal_mod(k.d.get(), qm1.get(), k.dq.get(), ctx)) {
    return false;
  }
  // qinv must invert q modulo p, as the CRT recombination of the two half-size results depends on
  // it. The toy key gives 45 mod 11 = 1.
  if (BN_mul(t.get(), k.q.get(), k.qinv.get(), ctx) != 1 ||
      !equal_mod(t.get(), k.p.get(), BN_value_one(), ctx)) {
    return false;
  }
  // e * d = 1 modulo p-1 and q-1, hence modulo their lcm.
  if (BN_mul(t.get(), k.e.get(), k.dp.get(), ctx) != 1 ||
      !equal_mod(t.get(), pm1.get(), BN_value_one(), ctx)) {
    return false;
  }
  // dp and dq can take the place of d because they were shown above to match it modulo p-1 and
  // q-1. In the toy key, 3 * 7 = 21 = 1 mod 10 and 3 * 3 = 9 = 1 mod 4.
  return BN_mul(t.get(), k.e.get(), k.dq.get(), ctx) == 1 &&
         equal_mod(t.get(), qm1.get(), BN_value_one(), ctx);
}

// Builds the library key from all eight numbers, refusing an inconsistent
// key: the library would otherwise use it as given.
Rsa private_rsa(const RsaPrivateKey& key) {
  PrivateBns k = to_bns(key);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!k.all() || !ctx || !bns_consistent(k, ctx.get())) return nullptr;
  Rsa rsa(RSA_new());
  if (!rsa || RSA_set0_key(rsa.get(), k.n.get(), k.e.get(), k.d.get()) != 1) return nullptr;
  // Ownership moves in three steps, each released only after its call succeeds. If a later step
  // fails, rsa frees what it has taken and k frees the rest, so nothing is freed twice.
  k.n.release(), k.e.release(), k.d.release();
  if (RSA_set0_factors(rsa.get(), k.p.get(), k.q.get()) != 1) return nullptr;
  k.p.release(), k.q.release();
  if (RSA_set0_crt_params(rsa.get(), k.dp.get(), k.dq.get(), k.qinv.get()) != 1) return nullptr;
  k.dp.release(), k.dq.release(), k.qinv.release();
  return rsa;
}

Pkey pkey_of(RSA* rsa) {
  Pkey pkey(EVP_PKEY_new());
  // set1 takes a reference of its own, so the caller still owns and frees rsa.
  if (!pkey || EVP_PKEY_set1_RSA(pkey.get(), rsa) != 1) return nullptr;
  return pkey;
}

PkeyCtx oaep_context(EVP_PKEY* pkey, bool encrypt) {
  // Accepting null lets callers pass on the result of pkey_of unchecked.
  if (pkey == nullptr) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  if (!ctx) return nullptr;
  // The order matters: the operation must be initialised before its padding is set, and the
  // library refuses the OAEP digests until OAEP padding is chosen.
  int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return nullptr;
  }
  return ctx;  // the context holds its own reference to the key
}

// decrypt_with: the OAEP decryption with a key already made; out is
// replaced, and left empty on failure.
bool decrypt_with(EVP_PKEY* pkey, const std::uint8_t* data, std::size_t len,
                  std::vector<std::uint8_t>& out) {
  PkeyCtx ctx = oaep_context(pkey, false);
  std::size_t size = 0;
  // With a null output, the call only reports an upper bound for the plaintext size; the second
  // call below sets the true length.
  if (!ctx || EVP_PKEY_decrypt(ctx.get(), nullptr, &size, data, len) != 1) {
    out.clear();
    return false;
  }
  std::vector<std::uint8_t> buf(size);
  bool ok = EVP_PKEY_decrypt(ctx.get(), buf.data(), &size, data, len) == 1;
  if (ok)
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
  else
    out.clear();
  // The scratch buffer may hold plaintext, so it is cleared on failure as well.
  secure_zero(buf.data(), buf.size());
  return ok;
}

bool verify_with(RSA* rsa, const std::uint8_t digest[32], const std::uint8_t* sig,
                 std::size_t sig_len) {
  // digest is the finished hash, not the message. The library checks the padding and the SHA-256
  // identifier around it.
  return RSA_verify(NID_sha256, digest, 32, sig, static_cast<unsigned>(sig_len), rsa) == 1;
}

void append_value(std::vector<std::uint8_t>& out, const BigInt& v) {
  std::size_t len = v.byte_length();
  // Writes a two-byte length and that many zeros, then the next line overwrites the zeros with the
  // number. For e = 65537 this adds 2 + 3 = 5 bytes.
  ByteWriter(out).u16(static_cast<std::uint16_t>(len)).zeros(len);
  v.to_bytes(out.data() + out.size() - len, len);
}

}  // namespace

// --- keys and the handshake form ---

void RsaPrivateKey::wipe() {
  for (BigInt* v : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) v->wipe();
}

std::vector<std::uint8_t> RsaPublicKey::serialize() const {
  std::vector<std::uint8_t> out;
  // The 4 covers two length prefixes. A 2048-bit modulus with e = 65537 takes 4 + 256 + 3 = 263
  // bytes.
  out.reserve(4 + n.byte_length() + e.byte_length());
  append_value(out, n);
  append_value(out, e);
  return out;
}

bool RsaPublicKey::deserialize(const std::uint8_t* data, std::size_t len, RsaPublicKey& key) {
  if (data == nullptr) return false;
  ByteReader in(data, len);
  ByteReader n, e;
  // The modulus may take 1 to 512 bytes and the exponent 1 to 8, and bytes left over after the
  // exponent are refused.
  if (!in.u16_prefixed(n) || n.empty() || n.remaining() > 512) return false;
  if (!in.u16_prefixed(e) || e.empty() || e.remaining() > 8 || !in.empty()) return false;
  RsaPublicKey read;
  if (!read.n.from_bytes(n.rest().data(), n.remaining()) ||
      !read.e.from_bytes(e.rest().data(), e.remaining())) {
    return false;
  }
  if (read.n.bit_length() < 1024 || !read.n.is_odd()) return false;
  if (read.e.bit_length() < 2 || !read.e.is_odd()) return false;
  // Assigned only after all checks have passed, so key is unchanged on failure.
  key = read;
  return true;
}

void RsaPublicKey::fingerprint(std::uint8_t out[32]) const {
  // The hash covers the serialized form, so a change to that encoding would change the fingerprint
  // of every key.
  std::vector<std::uint8_t> form = serialize();
  Sha256::hash(form.data(), form.size(), out);
}

bool rsa_private_key_consistent(const RsaPrivateKey& key) {
  ErrorScope errors;
  PrivateBns k = to_bns(key);
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  return k.all() && ctx && bns_consistent(k, ctx.get());
}

// --- operations ---

bool rsa_generate(int bits, RsaPrivateKey& key) {
  // The upper bound leaves room for the rounding below: 4102 becomes 4096, the largest supported
  // size, and 1100 becomes 1024.
  if (bits < 1024 || bits > 4103 || bits % 2 != 0) return false;
  count_vetted(Primitive::kRsa);
  ErrorScope errors;
  Rsa rsa(RSA_new());
  Bn e(BN_new());
  if (!rsa || !e || BN_set_word(e.get(), RSA_F4) != 1) return false;
  // The modulus size is rounded down to a multiple of 128 bits, as peers do.
  if (RSA_generate_key_ex(rsa.get(), bits & ~127, e.get(), nullptr) != 1) return false;
  // These pointers are borrowed from rsa and must not be freed; the numbers are copied out before
  // rsa goes away.
  const BIGNUM *n, *pub, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(rsa.get(), &n, &pub, &d);
  RSA_get0_factors(rsa.get(), &p, &q);
  RSA_get0_crt_params(rsa.get(), &dp, &dq, &qinv);
  // Copying stops at the first failure, so key may be partly overwritten when the result is false.
  return from_bn(n, key.n) && from_bn(pub, key.e) && from_bn(d, key.d) && from_bn(p, key.p) &&
         from_bn(q, key.q) && from_bn(dp, key.dp) && from_bn(dq, key.dq) && from_bn(qinv, key.qinv);
}

bool rsa_oaep_encrypt(const RsaPublicKey& key, const std::uint8_t* data, std::size_t len,
                      std::vector<std::uint8_t>& out) {
  int k = modulus_bytes(key.n);
  // The size test on k comes first, so k - 66 cannot go negative before the cast. A 256-byte
  // modulus takes up to 190 bytes of data, and null data is accepted only with length 0.
  if (k < kMinOaepBytes || k > kMaxModulusBytes || len > static_cast<std::size_t>(k - 66) ||
      key.n.bit_length() < 1024 || (data == nullptr && len != 0)) {
    return false;
  }
  count_vetted(Primitive::kRsa);
  ErrorScope errors;
  Rsa rsa = public_rsa(key);
  if (!rsa) return false;
  Pkey pkey = pkey_of(rsa.get());
  PkeyCtx ctx = oaep_context(pkey.get(), true);
  // Gives the library a valid pointer to stand for an empty message.
  static const std::uint8_t kNothing = 0;
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), nullptr, &size, data ? data : &kNothing, len) != 1) {
    return false;
  }
  out.assign(size, 0);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, data ? data : &kNothing, len) != 1) {
    out.clear();
    return false;
  }
  // The first call gave only an upper bound, so out is cut to the length actually written.
  out.resize(size);
  return true;
}

bool rsa_oaep_decrypt(const RsaPrivateKey& key, const std::uint8_t* data, std::size_t len,
                      std::vector<std::uint8_t>& out) {
  // The ciphertext must be exactly as long as the modulus. A refusal before decrypt_with leaves
  // out as it was, whereas a failure inside it empties out.
  int k = modulus_bytes(key.n);
  if (k < kMinOaepBytes || k > kMaxModulusBytes || data == nullptr ||
      len != static_cast<std::size_t>(k)) {
    return false;
  }
  count_vetted(Primitive::kRsa);
  ErrorScope errors;
  Rsa rsa = private_rsa(key);
  if (!rsa) return false;
  Pkey pkey = pkey_of(rsa.get());
  return pkey && decrypt_with(pkey.get(), data, len, out);
}

// The public half is a separate library key, so checking a signature does not involve the private
// numbers.
struct RsaSigner::Keys {
  Rsa priv;
  Rsa pub;
  // The library's key object for decryption, made once: it keeps what the
  // library derives from the key on first use.
  Pkey decrypting;
  int modulus = 0;
};

RsaSigner::RsaSigner(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
// Defined here because destroying the unique_ptr needs the complete type Keys.
RsaSigner::~RsaSigner() = default;

std::unique_ptr<const RsaSigner> RsaSigner::make(const RsaPrivateKey& key) {
  const int k = modulus_bytes(key.n);
  // The lower limit is the one for signing, so a modulus of 62 to 65 bytes is accepted here
  // although it is too short for OAEP.
  if (k < kMinSignBytes || k > kMaxModulusBytes) return nullptr;
  ErrorScope errors;
  // No exception leaves here: the C interface builds its identities with it.
  std::unique_ptr<Keys> keys(new (std::nothrow) Keys);
  if (!keys) return nullptr;
  keys->priv = private_rsa(key);
  keys->pub = public_rsa(key.public_key());
  if (!keys->priv || !keys->pub) return nullptr;
  // The key object shares keys->priv by reference instead of copying the numbers.
  keys->decrypting = pkey_of(keys->priv.get());
  if (!keys->decrypting) return nullptr;
  keys->modulus = k;
  return std::unique_ptr<const RsaSigner>(new (std::nothrow) RsaSigner(std::move(keys)));
}

bool RsaSigner::sign_sha256(const std::uint8_t digest[32], std::vector<std::uint8_t>& out) const {
  count_vetted(Primitive::kRsa);
  ErrorScope errors;
  out.assign(static_cast<std::size_t>(RSA_size(keys_->priv.get())), 0);
  unsigned sig_len = 0;
  if (RSA_sign(NID_sha256, digest, 32, out.data(), &sig_len, keys_->priv.get()) != 1) {
    out.clear();
    return false;
  }
  out.resize(sig_len);
  // Checks the result with the public key before it leaves. A fault in one half of a CRT
  // computation can yield a wrong signature that reveals a factor of n, so such a result is
  // erased.
  if (!verify_with(keys_->pub.get(), digest, out.data(), out.size())) {
    out.clear();
    return false;
  }
  return true;
}

bool RsaSigner::oaep_decrypt(const std::uint8_t* data, std::size_t len,
                             std::vector<std::uint8_t>& out) const {
  const int k = keys_->modulus;
  // Repeats the OAEP minimum because make accepts shorter keys; the upper limit was already
  // enforced there.
  if (k < kMinOaepBytes || data == nullptr || len != static_cast<std::size_t>(k)) {
    out.clear();
    return false;
  }
  count_vetted(Primitive::kRsa);
  ErrorScope errors;
  return decrypt_with(keys_->decrypting.get(), data, len, out);
}

bool rsa_sign_sha256(const RsaPrivateKey& key, const std::uint8_t digest[32],
                     std::vector<std::uint8_t>& out) {
  // Builds and checks the whole key for one signature, so repeated signing is cheaper through a
  // kept RsaSigner.
  auto signer = RsaSigner::make(key);
  if (!signer) {
    // A refused key of a usable size counts as a use of the library.
    if (int k = modulus_bytes(key.n); k >= kMinSignBytes && k <= kMaxModulusBytes)
      count_vetted(Primitive::kRsa);
    return false;
  }
  // sign_sha256 does the counting on this path, so a call is counted once either way.
  return signer->sign_sha256(digest, out);
}

bool rsa_verify_sha256(const RsaPublicKey& key, const std::uint8_t digest[32],
                       const std::uint8_t* signature, std::size_t signature_len) {
  // A signature must be exactly as long as the modulus; shorter or longer ones are refused before
  // the library is called.
  int k = modulus_bytes(key.n);
  if (k < kMinSignBytes || k > kMaxModulusBytes || signature == nullptr ||
      signature_len != static_cast<std::size_t>(k)) {
    return false;
  }
  count_vetted(Primitive::kRsa);
  ErrorScope errors;
  Rsa rsa = public_rsa(key);
  return rsa && verify_with(rsa.get(), digest, signature, signature_len);
}

}  // namespace qn::crypto
