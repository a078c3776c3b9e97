/*
 * Builds and reads STUN messages. A StunMessage starts as a 20-byte header, and every add goes
 * through add_bytes, which pads the value and rewrites the header length. StunReader::parse checks
 * the layout, copies the datagram and records where each attribute starts; the typed getters then
 * reach values through lookup and find. Both sides share the type-bit layout, the padding and the
 * XOR mask, so a change to one side needs the matching change to the other.
 */
#include "engine/ice/stun.h"

#include <cstring>

#include "engine/base/bytes.h"
#include "engine/crypto/legacy_hash.h"

namespace qn::ice {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// The output size of HMAC-SHA1. With its 4-byte header the attribute takes 24 bytes.
constexpr std::size_t kIntegritySize = 20;
// An attribute header and the largest value a header length can cover.
constexpr std::size_t kMaxBody = 0xFFFF;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// add_address and address both ask this, so a type listed here is masked on writing and unmasked
// on reading.
bool is_xor_type(std::uint16_t type) {
  return type == stun_attr::kXorPeerAddress || type == stun_attr::kXorRelayedAddress ||
         type == stun_attr::kXorMappedAddress;
}

// Interleaves class and method: class bit 0 lands on bit 4 and class bit 1 on bit 8, with the
// method's 12 bits spread around them. An Allocate error, method 3 and class 3, gives 0x003 |
// 0x010 | 0x100 = 0x0113. parse reverses this.
std::uint16_t type_word(StunClass cls, std::uint16_t method) {
  const unsigned m = method & 0xFFF;
  const unsigned c = static_cast<unsigned>(cls) & 3;
  return static_cast<std::uint16_t>((m & 0x00F) | ((m & 0x070) << 1) | ((m & 0xF80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// Patches a 16-bit field already written.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  qn::ByteWriter(std::span<std::uint8_t>(p, 2)).u16(v);
}

// The XOR mask of an address: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_mask(const StunTransactionId& id) {
  // These bytes are kStunMagicCookie, most significant first, and must stay equal to it. With the
  // 12 id bytes they make 16, the length of an IPv6 address; an IPv4 address uses just the cookie
  // part.
  std::array<std::uint8_t, 16> mask = {0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, id.bytes.data(), id.bytes.size());
  return mask;
}

// Holds the remainder of each byte value, so stun_crc32 can take a byte per step instead of a bit.
// Entry 128 shows the inner loop: seven shifts bring it down to 1, and the eighth drops that bit
// and leaves 0xEDB88320.
struct CrcTable {
  std::uint32_t v[256];
  constexpr CrcTable() : v() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

}  // namespace

StunTransactionId StunTransactionId::random(crypto::RandomSource& source) {
  StunTransactionId id;
  if (!source.fill(id.bytes.data(), id.bytes.size())) id.bytes.fill(0);
  return id;
}

bool looks_like_stun(const std::uint8_t* data, std::size_t len) {
  // A null pointer gets a reader of length 0, so the first read fails whatever len says. The
  // length field is not compared with len here; parse does that.
  ByteReader r(data, data == nullptr ? 0 : len);
  std::uint8_t first = 0;
  std::uint32_t cookie = 0;
  return len >= kStunHeaderSize && r.u8(first) && (first & 0xC0) == 0 && r.skip(3) &&
         r.u32(cookie) && cookie == kStunMagicCookie;
}

void stun_long_term_key(std::string_view username, std::string_view realm,
                        std::string_view password, std::uint8_t out[16]) {
  // The 16 bytes in out serve as the key for add_message_integrity and check_integrity. Hashing
  // the pieces in turn gives the same digest as hashing the joined string.
  crypto::Md5 md5;
  auto feed = [&md5](std::string_view s) {
    md5.update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  feed(username);
  feed(":");
  feed(realm);
  feed(":");
  feed(password);
  md5.finish(out);
}

std::uint32_t stun_crc32(const std::uint8_t* data, std::size_t len) {
  // Starting from all ones makes leading zero bytes count. Empty input gives 0, because the start
  // value is simply inverted at the end.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < len; ++i) c = kCrc.v[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// ---- builder ----

StunMessage::StunMessage(StunClass cls, std::uint16_t method, const StunTransactionId& id)
    : id_(id) {
  bytes_.reserve(128);
  ByteWriter(bytes_).u16(type_word(cls, method)).u16(0).u32(kStunMagicCookie).bytes(id.bytes);
}

void StunMessage::set_length(std::uint16_t n) { put_u16(bytes_.data() + 2, n); }

bool StunMessage::add_bytes(std::uint16_t type, const std::uint8_t* data, std::size_t len) {
  // The header length this message would have with the attribute added. A 5-byte value in a fresh
  // message gives 0 + 4 + 8 = 12.
  const std::size_t body = bytes_.size() - kStunHeaderSize + 4 + padded(len);
  // len is tested by itself as well, since a huge len could wrap body round to a small number.
  // Every refusal happens before a byte is written, so a failed add leaves the message as it was.
  if (len > kMaxBody || body > kMaxBody || (data == nullptr && len > 0)) return false;
  ByteWriter w(bytes_);
  // The attribute's own length excludes the padding, while the header length set below includes
  // it.
  w.u16(type).u16(static_cast<std::uint16_t>(len)).bytes(data, len).zeros(padded(len) - len);
  set_length(static_cast<std::uint16_t>(body));
  return true;
}

bool StunMessage::add_string(std::uint16_t type, std::string_view text) {
  return add_bytes(type, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool StunMessage::add_u32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4];
  ByteWriter(std::span<std::uint8_t>(v)).u32(value);
  return add_bytes(type, v, sizeof v);
}

bool StunMessage::add_u64(std::uint16_t type, std::uint64_t value) {
  std::uint8_t v[8];
  ByteWriter(std::span<std::uint8_t>(v)).u64(value);
  return add_bytes(type, v, sizeof v);
}

bool StunMessage::add_empty(std::uint16_t type) { return add_bytes(type, nullptr, 0); }

bool StunMessage::add_address(std::uint16_t type, const net::AddressBytes& address) {
  if (address.family != 4 && address.family != 6) return false;
  const std::size_t n = address.family == 4 ? 4 : 16;
  // Layout of the value: a zero byte, the family code (1 for IPv4, 2 for IPv6), the port in two
  // bytes, then the address.
  std::uint8_t v[20] = {};
  std::uint16_t port = address.port;
  std::memcpy(v + 4, address.addr, n);
  if (is_xor_type(type)) {
    // The port is masked with the cookie's top half, 0x2112: port 3478 (0x0D96) goes out as
    // 0x2C84.
    port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
    const auto mask = xor_mask(id_);
    for (std::size_t i = 0; i < n; ++i) v[4 + i] ^= mask[i];
  }
  v[1] = address.family == 4 ? 1 : 2;
  put_u16(v + 2, port);
  return add_bytes(type, v, 4 + n);
}

bool StunMessage::add_message_integrity(const std::uint8_t* key, std::size_t key_len) {
  if (bytes_.size() - kStunHeaderSize + 4 + kIntegritySize > kMaxBody) return false;
  std::vector<std::uint8_t> copy = bytes_;
  // The tag must be computed over a header that already counts the 24 bytes of this attribute. A
  // 28-byte message is hashed with length 8 + 24 = 32, which is also what add_bytes sets
  // afterwards. Working on a copy leaves the message itself untouched until then.
  put_u16(copy.data() + 2,
          static_cast<std::uint16_t>(copy.size() - kStunHeaderSize + 4 + kIntegritySize));
  std::uint8_t tag[kIntegritySize];
  crypto::hmac_sha1(key, key_len, copy.data(), copy.size(), tag);
  const bool added = add_bytes(stun_attr::kMessageIntegrity, tag, sizeof tag);
  crypto::secure_zero(tag, sizeof tag);
  return added;
}

bool StunMessage::add_fingerprint() {
  // Checked before the length is touched, so the add_u32 at the end has room for its 8 bytes.
  if (bytes_.size() - kStunHeaderSize + 8 > kMaxBody) return false;
  // The CRC covers the header as it will read with the FINGERPRINT counted.
  const std::uint16_t was = static_cast<std::uint16_t>(bytes_.size() - kStunHeaderSize);
  set_length(static_cast<std::uint16_t>(was + 8));
  const std::uint32_t crc = stun_crc32(bytes_.data(), bytes_.size());
  // Back to the length of the bytes present; add_u32 then appends 8 bytes and sets the length the
  // CRC was taken over.
  set_length(was);
  return add_u32(stun_attr::kFingerprint, crc ^ kFingerprintXor);
}

// ---- reader ----

void StunReader::clear() {
  bytes_.clear();
  attributes_.clear();
  id_ = {};
  class_ = StunClass::request;
  method_ = 0;
  valid_ = false;
}

bool StunReader::parse(const std::uint8_t* data, std::size_t len, StunReader& out) {
  // Cleared first, so a failed parse leaves no trace of an earlier message and lookups on out find
  // nothing.
  out.clear();
  if (data == nullptr || len < kStunHeaderSize || len > kStunMaxMessage) return false;
  ByteReader r(data, len);
  std::uint16_t type = 0, length = 0;
  std::uint32_t cookie = 0;
  StunTransactionId id;
  if (!r.u16(type) || !r.u16(length) || !r.u32(cookie) || !r.copy(id.bytes)) return false;
  // The length must match the datagram exactly: trailing bytes are refused as well as a short one.
  if ((type & 0xC000) != 0 || cookie != kStunMagicCookie || length % 4 != 0 ||
      length + kStunHeaderSize != len) {
    return false;
  }
  std::vector<Attribute> attributes;
  bool after_integrity = false;
  while (r.remaining() >= 4) {
    Attribute a;
    // Taken before the header is read, so it points at the attribute's type field. The first
    // attribute has offset 20.
    a.offset = len - r.remaining();
    std::uint16_t attr_len = 0;
    if (!r.u16(a.type) || !r.u16(attr_len) || !r.skip(padded(attr_len))) return false;
    a.length = attr_len;
    a.after_integrity = after_integrity;
    attributes.push_back(a);
    // Set after the push, so MESSAGE-INTEGRITY itself stays visible to lookup. Later attributes,
    // such as a FINGERPRINT, are listed in attributes() but has and find do not see them.
    if (a.type == stun_attr::kMessageIntegrity) after_integrity = true;
  }
  if (!r.empty()) return false;
  out.bytes_.assign(data, data + len);
  out.attributes_ = std::move(attributes);
  out.id_ = id;
  // Undoes type_word: 0x0113 gives class 1 | 2 = 3 and method 3.
  out.class_ = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  out.method_ =
      static_cast<std::uint16_t>((type & 0x00F) | ((type >> 1) & 0x070) | ((type >> 2) & 0xF80));
  out.valid_ = true;
  return true;
}

const StunReader::Attribute* StunReader::lookup(std::uint16_t type) const {
  if (!valid_) return nullptr;
  for (const Attribute& a : attributes_) {
    // Once one attribute carries the flag all later ones do, so the search can stop here.
    if (a.after_integrity) break;
    if (a.type == type) return &a;
  }
  return nullptr;
}

bool StunReader::has(std::uint16_t type) const { return lookup(type) != nullptr; }

bool StunReader::find(std::uint16_t type, const std::uint8_t*& value, std::size_t& len) const {
  const Attribute* a = lookup(type);
  if (a == nullptr) return false;
  // Skips the 4-byte attribute header. The pointer reaches into bytes_, so it holds until this
  // reader is parsed into again or destroyed.
  value = bytes_.data() + a->offset + 4;
  len = a->length;
  return true;
}

bool StunReader::string_value(std::uint16_t type, std::string& text) const {
  const std::uint8_t* v = nullptr;
  std::size_t n = 0;
  if (!find(type, v, n)) return false;
  text.assign(reinterpret_cast<const char*>(v), n);
  return true;
}

bool StunReader::u32_value(std::uint16_t type, std::uint32_t& value) const {
  const std::uint8_t* v = nullptr;
  std::size_t n = 0;
  if (!find(type, v, n) || n != 4) return false;
  ByteReader(v, n).u32(value);
  return true;
}

bool StunReader::address(std::uint16_t type, net::AddressBytes& out) const {
  const std::uint8_t* v = nullptr;
  std::size_t n = 0;
  if (!find(type, v, n) || n < 8) return false;
  ByteReader r(v, n);
  std::uint8_t family = 0;
  std::uint16_t port = 0;
  r.skip(1);
  r.u8(family);
  r.u16(port);
  const std::size_t addr_len = family == 1 ? 4 : family == 2 ? 16 : 0;
  // The length must fit the family exactly, 8 bytes for IPv4 and 20 for IPv6, so the copy below
  // stays within the value. out is written only on success.
  if (addr_len == 0 || n != 4 + addr_len) return false;
  net::AddressBytes a;
  a.family = family == 1 ? 4 : 6;
  r.copy(std::span<std::uint8_t>(a.addr, addr_len));
  if (is_xor_type(type)) {
    port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
    const auto mask = xor_mask(id_);
    for (std::size_t i = 0; i < addr_len; ++i) a.addr[i] ^= mask[i];
  }
  a.port = port;
  out = a;
  return true;
}

bool StunReader::error_code(int& code, std::string& reason) const {
  const std::uint8_t* v = nullptr;
  std::size_t n = 0;
  if (!find(stun_attr::kErrorCode, v, n) || n < 4) return false;
  // The hundreds digit is in the low three bits of byte 2 and the rest in byte 3: 4 and 38 give
  // 438. A value of exactly 4 bytes gives an empty reason.
  const int cls = v[2] & 7;
  const int number = v[3];
  if (cls < 3 || cls > 6 || number > 99) return false;
  code = cls * 100 + number;
  reason.assign(reinterpret_cast<const char*>(v + 4), n - 4);
  return true;
}

bool StunReader::check_integrity(const std::uint8_t* key, std::size_t key_len) const {
  const Attribute* a = lookup(stun_attr::kMessageIntegrity);
  if (a == nullptr || a->length != kIntegritySize) return false;
  // The tag covers everything before it, with the length counting through it.
  std::array<std::uint8_t, kStunMaxMessage> copy;
  // parse accepts at most kStunMaxMessage bytes, so the part before the attribute fits in the
  // array.
  std::memcpy(copy.data(), bytes_.data(), a->offset);
  // The received length may also count attributes after the tag, so it is rewritten to end with
  // the tag: offset - 20 + 24. For an attribute at offset 48 that is 52.
  put_u16(copy.data() + 2, static_cast<std::uint16_t>(a->offset + 4));
  std::uint8_t tag[kIntegritySize];
  crypto::hmac_sha1(key, key_len, copy.data(), a->offset, tag);
  const bool ok = crypto::secure_equals(tag, bytes_.data() + a->offset + 4, kIntegritySize);
  crypto::secure_zero(tag, sizeof tag);
  return ok;
}

}  // namespace qn::ice
