/*
 * Checks the STUN reader and builder in memory, without sockets. Bytes come from published
 * samples, from hand-written hex or from a StunMessage, go through StunReader::parse, and are then
 * queried by attribute or verified against a key. Fixed byte strings and a second CRC stand beside
 * the round trips, because a mistake made alike in builder and reader would cancel out in those.
 * The builder depends on call order: integrity covers what was added before it, and the reader
 * hides what follows it from lookups.
 */
#include "engine/ice/stun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/crypto/tests/test_util.h"
#include "engine/ice/tests/stun_vectors.h"

namespace qn::ice {
namespace {

using test::hex;
using test::unhex;

// The length is passed separately by the callers, so the terminating zero is not part of the key.
const std::uint8_t* key_of(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// A parse failure is recorded but the test goes on with an empty reader, whose lookups then fail
// as well.
StunReader parsed(const std::vector<std::uint8_t>& bytes) {
  StunReader r;
  EXPECT_TRUE(StunReader::parse(bytes.data(), bytes.size(), r));
  return r;
}

// The hex must give at least 12 bytes, since the copy does not check.
StunTransactionId id_of(const char* hex12) {
  StunTransactionId id;
  const auto b = unhex(hex12);
  std::memcpy(id.bytes.data(), b.data(), 12);
  return id;
}

// A bit-at-a-time CRC-32, apart from the table-driven one under test.
std::uint32_t slow_crc32(const std::uint8_t* p, std::size_t n) {
  // Starting from all ones makes leading zero bytes count; from zero they would leave the CRC
  // unchanged.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit: 2 becomes 1, while 1 becomes 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Each of the first three bytes is widened before its shift. As a plain int, a first byte of 0x80
// or more would be shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The FINGERPRINT at the end of m must be the CRC of all before it, XOR 0x5354554E.
void expect_fingerprint(const std::vector<std::uint8_t>& m) {
  // A header of 20 bytes and a FINGERPRINT of 8 are the least that can be here. It also keeps the
  // subtractions below from wrapping.
  ASSERT_GE(m.size(), 28u);
  // Type 0x8028 and length 4, read as one word.
  EXPECT_EQ(be32(m.data() + m.size() - 8), 0x80280004u);
  // The header's length field lies inside the checked bytes and already counts the FINGERPRINT's
  // 8, so a builder has to raise it before it computes the CRC.
  const std::uint32_t want = slow_crc32(m.data(), m.size() - 8) ^ 0x5354554Eu;
  EXPECT_EQ(be32(m.data() + m.size() - 4), want);
  // Compares the CRC under test with the slow one on the same bytes, so a fault in it shows apart
  // from a fault in the message.
  EXPECT_EQ(stun_crc32(m.data(), m.size() - 8) ^ 0x5354554Eu, want);
}

net::AddressBytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
  net::AddressBytes x;
  x.family = 4;
  x.port = port;
  x.addr[0] = a, x.addr[1] = b, x.addr[2] = c, x.addr[3] = d;
  return x;
}

// Takes 16 address bytes as hex in network order, without a length check.
net::AddressBytes v6(const char* hex16, std::uint16_t port) {
  net::AddressBytes x;
  x.family = 6;
  x.port = port;
  const auto b = unhex(hex16);
  std::memcpy(x.addr, b.data(), 16);
  return x;
}

// ---- RFC 5769 ----

TEST(StunVectorTest, SampleRequestReadsAndVerifies) {
  const auto m = unhex(testing::kSampleRequest);
  StunReader r = parsed(m);
  EXPECT_EQ(r.stun_class(), StunClass::request);
  EXPECT_EQ(r.method(), stun_method::kBinding);
  EXPECT_EQ(r.transaction_id(), id_of("b7e7a701bc34d686fa87dfae"));
  std::string text;
  ASSERT_TRUE(r.string_value(stun_attr::kSoftware, text));
  EXPECT_EQ(text, "STUN test client");
  ASSERT_TRUE(r.string_value(stun_attr::kUsername, text));
  EXPECT_EQ(text, "evtj:h6vY");  // space padding is padding
  std::uint32_t priority = 0;
  ASSERT_TRUE(r.u32_value(stun_attr::kPriority, priority));
  EXPECT_EQ(priority, 0x6e0001ffu);
  EXPECT_TRUE(r.has(stun_attr::kIceControlled));
  EXPECT_FALSE(r.has(stun_attr::kFingerprint));  // it follows MESSAGE-INTEGRITY
  // The list holds every attribute, including the FINGERPRINT that has() has just denied. Lookups
  // skip what follows the integrity, and after_integrity marks it in the list.
  ASSERT_EQ(r.attributes().size(), 6u);
  EXPECT_TRUE(r.attributes()[5].after_integrity);

  const char* pw = testing::kShortTermPassword;
  EXPECT_TRUE(r.check_integrity(key_of(pw), std::strlen(pw)));
  // A different key of 22 bytes must fail.
  EXPECT_FALSE(r.check_integrity(key_of("VOkJxbRl1RmTxUk/WvJxBu"), 22));
  expect_fingerprint(m);
}

// The same mapped port is read from an IPv4 and an IPv6 answer. The IPv4 address is unmasked with
// the cookie alone, the IPv6 one with the cookie and the transaction id.
TEST(StunVectorTest, SampleResponsesGiveTheMappedAddresses) {
  struct Case {
    const char* message;
    net::AddressBytes want;
  } cases[] = {
      {testing::kSampleIpv4Response, v4(192, 0, 2, 1, 32853)},
      {testing::kSampleIpv6Response, v6("20010db8123456780011223344556677", 32853)},
  };
  for (const Case& c : cases) {
    const auto m = unhex(c.message);
    StunReader r = parsed(m);
    EXPECT_EQ(r.stun_class(), StunClass::success);
    EXPECT_EQ(r.method(), stun_method::kBinding);
    net::AddressBytes got;
    ASSERT_TRUE(r.address(stun_attr::kXorMappedAddress, got));
    EXPECT_TRUE(got == c.want) << got.to_string();
    std::string software;
    ASSERT_TRUE(r.string_value(stun_attr::kSoftware, software));
    EXPECT_EQ(software, "test vector");
    const char* pw = testing::kShortTermPassword;
    EXPECT_TRUE(r.check_integrity(key_of(pw), std::strlen(pw)));
    expect_fingerprint(m);
  }
}

TEST(StunVectorTest, LongTermRequestVerifiesAndIsRebuiltByteForByte) {
  std::uint8_t key[16];
  stun_long_term_key(testing::kLongTermUsername, testing::kLongTermRealm,
                     testing::kLongTermPassword, key);
  const auto m = unhex(testing::kSampleLongTermRequest);
  StunReader r = parsed(m);
  EXPECT_TRUE(r.check_integrity(key, sizeof key));
  std::uint8_t other[16];
  // With user and realm kept, a different password alone must give a key that does not verify.
  stun_long_term_key(testing::kLongTermUsername, testing::kLongTermRealm, "thematrix", other);
  EXPECT_FALSE(r.check_integrity(other, sizeof other));

  // The attributes have to be added in the sample's order, user name, nonce, realm, because the
  // integrity covers their order and padding as well as their values.
  StunMessage b(StunClass::request, stun_method::kBinding, id_of("78ad3433c6ad72c029da412e"));
  b.add_string(stun_attr::kUsername, testing::kLongTermUsername);
  b.add_string(stun_attr::kNonce, testing::kLongTermNonce);
  b.add_string(stun_attr::kRealm, testing::kLongTermRealm);
  b.add_message_integrity(key, sizeof key);
  EXPECT_EQ(hex(b.bytes()), hex(m));
}

// A fixed digest pins down the joining with colons. A round trip through our own code could not,
// as both sides would use the same key.
TEST(StunLongTermKeyTest, IsMd5OfTheJoinedTexts) {
  // MD5("user:realm:pass"), from Python's hashlib.
  std::uint8_t key[16];
  stun_long_term_key("user", "realm", "pass", key);
  EXPECT_EQ(hex(key, 16), "8493fbc53ba582fb4c044c456bdc40eb");
}

// ---- recognising and parsing ----

std::vector<std::uint8_t> header(const char* type, std::size_t body) {
  // Builds only the 20 header bytes, with a fixed cookie and id. The body size is merely declared,
  // high byte first, and the caller has to append that many bytes: 2028 is written as 07 ec.
  auto m = unhex(type);
  m.push_back(static_cast<std::uint8_t>(body >> 8));
  m.push_back(static_cast<std::uint8_t>(body));
  const auto rest = unhex("2112a442 000102030405060708090a0b");
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

// The two flags separate a quick look at the header from a full parse. A bad first byte, a wrong
// cookie or fewer than 20 bytes fail both. A wrong length or an attribute that overruns passes the
// quick look and fails only the parse.
TEST(StunParseTest, AcceptsAndRefusesAsTheHeaderAndAttributesSay) {
  struct Case {
    const char* name;
    std::string hex;
    bool stun_like;
    bool parses;
  } cases[] = {
      {"bare binding request", "00010000 2112a442 000102030405060708090a0b", true, true},
      {"channel data first byte", "40010000 2112a442 000102030405060708090a0b", false, false},
      {"first byte 0x80", "80010000 2112a442 000102030405060708090a0b", false, false},
      {"wrong cookie", "00010000 2112a443 000102030405060708090a0b", false, false},
      {"19 bytes", "00010000 2112a442 000102030405060708090a", false, false},
      {"length 6", "00010006 2112a442 000102030405060708090a0b 0001000200000000", true, false},
      {"length says more than there is", "00010008 2112a442 000102030405060708090a0b 80220000",
       true, false},
      {"length says less than there is",
       "00010004 2112a442 000102030405060708090a0b 80220000 00000000", true, false},
      {"empty attribute", "00010004 2112a442 000102030405060708090a0b 00250000", true, true},
      {"padded value runs past the end",
       "00010008 2112a442 000102030405060708090a0b 00060005 61626364", true, false},
      {"value fits only without padding",
       "00010008 2112a442 000102030405060708090a0b 00060003 616263ff", true, true},
      {"unknown comprehension-required attribute",
       "00010008 2112a442 000102030405060708090a0b 7f010001 ff000000", true, true},
  };
  for (const Case& c : cases) {
    // Padding counts when an attribute is measured: a 5-byte value needs 8 bytes and overruns the
    // 4 left, while a 3-byte value needs just those 4. The pad byte may be anything, here ff.
    const auto m = unhex(c.hex);
    EXPECT_EQ(looks_like_stun(m.data(), m.size()), c.stun_like) << c.name;
    StunReader r;
    EXPECT_EQ(StunReader::parse(m.data(), m.size(), r), c.parses) << c.name;
    EXPECT_EQ(r.valid(), c.parses) << c.name;
  }
  // A null pointer is refused even when the length claims a whole header.
  EXPECT_FALSE(looks_like_stun(nullptr, 20));
  StunReader r;
  EXPECT_FALSE(StunReader::parse(nullptr, 20, r));
}

TEST(StunParseTest, BareRequestHasNoAttributes) {
  const auto m = unhex("00010000 2112a442 000102030405060708090a0b");
  StunReader r = parsed(m);
  EXPECT_EQ(r.stun_class(), StunClass::request);
  EXPECT_EQ(r.method(), stun_method::kBinding);
  EXPECT_TRUE(r.attributes().empty());
}

// 2052 is the next size whose body is still a multiple of 4. The message is well formed in both
// rounds, so only the size limit can explain the refusal.
TEST(StunParseTest, SizeLimitIs2048Bytes) {
  for (std::size_t total : {std::size_t{2048}, std::size_t{2052}}) {
    // One DATA attribute fills the message.
    auto m = header("0017", total - 20);
    // 20 bytes of message header and 4 of attribute header come off: 2048 leaves a value of 2024,
    // which needs no padding.
    const std::size_t value = total - 24;
    m.push_back(0x00), m.push_back(0x13);
    m.push_back(static_cast<std::uint8_t>(value >> 8)),
        m.push_back(static_cast<std::uint8_t>(value));
    m.resize(total, 0xab);
    StunReader r;
    EXPECT_EQ(StunReader::parse(m.data(), m.size(), r), total == 2048) << total;
  }
}

// A caller may reuse one reader for many datagrams, so a refused one must not leave the previous
// message's address or attributes to be taken for its own.
TEST(StunParseTest, AFailedParseEmptiesAReaderThatHeldAMessage) {
  StunReader r = parsed(unhex(testing::kSampleIpv4Response));
  const auto bad = unhex("00010006 2112a442 000102030405060708090a0b 0001000200000000");
  EXPECT_FALSE(StunReader::parse(bad.data(), bad.size(), r));
  net::AddressBytes a;
  std::string s;
  EXPECT_FALSE(r.has(stun_attr::kSoftware));
  EXPECT_FALSE(r.address(stun_attr::kXorMappedAddress, a));
  EXPECT_FALSE(r.string_value(stun_attr::kSoftware, s));
  EXPECT_TRUE(r.bytes().empty());
  EXPECT_TRUE(r.attributes().empty());
  EXPECT_FALSE(r.check_integrity(key_of("x"), 1));
}

// The two class bits sit at bits 4 and 8 of the type word, and the method bits move up around
// them. Method 0x080 therefore becomes 0x0200, two places higher, and the Send indication is 6 |
// 0x10 = 0x0016. The row with method 0xFFF fills all 14 bits.
TEST(StunParseTest, TypeWordCarriesClassAndMethodInterleaved) {
  struct Case {
    StunClass cls;
    std::uint16_t method;
    std::uint16_t word;
  } cases[] = {
      {StunClass::request, stun_method::kBinding, 0x0001},
      {StunClass::success, stun_method::kBinding, 0x0101},
      {StunClass::error, stun_method::kBinding, 0x0111},
      {StunClass::request, stun_method::kAllocate, 0x0003},
      {StunClass::error, stun_method::kAllocate, 0x0113},
      {StunClass::indication, stun_method::kSend, 0x0016},
      {StunClass::indication, stun_method::kData, 0x0017},
      {StunClass::success, stun_method::kCreatePermission, 0x0108},
      {StunClass::request, stun_method::kChannelBind, 0x0009},
      {StunClass::success, stun_method::kRefresh, 0x0104},
      {StunClass::error, 0xFFF, 0x3FFF},
      {StunClass::request, 0x080, 0x0200},
  };
  for (const Case& c : cases) {
    StunMessage m(c.cls, c.method, StunTransactionId{});
    EXPECT_EQ(m.bytes()[0] << 8 | m.bytes()[1], c.word) << c.word;
    // Parsing the built word back checks the opposite direction, so bits lost in either one show
    // up.
    StunReader r = parsed(m.bytes());
    EXPECT_EQ(r.stun_class(), c.cls) << c.word;
    EXPECT_EQ(r.method(), c.method) << c.word;
  }
}

// ---- lookups ----

TEST(StunLookupTest, FirstOfDuplicatesAndNothingAfterIntegrity) {
  StunMessage m(StunClass::request, stun_method::kBinding, StunTransactionId{});
  m.add_string(stun_attr::kUsername, "first");
  m.add_string(stun_attr::kUsername, "second");
  m.add_u32(0x7f01, 7);  // unknown, comprehension-required: listed and ignored
  m.add_message_integrity(key_of("k"), 1);
  // The builder accepts attributes after the integrity. It is the reader that keeps them from
  // lookups, since the tag does not protect them.
  m.add_string(stun_attr::kRealm, "late");
  m.add_fingerprint();
  StunReader r = parsed(m.bytes());
  // The six are two user names, the unknown one, the integrity, the realm and the fingerprint.
  // Duplicates are kept in the list although a lookup returns the first.
  ASSERT_EQ(r.attributes().size(), 6u);
  std::string s;
  ASSERT_TRUE(r.string_value(stun_attr::kUsername, s));
  EXPECT_EQ(s, "first");
  EXPECT_TRUE(r.has(0x7f01));
  EXPECT_TRUE(r.has(stun_attr::kMessageIntegrity));
  const std::uint8_t* v = nullptr;
  std::size_t n = 0;
  EXPECT_FALSE(r.has(stun_attr::kRealm));
  // All ways to look up an attribute must agree, or a caller could get an unprotected value
  // through one of them.
  EXPECT_FALSE(r.find(stun_attr::kRealm, v, n));
  EXPECT_FALSE(r.string_value(stun_attr::kRealm, s));
  EXPECT_FALSE(r.has(stun_attr::kFingerprint));
  std::uint32_t u = 0;
  EXPECT_FALSE(r.u32_value(stun_attr::kFingerprint, u));
  EXPECT_TRUE(r.attributes()[4].after_integrity);
  // The integrity at index 3 does not count as following itself; the realm at index 4 is the first
  // that does.
  EXPECT_FALSE(r.attributes()[3].after_integrity);
}

TEST(StunLookupTest, U32WantsExactlyFourBytes) {
  StunMessage m(StunClass::request, stun_method::kAllocate, StunTransactionId{});
  const std::uint8_t three[3] = {1, 2, 3};
  // Three bytes take up four on the wire with padding, but the length field still says 3, and that
  // is what decides.
  m.add_bytes(stun_attr::kLifetime, three, 3);
  m.add_u32(stun_attr::kPriority, 0x01020304);
  StunReader r = parsed(m.bytes());
  std::uint32_t v = 0;
  EXPECT_FALSE(r.u32_value(stun_attr::kLifetime, v));
  ASSERT_TRUE(r.u32_value(stun_attr::kPriority, v));
  EXPECT_EQ(v, 0x01020304u);
}

// The code is the low three bits of the third byte times 100 plus the fourth byte: 04 26 gives 4 *
// 100 + 38 = 438, and f3 counts as 3, giving 300. Classes 3 to 6 appear among the accepted rows,
// and a number of 100 or a value shorter than four bytes is refused. The reason may be empty.
TEST(StunLookupTest, ErrorCodeRules) {
  struct Case {
    const char* value;
    bool ok;
    int code;
    const char* reason;
  } cases[] = {
      {"00000401 556e617574686f72697a6564", true, 401, "Unauthorized"},
      {"00000426", true, 438, ""},
      {"0000f300", true, 300, ""},  // only the low 3 bits carry the class
      {"00000663", true, 699, ""},
      {"00000701", false, 0, ""},
      {"00000264", false, 0, ""},
      {"00000464", false, 0, ""},  // number 100
      {"000004", false, 0, ""},
  };
  for (const Case& c : cases) {
    StunMessage m(StunClass::error, stun_method::kAllocate, StunTransactionId{});
    const auto v = unhex(c.value);
    m.add_bytes(stun_attr::kErrorCode, v.data(), v.size());
    StunReader r = parsed(m.bytes());
    int code = 0;
    std::string reason;
    ASSERT_EQ(r.error_code(code, reason), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(code, c.code) << c.value;
      EXPECT_EQ(reason, c.reason) << c.value;
    }
  }
  // An error answer without the ERROR-CODE attribute gives no code, although its class says error.
  StunReader r = parsed(unhex("01110000 2112a442 000102030405060708090a0b"));
  int code = 0;
  std::string reason;
  EXPECT_FALSE(r.error_code(code, reason));
}

// An IPv4 value is exactly 8 bytes and an IPv6 value exactly 20, counting the four for family and
// port. Too long is refused like too short: the last row has 21 bytes. A family other than 1 or 2
// is refused even at a fitting size.
TEST(StunAddressTest, ValueSizeMustMatchTheFamily) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"00010d96 c0000201", true},
      {"ff010d96 c0000201", true},  // the first byte is not checked
      {"00010d96 c0000201 00000000", false},
      {"00020d96 c0000201", false},
      {"00030d96 c0000201", false},
      {"00010d96 c000", false},
      {"00020d96 20010db8 00000000 00000000 00000001", true},
      {"00020d96 20010db8 00000000 00000000 0000000100", false},
  };
  for (const Case& c : cases) {
    StunMessage m(StunClass::success, stun_method::kBinding, StunTransactionId{});
    const auto v = unhex(c.value);
    m.add_bytes(stun_attr::kMappedAddress, v.data(), v.size());
    StunReader r = parsed(m.bytes());
    net::AddressBytes a;
    EXPECT_EQ(r.address(stun_attr::kMappedAddress, a), c.ok) << c.value;
  }
}

TEST(StunAddressTest, XorFormDiffersOnTheWireAndReadsBack) {
  const auto addr = v4(192, 0, 2, 77, 3478);
  const auto id = id_of("0102030405060708090a0b0c");
  StunMessage plain(StunClass::success, stun_method::kBinding, id);
  plain.add_address(stun_attr::kMappedAddress, addr);
  StunMessage xored(StunClass::success, stun_method::kBinding, id);
  xored.add_address(stun_attr::kXorMappedAddress, addr);
  // The first 40 hex digits are the header. The plain form shows port 3478 as 0d96 and the address
  // as c000024d.
  EXPECT_EQ(hex(plain.bytes()).substr(40), "0001000800010d96c000024d");
  // The port is XORed with the cookie's upper half, 0d96 ^ 2112 = 2c84, and the address with the
  // whole cookie, c000024d ^ 2112a442 = e112a60f.
  EXPECT_EQ(hex(xored.bytes()).substr(40), "0020000800012c84e112a60f");
  for (const auto* m : {&plain, &xored}) {
    StunReader r = parsed(m->bytes());
    net::AddressBytes got;
    const std::uint16_t type =
        m == &plain ? stun_attr::kMappedAddress : stun_attr::kXorMappedAddress;
    ASSERT_TRUE(r.address(type, got));
    EXPECT_TRUE(got == addr) << got.to_string();
  }
}

// All three attribute types must be masked by the builder and unmasked by the reader.
TEST(StunAddressTest, Ipv6XorNeedsTheCarryingMessagesId) {
  const auto addr = v6("20010db8000000000000000000000099", 443);
  for (std::uint16_t type :
       {stun_attr::kXorPeerAddress, stun_attr::kXorRelayedAddress, stun_attr::kXorMappedAddress}) {
    StunMessage m(StunClass::success, stun_method::kAllocate, id_of("a1a2a3a4a5a6a7a8a9aaabac"));
    ASSERT_TRUE(m.add_address(type, addr));
    StunReader r = parsed(m.bytes());
    net::AddressBytes got;
    ASSERT_TRUE(r.address(type, got));
    EXPECT_TRUE(got == addr) << got.to_string();

    auto moved = m.bytes();
    // Byte 19 is the last byte of the id and masks the last byte of the address, so 99 now reads
    // back as 98. The attribute still parses: nothing but the address itself shows that the wrong
    // id was used.
    moved[19] ^= 0x01;  // the same attribute under another transaction id
    StunReader r2 = parsed(moved);
    ASSERT_TRUE(r2.address(type, got));
    EXPECT_FALSE(got == addr);
    EXPECT_EQ(got.port, 443);  // the port's mask is the cookie alone
  }
}

// Neither the default family nor 5 can be encoded. The refusal must come before anything is
// written, or a half-added attribute would spoil the message.
TEST(StunAddressTest, UnsetFamilyAddsNothing) {
  StunMessage m(StunClass::request, stun_method::kCreatePermission, StunTransactionId{});
  const auto before = m.bytes();
  net::AddressBytes unset;
  EXPECT_FALSE(m.add_address(stun_attr::kXorPeerAddress, unset));
  unset.family = 5;
  EXPECT_FALSE(m.add_address(stun_attr::kXorPeerAddress, unset));
  EXPECT_EQ(m.bytes(), before);
}

// ---- builder ----

TEST(StunBuilderTest, PadsEveryValueAndKeepsTheLengthCurrent) {
  StunMessage m(StunClass::request, stun_method::kAllocate, id_of("000000000000000000000001"));
  EXPECT_EQ(m.size(), 20u);
  m.add_string(stun_attr::kSoftware, kStunSoftware);
  m.add_u32(stun_attr::kRequestedTransport, kStunTransportUdp);
  m.add_u64(stun_attr::kIceControlling, 0x0102030405060708);
  m.add_empty(stun_attr::kUseCandidate);
  // The length 0x28 is 40: 16 for the software text (4 + 10, padded by 2), 8 for the transport, 12
  // for the 64-bit value and 4 for the empty attribute. The padding counts in the message length
  // but not in the attribute's own length, 000a.
  EXPECT_EQ(hex(m.bytes()),
            "000300282112a442000000000000000000000001"
            "8022000a716f72656c516f72656c0000"
            "0019000411000000"
            "802a00080102030405060708"
            "00250000");
}

TEST(StunBuilderTest, IntegrityThenFingerprintStillVerifies) {
  const char* pw = "ice-password";
  StunMessage m(StunClass::request, stun_method::kBinding, StunTransactionId::random());
  m.add_string(stun_attr::kUsername, "abcd:efgh");
  m.add_u32(stun_attr::kPriority, 1862270975);
  m.add_u64(stun_attr::kIceControlling, 42);
  m.add_empty(stun_attr::kUseCandidate);
  m.add_message_integrity(key_of(pw), std::strlen(pw));
  m.add_fingerprint();
  expect_fingerprint(m.bytes());
  StunReader r = parsed(m.bytes());
  // The fingerprint raised the header length after the tag was made. The check has to compute the
  // tag with the length as it was when the integrity ended the message, or it would fail here.
  EXPECT_TRUE(r.check_integrity(key_of(pw), std::strlen(pw)));
  // The same password without its last character must fail.
  EXPECT_FALSE(r.check_integrity(key_of(pw), std::strlen(pw) - 1));

  // Any change to a protected byte breaks the tag.
  auto tampered = m.bytes();
  // Byte 30 is the f in the user name, which starts at byte 24. The change makes it F and leaves
  // types and lengths alone, so the message still parses and only the tag can reveal it.
  tampered[30] ^= 0x20;
  StunReader t = parsed(tampered);
  EXPECT_FALSE(t.check_integrity(key_of(pw), std::strlen(pw)));
}

// The tag is an HMAC-SHA1 of 20 bytes, so one of 16 has to fail under any key. The message itself
// still parses.
TEST(StunBuilderTest, IntegrityOfTheWrongSizeDoesNotVerify) {
  StunMessage m(StunClass::request, stun_method::kBinding, StunTransactionId{});
  const std::uint8_t sixteen[16] = {};
  m.add_bytes(stun_attr::kMessageIntegrity, sixteen, sizeof sixteen);
  StunReader r = parsed(m.bytes());
  EXPECT_FALSE(r.check_integrity(key_of(""), 0));
  EXPECT_FALSE(r.check_integrity(key_of("k"), 1));
}

TEST(StunBuilderTest, RefusesWhatTheLengthFieldCannotSay) {
  StunMessage m(StunClass::indication, stun_method::kSend, StunTransactionId{});
  std::vector<std::uint8_t> big(65536, 1);
  // 65536 does not fit the attribute's own 16-bit length.
  EXPECT_FALSE(m.add_bytes(stun_attr::kData, big.data(), 65536));
  EXPECT_FALSE(m.add_bytes(stun_attr::kData, big.data(), 65529));  // 4 + 65532 > 65535
  EXPECT_EQ(m.size(), 20u);
  // The largest value that fits: 65528 needs no padding, and with its header the body is 65532,
  // the highest multiple of 4 the length field can hold.
  EXPECT_TRUE(m.add_bytes(stun_attr::kData, big.data(), 65528));
  EXPECT_EQ(m.size(), 20u + 65532);
  // Even the empty attribute's 4 bytes would make the body 65536, so nothing more can be added,
  // and each refusal leaves the size as it was.
  EXPECT_FALSE(m.add_fingerprint());
  EXPECT_FALSE(m.add_message_integrity(key_of("k"), 1));
  EXPECT_FALSE(m.add_empty(stun_attr::kUseCandidate));
  EXPECT_EQ(m.size(), 20u + 65532);
  // The field itself must agree with the bytes held; a wrapped length would pass the size checks
  // above.
  EXPECT_EQ((m.bytes()[2] << 8 | m.bytes()[3]) + 20u, m.size());
}

TEST(StunTransactionIdTest, ComesFromTheSourceOrIsZero) {
  // This source writes bytes and still reports failure. The zero id shows that the return value
  // decides and that the bytes written are thrown away.
  struct Broken : crypto::RandomSource {
    bool fill(std::uint8_t* out, std::size_t len) override {
      std::memset(out, 0x5a, len);
      return false;
    }
  } broken;
  EXPECT_EQ(StunTransactionId::random(broken), StunTransactionId{});

  // Equal seeds give equal ids, so the bytes do come from the source passed in. The second draw
  // from a differs because the first one moved it on.
  crypto::SeededRandom a(7), b(7);
  const auto x = StunTransactionId::random(a);
  EXPECT_EQ(x, StunTransactionId::random(b));
  EXPECT_NE(x, StunTransactionId::random(a));
  // Without an argument two ids in a row must differ, since answers are matched to requests by id.
  EXPECT_NE(StunTransactionId::random(), StunTransactionId::random());
}

}  // namespace
}  // namespace qn::ice
