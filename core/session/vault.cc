/*
 * Keeps an identity's bytes on disk encrypted, with the key held in the system keyring, and
 * reports failures as values. Opening runs from file bytes through header checks, the keyring key
 * and decryption to a test that the result is an identity; if the current file fails, the previous
 * one is tried. Sealing runs the other way and ends by reading the new file back and comparing.
 * Internally, an empty error means that nothing opened, while a filled one means the keyring gave
 * no answer, and that difference decides whether files may be moved aside.
 */
#include "core/session/vault.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/files/atomic.h"
#include "core/files/read.h"
#include "engine/crypto/random.h"
#include "engine_binding/identity.h"

namespace ostrelid {

namespace keystore {
// Sets unanswered, which keystore_text leaves false; open_sealed relies on this flag to tell a
// silent keyring from a vault that does not open.
session::VaultError keystore(const keyring::Error& error) {
  session::VaultError::Keystore failed;
  failed.text = error.text;
  failed.unanswered = true;
  return {std::move(failed)};
}
}  // namespace keystore

namespace vault {
namespace {
constexpr std::uint8_t kMagic[4] = {'O', 'T', 'V', 'K'};
constexpr std::uint8_t kVersion = 1;
}  // namespace

// A failed read looks the same as a missing file, so open_either simply goes on to the previous
// one.
std::optional<std::vector<std::uint8_t>> read(const std::string& path) {
  auto file = files::read_whole(path);
  if (!file.bytes) return std::nullopt;
  return std::vector<std::uint8_t>(file.bytes->begin(), file.bytes->end());
}

std::optional<Sealed> decode(std::span<const std::uint8_t> bytes) {
  // This comes first so that the fixed offsets below stay in range: 18 header bytes and a 16-byte
  // tag make 34, the size of a file with an empty plaintext.
  if (bytes.size() < kMinFileSize) return std::nullopt;
  if (!std::equal(kMagic, kMagic + 4, bytes.begin()) || bytes[4] != kVersion ||
      bytes[5] != kNonceSize) {
    return std::nullopt;
  }
  Sealed out;
  // Four magic bytes, the version and the nonce length fill offsets 0 to 5, so the nonce takes 6
  // to 17 and the ciphertext starts at 18.
  std::copy_n(bytes.begin() + 6, kNonceSize, out.nonce.begin());
  out.ciphertext.assign(bytes.begin() + kHeaderSize, bytes.end());
  return out;
}

// Must stay the mirror of decode, as seal_into reads back what this writes. A 32-byte secret gives
// 18 + 32 + 16 = 66 bytes.
std::vector<std::uint8_t> encode(const Sealed& sealed) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(kNonceSize));
  out.insert(out.end(), sealed.nonce.begin(), sealed.nonce.end());
  out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return out;
}

}  // namespace vault

namespace session {
namespace {

namespace fs = std::filesystem;
using transfer::Aes256Gcm;

VaultError keystore_text(std::string text) {
  VaultError::Keystore failed;
  failed.text = std::move(text);
  return {std::move(failed)};
}

bool unanswered(const VaultError& e) {
  auto* k = std::get_if<VaultError::Keystore>(&e.value);
  return k != nullptr && k->unanswered;
}

// exists: the entry's metadata can be read; an entry of any kind counts.
bool exists(const std::string& path) {
  // The error_code form does not throw; a lookup that fails counts as absent. Links are followed,
  // so a dangling one is absent here but taken below.
  std::error_code ec;
  return fs::exists(path, ec);
}

// taken: anything at all stands at the name, a dangling link included, so
// that moving a file there can never replace another. A name that cannot be
// looked up (too long, say) is left for the move to report.
bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::span<const std::uint8_t> view(const SecretBytes& s) { return s.bytes(); }

}  // namespace

// Each alternative of value needs an overload here, or the visit does not compile.
std::string VaultError::text() const {
  struct Texts {
    std::string operator()(const Keystore& e) const { return "the keystore: " + e.text; }
    std::string operator()(const NotAnIdentity&) const { return "that is not an identity"; }
    std::string operator()(const Core& e) const { return "the core: " + e.text; }
    std::string operator()(const Io& e) const { return e.error.message(); }
  };
  return std::visit(Texts{}, value);
}

// --- KeystoreSealer ---

KeystoreSealer::KeystoreSealer(std::string service, std::string user,
                               std::shared_ptr<Keystore> keystore)
    : service_(std::move(service)), user_(std::move(user)), keystore_(std::move(keystore)) {}

qn::Result<std::unique_ptr<Aes256Gcm>, VaultError> KeystoreSealer::key(
    Aes256Gcm::Direction direction, const keyring::Held& held) const {
  auto stored = keystore_->read(service_, user_, held);
  if (!stored) return qn::fail(keystore::keystore(stored.error()));
  // No stored key is a success with a null pointer: key_or_new then makes one, while open reports
  // it.
  if (!stored->has_value()) return std::unique_ptr<Aes256Gcm>();
  const SecretBytes& bytes = **stored;  // wiped when stored goes
  // The fixed-size span below requires exactly 32 bytes. A key of another length is an error
  // rather than a missing key, so key_or_new does not write over it.
  if (bytes.bytes().size() != 32) return qn::fail(keystore_text("the stored key is not 32 bytes"));
  return std::make_unique<Aes256Gcm>(std::span<const std::uint8_t, 32>(bytes.bytes().data(), 32),
                                     direction);
}

qn::Result<std::unique_ptr<Aes256Gcm>, VaultError> KeystoreSealer::key_or_new(
    const keyring::Held& held) const {
  auto cipher = key(Aes256Gcm::Direction::kSeal, held);
  // Returns on a failed read as well as on a found key. Only a clear answer that no key is stored
  // leads to a new one, since replacing a key would leave files sealed under it unopenable.
  if (!cipher || *cipher) return cipher;
  std::vector<std::uint8_t> fresh(32);
  const bool drawn = qn::crypto::random_bytes(fresh.data(), fresh.size());
  // Wrapped before drawn is checked, so the bytes are wiped on the failure path too.
  const SecretBytes made(std::move(fresh));
  if (!drawn) return qn::fail(keystore_text("the random generator cannot be read"));
  auto written = keystore_->write(service_, user_, view(made), held);
  if (!written) return qn::fail(keystore::keystore(written.error()));
  // The cipher is built from what the keyring gives back, not from made, so nothing is sealed
  // under a key that was not stored.
  cipher = key(Aes256Gcm::Direction::kSeal, held);
  if (cipher && !*cipher) return qn::fail(keystore_text("the new key was not kept"));
  return cipher;
}

qn::Result<vault::Sealed, VaultError> KeystoreSealer::seal(
    std::span<const std::uint8_t> plain) const {
  std::unique_ptr<Aes256Gcm> cipher;
  {
    // One hold covers the read, write and second read in key_or_new; the block ends it before the
    // encryption below.
    keyring::Held held;
    auto got = key_or_new(held);
    if (!got) return qn::fail(got.error());
    cipher = std::move(*got);
  }
  vault::Sealed out;
  // Each seal draws a new nonce, because GCM loses its protection when a nonce repeats under one
  // key.
  if (!qn::crypto::random_bytes(out.nonce.data(), out.nonce.size())) {
    return qn::fail(keystore_text("sealing failed"));
  }
  cipher->seal(out.nonce, {}, plain, out.ciphertext);
  return out;
}

qn::Result<SecretBytes, VaultError> KeystoreSealer::open(const vault::Sealed& sealed) const {
  std::unique_ptr<Aes256Gcm> cipher;
  {
    keyring::Held held;
    auto got = key(Aes256Gcm::Direction::kOpen, held);
    if (!got) return qn::fail(got.error());
    cipher = std::move(*got);
  }
  // No key is made here, as a new one could not open existing ciphertext.
  if (!cipher) return qn::fail(keystore_text("the keystore has no key"));
  // Sealed can be built without decode, so the size is checked again: the unsigned subtraction
  // below would wrap for, say, 10 bytes. With 48 bytes it gives a 32-byte buffer.
  if (sealed.ciphertext.size() < transfer::kGcmTagSize) {
    return qn::fail(keystore_text("the vault does not open with this key"));
  }
  std::vector<std::uint8_t> buffer(sealed.ciphertext.size() - transfer::kGcmTagSize);
  const bool opened = cipher->open(sealed.nonce, {}, sealed.ciphertext, buffer.data());
  SecretBytes plain(std::move(buffer));  // open wiped the buffer if the tag failed
  if (!opened) return qn::fail(keystore_text("the vault does not open with this key"));
  return plain;
}

// --- Vault ---

Vault::Vault(std::string dir, KeystoreSealer sealer, IsIdentity is_identity, Make make)
    : dir_(std::move(dir)),
      sealer_(std::move(sealer)),
      is_identity_(std::move(is_identity)),
      make_(std::move(make)) {}

std::string Vault::path(std::string_view suffix) const {
  return (fs::path(dir_) / (std::string(vault::kFileName) + std::string(suffix))).string();
}

qn::Result<SecretBytes, std::optional<VaultError>> Vault::open_sealed(
    std::span<const std::uint8_t> bytes) {
  auto sealed = vault::decode(bytes);
  if (!sealed) return qn::fail(std::optional<VaultError>());
  auto plain = sealer_.open(*sealed);
  if (!plain) {
    // Only a silent keyring keeps its error. A missing key, a key of the wrong size or a failed
    // tag becomes the empty error, which lets start_over go ahead.
    if (unanswered(plain.error())) return qn::fail(std::optional<VaultError>(plain.error()));
    return qn::fail(std::optional<VaultError>());
  }
  // A good tag shows only that the bytes were sealed under this key, not that they are an
  // identity.
  if (!is_identity_(view(*plain))) return qn::fail(std::optional<VaultError>());  // plain is wiped as it goes
  return std::move(*plain);
}

std::optional<SecretBytes> Vault::open_file(std::span<const std::uint8_t> bytes) {
  auto opened = open_sealed(bytes);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

qn::Result<SecretBytes, std::optional<VaultError>> Vault::open_either() {
  std::optional<VaultError> keyring_failed;
  if (auto bytes = vault::read(path(""))) {
    auto opened = open_sealed(*bytes);
    if (opened) return std::move(*opened);
    // May be empty, in which case the previous file's error can still fill it below. A keyring
    // failure on either file thus reaches the caller, the current file's first.
    keyring_failed = opened.error();
  }
  if (auto bytes = vault::read(path(".prev"))) {
    auto opened = open_sealed(*bytes);
    if (opened) {
      // The previous identity becomes the current one again; should the
      // copy fail, the next start finds it the same way.
      files::write_atomically(path(""), std::span<const unsigned char>(*bytes));
      return std::move(*opened);
    }
    if (!keyring_failed) keyring_failed = opened.error();
  }
  return qn::fail(keyring_failed);
}

Loaded Vault::open_vault() {
  auto opened = open_either();
  if (opened) return Opened{std::move(*opened)};
  // A keyring that did not answer says so: the identity is not lost, and
  // the person can unlock the keyring and try again.
  if (opened.error()) return Failed{opened.error()->text()};
  return Failed{std::string(kSealedElsewhere)};
}

Loaded Vault::load() {
  // Presence decides, not whether the file opens: one that is there but does not open leads to
  // Failed, never to a new identity over it.
  if (exists(path("")) || exists(path(".prev"))) return open_vault();
  auto made = make_();
  if (!made) return Failed{"no identity could be made: " + made.error().text()};
  SecretBytes secret = std::move(*made);
  if (seal_into(path(""), view(secret))) return Created{std::move(secret)};
  std::error_code ignored;
  // Clears what a failed seal may have left. Otherwise the next load would find a file and try to
  // open it instead of making an identity. Neither file was found above, so no earlier one is
  // removed.
  fs::remove(path(""), ignored);
  return Failed{std::string(kNotKept)};
}

bool Vault::seal_into(const std::string& target, std::span<const std::uint8_t> secret) {
  auto sealed = sealer_.seal(secret);
  if (!sealed) return false;
  const auto bytes = vault::encode(*sealed);
  // A set error code converts to true, so true here means the write failed.
  if (files::write_atomically(target, std::span<const unsigned char>(bytes))) return false;
  auto back = vault::read(target);
  if (!back) return false;
  // Opening fetches the key from the keyring again, so success shows that the stored key and the
  // written file match.
  auto opened = open_file(*back);
  if (!opened) return false;
  const auto& got = opened->bytes();
  // The sizes are compared first because std::equal takes its length from got alone and would read
  // past a shorter secret.
  return got.size() == secret.size() && std::equal(got.begin(), got.end(), secret.begin());
}

std::string Vault::free_name(std::string_view base) const {
  std::string candidate = path(base);
  // Counting starts at 2: with ".unopened" and ".unopened.2" taken, the result ends in
  // ".unopened.3".
  for (unsigned n = 2; taken(candidate); ++n) {
    candidate = path(std::string(base) + "." + std::to_string(n));
  }
  return candidate;
}

qn::Result<void, VaultError> Vault::replace(std::span<const std::uint8_t> identity) {
  // Checked before any file is touched, so a refused identity changes nothing on disk.
  if (!is_identity_(identity)) return qn::fail(VaultError{VaultError::NotAnIdentity{}});
  if (auto old = vault::read(path(""))) {
    // An old file that does not open here may still open elsewhere: it goes
    // to a free name rather than over an earlier one. One whose key the
    // keyring would not give stops here: its key may be right there.
    auto opened = open_sealed(*old);
    if (!opened && opened.error()) return qn::fail(*opened.error());
    const std::string keep = opened ? path(".prev") : free_name(".unopened");
    // The old bytes are copied before seal_into writes over the current name; if the copy fails,
    // the current file stays as it was.
    if (auto ec = files::write_atomically(keep, std::span<const unsigned char>(*old))) {
      return qn::fail(VaultError{VaultError::Io{ec}});
    }
  }
  if (!seal_into(path(""), identity)) return qn::fail(keystore_text(std::string(kNotKept)));
  return {};
}

qn::Result<void, VaultError> Vault::start_over() {
  // This can also repair: when only the previous file opens, open_either copies it to the current
  // name, and starting over is refused.
  auto opened = open_either();
  if (opened) return qn::fail(keystore_text("the identity opens; nothing to start over"));
  // While the keyring does not answer, the old identity may still open.
  if (opened.error()) return qn::fail(*opened.error());
  // Both names have to be cleared, or load below would find a file and try to open it instead of
  // making a new identity.
  for (const auto& [name, base] : {std::pair{"", ".unopened"}, {".prev", ".prev.unopened"}}) {
    if (!exists(path(name))) continue;
    // rename replaces an existing file at its target, hence a name that nothing holds yet.
    const std::string to = free_name(base);
    if (std::rename(path(name).c_str(), to.c_str()) != 0) {
      return qn::fail(VaultError{VaultError::Io{{errno, std::generic_category()}}});
    }
  }
  Loaded loaded = load();
  if (auto* failed = std::get_if<Failed>(&loaded)) return qn::fail(keystore_text(failed->text));
  return {};  // the new secret is wiped as loaded goes
}

Vault vault(std::string dir, KeystoreSealer sealer) {
  auto is_identity = [](std::span<const std::uint8_t> bytes) {
    return qn::identity::Identity::proves(bytes);
  };
  auto make = []() -> qn::Result<SecretBytes, VaultError> {
    auto made = qn::identity::Identity::generate();
    // Core keeps engine failures apart from keyring ones; load then shows "no identity could be
    // made: the core: " and the engine's text.
    if (!made) return qn::fail(VaultError{VaultError::Core{made.error().text()}});
    return made->export_bytes();
  };
  return Vault(std::move(dir), std::move(sealer), std::move(is_identity), std::move(make));
}

}  // namespace session
}  // namespace ostrelid
