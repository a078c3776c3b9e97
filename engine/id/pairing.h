// Pair keys: one 32-byte key shared by exactly two identities, from X25519
// between their derived keys, the same on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/crypto/rsa.h"

namespace qn::id {

// pair_key is false when the agreement gives all zeros (a low-order peer key).
bool pair_key(const crypto::RsaPrivateKey& key, const std::uint8_t peer_public[32],
              std::uint8_t out[32]);

// pair_mac: HMAC-SHA256 under the pair key over message, as 44 characters of
// padded base64; empty when pair_key fails.
std::string pair_mac(const crypto::RsaPrivateKey& key, const std::uint8_t peer_public[32],
                     const std::uint8_t* message, std::size_t len);

}  // namespace qn::id
