// DER SubjectPublicKeyInfo for RSA public keys: a writer of the one shortest
// form and a strict reader that refuses every other encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/rsa.h"

namespace qn::crypto {

// out is replaced; false (out untouched) when n or e is zero.
bool rsa_public_key_to_spki(const RsaPublicKey& key, std::vector<std::uint8_t>& out);
// Empty text when the key cannot be written.
std::string rsa_public_key_to_spki_base64(const RsaPublicKey& key);
// key is set only when the whole input is an acceptable SubjectPublicKeyInfo.
bool rsa_public_key_from_spki(const std::uint8_t* data, std::size_t len, RsaPublicKey& key);
bool rsa_public_key_from_spki_base64(std::string_view text, RsaPublicKey& key);

}  // namespace qn::crypto
