// The identity vault: the identity's bytes sealed with AES-256-GCM in
// "identity.vault" of the profile folder, under a 32-byte key that lives only
// in the system keyring. Companion files keep what replacing and starting
// over move aside, so no identity is ever lost by them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/session/keystore.h"
#include "core/transfer/gcm.h"
#include "engine/base/result.h"

namespace ostrelid {

namespace session {

// Why a vault operation failed; text() is what the person is shown.
struct VaultError {
  struct Keystore {
    std::string text;
    // unanswered: the keyring itself failed (locked, not answering), so a
    // vault that did not open with it may well open later.
    bool unanswered = false;
  };
  struct NotAnIdentity {};
  struct Core {
    std::string text;
  };
  struct Io {
    std::error_code error;
  };
  std::variant<Keystore, NotAnIdentity, Core, Io> value;

  std::string text() const;
};

}  // namespace session

namespace keystore {
// keystore gives VaultError::Keystore carrying the keyring's text.
session::VaultError keystore(const keyring::Error& error);
}  // namespace keystore

namespace vault {

inline constexpr std::string_view kFileName = "identity.vault";
inline constexpr std::size_t kNonceSize = transfer::kGcmNonceSize;
inline constexpr std::size_t kHeaderSize = 6 + kNonceSize;
inline constexpr std::size_t kMinFileSize = kHeaderSize + transfer::kGcmTagSize;

// One sealed secret: the ciphertext runs on to its 16-byte tag.
struct Sealed {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::vector<std::uint8_t> ciphertext;
};

// read gives the bytes of a regular file, or nothing (the error is dropped).
std::optional<std::vector<std::uint8_t>> read(const std::string& path);
// decode takes a whole vault file: "OTVK", version 1, nonce length 12, the
// nonce, then at least a tag.
std::optional<Sealed> decode(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode(const Sealed& sealed);

}  // namespace vault

namespace session {

// KeystoreSealer seals with the key of the keyring entry (service, user),
// making that key on the first seal. Every keyring call runs under
// one_at_a_time::KEYSTORE; no encryption does.
class KeystoreSealer {
 public:
  KeystoreSealer(std::string service, std::string user,
                 std::shared_ptr<Keystore> keystore = system_keystore());

  // key gives a cipher under the stored key, a null pointer when no key is
  // stored, or the keyring's failure. The caller holds the keyring lock.
  qn::Result<std::unique_ptr<transfer::Aes256Gcm>, VaultError> key(
      transfer::Aes256Gcm::Direction direction, const keyring::Held& held) const;

  qn::Result<vault::Sealed, VaultError> seal(std::span<const std::uint8_t> plain) const;
  qn::Result<SecretBytes, VaultError> open(const vault::Sealed& sealed) const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  qn::Result<std::unique_ptr<transfer::Aes256Gcm>, VaultError> key_or_new(
      const keyring::Held& held) const;

  std::string service_;
  std::string user_;
  std::shared_ptr<Keystore> keystore_;
};

// What load and open_vault give: the stored identity, a new one, or why
// there is none.
struct Opened {
  SecretBytes secret;
};
struct Created {
  SecretBytes secret;
};
struct Failed {
  std::string text;
};
using Loaded = std::variant<Opened, Created, Failed>;

inline constexpr std::string_view kSealedElsewhere =
    "the identity is sealed and this computer's keystore cannot open it";
inline constexpr std::string_view kNotKept = "the keystore would not keep the identity";

// Vault works on the files of one profile folder, which it never creates.
// It keeps nothing in memory between calls and takes no lock: callers run
// one operation on a folder at a time.
class Vault {
 public:
  using IsIdentity = std::function<bool(std::span<const std::uint8_t>)>;
  using Make = std::function<qn::Result<SecretBytes, VaultError>()>;

  Vault(std::string dir, KeystoreSealer sealer, IsIdentity is_identity, Make make);

  // load is the session's entry point: a new identity is made only when
  // neither "identity.vault" nor "identity.vault.prev" exists.
  Loaded load();
  // open_vault never makes an identity; the previous file stands in for a
  // current one that does not open, and is copied over it. When the keyring
  // did not answer, the failure carries its text instead of saying the
  // identity is sealed elsewhere.
  Loaded open_vault();
  std::optional<SecretBytes> open_file(std::span<const std::uint8_t> bytes);
  // seal_into is true only when the file at path now opens to exactly secret.
  bool seal_into(const std::string& path, std::span<const std::uint8_t> secret);
  // replace keeps the current file under ".prev" when it opens, else under
  // the first free ".unopened" name, then seals identity in its place. The
  // bytes stay the caller's. While the keyring does not answer, it touches
  // nothing and gives the keyring's failure.
  qn::Result<void, VaultError> replace(std::span<const std::uint8_t> identity);
  // start_over is refused while the stored identity opens or the keyring
  // does not answer; otherwise both files move aside under free names and a
  // new identity is made.
  qn::Result<void, VaultError> start_over();

  // path gives dir/"identity.vault" followed by suffix.
  std::string path(std::string_view suffix) const;

 private:
  std::string free_name(std::string_view base) const;
  // open_sealed is open_file that tells why nothing opened: an empty error
  // for a file that does not open, or the keyring's own failure.
  qn::Result<SecretBytes, std::optional<VaultError>> open_sealed(
      std::span<const std::uint8_t> bytes);
  // open_either is open_vault that keeps the keyring's failure, if any.
  qn::Result<SecretBytes, std::optional<VaultError>> open_either();

  std::string dir_;
  KeystoreSealer sealer_;
  IsIdentity is_identity_;
  Make make_;
};

// vault builds the session's vault for dir: identities are checked by the
// engine and new ones generated by it.
Vault vault(std::string dir, KeystoreSealer sealer);

}  // namespace session
}  // namespace ostrelid
