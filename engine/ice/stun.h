// STUN messages: a builder that always holds a complete message, a reader
// that keeps its own copy of a received one, MESSAGE-INTEGRITY with short-
// and long-term keys, FINGERPRINT, and the test that separates STUN from the
// other datagrams on a shared socket. No state between messages, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/crypto/random.h"
#include "engine/net/endpoint.h"

namespace qn::ice {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;
// Received messages are read into buffers of this size; nothing longer parses.
inline constexpr std::size_t kStunMaxMessage = 2048;
// The SOFTWARE text our TURN requests carry.
inline constexpr std::string_view kStunSoftware = "qorelQorel";

enum class StunClass : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

namespace stun_method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace stun_method

namespace stun_attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace stun_attr

// REQUESTED-TRANSPORT for UDP: protocol 17 in the first byte.
inline constexpr std::uint32_t kStunTransportUdp = 0x11000000;

struct StunTransactionId {
  std::array<std::uint8_t, 12> bytes = {};

  // random draws 12 bytes from source; when the source fails the id is all
  // zero.
  static StunTransactionId random(crypto::RandomSource& source = crypto::system_random());
  bool operator==(const StunTransactionId& other) const = default;
};

// looks_like_stun: at least a header, the two top bits clear and the magic
// cookie in place. Call packets and ChannelData fail it.
bool looks_like_stun(const std::uint8_t* data, std::size_t len);

// stun_long_term_key writes MD5(username ":" realm ":" password), with no
// normalisation of any of the three.
void stun_long_term_key(std::string_view username, std::string_view realm,
                        std::string_view password, std::uint8_t out[16]);

// stun_crc32 is the CRC-32 of IEEE 802.3 (reflected 0xEDB88320) that
// FINGERPRINT carries, before its XOR with 0x5354554E.
std::uint32_t stun_crc32(const std::uint8_t* data, std::size_t len);

// One message being built. bytes() is a complete message after every add.
class StunMessage {
 public:
  StunMessage(StunClass cls, std::uint16_t method, const StunTransactionId& id);

  // add_bytes appends one attribute, zero-padded to a multiple of 4. An
  // attribute that would push the message past what a header length can
  // say adds nothing and returns false.
  bool add_bytes(std::uint16_t type, const std::uint8_t* data, std::size_t len);
  bool add_string(std::uint16_t type, std::string_view text);
  bool add_u32(std::uint16_t type, std::uint32_t value);
  bool add_u64(std::uint16_t type, std::uint64_t value);
  bool add_empty(std::uint16_t type);
  // add_address writes the XOR form for the three XOR types; a family other
  // than 4 or 6 adds nothing.
  bool add_address(std::uint16_t type, const net::AddressBytes& address);
  // add_message_integrity protects every attribute added so far.
  bool add_message_integrity(const std::uint8_t* key, std::size_t key_len);
  // add_fingerprint comes last.
  bool add_fingerprint();
  void set_length(std::uint16_t n);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  const StunTransactionId& transaction_id() const { return id_; }

 private:
  std::vector<std::uint8_t> bytes_;
  StunTransactionId id_;
};

// One received message. parse() copies it, so the caller's buffer is free
// at once. Lookups take the first attribute of a type and never see one
// that follows MESSAGE-INTEGRITY.
class StunReader {
 public:
  struct Attribute {
    std::uint16_t type = 0;
    // Where the attribute's header starts within the message.
    std::size_t offset = 0;
    // The value length from the wire, without padding.
    std::uint16_t length = 0;
    bool after_integrity = false;
  };

  // parse fills out and returns true, or empties it and returns false.
  static bool parse(const std::uint8_t* data, std::size_t len, StunReader& out);

  bool valid() const { return valid_; }
  StunClass stun_class() const { return class_; }
  std::uint16_t method() const { return method_; }
  const StunTransactionId& transaction_id() const { return id_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  bool has(std::uint16_t type) const;
  // find gives the value's place within the reader's copy and its length.
  bool find(std::uint16_t type, const std::uint8_t*& value, std::size_t& len) const;
  bool string_value(std::uint16_t type, std::string& text) const;
  // u32_value wants exactly 4 bytes.
  bool u32_value(std::uint16_t type, std::uint32_t& value) const;
  // address undoes the XOR for the three XOR types.
  bool address(std::uint16_t type, net::AddressBytes& out) const;
  // error_code gives class × 100 + number and the reason phrase.
  bool error_code(int& code, std::string& reason) const;
  bool check_integrity(const std::uint8_t* key, std::size_t key_len) const;

 private:
  void clear();
  const Attribute* lookup(std::uint16_t type) const;

  std::vector<std::uint8_t> bytes_;
  std::vector<Attribute> attributes_;
  StunTransactionId id_;
  StunClass class_ = StunClass::request;
  std::uint16_t method_ = 0;
  bool valid_ = false;
};

}  // namespace qn::ice
