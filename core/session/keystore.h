// Where the vault's key lives: the system keyring, seen through the two calls
// the vault makes, so that the vault's own rules can also run on a keyring
// kept in memory (testing/memory_keystore.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/keyring/keyring.h"
#include "engine/base/result.h"

namespace ostrelid::session {

using qn::identity::SecretBytes;

class Keystore {
 public:
  virtual ~Keystore() = default;
  // read gives the secret of the entry (service, user), nothing when no such
  // entry exists, or the keyring's failure (an unusable name included).
  virtual qn::Result<std::optional<SecretBytes>, keyring::Error> read(
      std::string_view service, std::string_view user, const keyring::Held& held) = 0;
  // write stores the secret of the entry, replacing an older one.
  virtual qn::Result<void, keyring::Error> write(std::string_view service, std::string_view user,
                                                 std::span<const std::uint8_t> secret,
                                                 const keyring::Held& held) = 0;
};

// system_keystore is the desktop's Secret Service (keyring::Entry).
std::shared_ptr<Keystore> system_keystore();

}  // namespace ostrelid::session
