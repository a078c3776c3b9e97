/*
 * Encrypts a message to an RSA public key and opens it again. A sealer draws a random 32-byte
 * secret, wraps it with RSA-OAEP, derives an AES key and an HMAC key from it, and writes header,
 * wrapped secret, IV, ciphertext and tag; the hybrid form also mixes in an ML-KEM shared secret.
 * open_sealed walks the same layout: lengths first, then the secret, then the keys, and it
 * decrypts only after the tag has matched. The base64 functions wrap these calls for text.
 */
#include "engine/id/sealed.h"

#include <cstring>

#include "engine/base/bytes.h"
#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/hmac.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"
#include "engine/id/identity.h"
#include "engine/id/labels.h"

namespace qn::id {
namespace {

using crypto::secure_zero;

constexpr std::size_t kSecret = 32;
constexpr std::size_t kIv = 16;
constexpr std::size_t kTag = 32;
constexpr std::size_t kKeys = 64;                    // AES key, then HMAC key
// The 4 bytes are version, a zero byte and the 16-bit RSA length, so the sum is 52. L is the
// length of the RSA part.
constexpr std::size_t kV1Overhead = 4 + kIv + kTag;  // + L
constexpr std::size_t kV2Overhead = 4 + crypto::kMlkemCiphertextSize + kIv + kTag;  // + L

// Wipes a fixed buffer when it goes out of scope, on every path.
template <std::size_t N>
struct Secret {
  std::uint8_t b[N];
  ~Secret() { secure_zero(b, N); }
};

void derive_v1(const std::uint8_t secret[kSecret], std::uint8_t out[kKeys]) {
  crypto::hkdf_sha256(nullptr, 0, secret, kSecret, kSealLabel.data(), kSealLabel.size(), out,
                      kKeys);
}

// The key material is the RSA secret followed by the ML-KEM one, so both are needed to reach the
// keys. The info is the 16-byte label and a SHA-256 over both ciphertexts, 48 bytes in all, which
// ties the keys to exactly these ciphertexts.
void derive_hybrid(const std::uint8_t secret[kSecret], const std::uint8_t shared[32],
                   const std::uint8_t* rsa_part, std::size_t rsa_len, const std::uint8_t* mlkem_ct,
                   std::uint8_t out[kKeys]) {
  Secret<64> ikm;
  std::memcpy(ikm.b, secret, kSecret);
  std::memcpy(ikm.b + kSecret, shared, 32);
  std::uint8_t info[kHybridSealLabel.size() + 32];
  std::memcpy(info, kHybridSealLabel.data(), kHybridSealLabel.size());
  crypto::Sha256 h;
  h.update(rsa_part, rsa_len);
  h.update(mlkem_ct, crypto::kMlkemCiphertextSize);
  h.finish(info + kHybridSealLabel.size());
  crypto::hkdf_sha256(nullptr, 0, ikm.b, sizeof ikm.b, info, sizeof info, out, kKeys);
}

// The cast to 16 bits loses nothing because rsa_part_of refuses parts above 65535 bytes.
void put_header(std::vector<std::uint8_t>& out, std::uint8_t version,
                const std::vector<std::uint8_t>& rsa_part) {
  ByteWriter(out)
      .u8(version)
      .u8(0)
      .u16(static_cast<std::uint16_t>(rsa_part.size()))
      .bytes(rsa_part);
}

// Appends IV, counter-mode ciphertext and the tag over everything before it.
bool finish_body(std::vector<std::uint8_t>& out, const std::uint8_t keys[kKeys],
                 const std::uint8_t iv[kIv], const std::uint8_t* plaintext, std::size_t len) {
  crypto::AesCtr ctr;
  if (!ctr.init(keys, 256)) return false;
  out.insert(out.end(), iv, iv + kIv);
  // Example for version 1 with a 256-byte RSA part and 5 bytes of text: at is 4 + 256 + 16 = 276,
  // the tag starts at 281 and out ends at 313 bytes.
  const std::size_t at = out.size();
  out.resize(at + len + kTag);
  if (len > 0) ctr.process(iv, plaintext, out.data() + at, len);
  // The second half of keys is the HMAC key. The tag is computed after encryption and covers
  // header, RSA part, IV and ciphertext, so a change to any of them shows.
  crypto::hmac_sha256(keys + 32, 32, out.data(), at + len, out.data() + at + len);
  return true;
}

// A null plaintext is allowed only for an empty message.
bool acceptable(const crypto::RsaPublicKey& recipient, const std::uint8_t* plaintext,
                std::size_t len) {
  return len <= kMaxSealedPlaintext && (plaintext != nullptr || len == 0) && !recipient.n.is_zero();
}

bool rsa_part_of(const crypto::RsaPublicKey& recipient, const std::uint8_t secret[kSecret],
                 std::vector<std::uint8_t>& rsa_part) {
  return crypto::rsa_oaep_encrypt(recipient, secret, kSecret, rsa_part) && !rsa_part.empty() &&
         rsa_part.size() <= 65535;
}

}  // namespace

bool seal_to(const crypto::RsaPublicKey& recipient, const std::uint8_t* plaintext, std::size_t len,
             std::vector<std::uint8_t>& out) {
  out.clear();
  if (!acceptable(recipient, plaintext, len)) return false;
  Secret<kSecret> secret;
  std::uint8_t iv[kIv];
  // Secret and IV are fresh for each message. Counter mode would repeat its key stream if the same
  // key and IV came up twice.
  if (!crypto::random_bytes(secret.b, kSecret) || !crypto::random_bytes(iv, kIv)) return false;
  Secret<kKeys> keys;
  derive_v1(secret.b, keys.b);
  std::vector<std::uint8_t> rsa_part;
  if (!rsa_part_of(recipient, secret.b, rsa_part)) return false;
  secure_zero(secret.b, kSecret);
  out.reserve(kV1Overhead + rsa_part.size() + len);
  put_header(out, 0x01, rsa_part);
  if (!finish_body(out, keys.b, iv, plaintext, len)) {
    out.clear();
    return false;
  }
  return true;
}

bool seal_to_hybrid(const crypto::RsaPublicKey& recipient, const std::uint8_t* pq_public,
                    std::size_t pq_len, const std::uint8_t* plaintext, std::size_t len,
                    std::vector<std::uint8_t>& out) {
  out.clear();
  if (!acceptable(recipient, plaintext, len)) return false;
  // The length has to match exactly.
  if (pq_public == nullptr || pq_len != crypto::kMlkemPublicSize) return false;
  std::uint8_t mlkem_ct[crypto::kMlkemCiphertextSize];
  Secret<32> shared;
  if (!crypto::vetted::mlkem_encap(pq_public, pq_len, mlkem_ct, shared.b)) return false;
  Secret<kSecret> secret;
  std::uint8_t iv[kIv];
  if (!crypto::random_bytes(secret.b, kSecret) || !crypto::random_bytes(iv, kIv)) return false;
  std::vector<std::uint8_t> rsa_part;
  if (!rsa_part_of(recipient, secret.b, rsa_part)) return false;
  Secret<kKeys> keys;
  // Unlike version 1, the keys can be derived only once the RSA part exists, since its bytes go
  // into the info.
  derive_hybrid(secret.b, shared.b, rsa_part.data(), rsa_part.size(), mlkem_ct, keys.b);
  secure_zero(secret.b, kSecret);
  secure_zero(shared.b, 32);
  out.reserve(kV2Overhead + rsa_part.size() + len);
  put_header(out, 0x02, rsa_part);
  // The ML-KEM ciphertext sits between RSA part and IV, and its fixed size means it needs no
  // length field.
  out.insert(out.end(), mlkem_ct, mlkem_ct + sizeof mlkem_ct);
  if (!finish_body(out, keys.b, iv, plaintext, len)) {
    out.clear();
    return false;
  }
  return true;
}

bool open_sealed(const crypto::RsaPrivateKey& own, const std::uint8_t* m, std::size_t len,
                 std::vector<std::uint8_t>& out, const crypto::RsaSigner* prepared) {
  out.clear();
  if (m == nullptr || len < kV1Overhead) return false;
  ByteReader in(m, len);
  std::uint8_t version = 0, reserved = 0;
  std::uint16_t rsa_len = 0;
  std::span<const std::uint8_t> rsa_part;
  if (!in.u8(version) || !in.u8(reserved) || (version != 1 && version != 2) || reserved != 0) {
    return false;
  }
  const std::size_t overhead = version == 2 ? kV2Overhead : kV1Overhead;
  // These tests also keep n below from wrapping: a 313-byte version 1 message with rsa_len 256
  // leaves 313 - 256 - 52 = 5.
  if (len < overhead || !in.u16(rsa_len) || rsa_len == 0 || len < rsa_len + overhead ||
      !in.bytes(rsa_len, rsa_part)) {
    return false;
  }
  const std::size_t n = len - rsa_len - overhead;
  if (n > kMaxSealedPlaintext) return false;

  std::vector<std::uint8_t> secret;
  // prepared replaces own for the RSA step only; version 2 still derives its ML-KEM seed from own.
  const bool decrypted = prepared != nullptr
                             ? prepared->oaep_decrypt(rsa_part.data(), rsa_len, secret)
                             : crypto::rsa_oaep_decrypt(own, rsa_part.data(), rsa_len, secret);
  // The derivations read exactly 32 bytes, so another size must stop here.
  if (!decrypted || secret.size() != kSecret) {
    secure_zero(secret.data(), secret.size());
    return false;
  }
  Secret<kKeys> keys;
  // Right for version 1, where the IV follows the RSA part. Version 2 moves it past the ML-KEM
  // ciphertext below.
  const std::uint8_t* iv = in.rest().data();
  if (version == 1) {
    derive_v1(secret.data(), keys.b);
  } else {
    const std::uint8_t* mlkem_ct = in.rest().data();
    Secret<64> seed;
    Secret<32> shared;
    pq_seed_of(own, seed.b);
    // ML-KEM answers an altered ciphertext of the right size with an unrelated secret, not with an
    // error, so such a message fails later at the tag.
    const bool decapped = crypto::vetted::mlkem_decap(seed.b, mlkem_ct, shared.b);
    secure_zero(seed.b, 64);
    if (!decapped) {
      secure_zero(secret.data(), secret.size());
      return false;
    }
    derive_hybrid(secret.data(), shared.b, rsa_part.data(), rsa_len, mlkem_ct, keys.b);
    iv = mlkem_ct + crypto::kMlkemCiphertextSize;
  }
  secure_zero(secret.data(), secret.size());

  std::uint8_t tag[kTag];
  crypto::hmac_sha256(keys.b + 32, 32, m, len - kTag, tag);
  // out is still empty at this point, so a forged message yields no plaintext. The compare takes
  // the same time wherever the tags differ.
  if (!crypto::secure_equals(tag, m + len - kTag, kTag)) return false;
  crypto::AesCtr ctr;
  if (!ctr.init(keys.b, 256)) return false;
  out.resize(n);
  if (n > 0) ctr.process(iv, iv + kIv, out.data(), n);
  return true;
}

std::string seal_to_base64(const crypto::RsaPublicKey& recipient, std::string_view text) {
  std::vector<std::uint8_t> sealed;
  if (!seal_to(recipient, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
               sealed)) {
    return {};
  }
  return crypto::base64_encode(sealed.data(), sealed.size());
}

std::string seal_to_hybrid_base64(const crypto::RsaPublicKey& recipient,
                                  const std::vector<std::uint8_t>& pq_public,
                                  std::string_view text) {
  std::vector<std::uint8_t> sealed;
  if (!seal_to_hybrid(recipient, pq_public.data(), pq_public.size(),
                      reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), sealed)) {
    return {};
  }
  return crypto::base64_encode(sealed.data(), sealed.size());
}

bool open_sealed_base64(const crypto::RsaPrivateKey& own, std::string_view text, std::string& out,
                        const crypto::RsaSigner* prepared) {
  std::vector<std::uint8_t> bytes, plain;
  if (!crypto::base64_decode(text, bytes)) return false;
  if (!open_sealed(own, bytes.data(), bytes.size(), plain, prepared)) return false;
  // out is replaced only on success; the intermediate copy is wiped, and the one in out is left to
  // the caller.
  out.assign(plain.begin(), plain.end());
  secure_zero(plain.data(), plain.size());
  return true;
}

}  // namespace qn::id
