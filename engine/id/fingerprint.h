// Fingerprints: the SHA-256 of a public key's handshake form, and the text
// forms people see (link, display code, words) and the system uses (hex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/crypto/rsa.h"

namespace qn::id {

// Crockford base-32: digits, then capitals without I, L, O and U.
inline constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
extern const char* const kWords[256];

class Fingerprint {
 public:
  static constexpr std::size_t kSize = 32;

  Fingerprint() = default;
  explicit Fingerprint(const std::uint8_t bytes[kSize]);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  // Compares all 32 bytes in constant time.
  bool operator==(const Fingerprint& other) const;

  // "qn://" and 52 base-32 symbols.
  std::string to_uri() const;
  // from_uri reads a link or a bare code, lenient about case, "-", "_",
  // spaces and the look-alikes I, L, O; fp is untouched on false.
  static bool from_uri(std::string_view text, Fingerprint& fp);
  // The first 10 bytes as 16 symbols in four groups: 000G-40R4-0M30-E209.
  std::string to_display() const;
  std::string to_words() const;
  // 64 lower-case hex digits; from_hex takes either case, exactly 64 digits.
  std::string to_hex() const;
  static bool from_hex(std::string_view text, Fingerprint& fp);

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

Fingerprint fingerprint_of(const crypto::RsaPublicKey& key);

// The words of the first min(count, 4) bytes joined by single spaces.
std::string words_from_bytes(const std::uint8_t* bytes, std::size_t count);

}  // namespace qn::id
