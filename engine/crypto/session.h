// The packet session of a call: AES-256-CTR bodies, 8-byte HMAC-SHA256 tags,
// a 24-bit counter in the clear and a 64-packet replay window, with rekeys
// that keep the old receive key for a grace period, and child sessions.
//
// Sealed packet: [0x20 | type][counter, 3 bytes BE][body][tag, 8 bytes],
// the tag over everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/hmac.h"

namespace qn::crypto {

// The side of a call. Any value other than 0 counts as callee.
enum class Role : std::uint8_t { kCaller = 0, kCallee = 1 };

inline constexpr std::size_t kSessionKeySize = 32;
inline constexpr std::size_t kSessionSaltSize = 4;
inline constexpr std::size_t kSealOverhead = 12;  // header 4 + tag 8
inline constexpr std::uint32_t kMaxPacketCounter = 0xFFFFFF;

struct SessionKeys {
  std::uint8_t send_key[kSessionKeySize] = {};
  std::uint8_t send_mac_key[kSessionKeySize] = {};
  std::uint8_t send_salt[kSessionSaltSize] = {};
  std::uint8_t receive_key[kSessionKeySize] = {};
  std::uint8_t receive_mac_key[kSessionKeySize] = {};
  std::uint8_t receive_salt[kSessionSaltSize] = {};
  std::uint8_t send_direction = 0;
  std::uint8_t receive_direction = 0;

  ~SessionKeys() { wipe(); }
  void wipe();
};

// derive_session_keys turns the handshake's shared secret and both nonces
// into this side's session keys and the 32-byte key of the finished MACs.
void derive_session_keys(const std::uint8_t* shared, std::size_t shared_len,
                         const std::uint8_t caller_nonce[32], const std::uint8_t callee_nonce[32],
                         Role role, SessionKeys& keys, std::uint8_t finished_key[32]);

// A session is used by one thread. seal and open allocate nothing.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // init loads keys and restarts everything: counters, window, previous key.
  bool init(const SessionKeys& keys);
  // seal writes the sealed packet into out and returns its length n + 12, or
  // 0 (not ready, no room, or the counter is spent).
  std::size_t seal(std::uint8_t type, const std::uint8_t* plaintext, std::size_t n,
                   std::uint8_t* out, std::size_t capacity);
  // open checks the tag, then the replay window, then deciphers. A refused
  // packet writes nothing and changes nothing. counter, when given, receives
  // the packet's counter.
  bool open(const std::uint8_t* packet, std::size_t length, std::uint8_t* type, std::uint8_t* out,
            std::size_t capacity, std::size_t* body_length, std::uint32_t* counter = nullptr);
  // rekey_send and rekey_receive replace one direction's keys from a 32-byte
  // secret and a 32-byte context; the receive side keeps the old key for a
  // grace period.
  bool rekey_send(const std::uint8_t* secret, const std::uint8_t* context);
  bool rekey_receive(const std::uint8_t* secret, const std::uint8_t* context);
  void forget_previous();
  // derive_child keys child with independent keys from a label of 1 to 200
  // bytes; this session does not change.
  bool derive_child(const char* label, Session& child) const;

  // Steps of open and seal, open to the tests of the window and blocks.
  bool check_replay(std::uint32_t counter);
  void counter_block(std::uint32_t counter, bool sending, std::uint8_t out[16]) const;

  bool ready() const { return ready_; }
  bool new_key_seen() const { return new_key_seen_; }
  bool has_previous() const { return has_previous_; }
  std::uint32_t send_counter() const { return send_counter_; }

 private:
  friend struct SessionTestAccess;

  static bool tag_matches(const HmacSha256Key& mac, const std::uint8_t* packet, std::size_t length);
  bool open_previous(const std::uint8_t* packet, std::size_t length, std::uint32_t c,
                     std::uint8_t* out);

  AesCtr send_stream_;
  AesCtr receive_stream_;
  SessionKeys keys_;
  // The MAC keys of keys_ (and the previous one) prepared for tagging.
  HmacSha256Key send_mac_;
  HmacSha256Key receive_mac_;
  HmacSha256Key previous_mac_;
  std::uint32_t send_counter_ = 0;
  // Present only during a grace period: freeing it wipes the old schedule
  // without the allocation that re-keying would make inside open.
  std::unique_ptr<AesCtr> previous_stream_;
  std::uint8_t previous_mac_key_[kSessionKeySize] = {};
  std::uint8_t previous_salt_[kSessionSaltSize] = {};
  bool has_previous_ = false;
  bool tracking_new_ = false;
  bool new_key_seen_ = false;
  std::uint32_t first_new_counter_ = 0;
  std::uint32_t highest_ = 0;
  std::uint64_t window_ = 0;
  bool window_valid_ = false;
  bool ready_ = false;
};

}  // namespace qn::crypto
