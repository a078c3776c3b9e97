/*
 * Derives the key that two identities share and authenticates messages with it. pair_key
 * recomputes the X25519 secret from the RSA key on each call, runs the agreement and passes the
 * result through HKDF; pair_mac uses that key for one tag and wipes it.
 */
#include "engine/id/pairing.h"

#include <cstring>

#include "engine/crypto/base64.h"
#include "engine/crypto/hmac.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"
#include "engine/id/identity.h"
#include "engine/id/labels.h"

namespace qn::id {

bool pair_key(const crypto::RsaPrivateKey& key, const std::uint8_t peer_public[32],
              std::uint8_t out[32]) {
  std::uint8_t s[32], own[32], z[32];
  detail::dh_secret_of(key, s);
  crypto::x25519_public_from_secret(s, own);
  bool agreed = crypto::x25519_shared(s, peer_public, z);
  crypto::secure_zero(s, sizeof s);
  if (!agreed) {
    crypto::secure_zero(z, sizeof z);
    return false;
  }
  // Both sides order the two public keys the same way: smaller first.
  std::uint8_t info[64];
  // If each side put its own key first, the two infos would differ and so would the keys.
  bool own_first = std::memcmp(own, peer_public, 32) < 0;
  std::memcpy(info, own_first ? own : peer_public, 32);
  std::memcpy(info + 32, own_first ? peer_public : own, 32);
  crypto::hkdf_sha256(kPairSalt.data(), kPairSalt.size(), z, sizeof z, info, sizeof info, out, 32);
  crypto::secure_zero(z, sizeof z);
  return true;
}

std::string pair_mac(const crypto::RsaPrivateKey& key, const std::uint8_t peer_public[32],
                     const std::uint8_t* message, std::size_t len) {
  std::uint8_t k[32], tag[32];
  if (!pair_key(key, peer_public, k)) return {};
  // Stands in for a null message, which therefore needs len 0.
  static const std::uint8_t kNothing = 0;
  crypto::hmac_sha256(k, sizeof k, message ? message : &kNothing, len, tag);
  crypto::secure_zero(k, sizeof k);
  return crypto::base64_encode(tag, sizeof tag);
}

}  // namespace qn::id
