// The identity-bytes reader on arbitrary bytes: it must answer with a text,
// never crash, and whatever it loads must write and load again.
#include <cstdlib>
#include <string>

#include "engine/id/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::crypto::RsaPrivateKey key;
  std::string error;
  if (!qn::id::identity_from_bytes(data, size, key, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> bytes = qn::id::identity_to_bytes(key);
  qn::crypto::RsaPrivateKey back;
  if (!qn::id::identity_from_bytes(bytes.data(), bytes.size(), back, error) ||
      qn::id::identity_to_bytes(back) != bytes) {
    std::abort();
  }
  key.wipe();
  back.wipe();
  return 0;
}
