/*
 * Gives C callers the interface version, fixed English texts for status codes, and a one-line
 * description of the crypto backend with its operation counts.
 */
#include <string>

#include "engine/crypto/vetted.h"
#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

extern "C" {

// The checks in c_header_check.c and status_test.cc compare this with 10, so a new number must
// change there too.
int32_t qn_api_version(void) { return 10; }

// Every text is a string literal: the caller must not free it, and it stays valid for the whole
// process. Codes outside 0 to -8 get the default text, so the result is not null.
const char* qn_status_text(qn_status code) {
  switch (code) {
    case 0:
      return "ok";
    case -1:
      return "invalid argument";
    case -2:
      return "out of memory";
    case -3:
      return "file could not be read or written";
    case -4:
      return "key generation failed or the identity is corrupt";
    case -5:
      return "network error";
    case -6:
      return "the peer could not prove its identity";
    case -7:
      return "timed out";
    case -8:
      return "not valid in this state";
    default:
      return "unknown error";
  }
}

int32_t qn_crypto_describe(char* buffer, int32_t capacity) {
  using qn::crypto::Primitive;
  using qn::crypto::vetted_operations;
  // Building the string can throw, and an exception must not cross into C callers, so it becomes
  // -1.
  try {
    // Read one at a time while others may count: RSA, X25519, hashes, AES keys.
    const auto rsa = vetted_operations(Primitive::kRsa);
    const auto x25519 = vetted_operations(Primitive::kX25519);
    const auto hashes = vetted_operations(Primitive::kHashes);
    const auto aes = vetted_operations(Primitive::kAesKeys);
    std::string text = "OpenSSL; AES: ";
    text += qn::crypto::aes_implementation();
    text += "; on OpenSSL so far: ";
    text += std::to_string(aes) + " AES keys, ";
    text += std::to_string(hashes) + " hashes, ";
    text += std::to_string(x25519) + " X25519, ";
    text += std::to_string(rsa) + " RSA";
    return qn::api::write_text(text, buffer, capacity);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
