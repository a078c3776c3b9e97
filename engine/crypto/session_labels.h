// Fixed labels of the packet session's key derivations. They are part of the
// wire protocol: every peer must use these exact bytes, so never change one.
#pragma once

#include <cstddef>

namespace qn::crypto {

// HKDF info of the session keys of a call.
inline constexpr char kKeyLabel[] = "ostrelid call session keys";
// HKDF info of the handshake's finished key.
inline constexpr char kConfirmLabel[] = "ostrelid call finished key";
// HKDF salt of a rekey of one direction.
inline constexpr char kRekeySalt[] = "ostrelid call rekey";
// HKDF salt of a child session.
inline constexpr char kChildSalt[] = "ostrelid call child session";
// Label of the call's video child session.
inline constexpr char kVideoSessionLabel[] = "ostrelid call video";

// Lengths without the terminating NUL, which is never mixed in.
inline constexpr std::size_t kKeyLabelSize = sizeof kKeyLabel - 1;
inline constexpr std::size_t kConfirmLabelSize = sizeof kConfirmLabel - 1;
inline constexpr std::size_t kRekeySaltSize = sizeof kRekeySalt - 1;
inline constexpr std::size_t kChildSaltSize = sizeof kChildSalt - 1;
inline constexpr std::size_t kVideoSessionLabelSize = sizeof kVideoSessionLabel - 1;

static_assert(kKeyLabelSize == 26);
static_assert(kConfirmLabelSize == 26);
static_assert(kRekeySaltSize == 19);
static_assert(kChildSaltSize == 27);
static_assert(kVideoSessionLabelSize == 19);

}  // namespace qn::crypto
