// AES-256-GCM with a 12-byte nonce and a 16-byte tag, keyed once and used
// for many messages (the sealed backup runs one key over every segment).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrelid::transfer {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

class Aes256Gcm {
 public:
  enum class Direction { kSeal, kOpen };

  // The key lives on in the library's context only, which wipes it when freed.
  Aes256Gcm(std::span<const std::uint8_t, 32> key, Direction direction);
  ~Aes256Gcm();
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;

  // seal appends the ciphertext of plaintext and its tag to out.
  void seal(std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) const;
  // open writes sealed.size() - 16 bytes of plaintext to out; false when
  // sealed is shorter than a tag or the tag does not check, and out is then
  // wiped.
  bool open(std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::uint8_t* out) const;

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace ostrelid::transfer
