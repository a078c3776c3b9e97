// Identity bytes ("QNID"): the stored form of a person's RSA private key,
// and the keys derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/crypto/rsa.h"

namespace qn::id {

inline constexpr std::size_t kIdentityMaxBytes = 4096;  // QN_IDENTITY_MAX_BYTES

// identity_to_bytes writes "QNID", version 1, then n, e, d, p, q, dp, dq,
// qinv each as a 16-bit big-endian length and minimal big-endian bytes.
std::vector<std::uint8_t> identity_to_bytes(const crypto::RsaPrivateKey& key);

// identity_from_bytes sets key only when every check passes, the self-test
// signature included; otherwise it leaves key untouched and sets error to
// one fixed text.
bool identity_from_bytes(const std::uint8_t* data, std::size_t len, crypto::RsaPrivateKey& key,
                         std::string& error);

// The identity's X25519 public key (the secret never leaves this module).
void dh_public_of(const crypto::RsaPrivateKey& key, std::uint8_t out[32]);
// The 64-byte ML-KEM-768 seed; the caller wipes it when done.
void pq_seed_of(const crypto::RsaPrivateKey& key, std::uint8_t out[64]);
// out becomes the 1184-byte ML-KEM-768 public key; emptied on failure.
bool pq_public_of(const crypto::RsaPrivateKey& key, std::vector<std::uint8_t>& out);

namespace detail {
// The X25519 secret; only pairing uses it besides dh_public_of.
void dh_secret_of(const crypto::RsaPrivateKey& key, std::uint8_t out[32]);
}  // namespace detail

}  // namespace qn::id
