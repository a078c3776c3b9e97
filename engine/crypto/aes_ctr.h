// AES counter mode with a 32-bit counter in bytes 12..15 of the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/vetted.h"

namespace qn::crypto {

// Keeps no stream position: each process call starts at its own iv, so one
// AesCtr serves any number of messages under one key.
class AesCtr {
 public:
  bool init(const std::uint8_t* key, std::int32_t bits) { return aes_.set_key(key, bits); }
  // in and out may be the same buffer; encryption and decryption are one call.
  void process(const std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
               std::size_t len) const;

 private:
  Aes aes_;
};

}  // namespace qn::crypto
