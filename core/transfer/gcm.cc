/*
 * Encrypts and authenticates, or checks and decrypts, with AES-256-GCM on one OpenSSL context. The
 * constructor fixes key and direction; seal and open then set a nonce, feed the associated data,
 * then the text, and deal with the tag last. Both are const yet change the context, so one object
 * must not serve two calls at once. When sealing, a nonce must not repeat under the same key.
 */
#include "core/transfer/gcm.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/crypto/random.h"

namespace ostrelid::transfer {
namespace {

// Ends the process on a library failure; a message that fails its tag is an ordinary false from
// open.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "AES-256-GCM: %s failed\n", what);
  std::abort();
}

// Feeds data in pieces that fit the library's int lengths.
template <typename Step>
void in_pieces(std::span<const std::uint8_t> data, Step step) {
  // 2^30 is below the int maximum of 2^31 - 1; 2.5 GiB goes as pieces at 0, 1 GiB and 2 GiB. Empty
  // data runs no step.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    step(data.subspan(at, std::min(kPiece, data.size() - at)), at);
  }
}

}  // namespace

Aes256Gcm::Aes256Gcm(std::span<const std::uint8_t, 32> key, Direction direction) {
  ctx_ = EVP_CIPHER_CTX_new();
  // The cipher comes first because the nonce length is set on it, before a nonce is given. The -1
  // keeps the direction chosen in the first call.
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                        direction == Direction::kSeal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    broken("keying");
  }
}

Aes256Gcm::~Aes256Gcm() { EVP_CIPHER_CTX_free(ctx_); }

void Aes256Gcm::seal(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& out) const {
  int n = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) broken("nonce");
  in_pieces(aad, [&](std::span<const std::uint8_t> piece, std::size_t) {
    if (EVP_CipherUpdate(ctx_, nullptr, &n, piece.data(), static_cast<int>(piece.size())) != 1) {
      broken("associated data");
    }
  });
  // Appends to what out already holds. The resize may move its storage, so the inputs must not
  // point into it.
  const std::size_t base = out.size();
  out.resize(base + plaintext.size() + kGcmTagSize);
  in_pieces(plaintext, [&](std::span<const std::uint8_t> piece, std::size_t at) {
    if (EVP_CipherUpdate(ctx_, out.data() + base + at, &n, piece.data(),
                         static_cast<int>(piece.size())) != 1) {
      broken("encrypting");
    }
  });
  std::uint8_t* tag = out.data() + base + plaintext.size();
  if (EVP_CipherFinal_ex(ctx_, tag, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) != 1) {
    broken("finishing");
  }
}

bool Aes256Gcm::open(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                     std::uint8_t* out) const {
  if (sealed.size() < kGcmTagSize) return false;
  const auto body = sealed.first(sealed.size() - kGcmTagSize);
  std::uint8_t tag[kGcmTagSize];
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag);
  int n = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) broken("nonce");
  in_pieces(aad, [&](std::span<const std::uint8_t> piece, std::size_t) {
    if (EVP_CipherUpdate(ctx_, nullptr, &n, piece.data(), static_cast<int>(piece.size())) != 1) {
      broken("associated data");
    }
  });
  // Plaintext lands in out before the tag has been checked; out needs room for sealed.size() -
  // kGcmTagSize bytes.
  in_pieces(body, [&](std::span<const std::uint8_t> piece, std::size_t at) {
    if (EVP_CipherUpdate(ctx_, out + at, &n, piece.data(), static_cast<int>(piece.size())) != 1) {
      broken("decrypting");
    }
  });
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) broken("tag");
  std::uint8_t none[kGcmTagSize];  // GCM writes nothing on finishing
  if (EVP_CipherFinal_ex(ctx_, none, &n) != 1) {
    // A wrong tag is an expected outcome: its error must not linger for the thread's next OpenSSL
    // call, and the unverified plaintext is wiped.
    ERR_clear_error();
    qn::crypto::secure_zero(out, body.size());
    return false;
  }
  return true;
}

}  // namespace ostrelid::transfer
