// Fixed labels of the sealed backup's key derivation. They are part of the
// file format: never change one once files exist.
#pragma once

#include <string_view>

namespace ostrelid::backup {

inline constexpr std::string_view kEncryptionLabel = "Ostrelid backup key v1";
inline constexpr std::string_view kKeyCheckLabel = "Ostrelid backup check v1";
static_assert(kEncryptionLabel.size() == 22);
static_assert(kKeyCheckLabel.size() == 24);

}  // namespace ostrelid::backup
