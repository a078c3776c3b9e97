/*
 * Implements Keystore on the system keyring: each call makes the entry for its service and user,
 * then forwards to it, and no state is kept in between.
 */
#include "core/session/keystore.h"

namespace ostrelid::session {
namespace {

class SystemKeystore final : public Keystore {
 public:
  qn::Result<std::optional<SecretBytes>, keyring::Error> read(std::string_view service,
                                                              std::string_view user,
                                                              const keyring::Held& held) override {
    auto entry = keyring::Entry::make(service, user);
    // A refused name is returned as the same error type as a failed read.
    if (!entry) return qn::fail(entry.error());
    return entry->read(held);
  }

  qn::Result<void, keyring::Error> write(std::string_view service, std::string_view user,
                                         std::span<const std::uint8_t> secret,
                                         const keyring::Held& held) override {
    auto entry = keyring::Entry::make(service, user);
    if (!entry) return qn::fail(entry.error());
    return entry->write(secret, held);
  }
};

}  // namespace

std::shared_ptr<Keystore> system_keystore() {
  // A local static is initialised once even when threads race here, so callers share one instance.
  static const auto keystore = std::make_shared<SystemKeystore>();
  return keystore;
}

}  // namespace ostrelid::session
