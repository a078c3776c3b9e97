// The settings file "settings.json" of the data directory and the current
// record. Reading never stops the program; writing replaces the whole file;
// the proxy password is kept in the system keyring, never in the file.
#pragma once

#include <optional>
#include <string>

#include "core/keyring/keyring.h"
#include "core/settings/settings.h"
#include "engine/base/result.h"

namespace ostrelid::settings {

// Why set failed: an I/O error's text, or "the keystore: " and the keyring's.
struct StoreError {
  std::string text;
};

// The store has no lock of its own: its owner keeps it behind one mutex.
class SettingsStore {
 public:
  // The keyring entry of the proxy password, under the application's service.
  static constexpr std::string_view kPasswordUser = "proxy-password";

  // open reads dir/settings.json; it never fails. A file that cannot be read
  // gives the defaults and is left alone; one that is not a JSON object is
  // moved to settings.json.bad and gives the defaults. The proxy password
  // comes from the keyring entry of keyring_service. A clear-text password
  // left in the file by an older version moves into the keyring, and the
  // file is rewritten without it.
  static SettingsStore open(const std::string& dir, std::string_view keyring_service);

  // open_file is open without the keyring: the record from the file alone,
  // its password empty until read_password runs. A keyring that prompts or
  // hangs can then hold up only the caller of read_password.
  static SettingsStore open_file(const std::string& dir, std::string_view keyring_service);
  // read_password takes the password from the keyring, or moves an older
  // file's clear-text password into it. Blocks as long as the keyring does.
  void read_password();

  // set writes next to the file (without the password), then keeps the
  // password in the keyring, and only when both worked makes next the
  // current record. When the keyring step fails the file gets its old
  // content back, so file and record still agree. While the keyring's
  // content is unknown (its read failed), an empty password leaves the
  // entry alone: the record may only lack a password it was never given.
  qn::Result<void, StoreError> set(const Settings& next);

  const Settings& current() const { return current_; }
  const std::string& path() const { return path_; }

 private:
  SettingsStore(std::string path, std::optional<keyring::Entry> entry)
      : path_(std::move(path)), entry_(std::move(entry)) {}

  void load();
  void take_password_from_keyring();
  void move_password_to_keyring();
  qn::Result<void, keyring::Error> keep_password(const std::string& password);
  qn::Result<void, StoreError> keep_password_for(const Settings& next);

  std::string path_;
  std::optional<keyring::Entry> entry_;  // none when the service name is unusable
  Settings current_;
  // What the keyring entry is known to hold ("" for no entry); none while
  // the keyring has not answered.
  std::optional<std::string> in_keyring_;
};

}  // namespace ostrelid::settings
