// Primitives that run on the crypto library (OpenSSL 3), plus the usage
// counters reported in the crypto description.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

#include "engine/crypto/random.h"

namespace qn::crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kHashBlock = 64;
inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kX25519Size = 32;
inline constexpr std::size_t kMlkemSeedSize = 64;
inline constexpr std::size_t kMlkemPublicSize = 1184;
inline constexpr std::size_t kMlkemCiphertextSize = 1088;
inline constexpr std::size_t kMlkemSecretSize = 32;

enum class Primitive : int { kAesKeys = 0, kHashes = 1, kX25519 = 2, kRsa = 3 };

// count_vetted adds one to a counter; values outside 0..3 are ignored.
void count_vetted(int primitive);
inline void count_vetted(Primitive p) { count_vetted(static_cast<int>(p)); }
// vetted_operations reads a counter; 0 for values outside 0..3.
std::uint64_t vetted_operations(int primitive);
inline std::uint64_t vetted_operations(Primitive p) {
  return vetted_operations(static_cast<int>(p));
}

// aes_implementation names the AES code in use (static text).
const char* aes_implementation();

// One AES key expanded for encryption, in a cipher context built once per key.
class Aes {
 public:
  Aes() = default;
  ~Aes();
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;

  // set_key counts one AES key, then accepts 128, 192 or 256 bits.
  bool set_key(const std::uint8_t* key, std::int32_t bits);
  void encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const;
  // encrypt_blocks runs ECB over n whole blocks (the counter-mode fast path).
  void encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t n) const;
  bool keyed() const { return ctx_ != nullptr; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// One running SHA-256; creating one starts a computation, as reset does.
class Sha256 {
 public:
  Sha256();
  // Starts a computation where prefix stands (a prepared keyed state).
  explicit Sha256(const Sha256& prefix);
  ~Sha256();
  Sha256& operator=(const Sha256&) = delete;

  void reset();
  // resume starts a computation where from stands (a prepared prefix).
  void resume(const Sha256& from);
  void update(const std::uint8_t* data, std::size_t len);
  void finish(std::uint8_t out[32]);
  // wipe zeroes the state; the next use needs reset.
  void wipe();
  static void hash(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]);

 private:
  SHA256_CTX ctx_;
};

// x25519_generate_secret draws a clamped secret from random.
bool x25519_generate_secret(std::uint8_t out[32], RandomSource& random = system_random());
void x25519_public_from_secret(const std::uint8_t secret[32], std::uint8_t out[32]);
// x25519_shared is false for an all-zero result; out must then not be used.
bool x25519_shared(const std::uint8_t secret[32], const std::uint8_t peer_public[32],
                   std::uint8_t out[32]);

namespace vetted {

// ML-KEM-768 from a 64-byte seed d||z. None of these are counted.
bool mlkem_public_from_seed(const std::uint8_t seed[64], std::uint8_t out[1184]);
bool mlkem_encap(const std::uint8_t* public_key, std::size_t public_len,
                 std::uint8_t out_ciphertext[1088], std::uint8_t out_secret[32]);
bool mlkem_decap(const std::uint8_t seed[64], const std::uint8_t ciphertext[1088],
                 std::uint8_t out_secret[32]);

}  // namespace vetted
}  // namespace qn::crypto
