/*
 * Derives the keys of both directions from a handshake secret, then seals and opens packets with
 * them. derive_session_keys or derive_child fills a SessionKeys, and init must succeed with one
 * before seal, open, the rekeys or derive_child will work; until then ready_ is false and they
 * return 0 or false. seal enciphers and then tags, while open checks the tag, passes the counter
 * to check_replay and only then deciphers. After rekey_receive the old key stays beside the new
 * one, and both share one replay window because the packet counter runs on across a rekey.
 */
#include "engine/crypto/session.h"

#include <cstring>
#include <new>

#include "engine/base/bytes.h"
#include "engine/crypto/hmac.h"
#include "engine/crypto/random.h"
#include "engine/crypto/session_labels.h"

namespace qn::crypto {
namespace {

constexpr std::size_t kTagSize = 8;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kStreamMaterial = kSessionKeySize * 2 + kSessionSaltSize;  // 68
constexpr std::size_t kMaxChildLabel = 200;

const std::uint8_t* bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// The 16-byte start block for CTR: salt, direction, 24-bit counter, then eight zero bytes that
// leave room to count the blocks inside one packet. With direction 1 and c = 0x000102, the salt is
// followed by 01 00 01 02 and the zeros. A start block must not repeat under one key, or two
// packets would share key stream.
void fill_block(const std::uint8_t salt[4], std::uint8_t direction, std::uint32_t c,
                std::uint8_t out[16]) {
  ByteWriter({out, 16}).bytes(salt, kSessionSaltSize).u8(direction).u24(c).zeros(8);
}

// rekey_stream: the new key, MAC key and salt of one direction, derived in
// place from the old ones, a fresh secret and the context.
void rekey_stream(std::uint8_t key[32], std::uint8_t mac_key[32], std::uint8_t salt[4],
                  std::uint8_t direction, const std::uint8_t secret[32],
                  const std::uint8_t context[32]) {
  // The old values are copied out first because the outputs overwrite them in place: 32 + 32 + 4 +
  // 32 = 100 bytes with the secret. Both peers must hold the same old keys, secret and context, or
  // the direction stops verifying.
  std::uint8_t ikm[kStreamMaterial + 32];
  std::memcpy(ikm, key, 32);
  std::memcpy(ikm + 32, mac_key, 32);
  std::memcpy(ikm + 64, salt, 4);
  std::memcpy(ikm + 68, secret, 32);
  std::uint8_t info[33];
  std::memcpy(info, context, 32);
  info[32] = direction;
  std::uint8_t okm[kStreamMaterial];
  hkdf_sha256(bytes(kRekeySalt), kRekeySaltSize, ikm, sizeof ikm, info, sizeof info, okm,
              sizeof okm);
  std::memcpy(key, okm, 32);
  std::memcpy(mac_key, okm + 32, 32);
  std::memcpy(salt, okm + 64, 4);
  secure_zero(ikm, sizeof ikm);
  secure_zero(okm, sizeof okm);
}

// derive_stream: one direction of a child session.
void derive_stream(const std::uint8_t key[32], const std::uint8_t mac_key[32],
                   const std::uint8_t salt[4], const char* label, std::size_t label_len,
                   std::uint8_t direction, std::uint8_t out_key[32], std::uint8_t out_mac[32],
                   std::uint8_t out_salt[4]) {
  // Built from the parent's current keys, so both peers must derive a child at the same point
  // between rekeys to get matching keys.
  std::uint8_t ikm[kStreamMaterial];
  std::memcpy(ikm, key, 32);
  std::memcpy(ikm + 32, mac_key, 32);
  std::memcpy(ikm + 64, salt, 4);
  std::uint8_t info[kMaxChildLabel + 1];
  // label_len may be at most kMaxChildLabel: info has 201 bytes, and the direction takes the one
  // after the label. derive_child enforces this.
  std::memcpy(info, label, label_len);
  info[label_len] = direction;
  std::uint8_t okm[kStreamMaterial];
  hkdf_sha256(bytes(kChildSalt), kChildSaltSize, ikm, sizeof ikm, info, label_len + 1, okm,
              sizeof okm);
  std::memcpy(out_key, okm, 32);
  std::memcpy(out_mac, okm + 32, 32);
  std::memcpy(out_salt, okm + 64, 4);
  secure_zero(ikm, sizeof ikm);
  secure_zero(okm, sizeof okm);
}

}  // namespace

// Zeroing the whole object works because SessionKeys holds nothing but plain bytes; a member that
// owns memory would be corrupted by it.
void SessionKeys::wipe() { secure_zero(this, sizeof *this); }

void derive_session_keys(const std::uint8_t* shared, std::size_t shared_len,
                         const std::uint8_t caller_nonce[32], const std::uint8_t callee_nonce[32],
                         Role role, SessionKeys& keys, std::uint8_t finished_key[32]) {
  // The caller's nonce goes first whatever the role, so both sides compute the same okm; role only
  // picks which half is for sending.
  std::uint8_t salt[2 * kNonceSize];
  std::memcpy(salt, caller_nonce, kNonceSize);
  std::memcpy(salt + kNonceSize, callee_nonce, kNonceSize);
  // Two pairs of key and MAC key, then two salts: 2 * 64 + 2 * 4 = 136.
  std::uint8_t okm[136];
  hkdf_sha256(salt, sizeof salt, shared, shared_len, bytes(kKeyLabel), kKeyLabelSize, okm,
              sizeof okm);
  const std::uint8_t* to_callee = okm;  // key, then MAC key
  const std::uint8_t* to_caller = okm + 64;
  const std::uint8_t* to_callee_salt = okm + 128;
  const std::uint8_t* to_caller_salt = okm + 132;
  const bool caller = static_cast<std::uint8_t>(role) == 0;
  const std::uint8_t* send = caller ? to_callee : to_caller;
  const std::uint8_t* receive = caller ? to_caller : to_callee;
  std::memcpy(keys.send_key, send, 32);
  std::memcpy(keys.send_mac_key, send + 32, 32);
  std::memcpy(keys.send_salt, caller ? to_callee_salt : to_caller_salt, 4);
  std::memcpy(keys.receive_key, receive, 32);
  std::memcpy(keys.receive_mac_key, receive + 32, 32);
  std::memcpy(keys.receive_salt, caller ? to_caller_salt : to_callee_salt, 4);
  keys.send_direction = caller ? 0 : 1;
  keys.receive_direction = caller ? 1 : 0;
  // The same secret and salt under a different info label give a key unrelated to the session
  // keys.
  hkdf_sha256(salt, sizeof salt, shared, shared_len, bytes(kConfirmLabel), kConfirmLabelSize,
              finished_key, 32);
  secure_zero(okm, sizeof okm);
  secure_zero(salt, sizeof salt);
}

Session::~Session() {
  keys_.wipe();
  secure_zero(previous_mac_key_, sizeof previous_mac_key_);
  secure_zero(previous_salt_, sizeof previous_salt_);
  // The AES contexts wipe their own key schedules when they are freed.
}

// A failure comes after keys_ was overwritten, so the former keys are lost and the session refuses
// work until a later init succeeds.
bool Session::init(const SessionKeys& keys) {
  std::memcpy(static_cast<void*>(&keys_), &keys, sizeof keys_);
  // A stream that failed to key must never seal or open: stay not ready.
  if (!send_stream_.init(keys_.send_key, 256) || !receive_stream_.init(keys_.receive_key, 256)) {
    ready_ = false;
    return false;
  }
  send_mac_.set(keys_.send_mac_key, kSessionKeySize);
  receive_mac_.set(keys_.receive_mac_key, kSessionKeySize);
  send_counter_ = 0;
  if (has_previous_) forget_previous();
  tracking_new_ = false;
  new_key_seen_ = false;
  first_new_counter_ = 0;
  highest_ = 0;
  window_ = 0;
  window_valid_ = false;
  ready_ = true;
  return true;
}

void Session::counter_block(std::uint32_t counter, bool sending, std::uint8_t out[16]) const {
  if (sending) {
    fill_block(keys_.send_salt, keys_.send_direction, counter, out);
  } else {
    fill_block(keys_.receive_salt, keys_.receive_direction, counter, out);
  }
}

std::size_t Session::seal(std::uint8_t type, const std::uint8_t* plaintext, std::size_t n,
                          std::uint8_t* out, std::size_t capacity) {
  if (!ready_) return 0;
  // The last usable counter is 0xFFFFFF; sealing it leaves send_counter_ at 0x1000000, and from
  // then on seal returns 0. rekey_send does not restart the count, init does.
  const std::uint32_t c = send_counter_;
  if (c > kMaxPacketCounter) return 0;
  if (out == nullptr || (n > 0 && plaintext == nullptr) || n + kSealOverhead > capacity) {
    return 0;
  }
  send_counter_ = c + 1;
  // Only the low four bits of type travel: 0x14 is sent as 0x24. The high nibble 2 is the marker
  // that open requires.
  ByteWriter({out, capacity}).u8(static_cast<std::uint8_t>(0x20 | (type & 0x0F))).u24(c);
  std::uint8_t block[16];
  counter_block(c, true, block);
  if (n > 0) send_stream_.process(block, plaintext, out + 4, n);
  std::uint8_t tag[32];
  // Tagging comes after enciphering because the tag covers the header and the enciphered body; the
  // 32-byte result is cut to its first 8 bytes.
  send_mac_.tag(out, 4 + n, tag);
  std::memcpy(out + 4 + n, tag, kTagSize);
  secure_zero(tag, sizeof tag);
  secure_zero(block, sizeof block);
  return n + kSealOverhead;
}

// length must be at least kTagSize or the subtraction wraps; open has already refused anything
// under 12 bytes.
bool Session::tag_matches(const HmacSha256Key& mac, const std::uint8_t* packet,
                          std::size_t length) {
  std::uint8_t tag[32];
  mac.tag(packet, length - kTagSize, tag);
  bool same = secure_equals(tag, packet + length - kTagSize, kTagSize);
  secure_zero(tag, sizeof tag);
  return same;
}

bool Session::open(const std::uint8_t* packet, std::size_t length, std::uint8_t* type,
                   std::uint8_t* out, std::size_t capacity, std::size_t* body_length,
                   std::uint32_t* counter) {
  if (!ready_ || packet == nullptr || type == nullptr || body_length == nullptr) return false;
  ByteReader header(packet, length);
  std::uint8_t type_byte = 0;
  std::uint32_t c = 0;
  // The length test stands first so that the unsigned subtraction at the end cannot wrap.
  if (length < kSealOverhead || !header.u8(type_byte) || (type_byte >> 4) != 2 || !header.u24(c) ||
      length - kSealOverhead > capacity) {
    return false;
  }
  const std::size_t n = length - kSealOverhead;
  if (n > 0 && out == nullptr) return false;
  if (tag_matches(receive_mac_, packet, length)) {
    // check_replay records the counter it accepts, so it must follow the tag check; otherwise a
    // forged packet with a high counter would push the window past genuine ones.
    if (!check_replay(c)) return false;
    std::uint8_t block[16];
    counter_block(c, false, block);
    if (n > 0) receive_stream_.process(block, packet + 4, out, n);
    secure_zero(block, sizeof block);
    // Keeps the lowest counter seen under the new key, since packets can arrive out of order.
    // open_previous uses it as the upper bound for old-key packets.
    if (tracking_new_ && (!new_key_seen_ || c < first_new_counter_)) {
      first_new_counter_ = c;
      new_key_seen_ = true;
    }
  } else if (!open_previous(packet, length, c, out)) {
    return false;
  }
  // Old-key packets lie below first_new_counter_, so by now the window would refuse them anyway.
  // With a first new counter of 100 and highest_ at 164, the newest old packet, 99, is 65 behind.
  if (has_previous_ && new_key_seen_ && highest_ - first_new_counter_ > 63) forget_previous();
  *type = type_byte & 0x0F;
  *body_length = n;
  if (counter != nullptr) *counter = c;
  return true;
}

// open_previous: a packet sealed before the peer's last rekey, during the
// grace period.
bool Session::open_previous(const std::uint8_t* packet, std::size_t length, std::uint32_t c,
                            std::uint8_t* out) {
  if (!has_previous_) return false;
  // At or after the first new-key packet, an old-key packet cannot exist.
  if (new_key_seen_ && c >= first_new_counter_) return false;
  if (!tag_matches(previous_mac_, packet, length)) return false;
  // The window is the one the new key uses, so a counter accepted under either key is refused
  // under the other.
  if (!check_replay(c)) return false;
  std::uint8_t block[16];
  fill_block(previous_salt_, keys_.receive_direction, c, block);
  const std::size_t n = length - kSealOverhead;
  if (n > 0) previous_stream_->process(block, packet + 4, out, n);
  secure_zero(block, sizeof block);
  return true;
}

// Bit d of window_ stands for counter highest_ - d, bit 0 being highest_ itself. From highest_ 10
// and window_ 1, counter 12 gives binary 101, a late 11 gives 111, and 10 again finds bit 2 set
// and is refused. The first packet is accepted with whatever counter it has.
bool Session::check_replay(std::uint32_t c) {
  if (!window_valid_) {
    window_valid_ = true;
    highest_ = c;
    window_ = 1;
    return true;
  }
  if (c > highest_) {
    const std::uint32_t d = c - highest_;
    // A shift of a 64-bit value by 64 or more is undefined, and a jump that far leaves no old bit
    // in the window anyway.
    window_ = d >= 64 ? 1 : (window_ << d) | 1;
    highest_ = c;
    return true;
  }
  const std::uint32_t d = highest_ - c;
  if (d >= 64) return false;
  const std::uint64_t bit = std::uint64_t{1} << d;
  if (window_ & bit) return false;
  window_ |= bit;
  return true;
}

bool Session::rekey_send(const std::uint8_t* secret, const std::uint8_t* context) {
  if (!ready_ || secret == nullptr || context == nullptr) return false;
  rekey_stream(keys_.send_key, keys_.send_mac_key, keys_.send_salt, keys_.send_direction, secret,
               context);
  send_mac_.set(keys_.send_mac_key, kSessionKeySize);
  if (!send_stream_.init(keys_.send_key, 256)) {
    ready_ = false;  // never seal under a stream that is not keyed
    return false;
  }
  return true;
}

bool Session::rekey_receive(const std::uint8_t* secret, const std::uint8_t* context) {
  if (!ready_ || secret == nullptr || context == nullptr) return false;
  // The old key gets its own context before anything changes, so a failure here leaves the session
  // working as it was. This must precede rekey_stream, which overwrites receive_key. A second
  // rekey during a grace period replaces the kept key, so only one old key is held.
  std::unique_ptr<AesCtr> kept;
  try {
    kept.reset(new AesCtr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!kept->init(keys_.receive_key, 256)) return false;
  previous_stream_ = std::move(kept);
  std::memcpy(previous_mac_key_, keys_.receive_mac_key, kSessionKeySize);
  previous_mac_.copy_from(receive_mac_);
  std::memcpy(previous_salt_, keys_.receive_salt, kSessionSaltSize);
  has_previous_ = true;
  tracking_new_ = true;
  new_key_seen_ = false;
  first_new_counter_ = 0;
  rekey_stream(keys_.receive_key, keys_.receive_mac_key, keys_.receive_salt,
               keys_.receive_direction, secret, context);
  receive_mac_.set(keys_.receive_mac_key, kSessionKeySize);
  if (!receive_stream_.init(keys_.receive_key, 256)) {
    ready_ = false;
    return false;
  }
  return true;
}

void Session::forget_previous() {
  secure_zero(previous_mac_key_, sizeof previous_mac_key_);
  secure_zero(previous_salt_, sizeof previous_salt_);
  previous_mac_.wipe();
  previous_stream_.reset();
  has_previous_ = false;
}

bool Session::derive_child(const char* label, Session& child) const {
  if (!ready_ || label == nullptr) return false;
  // The bound of 201 stops the scan on an overlong label, which then yields 201 and is refused.
  const std::size_t len = strnlen(label, kMaxChildLabel + 1);
  if (len < 1 || len > kMaxChildLabel) return false;
  SessionKeys k;
  // This side's sending stream is the peer's receiving one with the same direction byte, so both
  // ends derive matching children.
  derive_stream(keys_.send_key, keys_.send_mac_key, keys_.send_salt, label, len,
                keys_.send_direction, k.send_key, k.send_mac_key, k.send_salt);
  derive_stream(keys_.receive_key, keys_.receive_mac_key, keys_.receive_salt, label, len,
                keys_.receive_direction, k.receive_key, k.receive_mac_key, k.receive_salt);
  k.send_direction = keys_.send_direction;
  k.receive_direction = keys_.receive_direction;
  const bool ok = child.init(k);
  k.wipe();
  return ok;
}

}  // namespace qn::crypto
