// Entries to ML-KEM-768 for tests only; callers use qn::crypto::vetted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::crypto::mlkem {

// encap_with_message is ML-KEM.Encaps with the 32-byte message m given instead
// of drawn, after the same key checks as mlkem_encap. Deterministic, so only
// for known-answer tests.
bool encap_with_message(const std::uint8_t* public_key, std::size_t public_len,
                        const std::uint8_t m[32], std::uint8_t out_ciphertext[1088],
                        std::uint8_t out_secret[32]);

}  // namespace qn::crypto::mlkem
