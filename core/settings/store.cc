#include "core/settings/store.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "core/files/read.h"
#include "engine_binding/text.h"

namespace ostrelid::settings {
namespace {

namespace fs = std::filesystem;

StoreError io(std::error_code ec) { return StoreError{ec.message()}; }

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

SettingsStore SettingsStore::open(const std::string& dir, std::string_view keyring_service) {
  SettingsStore store = open_file(dir, keyring_service);
  store.read_password();
  return store;
}

SettingsStore SettingsStore::open_file(const std::string& dir, std::string_view keyring_service) {
  auto entry = keyring::Entry::make(keyring_service, kPasswordUser);
  SettingsStore store((fs::path(dir) / "settings.json").string(),
                      entry.ok() ? std::optional(std::move(entry).value()) : std::nullopt);
  store.load();
  return store;
}

void SettingsStore::read_password() {
  if (current_.proxy.password.empty()) {
    take_password_from_keyring();
  } else {
    move_password_to_keyring();
  }
}

void SettingsStore::load() {
  const files::FileBytes file = files::read_whole(path_);
  if (!file.bytes) return;  // the defaults; the file is left alone
  auto parsed = parse(*file.bytes);
  if (!parsed) {
    // Kept for the user to look at; only the latest damaged file is kept.
    std::rename(path_.c_str(), (path_ + ".bad").c_str());
    return;
  }
  current_ = std::move(*parsed);
}

void SettingsStore::take_password_from_keyring() {
  if (!entry_) return;
  keyring::Held held;
  auto found = entry_->read(held);
  if (!found.ok()) return;  // runs with an empty password until the keyring answers
  if (!found->has_value()) {
    in_keyring_ = "";
    return;
  }
  const auto& bytes = (*found)->bytes();
  std::string password(bytes.begin(), bytes.end());
  if (qn::text::utf8_lossy(password) != password) return;  // not ours to show
  in_keyring_ = password;
  current_.proxy.password = std::move(password);
}

void SettingsStore::move_password_to_keyring() {
  // An older version kept the password in the file: put it into the keyring
  // and take it out of the file now, not only at the next change. While the
  // keyring does not answer, the file keeps it, so nothing is lost.
  const std::string password = current_.proxy.password;
  if (!keep_password(password).ok()) return;
  in_keyring_ = password;
  if (const auto text = to_file_text(current_)) {
    files::write_atomically(path_, *text);  // on failure the next open or set tries again
  }
}

qn::Result<void, keyring::Error> SettingsStore::keep_password(const std::string& password) {
  if (!entry_) return qn::fail(keyring::Error{"the keyring entry has no usable name"});
  keyring::Held held;
  if (password.empty()) return entry_->remove(held);
  return entry_->write(bytes_of(password), held);
}

qn::Result<void, StoreError> SettingsStore::keep_password_for(const Settings& next) {
  const std::string& wanted = next.proxy.password;
  if (in_keyring_ && *in_keyring_ == wanted) return {};
  // Unknown content and no password given: removing the entry could lose a
  // password the record never saw (the keyring was slow at start).
  if (!in_keyring_ && wanted.empty()) return {};
  auto kept = keep_password(wanted);
  if (kept.ok()) {
    in_keyring_ = wanted;
    return {};
  }
  in_keyring_.reset();
  // No password before and none now: the record shows no change, so a
  // keyring that does not answer is no reason to refuse the other settings.
  if (wanted.empty() && current_.proxy.password.empty()) return {};
  return qn::fail(StoreError{"the keystore: " + kept.error().text});
}

qn::Result<void, StoreError> SettingsStore::set(const Settings& next) {
  const auto text = to_file_text(next);
  if (!text) return qn::fail(StoreError{"a setting is not UTF-8 text"});
  const std::string dir = fs::path(path_).parent_path().string();
  if (auto ec = files::make_private_directories(dir)) return qn::fail(io(ec));
  const files::FileBytes before = files::read_whole(path_);
  if (auto ec = files::write_atomically(path_, *text)) return qn::fail(io(ec));
  if (auto kept = keep_password_for(next); !kept.ok()) {
    // Put the old file back, so that file and current record still agree.
    if (before.bytes) {
      files::write_atomically(path_, *before.bytes);
    } else if (before.missing) {
      ::unlink(path_.c_str());
    } else if (const auto old = to_file_text(current_)) {
      files::write_atomically(path_, *old);
    }
    return kept;
  }
  current_ = next;
  return {};
}

}  // namespace ostrelid::settings
