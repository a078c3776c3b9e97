/*
 * Computes HMAC-SHA-256 and derives keys from it with HKDF. HmacSha256 streams one message, in the
 * order init, update any number of times, finish. HmacSha256Key instead keeps two hash states that
 * have already absorbed the padded key, so many messages can be tagged without processing the key
 * again. Both get their padded key from block_key, and hkdf_sha256 is built on the streaming form.
 */
#include "engine/crypto/hmac.h"

#include <algorithm>
#include <cstring>

#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

// block_key: the key as one hash block, hashed first when longer than one.
void block_key(const std::uint8_t* key, std::size_t key_len, std::uint8_t k0[kHashBlock]) {
  std::memset(k0, 0, kHashBlock);
  // A key of exactly one block is used as it is; a longer one shrinks to a 32-byte hash, and the
  // zeros set above fill the rest.
  if (key_len > kHashBlock) {
    Sha256::hash(key, key_len, k0);
  } else if (key_len > 0) {
    std::memcpy(k0, key, key_len);
  }
}

}  // namespace

// Covers an object dropped before finish, which wipes the pad itself.
HmacSha256::~HmacSha256() { secure_zero(outer_pad_, sizeof outer_pad_); }

void HmacSha256::init(const std::uint8_t* key, std::size_t key_len) {
  std::uint8_t k0[kHashBlock];
  block_key(key, key_len, k0);
  std::uint8_t inner_pad[kHashBlock];
  for (std::size_t i = 0; i < kHashBlock; ++i) {
    inner_pad[i] = k0[i] ^ 0x36;
    outer_pad_[i] = k0[i] ^ 0x5c;
  }
  inner_.reset();
  inner_.update(inner_pad, kHashBlock);
  secure_zero(k0, sizeof k0);
  secure_zero(inner_pad, sizeof inner_pad);
}

void HmacSha256::update(const std::uint8_t* data, std::size_t len) { inner_.update(data, len); }

// Uses up the object: outer_pad_ is zeroed at the end, so init must run again before another
// message.
void HmacSha256::finish(std::uint8_t out[32]) {
  std::uint8_t d[kSha256Size];
  inner_.finish(d);
  Sha256 outer;
  outer.update(outer_pad_, kHashBlock);
  outer.update(d, kSha256Size);
  outer.finish(out);
  secure_zero(d, sizeof d);
  secure_zero(outer_pad_, sizeof outer_pad_);
}

// Hashes each pad up front, so the pads themselves need not be kept.
void HmacSha256Key::set(const std::uint8_t* key, std::size_t key_len) {
  std::uint8_t k0[kHashBlock];
  block_key(key, key_len, k0);
  std::uint8_t pad[kHashBlock];
  for (std::size_t i = 0; i < kHashBlock; ++i) pad[i] = k0[i] ^ 0x36;
  inner_.reset();
  inner_.update(pad, kHashBlock);
  for (std::size_t i = 0; i < kHashBlock; ++i) pad[i] = k0[i] ^ 0x5c;
  outer_.reset();
  outer_.update(pad, kHashBlock);
  secure_zero(k0, sizeof k0);
  secure_zero(pad, sizeof pad);
}

void HmacSha256Key::copy_from(const HmacSha256Key& other) {
  // Both states must come from the same key, so they are taken over together.
  inner_.resume(other.inner_);
  outer_.resume(other.outer_);
}

void HmacSha256Key::wipe() {
  inner_.wipe();
  outer_.wipe();
}

void HmacSha256Key::tag(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) const {
  std::uint8_t d[kSha256Size];
  // Works on local hashes started from the stored states, which stay unchanged for the next call.
  Sha256 inner(inner_);
  inner.update(data, len);
  inner.finish(d);
  Sha256 outer(outer_);
  outer.update(d, kSha256Size);
  outer.finish(out);
  secure_zero(d, sizeof d);
}

void hmac_sha256(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
                 std::size_t len, std::uint8_t out[32]) {
  HmacSha256 h;
  h.init(key, key_len);
  h.update(data, len);
  h.finish(out);
}

bool hkdf_sha256(const std::uint8_t* salt, std::size_t salt_len, const std::uint8_t* ikm,
                 std::size_t ikm_len, const std::uint8_t* info, std::size_t info_len,
                 std::uint8_t* out, std::size_t out_len) {
  // The block counter is one byte starting at 1, which limits the output to 255 blocks, or 8160
  // bytes.
  if (out_len > 255 * kSha256Size) return false;
  static const std::uint8_t kZeroSalt[kSha256Size] = {};
  if (salt == nullptr || salt_len == 0) {
    salt = kZeroSalt;
    salt_len = kSha256Size;
  }
  std::uint8_t prk[kSha256Size];
  // Extract step: the salt is the HMAC key and ikm is the message.
  hmac_sha256(salt, salt_len, ikm, ikm_len, prk);
  std::uint8_t t[kSha256Size];
  // t_len is 0 for the first block, so t is not read before finish has filled it. With out_len 0
  // the loop does not run and the call succeeds.
  std::size_t t_len = 0, written = 0;
  for (std::uint8_t i = 1; written < out_len; ++i) {
    HmacSha256 h;
    h.init(prk, kSha256Size);
    // Each block is chained to the previous one, which must be absorbed before finish overwrites
    // t.
    h.update(t, t_len);
    h.update(info, info_len);
    h.update(&i, 1);
    h.finish(t);
    t_len = kSha256Size;
    // The last block may be cut short: 42 bytes take 32 from the first and 10 from the second.
    const std::size_t n = std::min(kSha256Size, out_len - written);
    std::memcpy(out + written, t, n);
    written += n;
  }
  secure_zero(prk, sizeof prk);
  secure_zero(t, sizeof t);
  return true;
}

}  // namespace qn::crypto
