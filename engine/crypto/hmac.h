// HMAC-SHA256 and HKDF-SHA256 built over the library's SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/vetted.h"

namespace qn::crypto {

class HmacSha256 {
 public:
  HmacSha256() = default;
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  void init(const std::uint8_t* key, std::size_t key_len);
  void update(const std::uint8_t* data, std::size_t len);
  // finish writes the tag and wipes the outer pad; the next tag needs init.
  void finish(std::uint8_t out[32]);

 private:
  Sha256 inner_;
  std::uint8_t outer_pad_[kHashBlock] = {};
};

// A MAC key prepared once: the hash states after the inner and the outer
// pad, so that each tag hashes only the message and the inner digest.
class HmacSha256Key {
 public:
  HmacSha256Key() = default;
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  void set(const std::uint8_t* key, std::size_t key_len);
  void copy_from(const HmacSha256Key& other);
  void wipe();
  // tag writes HMAC-SHA256(key, data); the same as hmac_sha256.
  void tag(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) const;

 private:
  Sha256 inner_;  // wiped by its own destructor
  Sha256 outer_;
};

void hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
                 std::size_t len, std::uint8_t out[32]);

// hkdf_sha256: extract then expand. A null or empty salt means 32 zero bytes.
// Returns false only for out_len above 8160 bytes (255 blocks), writing nothing.
bool hkdf_sha256(const std::uint8_t* salt, std::size_t salt_len, const std::uint8_t* ikm,
                 std::size_t ikm_len, const std::uint8_t* info, std::size_t info_len,
                 std::uint8_t* out, std::size_t out_len);

}  // namespace qn::crypto
