// Unsigned big integers that hold RSA key material. They only store,
// convert, compare and reduce: all RSA arithmetic runs in the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::crypto {

class BigInt {
 public:
  static constexpr int kMaxWords = 130;
  static constexpr std::size_t kMaxBytes = 520;

  // from_bytes reads big-endian bytes, skipping leading zeros; false when more
  // than 520 significant bytes remain (the value is then zero).
  bool from_bytes(const std::uint8_t* data, std::size_t len);
  // to_bytes writes exactly len bytes, zero-filled in front; false (nothing
  // written) when len is below the value's minimal byte length.
  bool to_bytes(std::uint8_t* out, std::size_t len) const;
  int bit_length() const;
  std::size_t byte_length() const { return (static_cast<std::size_t>(bit_length()) + 7) / 8; }
  bool is_zero() const { return used == 0; }
  bool is_odd() const { return used > 0 && (limbs[0] & 1u) != 0; }
  void set_u32(std::uint32_t v);
  void wipe();
  void trim();

  static int compare(const BigInt& a, const BigInt& b);
  static bool sub(const BigInt& a, const BigInt& b, BigInt& r);
  static bool divmod(const BigInt& a, const BigInt& b, BigInt* quotient, BigInt* remainder);
  static bool mod(const BigInt& a, const BigInt& b, BigInt& r) { return divmod(a, b, nullptr, &r); }

  std::uint32_t limbs[kMaxWords] = {};
  std::int32_t used = 0;
};

}  // namespace qn::crypto
