// Sealed messages: up to 32768 bytes readable only by one identity, in
// version 1 (RSA-OAEP) or version 2 (RSA-OAEP and ML-KEM-768 together).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/rsa.h"

namespace qn::id {

inline constexpr std::size_t kMaxSealedPlaintext = 32768;

// Each sealer replaces out and is false on any failure.
bool seal_to(const crypto::RsaPublicKey& recipient, const std::uint8_t* plaintext, std::size_t len,
             std::vector<std::uint8_t>& out);
bool seal_to_hybrid(const crypto::RsaPublicKey& recipient, const std::uint8_t* pq_public,
                    std::size_t pq_len, const std::uint8_t* plaintext, std::size_t len,
                    std::vector<std::uint8_t>& out);
// open_sealed opens both versions; out holds the plaintext only on true.
// prepared, when given, is own made into the library's key once, and does
// the RSA part.
bool open_sealed(const crypto::RsaPrivateKey& own, const std::uint8_t* message, std::size_t len,
                 std::vector<std::uint8_t>& out, const crypto::RsaSigner* prepared = nullptr);

// Base64 forms; the sealers give an empty text on failure.
std::string seal_to_base64(const crypto::RsaPublicKey& recipient, std::string_view text);
std::string seal_to_hybrid_base64(const crypto::RsaPublicKey& recipient,
                                  const std::vector<std::uint8_t>& pq_public,
                                  std::string_view text);
bool open_sealed_base64(const crypto::RsaPrivateKey& own, std::string_view text, std::string& out,
                        const crypto::RsaSigner* prepared = nullptr);

}  // namespace qn::id
