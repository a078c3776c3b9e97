// The identity, sealing and fingerprint functions of the C interface.
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/crypto/der.h"
#include "engine/crypto/random.h"
#include "engine/crypto/rsa.h"
#include "engine/crypto/vetted.h"
#include "engine/id/fingerprint.h"
#include "engine/id/identity.h"
#include "engine/id/pairing.h"
#include "engine/id/sealed.h"
#include "engine/qn_api/identity_handle.h"
#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

namespace {

using qn::api::guarded;
using qn::api::write_text;

// Makes a handle from a key, or nothing; the key is wiped either way.
qn_status publish(qn::crypto::RsaPrivateKey& key, qn_identity** out) {
  qn_identity* handle = new (std::nothrow) qn_identity;
  if (handle == nullptr) {
    key.wipe();
    return QN_ERR_OUT_OF_MEMORY;
  }
  // The handle takes its copy before the caller's key is wiped. The signer and the fingerprint are
  // then made from that copy, as the original no longer holds the key.
  handle->key = key;
  key.wipe();
  // The result is not tested here; qn_identity_sign does that, so a handle without a signer can
  // still serve the other functions.
  handle->signer = qn::crypto::RsaSigner::make(handle->key);
  handle->fingerprint = qn::id::fingerprint_of(handle->key.public_key());
  *out = handle;
  return QN_OK;
}

// A view, not a copy: it is valid only as long as s, and it ends before the first zero byte.
std::string_view as_text(const char* s) { return std::string_view(s, std::strlen(s)); }
const std::uint8_t* as_bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

bool read_public_key(const char* text, qn::crypto::RsaPublicKey& key) {
  return qn::crypto::rsa_public_key_from_spki_base64(as_text(text), key);
}

// text_result runs the body of a function that returns a length; every
// failure inside it, memory included, is reported as -1, as those functions
// promise.
template <typename F>
int32_t text_result(F&& body) {
  const int32_t r = guarded(std::forward<F>(body));
  // Callers need only test the sign: a length of 40 comes back as 40, while QN_ERR_OUT_OF_MEMORY
  // from guarded becomes -1.
  return r < 0 ? QN_ERR_INVALID_ARGUMENT : r;
}

}  // namespace

extern "C" {

qn_status qn_identity_generate(int32_t bits, qn_identity** out) {
  if (out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // The size must be even and at least 1024: 1025 is refused as odd and 512 as too small.
  if (bits < 1024 || bits % 2 != 0) return QN_ERR_INVALID_ARGUMENT;
  const qn_status s = guarded([&]() -> qn_status {
    qn::crypto::RsaPrivateKey key;
    if (!qn::crypto::rsa_generate(bits, key)) {
      // Wiped on failure too, since key may already hold parts of a private key.
      key.wipe();
      return QN_ERR_KEY;
    }
    return publish(key, out);
  });
  // The size was checked before the body ran, so this code does not speak of the arguments any
  // more and is reported as a key failure.
  return s == QN_ERR_INVALID_ARGUMENT ? QN_ERR_KEY : s;
}

qn_status qn_identity_from_bytes(const uint8_t* bytes, size_t len, qn_identity** out) {
  if (out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // The length is limited to 1 through QN_IDENTITY_MAX_BYTES before the reader sees any of the
  // bytes.
  if (bytes == nullptr || len == 0 || len > QN_IDENTITY_MAX_BYTES) return QN_ERR_INVALID_ARGUMENT;
  const qn_status s = guarded([&]() -> qn_status {
    qn::crypto::RsaPrivateKey key;
    std::string error;  // the reader's text is dropped at this boundary
    if (!qn::id::identity_from_bytes(bytes, len, key, error)) {
      key.wipe();
      return QN_ERR_INVALID_ARGUMENT;
    }
    return publish(key, out);
  });
  return s;
}

void qn_identity_free(qn_identity* identity) { delete identity; }

int32_t qn_identity_export(const qn_identity* identity, uint8_t* buffer, int32_t capacity) {
  if (identity == nullptr || buffer == nullptr || capacity <= 0) return QN_ERR_INVALID_ARGUMENT;
  return text_result([&]() -> int32_t {
    std::vector<std::uint8_t> bytes = qn::id::identity_to_bytes(identity->key);
    int32_t result = QN_ERR_INVALID_ARGUMENT;
    // The export is whole or not at all: when the buffer is one byte short, nothing is written and
    // the result is -1.
    if (!bytes.empty() && bytes.size() <= static_cast<std::size_t>(capacity)) {
      std::memcpy(buffer, bytes.data(), bytes.size());
      result = static_cast<int32_t>(bytes.size());
    }
    // These bytes are the private key in plain form, so they are cleared before the vector gives
    // its memory back, whether or not they were copied. The copy in buffer is the caller's to
    // clear.
    qn::crypto::secure_zero(bytes.data(), bytes.size());
    return result;
  });
}

qn_status qn_identity_fingerprint(const qn_identity* identity, uint8_t* fp_out) {
  if (identity == nullptr || fp_out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // The fingerprint was worked out when the handle was made, so this only copies 32 bytes, and
  // fp_out must have room for them.
  std::memcpy(fp_out, identity->fingerprint.bytes().data(), 32);
  return QN_OK;
}

int32_t qn_identity_public_key(const qn_identity* identity, char* buffer, int32_t capacity) {
  if (identity == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result([&] {
    const std::string text = qn::crypto::rsa_public_key_to_spki_base64(identity->key.public_key());
    // An empty text here means the key could not be encoded, so it is an error and not a result of
    // length 0.
    return write_text(text, buffer, capacity, /*empty_is_error=*/true);
  });
}

int32_t qn_identity_sign(const qn_identity* identity, const char* text, char* buffer,
                         int32_t capacity) {
  if (identity == nullptr || text == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result([&] {
    std::uint8_t digest[32];
    // Signs the SHA-256 digest of the text without its closing zero byte. qn_public_key_verify
    // hashes its message the same way, so the two must change together.
    qn::crypto::Sha256::hash(as_bytes(text), std::strlen(text), digest);
    std::vector<std::uint8_t> sig;
    if (!identity->signer || !identity->signer->sign_sha256(digest, sig)) {
      return QN_ERR_INVALID_ARGUMENT;
    }
    return write_text(qn::crypto::base64_encode(sig.data(), sig.size()), buffer, capacity, true);
  });
}

qn_status qn_identity_dh_public(const qn_identity* identity, uint8_t* out) {
  if (identity == nullptr || out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  const qn_status s = guarded([&] {
    qn::id::dh_public_of(identity->key, out);
    return QN_OK;
  });
  // The arguments are already checked, so any failure left over is reported as running out of
  // memory.
  return s == QN_OK ? QN_OK : QN_ERR_OUT_OF_MEMORY;
}

int32_t qn_identity_pq_public(const qn_identity* identity, char* buffer, int32_t capacity) {
  if (identity == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result([&] {
    std::vector<std::uint8_t> key;
    if (!qn::id::pq_public_of(identity->key, key)) return QN_ERR_INVALID_ARGUMENT;
    // The base64 form is the one qn_seal_hybrid decodes for its recipient_pq_public argument.
    return write_text(qn::crypto::base64_encode(key.data(), key.size()), buffer, capacity, true);
  });
}

int32_t qn_pair_mac(const qn_identity* identity, const uint8_t* peer_dh_public, const char* message,
                    char* buffer, int32_t capacity) {
  if (identity == nullptr || peer_dh_public == nullptr || message == nullptr) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  return text_result([&] {
    const std::string mac =
        qn::id::pair_mac(identity->key, peer_dh_public, as_bytes(message), std::strlen(message));
    return write_text(mac, buffer, capacity, /*empty_is_error=*/true);
  });
}

// Needs only the recipient's public key, so no identity handle is involved; the recipient opens
// the result with qn_open_sealed and the private key.
int32_t qn_seal(const char* recipient_public_key, const char* text, char* buffer,
                int32_t capacity) {
  if (recipient_public_key == nullptr || text == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result([&] {
    qn::crypto::RsaPublicKey key;
    if (!read_public_key(recipient_public_key, key)) return QN_ERR_INVALID_ARGUMENT;
    return write_text(qn::id::seal_to_base64(key, as_text(text)), buffer, capacity, true);
  });
}

int32_t qn_seal_hybrid(const char* recipient_public_key, const char* recipient_pq_public,
                       const char* text, char* buffer, int32_t capacity) {
  if (recipient_public_key == nullptr || recipient_pq_public == nullptr || text == nullptr) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  return text_result([&] {
    qn::crypto::RsaPublicKey key;
    std::vector<std::uint8_t> pq;
    // The tests run in order and stop at the first failure: the RSA key must parse, the second key
    // must be valid base64, and it must decode to exactly kMlkemPublicSize bytes. Sealing
    // therefore never starts with a key of the wrong length.
    if (!read_public_key(recipient_public_key, key) ||
        !qn::crypto::base64_decode(as_text(recipient_pq_public), pq) ||
        pq.size() != qn::crypto::kMlkemPublicSize) {
      return QN_ERR_INVALID_ARGUMENT;
    }
    return write_text(qn::id::seal_to_hybrid_base64(key, pq, as_text(text)), buffer, capacity,
                      true);
  });
}

int32_t qn_open_sealed(const qn_identity* identity, const char* sealed, char* buffer,
                       int32_t capacity) {
  if (identity == nullptr || sealed == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result([&] {
    std::string plain;
    // The signer is lent as a bare pointer and stays owned by the identity; it is null when the
    // handle has no signer.
    if (!qn::id::open_sealed_base64(identity->key, as_text(sealed), plain,
                                    identity->signer.get())) {
      return QN_ERR_INVALID_ARGUMENT;
    }
    // The result is kept in n so that the plain text can be cleared before returning. The flag for
    // empty text is not set, since a sealed message may itself be empty.
    const int32_t n = write_text(plain, buffer, capacity);
    qn::crypto::secure_zero(plain.data(), plain.size());
    return n;
  });
}

qn_status qn_public_key_verify(const char* public_key, const char* message, const char* signature) {
  if (public_key == nullptr || message == nullptr || signature == nullptr) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  const qn_status s = guarded([&] {
    qn::crypto::RsaPublicKey key;
    std::vector<std::uint8_t> sig;
    // A key or signature that cannot be read gives QN_ERR_KEY, while a readable signature that
    // does not match gives QN_ERR_PEER_IDENTITY. The caller can so tell damaged input from a wrong
    // signer.
    if (!read_public_key(public_key, key) || !qn::crypto::base64_decode(as_text(signature), sig) ||
        sig.empty()) {
      return QN_ERR_KEY;
    }
    std::uint8_t digest[32];
    qn::crypto::Sha256::hash(as_bytes(message), std::strlen(message), digest);
    return qn::crypto::rsa_verify_sha256(key, digest, sig.data(), sig.size())
               ? QN_OK
               : QN_ERR_PEER_IDENTITY;
  });
  // Failures inside guarded join the unreadable inputs under QN_ERR_KEY, so running out of memory
  // is not taken for a signature that failed to match.
  return s == QN_ERR_INVALID_ARGUMENT || s == QN_ERR_OUT_OF_MEMORY ? QN_ERR_KEY : s;
}

qn_status qn_public_key_fingerprint(const char* public_key, uint8_t* fp_out) {
  if (public_key == nullptr || fp_out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  const qn_status s = guarded([&] {
    qn::crypto::RsaPublicKey key;
    if (!read_public_key(public_key, key)) return QN_ERR_KEY;
    // Uses the same fingerprint_of as a new identity handle, so a peer's public key text gives the
    // fingerprint that the peer reads from its own handle. fp_out is written only after the key
    // has been parsed.
    std::memcpy(fp_out, qn::id::fingerprint_of(key).bytes().data(), 32);
    return QN_OK;
  });
  return s == QN_OK ? QN_OK : QN_ERR_KEY;
}

int32_t qn_fingerprint_uri(const uint8_t* fp, char* buffer, int32_t capacity) {
  if (fp == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // The URI form is the one that qn_fingerprint_parse reads back; the display and word forms below
  // have no reader in this interface.
  return text_result(
      [&] { return write_text(qn::id::Fingerprint(fp).to_uri(), buffer, capacity); });
}

int32_t qn_fingerprint_display(const uint8_t* fp, char* buffer, int32_t capacity) {
  if (fp == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result(
      [&] { return write_text(qn::id::Fingerprint(fp).to_display(), buffer, capacity); });
}

int32_t qn_fingerprint_words(const uint8_t* fp, char* buffer, int32_t capacity) {
  if (fp == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return text_result(
      [&] { return write_text(qn::id::Fingerprint(fp).to_words(), buffer, capacity); });
}

qn_status qn_fingerprint_parse(const char* text, uint8_t* fp_out) {
  if (text == nullptr || fp_out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  return guarded([&] {
    qn::id::Fingerprint fp;
    if (!qn::id::Fingerprint::from_uri(as_text(text), fp)) return QN_ERR_INVALID_ARGUMENT;
    // Written only after the whole text has been accepted, so a failed parse leaves fp_out as it
    // was.
    std::memcpy(fp_out, fp.bytes().data(), 32);
    return QN_OK;
  });
}

}  // extern "C"
