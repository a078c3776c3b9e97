/*
 * Implements fingerprints, identities, sealing and signature checks by calling the engine's C
 * interface and turning its statuses into results. Text going in passes through text::c_argument,
 * which refuses an embedded NUL; text coming out is read by text::read_c_string through a lambda
 * that forwards buffer and capacity. Refused input comes back as an Error, nullopt or false, while
 * a failure that a live object should rule out prints a message and aborts. An Identity owns one
 * engine handle, which moves with it, and exported identity bytes are held in SecretBytes, which
 * overwrites them on release.
 */
#include "engine_binding/identity.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "engine/qn_api/qn_api.h"
#include "engine_binding/text.h"

namespace qn::identity {
namespace {

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

// Room for a whole text on the first call, so that a signature or a seal is
// not made twice: a key or signature of the largest RSA size in base64, an
// ML-KEM public key in base64, and a sealed text (its RSA and ML-KEM parts,
// IV and tag, all in base64).
constexpr std::size_t kKeyRoom = 1024;
// These rooms are first guesses: read_c_string asks again with the reported length plus one when a
// text does not fit, so a small room costs a second engine call, not a cut text.
constexpr std::size_t kPqKeyRoom = 2048;
// For a 100-byte text this is 2148 / 3 * 4 + 8 = 2872: four base64 characters for three bytes,
// plus slack for rounding and the final NUL.
std::size_t sealed_room(std::size_t plain) { return (plain + 2048) / 3 * 4 + 8; }

// Takes both letter cases; -1 lies outside the digit values 0 to 15, so from_hex can detect a bad
// character by its sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The old bytes must be wiped before the move replaces their buffer, as a vector releases memory
// without clearing it. The volatile pointer keeps the compiler from dropping stores to memory that
// is about to be freed. The self check keeps a self-move from zeroing its own content.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  volatile std::uint8_t* p = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

// --- Fingerprint ---

Result<Fingerprint, Error> Fingerprint::of_public_key(std::string_view public_key) {
  auto arg = text::c_argument(public_key);
  if (!arg) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  std::array<std::uint8_t, kSize> fp{};
  const qn_status s = qn_public_key_fingerprint(arg->c_str(), fp.data());
  // The engine's own status is kept here, whereas parse folds each refusal into
  // QN_ERR_INVALID_ARGUMENT.
  if (s != QN_OK) return fail(Error(s));
  return Fingerprint(fp);
}

Result<Fingerprint, Error> Fingerprint::from_hex(std::string_view text) {
  std::array<std::uint8_t, kSize> fp{};
  if (text.size() != 2 * kSize) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  for (std::size_t i = 0; i < kSize; ++i) {
    // Two digits make one byte, high half first: "A7" gives 10 << 4 | 7 = 167. The length check
    // above keeps 2 * i + 1 at 63 or less, inside the text.
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error(QN_ERR_INVALID_ARGUMENT));
    fp[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Fingerprint(fp);
}

Result<Fingerprint, Error> Fingerprint::parse(std::string_view text) {
  auto arg = text::c_argument(text);
  if (!arg) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  std::array<std::uint8_t, kSize> fp{};
  if (qn_fingerprint_parse(arg->c_str(), fp.data()) != QN_OK) {
    return fail(Error(QN_ERR_INVALID_ARGUMENT));
  }
  return Fingerprint(fp);
}

std::string Fingerprint::hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes_) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Fingerprint::render(std::int32_t (*getter)(const std::uint8_t*, char*,
                                                       std::int32_t)) const {
  auto text = text::read_c_string(
      [&](char* buf, std::int32_t cap) { return getter(bytes_.data(), buf, cap); });
  if (!text) broken_invariant("every fingerprint renders");
  return *text;
}

std::string Fingerprint::uri() const { return render(qn_fingerprint_uri); }
std::string Fingerprint::display() const { return render(qn_fingerprint_display); }
std::string Fingerprint::words() const { return render(qn_fingerprint_words); }

// --- Identity ---

Result<Identity, Error> Identity::generate() {
  qn_identity* handle = nullptr;
  const qn_status s = qn_identity_generate(2048, &handle);
  if (s != QN_OK) return fail(Error(s));
  return Identity(handle);
}

Result<Identity, Error> Identity::from_bytes(std::span<const std::uint8_t> bytes) {
  qn_identity* handle = nullptr;
  const qn_status s = qn_identity_from_bytes(bytes.data(), bytes.size(), &handle);
  if (s != QN_OK) return fail(Error(s));
  return Identity(handle);
}

// Loads a complete Identity and drops it at once, so a caller that needs the identity anyway can
// call from_bytes alone.
bool Identity::proves(std::span<const std::uint8_t> bytes) { return from_bytes(bytes).ok(); }

// Clearing other's handle leaves one owner, so the handle is not freed twice.
Identity::Identity(Identity&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Identity& Identity::operator=(Identity&& other) noexcept {
  // Without this check a self-move would free the handle and then store the freed pointer again.
  if (this != &other) {
    qn_identity_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Identity::~Identity() { qn_identity_free(handle_); }

SecretBytes Identity::export_bytes() const {
  std::vector<std::uint8_t> buffer(QN_IDENTITY_MAX_BYTES);
  SecretBytes guard(std::move(buffer));  // wiped even if we abort below
  const std::int32_t n = qn_identity_export(
      handle_, const_cast<std::uint8_t*>(guard.bytes().data()), QN_IDENTITY_MAX_BYTES);
  if (n < 0) broken_invariant("an identity larger than QN_IDENTITY_MAX_BYTES");
  // Copies just the n bytes written; the full-size buffer is wiped when guard goes out of scope.
  std::vector<std::uint8_t> out(guard.bytes().begin(), guard.bytes().begin() + n);
  return SecretBytes(std::move(out));
}

Fingerprint Identity::fingerprint() const {
  std::array<std::uint8_t, 32> fp{};
  if (qn_identity_fingerprint(handle_, fp.data()) != QN_OK) {
    broken_invariant("a live identity always has a fingerprint");
  }
  return Fingerprint(fp);
}

std::string Identity::public_key() const {
  auto text = text::read_c_string(
      [&](char* buf, std::int32_t cap) { return qn_identity_public_key(handle_, buf, cap); },
      kKeyRoom);
  if (!text || text->empty()) broken_invariant("a live identity always has a public key");
  return *text;
}

Result<std::string, Error> Identity::sign(std::string_view text) const {
  // The engine takes a C string, which ends at the first NUL, so a text with an embedded NUL is
  // refused rather than signed in part.
  auto arg = text::c_argument(text);
  if (!arg) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  auto sig = text::read_c_string([&](char* buf, std::int32_t cap) {
    return qn_identity_sign(handle_, arg->c_str(), buf, cap);
  }, kKeyRoom);
  if (!sig || sig->empty()) return fail(Error(QN_ERR_KEY));
  return *sig;
}

std::optional<std::string> Identity::open_sealed(std::string_view sealed) const {
  auto arg = text::c_argument(sealed);
  if (!arg) return std::nullopt;
  // An empty text is returned as a value here, while pair_mac takes empty as failure.
  // read_c_string puts U+FFFD in place of invalid UTF-8, so such a plain text does not come back
  // byte for byte.
  return text::read_c_string(
      [&](char* buf, std::int32_t cap) { return qn_open_sealed(handle_, arg->c_str(), buf, cap); },
      arg->size() + 1);  // the plain text is shorter than its sealed form
}

std::optional<std::string> Identity::pair_mac(const std::array<std::uint8_t, 32>& peer_dh_public,
                                              std::string_view text) const {
  auto arg = text::c_argument(text);
  if (!arg) return std::nullopt;
  auto mac = text::read_c_string([&](char* buf, std::int32_t cap) {
    return qn_pair_mac(handle_, peer_dh_public.data(), arg->c_str(), buf, cap);
  });
  if (!mac || mac->empty()) return std::nullopt;
  return mac;
}

std::array<std::uint8_t, 32> Identity::dh_public() const {
  std::array<std::uint8_t, 32> out{};
  if (qn_identity_dh_public(handle_, out.data()) != QN_OK) {
    broken_invariant("every identity has a DH key");
  }
  return out;
}

std::string Identity::pq_public() const {
  // Unlike in public_key, a failed read gives an empty string and no abort, so callers must check
  // for empty.
  return text::read_c_string(
             [&](char* buf, std::int32_t cap) { return qn_identity_pq_public(handle_, buf, cap); },
             kPqKeyRoom)
      .value_or(std::string());
}

// --- free functions ---

Result<std::string, Error> seal(std::string_view recipient_public_key, std::string_view text) {
  auto key = text::c_argument(recipient_public_key);
  auto arg = text::c_argument(text);
  if (!key || !arg) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  auto sealed = text::read_c_string(
      [&](char* buf, std::int32_t cap) { return qn_seal(key->c_str(), arg->c_str(), buf, cap); },
      sealed_room(arg->size()));
  // Each engine refusal is reported as an invalid argument, because read_c_string returns no
  // status to pass on.
  if (!sealed) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  return *sealed;
}

Result<std::string, Error> seal_hybrid(std::string_view recipient_public_key,
                                       std::string_view recipient_pq_public,
                                       std::string_view text) {
  auto key = text::c_argument(recipient_public_key);
  auto pq = text::c_argument(recipient_pq_public);
  auto arg = text::c_argument(text);
  if (!key || !pq || !arg) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  auto sealed = text::read_c_string([&](char* buf, std::int32_t cap) {
    return qn_seal_hybrid(key->c_str(), pq->c_str(), arg->c_str(), buf, cap);
  }, sealed_room(arg->size()));
  if (!sealed) return fail(Error(QN_ERR_INVALID_ARGUMENT));
  return *sealed;
}

bool verify(std::string_view public_key, std::string_view text, std::string_view signature) {
  auto key = text::c_argument(public_key);
  auto arg = text::c_argument(text);
  auto sig = text::c_argument(signature);
  if (!key || !arg || !sig) return false;
  // False covers unusable arguments as well as a signature that does not match; the caller cannot
  // tell them apart.
  return qn_public_key_verify(key->c_str(), arg->c_str(), sig->c_str()) == QN_OK;
}

}  // namespace qn::identity
