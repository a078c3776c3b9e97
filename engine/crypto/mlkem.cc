#include "engine/crypto/vetted.h"

namespace qn::crypto::vetted {

// Not yet implemented: every call refuses.
bool mlkem_public_from_seed(const std::uint8_t*, std::uint8_t*) { return false; }
bool mlkem_encap(const std::uint8_t*, std::size_t, std::uint8_t*, std::uint8_t*) { return false; }
bool mlkem_decap(const std::uint8_t*, const std::uint8_t*, std::uint8_t*) { return false; }

}  // namespace qn::crypto::vetted
