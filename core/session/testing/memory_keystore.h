// A keyring kept in memory, for tests of the vault's states and failures:
// entries can be planted, inspected and deleted, and each call can be made
// to fail with a text of the test's choice.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/session/keystore.h"

namespace ostrelid::session::testing {

// Keystore on a map, with switches that make calls fail. The vault side goes through read and
// write, which count the call first, then apply the switches, then reach the map; the test side
// uses the remaining methods. One mutex guards entries, switches and counters, so a test may
// change them while another thread uses the keystore.
class MemoryKeystore final : public Keystore {
 public:
  qn::Result<std::optional<SecretBytes>, keyring::Error> read(std::string_view service,
                                                              std::string_view user,
                                                              const keyring::Held&) override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed attempts show in reads() too.
    ++reads_;
    if (fail_reads_) return qn::fail(keyring::Error{*fail_reads_});
    auto it = entries_.find(name(service, user));
    // A missing entry is a success holding nothing, distinct from a failure.
    if (it == entries_.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(SecretBytes(it->second));
  }

  qn::Result<void, keyring::Error> write(std::string_view service, std::string_view user,
                                         std::span<const std::uint8_t> secret,
                                         const keyring::Held&) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    // Failing comes before dropping: with both switches set, the caller sees the error.
    if (fail_writes_) return qn::fail(keyring::Error{*fail_writes_});
    // A keyring that says yes and keeps nothing.
    if (!drop_writes_) entries_[name(service, user)].assign(secret.begin(), secret.end());
    return {};
  }

  // Goes straight to the map, past the counters and the switches, so preparing a test does not
  // disturb what it measures.
  void plant(std::string_view service, std::string_view user, std::vector<std::uint8_t> secret) {
    std::lock_guard lock(mutex_);
    entries_[name(service, user)] = std::move(secret);
  }
  // Returns a copy, which stays valid after the lock is released and the entry changes.
  std::optional<std::vector<std::uint8_t>> entry(std::string_view service,
                                                 std::string_view user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name(service, user));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void erase(std::string_view service, std::string_view user) {
    std::lock_guard lock(mutex_);
    entries_.erase(name(service, user));
  }
  // nullopt turns the failure off again; an empty text still fails, because the optional holds a
  // value.
  void fail_reads(std::optional<std::string> text) { set(fail_reads_, std::move(text)); }
  void fail_writes(std::optional<std::string> text) { set(fail_writes_, std::move(text)); }
  void drop_writes(bool drop) {
    std::lock_guard lock(mutex_);
    drop_writes_ = drop;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  // A pair, not joined text, keeps ("a", "bc") and ("ab", "c") apart.
  static std::pair<std::string, std::string> name(std::string_view service, std::string_view user) {
    return {std::string(service), std::string(user)};
  }
  // slot refers to a member, so it is written under the lock.
  void set(std::optional<std::string>& slot, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    slot = std::move(text);
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> entries_;
  std::optional<std::string> fail_reads_, fail_writes_;
  bool drop_writes_ = false;
  int reads_ = 0, writes_ = 0;
};

}  // namespace ostrelid::session::testing
