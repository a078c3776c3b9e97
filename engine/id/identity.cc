/*
 * Turns an RSA private key into a tagged byte string and back, and derives an X25519 secret and an
 * ML-KEM seed from its private exponent d. Reading works on a copy of the input and a scratch key:
 * check() parses and tests them step by step, and the caller's key is assigned only when no step
 * failed. Both derivations go through derive() and differ only in salt, info and output length, so
 * one RSA key always gives the same derived keys and these need no storage of their own.
 */
#include "engine/id/identity.h"

#include <cstring>

#include "engine/base/bytes.h"
#include "engine/crypto/hmac.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"
#include "engine/id/labels.h"

namespace qn::id {
namespace {

using crypto::BigInt;
using crypto::RsaPrivateKey;

constexpr std::uint8_t kMagic[4] = {'Q', 'N', 'I', 'D'};
constexpr std::uint8_t kVersion = 1;

const char kNotIdentity[] = "not an identity";
const char kBadVersion[] = "unsupported identity version";
const char kTruncated[] = "the identity is truncated or corrupt";
const char kTrailing[] = "the identity has bytes after its key: corrupt";
const char kTooSmall[] = "the identity key is too small or malformed to use";
const char kMismatched[] = "the identity key does not sign: its parts do not belong together";
const char kNoSign[] = "the identity key does not sign";

// The eight values in their order in the bytes.
constexpr BigInt RsaPrivateKey::*kFields[8] = {
    &RsaPrivateKey::n, &RsaPrivateKey::e,  &RsaPrivateKey::d,  &RsaPrivateKey::p,
    &RsaPrivateKey::q, &RsaPrivateKey::dp, &RsaPrivateKey::dq, &RsaPrivateKey::qinv};

// Takes one length-prefixed value per entry of kFields, in table order. On false k may already
// hold some of the fields, so it has to be a scratch key.
bool read_fields(ByteReader& in, RsaPrivateKey& k) {
  for (auto field : kFields) {
    ByteReader value;
    if (!in.u16_prefixed(value) || !(k.*field).from_bytes(value.rest().data(), value.remaining())) {
      return false;
    }
  }
  return true;
}

// dp and dq must be d reduced modulo p - 1 and q - 1.
bool crt_exponent_matches(const BigInt& d, const BigInt& prime, const BigInt& exp) {
  // For d = 27 and prime = 11, pm1 is 10 and r is 7, so exp has to be 7. Both temporaries reveal
  // parts of the private key and are wiped whatever the result.
  BigInt one, pm1, r;
  one.set_u32(1);
  bool ok = BigInt::sub(prime, one, pm1) && BigInt::mod(d, pm1, r) && BigInt::compare(r, exp) == 0;
  r.wipe();
  pm1.wipe();
  return ok;
}

bool self_test(const RsaPrivateKey& k) {
  std::uint8_t digest[32];
  crypto::Sha256::hash(kProbe.data(), kProbe.size(), digest);
  std::vector<std::uint8_t> sig;
  return crypto::rsa_sign_sha256(k, digest, sig);
}

// Gives the text of the first test that fails, or nullptr when k can be used. The arithmetic on
// the fields waits until the whole input has parsed, and the costly signature comes last.
const char* check(const std::uint8_t* p, std::size_t len, RsaPrivateKey& k) {
  // The length is tested before memcmp so that the compare stays inside the input.
  if (p == nullptr || len <= 4 || std::memcmp(p, kMagic, 4) != 0) return kNotIdentity;
  ByteReader in(p, len);
  std::uint8_t version = 0;
  if (!in.skip(sizeof kMagic) || !in.u8(version) || version != kVersion) return kBadVersion;
  if (!read_fields(in, k)) return kTruncated;
  if (!in.empty()) return kTrailing;
  // n is a product of odd primes, and e must share no factor with the even p - 1, so an even value
  // in either is malformed.
  if (k.n.bit_length() < 1024 || !k.n.is_odd() || !k.e.is_odd()) return kTooSmall;
  if (!crt_exponent_matches(k.d, k.p, k.dp) || !crt_exponent_matches(k.d, k.q, k.dq)) {
    return kMismatched;
  }
  if (!self_test(k)) return kNoSign;
  return nullptr;
}

void derive(const RsaPrivateKey& key, const std::uint8_t* salt, std::size_t salt_len,
            const std::uint8_t* info, std::size_t info_len, std::uint8_t* out,
            std::size_t out_len) {
  // The key material is d in its minimal length. Padding it with leading zeros would change every
  // derived key.
  std::uint8_t d[BigInt::kMaxBytes];
  std::size_t d_len = key.d.byte_length();
  key.d.to_bytes(d, d_len);
  crypto::hkdf_sha256(salt, salt_len, d, d_len, info, info_len, out, out_len);
  crypto::secure_zero(d, d_len);
}

}  // namespace

std::vector<std::uint8_t> identity_to_bytes(const RsaPrivateKey& key) {
  std::vector<std::uint8_t> out;
  ByteWriter w(out);
  w.bytes(kMagic, sizeof kMagic).u8(kVersion);
  for (auto field : kFields) {
    const BigInt& v = key.*field;
    std::size_t len = v.byte_length();
    // zeros() first grows out by len, then to_bytes fills that tail. The pointer is taken after
    // the growth, which may move the buffer.
    w.u16(static_cast<std::uint16_t>(len)).zeros(len);
    v.to_bytes(out.data() + out.size() - len, len);
  }
  return out;
}

bool identity_from_bytes(const std::uint8_t* data, std::size_t len, RsaPrivateKey& key,
                         std::string& error) {
  std::vector<std::uint8_t> copy;
  // A null data leaves the copy empty, and check() then receives nullptr whatever len says.
  if (data != nullptr) copy.assign(data, data + len);
  RsaPrivateKey work;
  const char* failure = check(data ? copy.data() : nullptr, len, work);
  if (failure == nullptr)
    key = work;
  else
    error = failure;
  work.wipe();
  crypto::secure_zero(copy.data(), copy.size());
  return failure == nullptr;
}

namespace detail {
void dh_secret_of(const RsaPrivateKey& key, std::uint8_t out[32]) {
  derive(key, kIdentitySalt.data(), kIdentitySalt.size(), kIdentityInfo.data(),
         kIdentityInfo.size(), out, 32);
}
}  // namespace detail

void dh_public_of(const RsaPrivateKey& key, std::uint8_t out[32]) {
  std::uint8_t secret[32];
  detail::dh_secret_of(key, secret);
  crypto::x25519_public_from_secret(secret, out);
  crypto::secure_zero(secret, sizeof secret);
}

void pq_seed_of(const RsaPrivateKey& key, std::uint8_t out[64]) {
  derive(key, kMlkemSalt.data(), kMlkemSalt.size(), kMlkemInfo.data(), kMlkemInfo.size(), out, 64);
}

bool pq_public_of(const RsaPrivateKey& key, std::vector<std::uint8_t>& out) {
  std::uint8_t seed[64];
  pq_seed_of(key, seed);
  // The buffer gets its full size first, because the call writes through a bare pointer.
  out.assign(crypto::kMlkemPublicSize, 0);
  bool ok = crypto::vetted::mlkem_public_from_seed(seed, out.data());
  crypto::secure_zero(seed, sizeof seed);
  if (!ok) out.clear();
  return ok;
}

}  // namespace qn::id
