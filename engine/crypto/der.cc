/*
 * Writes and reads an RSA public key as nested tag-length-content elements: an outer SEQUENCE
 * holds the algorithm SEQUENCE and a BIT STRING, which wraps a SEQUENCE of n and e. The writer
 * builds from the inside out, because a header needs the finished length of its content. The
 * reader goes from the outside in and requires each container to be used up, so trailing bytes are
 * refused at any level. The base64 variants only add a text step around the same two paths.
 */
#include "engine/crypto/der.h"

#include <algorithm>

#include "engine/base/bytes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kOid = 0x06;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::uint8_t kRsaOid[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::size_t kMaxIntegerContent = 1025;

using Bytes = std::vector<std::uint8_t>;

void append_tlv(Bytes& out, std::uint8_t tag, const Bytes& content) {
  ByteWriter w(out);
  w.u8(tag);
  const std::size_t len = content.size();
  // Picks the shortest length form: 127 is the single byte 7F, 200 is 81 C8, and 300 is 82
  // followed by a 16-bit length. Content must therefore stay below 65536 bytes.
  if (len < 0x80) {
    w.u8(static_cast<std::uint8_t>(len));
  } else if (len < 0x100) {
    w.u8(0x81).u8(static_cast<std::uint8_t>(len));
  } else {
    w.u8(0x82).u16(static_cast<std::uint16_t>(len));
  }
  w.bytes(content);
}

void append_integer(Bytes& out, const BigInt& v) {
  std::size_t m = v.byte_length();
  // Zero has a byte length of 0 but still needs one content byte, 00.
  Bytes content(m == 0 ? 1 : m);
  v.to_bytes(content.data() + (content.size() - m), m);
  // A set top bit would mark the INTEGER as negative, so 80 is written as 00 80.
  if (content[0] >= 0x80) content.insert(content.begin(), 0x00);
  append_tlv(out, kInteger, content);
  secure_zero(content.data(), content.size());
}

// element reads one element of the given tag with a shortest-form DER
// length; r moves past it only when it reads whole.
bool element(ByteReader& r, std::uint8_t tag, ByteReader& content) {
  // Parsing runs on a copy, so a failure at any step leaves r in place.
  ByteReader probe = r;
  std::uint8_t t = 0, first = 0;
  if (!probe.u8(t) || t != tag || !probe.u8(first)) return false;
  std::size_t len = first;
  if (first == 0x81) {
    std::uint8_t l = 0;
    // A length below 0x80 fits the one-byte form, so the longer form is refused; the 0x82 branch
    // does the same below 0x100.
    if (!probe.u8(l) || l < 0x80) return false;
    len = l;
  } else if (first == 0x82) {
    std::uint16_t l = 0;
    if (!probe.u16(l) || l < 0x100) return false;
    len = l;
  } else if (first >= 0x80) {
    // Refuses the indefinite form 0x80 and lengths of three or more bytes.
    return false;
  }
  if (!probe.sub(len, content)) return false;
  r = probe;
  return true;
}

// An unsigned INTEGER: no negative values, no superfluous leading zero.
bool read_integer(ByteReader& r, BigInt& v) {
  ByteReader c;
  if (!element(r, kInteger, c)) return false;
  std::span<const std::uint8_t> digits = c.rest();
  if (digits.empty() || digits.size() > kMaxIntegerContent) return false;
  if (digits[0] >= 0x80) return false;
  if (digits[0] == 0x00 && digits.size() > 1) {
    // A leading 00 is allowed only before a byte with its top bit set: 00 80 passes and 00 7F
    // fails. A lone 00 is zero.
    if (digits[1] < 0x80) return false;
    digits = digits.subspan(1);
  }
  return v.from_bytes(digits.data(), digits.size());
}

bool read_algorithm(ByteReader& r) {
  ByteReader alg, oid, null;
  if (!element(r, kSequence, alg) || alg.remaining() < 2) return false;
  // The size check must precede the comparison, which reads nine bytes.
  if (!element(alg, kOid, oid) || oid.remaining() != sizeof kRsaOid) return false;
  if (!std::equal(kRsaOid, kRsaOid + sizeof kRsaOid, oid.rest().begin())) return false;
  return element(alg, kNull, null) && null.empty() && alg.empty();
}

bool read_spki(const std::uint8_t* data, std::size_t len, BigInt& n, BigInt& e) {
  ByteReader input(data, len);
  ByteReader outer;
  if (!element(input, kSequence, outer) || !input.empty() || outer.remaining() < 2) return false;
  if (!read_algorithm(outer)) return false;
  ByteReader bits;
  if (!element(outer, kBitString, bits) || !outer.empty()) return false;
  std::uint8_t unused_bits = 0;
  // The first content byte of a BIT STRING counts unused bits, and a key made of whole bytes has
  // none.
  if (bits.remaining() < 3 || !bits.u8(unused_bits) || unused_bits != 0x00) return false;
  ByteReader rsa;
  if (!element(bits, kSequence, rsa) || !bits.empty()) return false;
  if (!read_integer(rsa, n) || !read_integer(rsa, e) || !rsa.empty()) return false;
  // Requiring odd values also rules out zero.
  return n.is_odd() && e.is_odd();
}

}  // namespace

bool rsa_public_key_to_spki(const RsaPublicKey& key, std::vector<std::uint8_t>& out) {
  if (key.n.is_zero() || key.e.is_zero()) return false;
  Bytes rsa;
  append_integer(rsa, key.n);
  append_integer(rsa, key.e);
  // The unused-bits count, which read_spki expects before the inner SEQUENCE.
  Bytes bits{0x00};
  append_tlv(bits, kSequence, rsa);
  Bytes alg;
  append_tlv(alg, kOid, Bytes(kRsaOid, kRsaOid + sizeof kRsaOid));
  append_tlv(alg, kNull, {});
  Bytes content;
  append_tlv(content, kSequence, alg);
  append_tlv(content, kBitString, bits);
  out.clear();
  append_tlv(out, kSequence, content);
  return true;
}

std::string rsa_public_key_to_spki_base64(const RsaPublicKey& key) {
  Bytes der;
  if (!rsa_public_key_to_spki(key, der)) return {};
  return base64_encode(der.data(), der.size());
}

bool rsa_public_key_from_spki(const std::uint8_t* data, std::size_t len, RsaPublicKey& key) {
  if (data == nullptr || len == 0) return false;
  // read_spki may fill n and then fail on e, so it works on a local key and the caller's key
  // changes only on success.
  RsaPublicKey read;
  if (!read_spki(data, len, read.n, read.e)) return false;
  key = read;
  return true;
}

bool rsa_public_key_from_spki_base64(std::string_view text, RsaPublicKey& key) {
  Bytes der;
  // Empty text decodes successfully to no bytes; the length check in rsa_public_key_from_spki then
  // refuses it.
  if (!base64_decode(text, der)) return false;
  return rsa_public_key_from_spki(der.data(), der.size(), key);
}

}  // namespace qn::crypto
