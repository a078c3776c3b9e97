// The DER SubjectPublicKeyInfo reader and the handshake-form reader on
// arbitrary bytes. The reader is strict, so whatever it accepts must be
// exactly what the writer writes for that key.
#include <cstdlib>
#include <vector>

#include "engine/crypto/der.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qn::crypto;
  RsaPublicKey key;
  if (rsa_public_key_from_spki(data, size, key)) {
    std::vector<std::uint8_t> again;
    if (!rsa_public_key_to_spki(key, again) ||
        again != std::vector<std::uint8_t>(data, data + size)) {
      std::abort();
    }
  }
  RsaPublicKey form;
  if (RsaPublicKey::deserialize(data, size, form)) {
    std::vector<std::uint8_t> again = form.serialize();
    RsaPublicKey back;
    if (!RsaPublicKey::deserialize(again.data(), again.size(), back) ||
        BigInt::compare(back.n, form.n) != 0 || BigInt::compare(back.e, form.e) != 0) {
      std::abort();
    }
  }
  return 0;
}
