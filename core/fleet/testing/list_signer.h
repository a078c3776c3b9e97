// Signs server lists for tests with a key made at test start, as the
// deployment signs the real ones: envelope() wraps any manifest bytes (a
// NUL among them too) with their RSA signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/rsa.h"

namespace ostrelid::fleet::testing {

class ListSigner {
 public:
  ListSigner();
  // key: the public half as base64 SubjectPublicKeyInfo.
  const std::string& key() const { return key_; }
  // signature: base64 of the signature over exactly these bytes.
  std::string signature(std::string_view manifest) const;
  // envelope: {"manifest": base64(manifest), "signature": base64(signature)}.
  std::string envelope(std::string_view manifest) const;
  // manifest: a manifest text of these URLs with priorities 1, 2, ...
  static std::string manifest(std::int64_t version, const std::vector<std::string>& urls);

 private:
  qn::crypto::RsaPrivateKey private_key_;
  std::string key_;
};

}  // namespace ostrelid::fleet::testing
