/*
 * Tests how RSA public keys are written and read in two encodings: the DER SubjectPublicKeyInfo
 * form and a compact form with two-byte lengths. Small builders put DER together from nested byte
 * strings, so a refusal case can differ from a good key in one chosen detail. The fixture key
 * supplies the modulus and the reference encoding, and OpenSSL serves as an independent reader.
 * Refusal tests also check that the caller's key keeps its old contents.
 */
#include "engine/crypto/der.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "engine/crypto/tests/rsa_fixture.h"

namespace qn::crypto {
namespace {

using testing::Bytes;
using testing::interop;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the length bytes as given and does not check them against the content, which lets tests
// write lengths that DER forbids.
Bytes tlv_len(std::uint8_t tag, const Bytes& len, const Bytes& content) {
  return cat({{tag}, len, content});
}

// Picks the shortest length form. For example 13 becomes 0D, 200 becomes 81 C8 and 290 becomes 82
// 01 22. Two length bytes are the most it writes, so content must stay below 65536 bytes.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  std::size_t n = content.size();
  if (n < 0x80) return tlv_len(tag, {static_cast<std::uint8_t>(n)}, content);
  if (n < 0x100) return tlv_len(tag, {0x81, static_cast<std::uint8_t>(n)}, content);
  return tlv_len(tag, {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                 content);
}

const Bytes kRsaOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// Differs from kRsaOid in the last byte only, so a reader that compared just the prefix would
// accept it.
const Bytes kPssOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
const Bytes kNull = {0x05, 0x00};
// Built during start-up from kRsaOid and kNull. Constants in one source file are initialised in
// order of definition, so those two must stay above this line.
const Bytes kAlg = tlv(0x30, cat({tlv(0x06, kRsaOid), kNull}));
const Bytes kE = tlv(0x02, {0x01, 0x00, 0x01});

Bytes modulus() { return interop().bytes("n"); }
// The modulus has its top bit set, and a DER INTEGER is signed, so a zero byte in front keeps it
// positive. The "negative modulus" case leaves that byte out.
Bytes int_n() { return tlv(0x02, cat({{0x00}, modulus()})); }
// bits_content must begin with the BIT STRING's count of unused bits, which is 00 for a
// well-formed key.
Bytes spki_of(const Bytes& alg, const Bytes& bits_content) {
  return tlv(0x30, cat({alg, tlv(0x03, bits_content)}));
}
Bytes spki_ints(const Bytes& ints) { return spki_of(kAlg, cat({{0x00}, tlv(0x30, ints)})); }

bool reads(const Bytes& der) {
  RsaPublicKey key;
  return rsa_public_key_from_spki(der.data(), der.size(), key);
}

TEST(Spki, WritesTheStandardBytesAndReadsThemBack) {
  RsaPublicKey key = interop().key().public_key();
  Bytes der;
  ASSERT_TRUE(rsa_public_key_to_spki(key, der));
  EXPECT_EQ(der, interop().bytes("spki"));  // Python's encoding, byte for byte
  // The modulus INTEGER takes 261 bytes and the exponent 5, their SEQUENCE 270, the BIT STRING
  // 275, the algorithm 15 and the outer header 4, which gives 294. Base64 turns each 3 bytes into
  // 4 characters, hence 392.
  EXPECT_EQ(der.size(), 294u);
  EXPECT_EQ(rsa_public_key_to_spki_base64(key).size(), 392u);
  RsaPublicKey back;
  ASSERT_TRUE(rsa_public_key_from_spki_base64(rsa_public_key_to_spki_base64(key), back));
  EXPECT_EQ(BigInt::compare(back.n, key.n), 0);
  EXPECT_EQ(BigInt::compare(back.e, key.e), 0);
  // One leading space is enough for refusal; the decoder does not skip white space.
  EXPECT_FALSE(rsa_public_key_from_spki_base64(" " + rsa_public_key_to_spki_base64(key), back));

  RsaPublicKey zero_e{key.n, BigInt{}};
  // The marker byte shows that a failed write leaves the output as it was. The Base64 form has no
  // status to return, so it signals failure with an empty string.
  der = {0x42};
  EXPECT_FALSE(rsa_public_key_to_spki(zero_e, der));
  EXPECT_EQ(der, Bytes{0x42});
  EXPECT_EQ(rsa_public_key_to_spki_base64(zero_e), "");
}

TEST(Spki, OpenSslReadsWhatWeWrite) {
  RsaPublicKey key = interop().key().public_key();
  Bytes der;
  ASSERT_TRUE(rsa_public_key_to_spki(key, der));
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate one.
  const std::uint8_t* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(pkey, nullptr);
  // Starting from null makes OpenSSL allocate the number, which the test then owns and frees.
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  Bytes nb(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, nb.data());
  EXPECT_EQ(nb, modulus());
  BN_free(n);
  EVP_PKEY_free(pkey);
}

TEST(Spki, SmallIntegersAndAKeyTooSmallForOaep) {
  // e = 3 and a 512-bit modulus: the reader takes them, OAEP refuses the size.
  Bytes n512(64, 0xC3);
  // The last byte makes the modulus odd. The first, C3, has its top bit set, so the length is
  // exactly 512 bits and the INTEGER needs a leading zero.
  n512.back() = 0x01;
  Bytes der = spki_ints(cat({tlv(0x02, cat({{0x00}, n512})), tlv(0x02, {0x03})}));
  RsaPublicKey key;
  ASSERT_TRUE(rsa_public_key_from_spki(der.data(), der.size(), key));
  EXPECT_EQ(key.n.bit_length(), 512);
  Bytes written;
  ASSERT_TRUE(rsa_public_key_to_spki(key, written));
  EXPECT_EQ(written, der);
  Bytes out;
  std::uint8_t msg[1] = {1};
  EXPECT_FALSE(rsa_oaep_encrypt(key, msg, 1, out));
}

TEST(Spki, RefusesEveryOtherEncoding) {
  const Bytes good = spki_ints(cat({int_n(), kE}));
  // Proves the base encoding is accepted, so the refusals below come from the detail each case
  // changes.
  ASSERT_TRUE(reads(good));
  Bytes n_even = modulus();
  n_even.back() &= 0xFE;
  Bytes truncated = good;
  truncated.pop_back();
  // The first byte 40 keeps the number positive without a zero in front, and the last byte is odd,
  // so size is what sets this case apart.
  Bytes big_int(521, 0x11);  // 521 significant bytes after the zero
  big_int[0] = 0x40;
  Bytes long_outer = good;  // outer length written 82 01 22 -> 82 01 23 + 1 byte
  const struct {
    const char* name;
    Bytes der;
  } cases[] = {
      {"trailing byte", cat({good, {0x00}})},
      {"truncated", truncated},
      {"empty", {}},
      {"length 81 03 (short form required)",
       spki_ints(cat({int_n(), tlv_len(0x02, {0x81, 0x03}, {0x01, 0x00, 0x01})}))},
      {"length 82 00 0D",
       tlv(0x30, cat({tlv_len(0x30, {0x82, 0x00, 0x0D}, cat({tlv(0x06, kRsaOid), kNull})),
                      tlv(0x03, cat({{0x00}, tlv(0x30, cat({int_n(), kE}))}))}))},
      {"indefinite length 80", tlv_len(0x30, {0x80}, cat({good, {0x00, 0x00}}))},
      {"length 83", tlv_len(0x30, {0x83, 0x00, 0x01, 0x22}, Bytes(good.begin() + 4, good.end()))},
      {"outer length past the end",
       cat({{0x30, 0x82, 0x01, 0x23}, Bytes(good.begin() + 4, good.end())})},
      {"outer SET", tlv(0x31, Bytes(good.begin() + 4, good.end()))},
      {"RSASSA-PSS identifier", spki_of(tlv(0x30, cat({tlv(0x06, kPssOid), kNull})),
                                        cat({{0x00}, tlv(0x30, cat({int_n(), kE}))}))},
      {"missing NULL",
       spki_of(tlv(0x30, tlv(0x06, kRsaOid)), cat({{0x00}, tlv(0x30, cat({int_n(), kE}))}))},
      {"NULL with content", spki_of(tlv(0x30, cat({tlv(0x06, kRsaOid), {0x05, 0x01, 0x00}})),
                                    cat({{0x00}, tlv(0x30, cat({int_n(), kE}))}))},
      {"bytes after NULL", spki_of(tlv(0x30, cat({tlv(0x06, kRsaOid), kNull, kNull})),
                                   cat({{0x00}, tlv(0x30, cat({int_n(), kE}))}))},
      {"BIT STRING with 1 unused bit", spki_of(kAlg, cat({{0x01}, tlv(0x30, cat({int_n(), kE}))}))},
      {"OCTET STRING for BIT STRING",
       tlv(0x30, cat({kAlg, tlv(0x04, cat({{0x00}, tlv(0x30, cat({int_n(), kE}))}))}))},
      {"bytes after RSAPublicKey",
       spki_of(kAlg, cat({{0x00}, tlv(0x30, cat({int_n(), kE})), {0x00}}))},
      {"superfluous zero 02 02 00 05", spki_ints(cat({int_n(), tlv(0x02, {0x00, 0x05})}))},
      {"negative modulus", spki_ints(cat({tlv(0x02, modulus()), kE}))},
      {"empty INTEGER", spki_ints(cat({int_n(), tlv(0x02, {})}))},
      {"INTEGER of 521 significant bytes", spki_ints(cat({tlv(0x02, big_int), kE}))},
      {"INTEGER content over 1025 bytes", spki_ints(cat({tlv(0x02, Bytes(1026, 0x01)), kE}))},
      {"even modulus", spki_ints(cat({tlv(0x02, cat({{0x00}, n_even})), kE}))},
      {"e = 0", spki_ints(cat({int_n(), tlv(0x02, {0x00})}))},
      {"even e", spki_ints(cat({int_n(), tlv(0x02, {0x01, 0x00, 0x00})}))},
      {"third INTEGER", spki_ints(cat({int_n(), kE, kE}))},
      {"only one INTEGER", spki_ints(int_n())},
  };
  for (const auto& c : cases) {
    RsaPublicKey key{BigInt{}, BigInt{}};
    // 99 is a marker that must survive, since a reader that stored fields before finishing its
    // checks would overwrite it.
    key.e.set_u32(99);
    EXPECT_FALSE(rsa_public_key_from_spki(c.der.data(), c.der.size(), key)) << c.name;
    EXPECT_EQ(key.e.limbs[0], 99u) << c.name << ": key touched";
  }
  RsaPublicKey key;
  EXPECT_FALSE(rsa_public_key_from_spki(nullptr, 0, key));
}

// The compact form hashed into fingerprints.
TEST(HandshakeForm, SerializesAndReadsBack) {
  RsaPublicKey key = interop().key().public_key();
  Bytes form = key.serialize();
  // Two length bytes, 256 for the modulus, two more and 3 for the exponent make 263.
  ASSERT_EQ(form.size(), 263u);
  EXPECT_EQ(Bytes(form.begin(), form.begin() + 2), (Bytes{0x01, 0x00}));
  EXPECT_EQ(Bytes(form.end() - 5, form.end()), (Bytes{0x00, 0x03, 0x01, 0x00, 0x01}));
  RsaPublicKey back;
  ASSERT_TRUE(RsaPublicKey::deserialize(form.data(), form.size(), back));
  EXPECT_EQ(back.serialize(), form);

  // Leading zero bytes in n and e = 3 are accepted.
  Bytes lead = cat({{0x01, 0x01, 0x00}, modulus(), {0x00, 0x01, 0x03}});
  ASSERT_TRUE(RsaPublicKey::deserialize(lead.data(), lead.size(), back));
  EXPECT_EQ(BigInt::compare(back.n, key.n), 0);
  EXPECT_EQ(back.e.limbs[0], 3u);
}

TEST(HandshakeForm, Refusals) {
  Bytes n = modulus();
  // 128 bytes starting with 7F give 1023 bits. The value is odd, so only its size can be at fault.
  Bytes n1023(128, 0xFF);
  n1023[0] = 0x7F;
  Bytes n_even = n;
  n_even.back() ^= 1;
  // Writes each length as two bytes, high byte first, from the real size, so these cases carry
  // consistent lengths and fail on the values or sizes themselves.
  auto form = [](const Bytes& nn, const Bytes& e) {
    std::uint8_t l1[2] = {static_cast<std::uint8_t>(nn.size() >> 8),
                          static_cast<std::uint8_t>(nn.size())};
    std::uint8_t l2[2] = {static_cast<std::uint8_t>(e.size() >> 8),
                          static_cast<std::uint8_t>(e.size())};
    return cat({Bytes(l1, l1 + 2), nn, Bytes(l2, l2 + 2), e});
  };
  Bytes good = form(n, {0x01, 0x00, 0x01});
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"too short", {0x00, 0x01, 0x00}},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte over", cat({good, {0x00}})},
      {"L1 = 0", form({}, {0x03})},
      {"L1 = 513", form(cat({{0x00}, Bytes(512, 0xFF)}), {0x03})},
      {"n of 1023 bits", form(n1023, {0x03})},
      {"even n", form(n_even, {0x03})},
      {"e = 1", form(n, {0x01})},
      {"e = 0", form(n, {0x00})},
      {"even e", form(n, {0x01, 0x00, 0x00})},
      {"L2 = 0", form(n, {})},
      {"e of 9 bytes", form(n, Bytes(9, 0x01))},
  };
  for (const auto& c : cases) {
    RsaPublicKey key;
    key.e.set_u32(99);
    EXPECT_FALSE(RsaPublicKey::deserialize(c.data.data(), c.data.size(), key)) << c.name;
    EXPECT_EQ(key.e.limbs[0], 99u) << c.name;
  }
  RsaPublicKey key;
  // 263 is the size of a well-formed key, so here the null pointer alone is the reason for
  // refusal.
  EXPECT_FALSE(RsaPublicKey::deserialize(nullptr, 263, key));
}

}  // namespace
}  // namespace qn::crypto
