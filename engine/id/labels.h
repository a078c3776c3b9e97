// Fixed labels of the identity derivations. They are a wire contract with
// every device that shares identities, pair MACs or sealed messages: never
// change one once it has shipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::id {

template <std::size_t N>
struct Label {
  char text[N + 1];
  constexpr std::size_t size() const { return N; }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(text); }
  // A literal shorter than N would leave zero bytes at the end.
  constexpr bool full() const { return text[N - 1] != '\0'; }
};

// X25519 identity key: HKDF salt and info.
inline constexpr Label<23> kIdentitySalt{"Ostrelid identity DH v1"};
inline constexpr Label<13> kIdentityInfo{"X25519 secret"};
// ML-KEM-768 seed: HKDF salt and info.
inline constexpr Label<26> kMlkemSalt{"Ostrelid ML-KEM-768 key v1"};
inline constexpr Label<13> kMlkemInfo{"MLKEM768 seed"};
// Pair key: HKDF salt.
inline constexpr Label<21> kPairSalt{"Ostrelid pair MAC key"};
// The digest signed by the identity reader's self-test.
inline constexpr Label<27> kProbe{"Ostrelid identity self-test"};

static_assert(kIdentitySalt.full() && kIdentityInfo.full() && kMlkemSalt.full() &&
              kMlkemInfo.full() && kPairSalt.full() && kProbe.full());

}  // namespace qn::id

namespace qn::id {

// Sealed messages: HKDF info of version 1, and the prefix of version 2's info.
inline constexpr Label<18> kSealLabel{"Ostrelid sealed v1"};
inline constexpr Label<16> kHybridSealLabel{"Ostrelid hybrid2"};
static_assert(kSealLabel.full() && kHybridSealLabel.full());

}  // namespace qn::id
