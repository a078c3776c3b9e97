// RSA keys held as BigInts, their compact handshake form, and the four RSA
// operations the system needs, run on the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/crypto/bigint.h"

namespace qn::crypto {

struct RsaPublicKey {
  BigInt n;
  BigInt e;

  // serialize gives the handshake form: u16 len, n, u16 len, e (big-endian,
  // minimal). Its SHA-256 is the fingerprint.
  std::vector<std::uint8_t> serialize() const;
  // deserialize sets key only when the whole input is a usable handshake form.
  static bool deserialize(const std::uint8_t* data, std::size_t len, RsaPublicKey& key);
  void fingerprint(std::uint8_t out[32]) const;
};

struct RsaPrivateKey {
  BigInt n, e, d, p, q, dp, dq, qinv;

  RsaPublicKey public_key() const { return RsaPublicKey{n, e}; }
  void wipe();
};

// consistent is the cheap check the library does not make on import: n = pq,
// dp and dq are d reduced mod p-1 and q-1, q*qinv = 1 mod p, and e*dp = 1
// mod p-1, e*dq = 1 mod q-1.
bool rsa_private_key_consistent(const RsaPrivateKey& key);

// rsa_generate makes a key with e = 65537; bits 1024..4103, even.
bool rsa_generate(int bits, RsaPrivateKey& key);

// RSAES-OAEP with SHA-256 and MGF1-SHA-256, empty label. out is replaced.
bool rsa_oaep_encrypt(const RsaPublicKey& key, const std::uint8_t* data, std::size_t len,
                      std::vector<std::uint8_t>& out);
bool rsa_oaep_decrypt(const RsaPrivateKey& key, const std::uint8_t* data, std::size_t len,
                      std::vector<std::uint8_t>& out);

// RSASSA-PKCS1-v1_5 over a 32-byte SHA-256 digest. A signature is handed out
// only after it verified under the key's public half.
bool rsa_sign_sha256(const RsaPrivateKey& key, const std::uint8_t digest[32],
                     std::vector<std::uint8_t>& out);
// RsaSigner is a private key made into the library's key object and checked
// once, for the many signatures and decryptions of one identity;
// rsa_sign_sha256 and rsa_oaep_decrypt build and check one per call. It may
// be used from several threads.
class RsaSigner {
 public:
  // make gives null for a key of an unusable size or one that fails the
  // consistency check.
  static std::unique_ptr<const RsaSigner> make(const RsaPrivateKey& key);
  ~RsaSigner();

  // sign_sha256 is rsa_sign_sha256 with this key, its result verified too.
  bool sign_sha256(const std::uint8_t digest[32], std::vector<std::uint8_t>& out) const;
  // oaep_decrypt is rsa_oaep_decrypt with this key.
  bool oaep_decrypt(const std::uint8_t* data, std::size_t len,
                    std::vector<std::uint8_t>& out) const;

 private:
  struct Keys;
  explicit RsaSigner(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
};

bool rsa_verify_sha256(const RsaPublicKey& key, const std::uint8_t digest[32],
                       const std::uint8_t* signature, std::size_t signature_len);

}  // namespace qn::crypto
