// The system keyring: small secrets kept by the desktop's Secret Service
// (the identity vault's key, the proxy password), each found by a service
// and a user name.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/result.h"
#include "engine_binding/identity.h"

namespace ostrelid {

namespace one_at_a_time {
// KEYSTORE serialises every access to the system keyring in this process. It
// is held around keyring calls only, never during encryption.
inline std::mutex KEYSTORE;
}  // namespace one_at_a_time

namespace keyring {

using qn::identity::SecretBytes;

// A failure of the keyring, with the keyring's own text.
struct Error {
  std::string text;
};

// The text of a read whose entry exists but stays locked: the collection is
// locked and no unlock prompt was answered.
inline constexpr const char* kLocked = "the keyring is locked";

// Held takes one_at_a_time::KEYSTORE for its lifetime. Every keyring call
// asks for one, so none can run outside the lock; a caller that makes
// several calls in a row (read, write, read again) keeps one Held across them.
class Held {
 public:
  Held() : lock_(one_at_a_time::KEYSTORE) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// Entry names one secret of the keyring: (service, user). It holds no
// connection; each call speaks to the Secret Service on the session bus and
// blocks until it answers.
class Entry {
 public:
  // make refuses a service or user that is empty or not a NUL-free UTF-8
  // text (the bus cannot carry it).
  static qn::Result<Entry, Error> make(std::string_view service, std::string_view user);

  // read returns the secret's bytes, or nothing when no such entry exists;
  // any other failure is an Error, an entry that stays locked included.
  qn::Result<std::optional<SecretBytes>, Error> read(const Held&) const;
  // write stores the bytes as the entry's secret, replacing an older one.
  qn::Result<void, Error> write(std::span<const std::uint8_t> secret, const Held&) const;
  // remove deletes the entry; an entry that does not exist is success.
  qn::Result<void, Error> remove(const Held&) const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  // exists_locked tells whether the keyring holds this entry locked.
  qn::Result<bool, Error> exists_locked() const;

  Entry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

}  // namespace keyring
}  // namespace ostrelid
