// The core's view of identities, sealing and fingerprints: thin owners of
// the engine's handles that turn statuses into qn::error::Error values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine_binding/error.h"

// Gives the core C++ types over the engine's C handles: a 32-byte Fingerprint, an Identity that
// owns a qn_identity, and SecretBytes for its exported form. An Identity comes from generate or
// from_bytes and can be moved but not copied; it signs, opens sealed texts and makes pair MACs,
// while seal, seal_hybrid and verify work from public keys alone. Operations that can fail on
// their input say so through Result, optional or bool.
struct qn_identity;

namespace qn::identity {

using error::Error;

// Bytes that are wiped when released (exported identities).
class SecretBytes {
 public:
  SecretBytes() = default;
  // Pass the vector with std::move: a copy left with the caller is not wiped.
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&&) = default;
  // Not defaulted, because the default would release the old bytes unwiped.
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // Lends the bytes; a copy made through this reference falls outside the wiping.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Fingerprint {
 public:
  static constexpr std::size_t kSize = 32;

  // Gives 32 zero bytes, which operator== treats like any other value, so nothing marks the
  // fingerprint as unset.
  Fingerprint() = default;
  explicit Fingerprint(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  static Result<Fingerprint, Error> of_public_key(std::string_view public_key);
  static Result<Fingerprint, Error> from_hex(std::string_view text);
  static Result<Fingerprint, Error> parse(std::string_view text);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  std::string hex() const;
  std::string uri() const;
  std::string display() const;
  std::string words() const;

  bool operator==(const Fingerprint&) const = default;

 private:
  std::string render(std::int32_t (*getter)(const std::uint8_t*, char*, std::int32_t)) const;
  std::array<std::uint8_t, kSize> bytes_{};
};

class Identity {
 public:
  static Result<Identity, Error> generate();
  static Result<Identity, Error> from_bytes(std::span<const std::uint8_t> bytes);
  // proves: the bytes load as an identity.
  static bool proves(std::span<const std::uint8_t> bytes);

  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  // The identity bytes ("export" is a keyword in C++).
  SecretBytes export_bytes() const;
  Fingerprint fingerprint() const;
  std::string public_key() const;
  Result<std::string, Error> sign(std::string_view text) const;
  std::optional<std::string> open_sealed(std::string_view sealed) const;
  std::optional<std::string> pair_mac(const std::array<std::uint8_t, 32>& peer_dh_public,
                                      std::string_view text) const;
  std::array<std::uint8_t, 32> dh_public() const;
  // Empty when the engine gives no key.
  std::string pq_public() const;

  // The engine handle, lent to other parts of the interface (calls).
  const qn_identity* handle() const { return handle_; }

 private:
  // Takes ownership: the handle must not be freed or wrapped a second time elsewhere.
  explicit Identity(qn_identity* handle) : handle_(handle) {}
  qn_identity* handle_ = nullptr;
};

Result<std::string, Error> seal(std::string_view recipient_public_key, std::string_view text);
Result<std::string, Error> seal_hybrid(std::string_view recipient_public_key,
                                       std::string_view recipient_pq_public, std::string_view text);
bool verify(std::string_view public_key, std::string_view text, std::string_view signature);

}  // namespace qn::identity
