// Identity transfer files: the identity bytes sealed under a key derived
// from a one-time transfer code, packed in a zip archive with a short note.
// The codes and the key derivation also protect sealed backups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/crypto/random.h"
#include "engine_binding/identity.h"

namespace ostrelid::transfer {

// The 30 characters of a code: capitals without I, L, O, U, and 2 to 9.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 20;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::uint32_t kRounds = 64000;
inline constexpr std::uint32_t kMinRounds = 1000;
inline constexpr std::uint32_t kMaxRounds = 10'000'000;
inline constexpr std::size_t kMaxSealedBytes = 256 * 1024;
inline constexpr std::size_t kMinIdentityBytes = 64;
inline constexpr std::size_t kMaxIdentityBytes = 256 * 1024;
inline constexpr std::string_view kSealedEntry = "identity.sealed";
inline constexpr std::string_view kNoteEntry = "README.txt";

// Fixed-size secret bytes, wiped when released (a move wipes the source).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
    return *this;
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { wipe(); }

  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  void wipe() { qn::crypto::secure_zero(bytes_.data(), N); }
  std::array<std::uint8_t, N> bytes_{};
};

using Key = SecretArray<32>;

enum class TransferOpenError {
  kNotATransferFile,  // no readable entry, or a sealed blob that fails its checks
  kWrongCode,         // the tag does not check: a wrong code, or damaged bytes
};
const char* text(TransferOpenError e);

// new_code draws a fresh code from the operating system, in five groups of
// four joined by "-".
std::string new_code();
std::string new_code(qn::crypto::RandomSource& random);

// normalize upper-cases the text (full Unicode upper-casing) and keeps only
// the alphabet's characters; the result is plain ASCII.
std::string normalize(std::string_view text);
bool plausible_code(std::string_view text);

// derive_key: PBKDF2-HMAC-SHA1 of the normalised code, 32 bytes. rounds
// must be at least 1 (callers check the accepted range first).
Key derive_key(std::string_view code, std::span<const std::uint8_t, kSaltSize> salt,
               std::uint32_t rounds);

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> identity, std::string_view code);
std::vector<std::uint8_t> seal_with(std::span<const std::uint8_t> identity, std::string_view code,
                                    std::span<const std::uint8_t, kSaltSize> salt,
                                    std::span<const std::uint8_t, kNonceSize> nonce);

qn::Result<qn::identity::SecretBytes, TransferOpenError> open(std::span<const std::uint8_t> file,
                                                              std::string_view code);

// looks_like_identity: 64 to 262,144 bytes that begin with "QNID".
bool looks_like_identity(std::span<const std::uint8_t> bytes);

// fill_random draws from the operating system's generator; a generator that
// cannot be read stops the program (nothing may be sealed without it).
void fill_random(std::span<std::uint8_t> out);

}  // namespace ostrelid::transfer
