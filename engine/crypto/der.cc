#include "engine/crypto/der.h"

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
  out.push_back(tag);
  std::size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
  out.insert(out.end(), content.begin(), content.end());
}

void append_integer(Bytes& out, const BigInt& v) {
  std::size_t m = v.byte_length();
  Bytes content(m == 0 ? 1 : m);
  v.to_bytes(content.data() + (content.size() - m), m);
  if (content[0] >= 0x80) content.insert(content.begin(), 0x00);
  append_tlv(out, kInteger, content);
  secure_zero(content.data(), content.size());
}

// A cursor over input that advances only when an element reads whole.
struct Reader {
  const std::uint8_t* p;
  std::size_t left;

  bool empty() const { return left == 0; }

  // Reads one element of the given tag with a shortest-form DER length.
  bool element(std::uint8_t tag, Reader& content) {
    if (left < 2 || p[0] != tag) return false;
    std::size_t len;
    std::size_t head;
    if (p[1] < 0x80) {
      len = p[1];
      head = 2;
    } else if (p[1] == 0x81) {
      if (left < 3 || p[2] < 0x80) return false;
      len = p[2];
      head = 3;
    } else if (p[1] == 0x82) {
      if (left < 4) return false;
      len = (static_cast<std::size_t>(p[2]) << 8) | p[3];
      if (len < 0x100) return false;
      head = 4;
    } else {
      return false;
    }
    if (left - head < len) return false;
    content = Reader{p + head, len};
    p += head + len;
    left -= head + len;
    return true;
  }
};

// An unsigned INTEGER: no negative values, no superfluous leading zero.
bool read_integer(Reader& r, BigInt& v) {
  Reader c{};
  if (!r.element(kInteger, c)) return false;
  if (c.left < 1 || c.left > kMaxIntegerContent) return false;
  if (c.p[0] >= 0x80) return false;
  if (c.p[0] == 0x00 && c.left > 1) {
    if (c.p[1] < 0x80) return false;
    ++c.p;
    --c.left;
  }
  return v.from_bytes(c.p, c.left);
}

bool read_algorithm(Reader& r) {
  Reader alg{};
  if (!r.element(kSequence, alg) || alg.left < 2) return false;
  Reader oid{};
  Reader null{};
  if (!alg.element(kOid, oid) || oid.left != sizeof kRsaOid) return false;
  for (std::size_t i = 0; i < sizeof kRsaOid; ++i) {
    if (oid.p[i] != kRsaOid[i]) return false;
  }
  return alg.element(kNull, null) && null.left == 0 && alg.empty();
}

bool read_spki(const std::uint8_t* data, std::size_t len, BigInt& n, BigInt& e) {
  Reader input{data, len};
  Reader outer{};
  if (!input.element(kSequence, outer) || !input.empty() || outer.left < 2) return false;
  if (!read_algorithm(outer)) return false;
  Reader bits{};
  if (!outer.element(kBitString, bits) || !outer.empty()) return false;
  if (bits.left < 3 || bits.p[0] != 0x00) return false;
  ++bits.p;
  --bits.left;
  Reader rsa{};
  if (!bits.element(kSequence, rsa) || !bits.empty()) return false;
  if (!read_integer(rsa, n) || !read_integer(rsa, e) || !rsa.empty()) return false;
  return n.is_odd() && e.is_odd();
}

}  // namespace

bool rsa_public_key_to_spki(const RsaPublicKey& key, std::vector<std::uint8_t>& out) {
  if (key.n.is_zero() || key.e.is_zero()) return false;
  Bytes rsa;
  append_integer(rsa, key.n);
  append_integer(rsa, key.e);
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
  RsaPublicKey read;
  if (!read_spki(data, len, read.n, read.e)) return false;
  key = read;
  return true;
}

bool rsa_public_key_from_spki_base64(std::string_view text, RsaPublicKey& key) {
  Bytes der;
  if (!base64_decode(text, der)) return false;
  return rsa_public_key_from_spki(der.data(), der.size(), key);
}

}  // namespace qn::crypto
