// mlkem_encap on arbitrary public-key bytes: it must refuse every length but
// 1184 and every key with a coefficient of q or more, accept all others, and
// encapsulate deterministically for a given message.
//
// The first input byte picks the form: odd, the rest zero-padded or cut to
// 1184 bytes (so whole keys are reached at once); even, the rest as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/crypto/mlkem_internal.h"
#include "engine/crypto/vetted.h"

namespace {

bool canonical(const std::uint8_t* pk) {
  for (std::size_t i = 0; i < 1152; i += 3) {
    const unsigned d1 = pk[i] | (pk[i + 1] & 15u) << 8;
    const unsigned d2 = pk[i + 1] >> 4 | static_cast<unsigned>(pk[i + 2]) << 4;
    if (d1 >= 3329 || d2 >= 3329) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  if (input_size == 0) return 0;
  std::uint8_t whole[1184] = {};
  const std::uint8_t* data = input + 1;
  std::size_t size = input_size - 1;
  if (input[0] & 1) {
    std::memcpy(whole, data, size < sizeof whole ? size : sizeof whole);
    data = whole;
    size = sizeof whole;
  }
  std::uint8_t ct[1088], ss[32], again[32];
  const bool ok = qn::crypto::vetted::mlkem_encap(data, size, ct, ss);
  const bool expected = size == 1184 && canonical(data);
  if (ok != expected) std::abort();
  if (!ok) return 0;
  // The same message gives the same result twice: nothing reads stale memory.
  const std::uint8_t m[32] = {1, 2, 3};
  std::uint8_t ct2[1088], ct3[1088];
  if (!qn::crypto::mlkem::encap_with_message(data, size, m, ct2, ss) ||
      !qn::crypto::mlkem::encap_with_message(data, size, m, ct3, again) ||
      std::memcmp(ct2, ct3, sizeof ct2) != 0 || std::memcmp(ss, again, sizeof ss) != 0) {
    std::abort();
  }
  return 0;
}
