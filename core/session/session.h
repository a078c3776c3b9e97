// The per-identity state of the core: the own identity out of the vault, its
// fingerprint, the contact book and the block list of one profile folder.
// Opened once per process and shared with everything that needs to know who
// the user is and how a peer stands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/qr/qr.h"
#include "core/session/block_list.h"
#include "core/session/shared_identity.h"
#include "core/session/vault.h"
#include "engine/base/result.h"
#include "engine_binding/contacts.h"
#include "engine_binding/identity.h"

namespace ostrelid::session {

// One contact as the interface and the backup see it.
struct ContactView {
  std::string key;      // 64 lower-case hex digits
  std::string display;  // four groups of four
  std::string name;
  bool verified = false;
  bool blocked = false;
  std::uint64_t paired_at_ms = 0;
  std::uint64_t last_call_ms = 0;
  bool operator==(const ContactView&) const = default;
};
// JSON keys: key, display, name, verified, blocked, pairedAtMs, lastCallMs.
void to_json(nlohmann::ordered_json& j, const ContactView& view);

// The own card.
struct MeCard {
  std::string key, display, words, uri, code;
  qr::QrModules qr;
};
// JSON keys: key, display, words, uri, code, qr.
void to_json(nlohmann::ordered_json& j, const MeCard& card);

// Why adding a contact was refused.
struct AddContactError {
  struct NotAnAddress {};
  struct ThatIsYou {};
  struct Store {
    std::string text;  // the contact book's
  };
  std::variant<NotAnAddress, ThatIsYou, Store> value;

  // kind is the variant's name; detail the book's text for Store, else "".
  const char* kind() const;
  std::string detail() const;
};

// How a peer stands.
enum Standing : unsigned { kContact = 0, kRequest = 1, kBlocked = 2 };

// Session has three independent mutexes: the identity's, the contact book's
// and the block list's. Every operation takes one for its whole body, except
// contacts(), which takes the block list's and then the book's, and
// standing(), which takes them one after the other.
class Session {
 public:
  // open creates the profile folder (0700) when missing, then loads the
  // identity from the vault, making one on the first start.
  static qn::Result<std::shared_ptr<Session>, std::string> open(const std::string& dir,
                                                                KeystoreSealer sealer);
  // start_over and replace_identity work on the vault's files alone; a
  // running session keeps the identity it loaded.
  static qn::Result<void, VaultError> start_over(const std::string& dir, KeystoreSealer sealer);
  static qn::Result<void, VaultError> replace_identity(const std::string& dir,
                                                       KeystoreSealer sealer,
                                                       std::span<const std::uint8_t> identity);

  bool is_blocked(std::string_view key) const;
  std::optional<std::string> name_of(std::string_view key) const;
  Standing standing(std::string_view key) const;
  // contacts: latest call first, then latest pairing, further ties in the
  // book's order.
  std::vector<ContactView> contacts() const;

  // add_contact takes a link, the bare or grouped code, or 64 hex digits.
  // Adding a contact again renames it and keeps its verified flag.
  qn::Result<ContactView, AddContactError> add_contact(std::string_view text,
                                                       std::string_view name);
  // rename adds a key that is no contact yet, under the name.
  qn::Result<void, std::string> rename(std::string_view key, std::string_view name);
  qn::Result<void, std::string> mark_verified(std::string_view key);
  bool remove_contact(std::string_view key);
  // restore_contact (one contact of a backup) is true when a contact was
  // added; an existing one keeps its name and at most gains verified.
  qn::Result<bool, std::string> restore_contact(std::string_view key, std::string_view name,
                                                bool verified);
  bool block(std::string_view key);
  bool unblock(std::string_view key);

  std::optional<std::string> code_of(std::string_view key) const;
  MeCard me() const;
  // export_identity gives the identity bytes, wiped when released.
  SecretBytes export_identity() const;

  const qn::identity::Fingerprint& fingerprint() const { return fingerprint_; }
  // identity is handed to the services that sign and open with it.
  std::shared_ptr<SharedIdentity> identity() const { return identity_; }

  Session(std::shared_ptr<SharedIdentity> identity, qn::identity::Fingerprint fingerprint,
          qn::contacts::Contacts contacts, BlockList blocked)
      : identity_(std::move(identity)),
        fingerprint_(fingerprint),
        contacts_(std::move(contacts)),
        blocked_(std::move(blocked)) {}

 private:
  std::shared_ptr<SharedIdentity> identity_;
  const qn::identity::Fingerprint fingerprint_;
  mutable std::mutex contacts_mutex_;
  qn::contacts::Contacts contacts_;
  mutable std::mutex blocked_mutex_;
  BlockList blocked_;
};

}  // namespace ostrelid::session
