/*
 * Checks SHA-256, SHA-1, MD5, HMAC and HKDF against published vectors and against their own
 * alternative call styles. The same message is fed whole, in pieces, or through a prepared key,
 * and the digest must not depend on which. Hash objects take updates, then finish, and are reset
 * before the next message. Other tests pin down edges where behaviour changes, such as HMAC keys
 * around the 64-byte block and the longest HKDF output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/crypto/hmac.h"
#include "engine/crypto/legacy_hash.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"

namespace qn::crypto {
namespace {

using test::bytes;
using test::hex;
using test::unhex;

std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) {
  return std::vector<std::uint8_t>(n, b);
}

TEST(Sha256, KnownAnswersAndIncremental) {
  std::uint8_t out[32];
  auto abc = bytes("abc");
  Sha256::hash(abc.data(), abc.size(), out);
  EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Null is allowed when the length is 0 and gives the digest of the empty message.
  Sha256::hash(nullptr, 0, out);
  EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Fed in odd pieces, then reused after reset.
  auto msg = bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  Sha256 h;
  h.update(msg.data(), 5);
  // An empty update in mid-message must not change the state.
  h.update(msg.data() + 5, 0);
  h.update(msg.data() + 5, msg.size() - 5);
  h.finish(out);
  EXPECT_EQ(hex(out, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // finish ends a computation, so reset is needed before the object takes a new message.
  h.reset();
  h.update(abc.data(), abc.size());
  h.finish(out);
  EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One row can carry a digest for either hash or both. The long-key vectors use 131 bytes for
// SHA-256 and 80 for SHA-1, so those rows fill in only one.
struct MacCase {
  std::vector<std::uint8_t> key, data;
  std::string sha256, sha1;  // empty: not a vector for that hash
};

TEST(Hmac, Rfc4231AndRfc2202) {
  const MacCase cases[] = {
      {repeat(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0xaa, 131), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", ""},
      {repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2", ""},
  };
  for (const auto& c : cases) {
    // Adds the key to failure messages, which otherwise would not tell which row failed.
    SCOPED_TRACE(hex(c.key));
    if (!c.sha256.empty()) {
      std::uint8_t out[32];
      hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
      EXPECT_EQ(hex(out, 32), c.sha256);
      // Incremental, split mid-message.
      HmacSha256 h;
      h.init(c.key.data(), c.key.size());
      // The split at 3 needs data of at least 3 bytes, or the size subtraction below would wrap.
      // The shortest data here, "Hi There", has 8.
      h.update(c.data.data(), 3);
      h.update(c.data.data() + 3, c.data.size() - 3);
      h.finish(out);
      EXPECT_EQ(hex(out, 32), c.sha256);
      // A prepared key gives the same tag every time, and so does a copy.
      HmacSha256Key prepared, copy;
      prepared.set(c.key.data(), c.key.size());
      copy.copy_from(prepared);
      // The prepared key is used twice in a row to show that tag does not consume it, then the
      // copy is tried.
      for (const HmacSha256Key* k : {&prepared, &prepared, &copy}) {
        // Clearing the buffer keeps a tag left from the previous round from passing as the new
        // one.
        std::memset(out, 0, sizeof out);
        k->tag(c.data.data(), c.data.size(), out);
        EXPECT_EQ(hex(out, 32), c.sha256);
      }
    }
    if (!c.sha1.empty()) {
      std::uint8_t out[20];
      hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
      EXPECT_EQ(hex(out, 20), c.sha1);
    }
  }
}

TEST(Hmac, KeyOfExactlyOneBlockIsUsedAsIs) {
  // A 64-byte key must not be hashed first: compare with the padded form of
  // a 63-byte key plus one zero byte, which HMAC treats identically.
  auto k63 = repeat(0x42, 63);
  auto k64 = k63;
  k64.push_back(0);
  auto msg = bytes("block");
  std::uint8_t a[32], b[32];
  // HMAC pads short keys with zeros to 64 bytes, so both calls end up with the same key block.
  hmac_sha256(k63.data(), 63, msg.data(), msg.size(), a);
  hmac_sha256(k64.data(), 64, msg.data(), msg.size(), b);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  // 65 bytes are hashed first, so appending a zero now changes the tag.
  auto k65 = k64;
  k65.push_back(0);
  // The key is still 63 bytes of 0x42 followed by zeros, but at 65 bytes its digest takes its
  // place, so the tag must differ from a.
  hmac_sha256(k65.data(), 65, msg.data(), msg.size(), b);
  EXPECT_NE(hex(a, 32), hex(b, 32));
}

TEST(Hkdf, Rfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    // The lengths are not multiples of the 32-byte block: 42 takes one block and 10 bytes, 82
    // takes two and 18, so the last block is cut short.
    std::size_t len;
    std::string okm;
  } cases[] = {
      {repeat(0x0b, 22), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
             "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
             "404142434445464748494a4b4c4d4e4f"),
       unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
             "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
             "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
             "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
             "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.len);
    // In the last row salt and info are empty vectors whose data() may be null, so null with
    // length 0 has to be accepted.
    ASSERT_TRUE(hkdf_sha256(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), c.info.data(),
                            c.info.size(), out.data(), out.size()));
    EXPECT_EQ(hex(out), c.okm);
  }
}

TEST(Hkdf, SaltDefaultsLengthsAndLimit) {
  auto ikm = bytes("input key material");
  const std::uint8_t zeros[32] = {};
  std::uint8_t a[33], b[33], c[32];
  ASSERT_TRUE(hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, a, 33));
  // A missing salt stands for 32 zero bytes. At 33 bytes the output reaches one byte into the
  // second block, so the chaining between blocks is compared too.
  ASSERT_TRUE(hkdf_sha256(zeros, 32, ikm.data(), ikm.size(), nullptr, 0, b, 33));
  EXPECT_EQ(hex(a, 33), hex(b, 33));
  ASSERT_TRUE(hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, c, 32));
  EXPECT_EQ(hex(a, 32), hex(c, 32));  // a longer output only adds blocks

  std::uint8_t untouched = 0x5a;
  // Asking for no output succeeds and writes nothing.
  EXPECT_TRUE(hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, &untouched, 0));
  EXPECT_EQ(untouched, 0x5a);
  // HKDF numbers its blocks with a single byte from 1 to 255, so 255 times 32, or 8160 bytes, is
  // the most it can give. One byte more is refused.
  std::vector<std::uint8_t> big(8161, 0x77);
  EXPECT_FALSE(hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, big.data(), 8161));
  EXPECT_TRUE(hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, big.data(), 8160));
}

TEST(Md5, Rfc1321Suite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character message leaves no room for padding in its first block, and the 80-digit one
  // fills a block and carries 16 bytes over.
  for (const auto& [msg, want] : cases) {
    auto m = bytes(msg);
    std::uint8_t out[16];
    Md5 h;
    h.update(m.data(), m.size());
    h.finish(out);
    EXPECT_EQ(hex(out, 16), want) << msg;
    // Byte-at-a-time feeding exercises the top-up path.
    h.reset();
    // The empty message makes no update call at all, so there finish runs straight after reset.
    for (auto b : m) h.update(&b, 1);
    h.finish(out);
    EXPECT_EQ(hex(out, 16), want) << msg;
  }
}

TEST(Sha1, Fips180Vectors) {
  std::uint8_t out[20];
  auto abc = bytes("abc");
  Sha1::hash(abc.data(), abc.size(), out);
  EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto two = bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  Sha1::hash(two.data(), two.size(), out);
  EXPECT_EQ(hex(out, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // One million 'a' in uneven chunks.
  std::vector<std::uint8_t> chunk(997, 'a');
  Sha1 h;
  std::size_t left = 1000000;
  while (left > 0) {
    std::size_t n = std::min(left, chunk.size());
    h.update(chunk.data(), n);
    left -= n;
  }
  h.finish(out);
  EXPECT_EQ(hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

}  // namespace
}  // namespace qn::crypto
