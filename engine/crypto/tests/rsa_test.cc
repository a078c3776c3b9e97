#include "engine/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <fstream>

#include "engine/crypto/der.h"
#include "engine/crypto/tests/rsa_fixture.h"
#include "engine/crypto/vetted.h"

namespace qn::crypto {
namespace {

using testing::Bytes;
using testing::interop;

std::uint64_t rsa_count() { return vetted_operations(Primitive::kRsa); }

// One generated key for the binary: generation is slow under sanitizers.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    generated_ = new RsaPrivateKey;
    std::uint64_t before = rsa_count();
    generated_ok_ = rsa_generate(2048, *generated_);
    generation_counts_ = rsa_count() - before;
  }
  static void TearDownTestSuite() {
    generated_->wipe();
    delete generated_;
  }
  static RsaPrivateKey* generated_;
  static bool generated_ok_;
  static std::uint64_t generation_counts_;
};
RsaPrivateKey* Rsa::generated_ = nullptr;
bool Rsa::generated_ok_ = false;
std::uint64_t Rsa::generation_counts_ = 0;

TEST_F(Rsa, GeneratesA2048BitKeyWithE65537) {
  ASSERT_TRUE(generated_ok_);
  EXPECT_EQ(generation_counts_, 1u);
  EXPECT_EQ(generated_->n.bit_length(), 2048);
  EXPECT_EQ(generated_->e.used, 1);
  EXPECT_EQ(generated_->e.limbs[0], 65537u);
  EXPECT_TRUE(rsa_private_key_consistent(*generated_));

  std::uint64_t before = rsa_count();
  RsaPrivateKey k;
  for (int bits : {1023, 1025, 4104, 512, 0}) EXPECT_FALSE(rsa_generate(bits, k)) << bits;
  EXPECT_EQ(rsa_count(), before);  // size refusals are not counted
}

TEST_F(Rsa, SignVerifyAndOaepRoundTripWithOneCountEach) {
  ASSERT_TRUE(generated_ok_);
  const RsaPrivateKey& key = *generated_;
  std::uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i * 7);
  Bytes sig;
  std::uint64_t before = rsa_count();
  ASSERT_TRUE(rsa_sign_sha256(key, digest, sig));
  EXPECT_EQ(rsa_count() - before, 1u);  // the inner verification is not counted
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(rsa_verify_sha256(key.public_key(), digest, sig.data(), sig.size()));
  EXPECT_EQ(rsa_count() - before, 2u);

  Bytes bad = sig;
  bad[100] ^= 0x01;
  EXPECT_FALSE(rsa_verify_sha256(key.public_key(), digest, bad.data(), bad.size()));
  digest[5] ^= 0x80;
  EXPECT_FALSE(rsa_verify_sha256(key.public_key(), digest, sig.data(), sig.size()));
  before = rsa_count();
  EXPECT_FALSE(rsa_verify_sha256(key.public_key(), digest, sig.data(), 255));
  EXPECT_FALSE(rsa_verify_sha256(key.public_key(), digest, nullptr, 256));
  EXPECT_EQ(rsa_count(), before);

  Bytes msg(190, 0x3C), ct, pt;
  ASSERT_TRUE(rsa_oaep_encrypt(key.public_key(), msg.data(), msg.size(), ct));
  EXPECT_EQ(ct.size(), 256u);
  ASSERT_TRUE(rsa_oaep_decrypt(key, ct.data(), ct.size(), pt));
  EXPECT_EQ(pt, msg);
  EXPECT_EQ(rsa_count() - before, 2u);
  ASSERT_TRUE(rsa_oaep_encrypt(key.public_key(), nullptr, 0, ct));  // empty message
  ASSERT_TRUE(rsa_oaep_decrypt(key, ct.data(), ct.size(), pt));
  EXPECT_TRUE(pt.empty());

  before = rsa_count();
  Bytes big(191, 0x3C);
  EXPECT_FALSE(rsa_oaep_encrypt(key.public_key(), big.data(), big.size(), ct));
  EXPECT_FALSE(rsa_oaep_decrypt(key, ct.data(), 255, pt));
  EXPECT_FALSE(rsa_oaep_decrypt(key, nullptr, 256, pt));
  EXPECT_EQ(rsa_count(), before);

  ASSERT_TRUE(rsa_oaep_encrypt(key.public_key(), msg.data(), msg.size(), ct));
  ct[10] ^= 0x04;
  pt = {1, 2, 3};
  EXPECT_FALSE(rsa_oaep_decrypt(key, ct.data(), ct.size(), pt));
  EXPECT_TRUE(pt.empty());
  EXPECT_EQ(ERR_peek_error(), 0u);  // no stale errors for the next library user
}

TEST(RsaInterop, PythonCiphertextAndSignatures) {
  const auto& ref = interop();
  RsaPrivateKey key = ref.key();
  Bytes ct = ref.bytes("oaep_ciphertext"), pt;
  ASSERT_TRUE(rsa_oaep_decrypt(key, ct.data(), ct.size(), pt));
  EXPECT_EQ(pt, ref.bytes("oaep_message"));

  // PKCS#1 v1.5 is deterministic: ours must equal Python's byte for byte.
  Bytes digest = ref.bytes("signed_digest"), sig;
  ASSERT_TRUE(rsa_sign_sha256(key, digest.data(), sig));
  EXPECT_EQ(sig, ref.bytes("signature"));
  Bytes theirs = ref.bytes("signature");
  EXPECT_TRUE(rsa_verify_sha256(key.public_key(), digest.data(), theirs.data(), theirs.size()));

  // The key built once signs the same bytes on every call, each one counted.
  auto signer = RsaSigner::make(key);
  ASSERT_TRUE(signer);
  const std::uint64_t before = rsa_count();
  for (int i = 0; i < 2; ++i) {
    Bytes again;
    ASSERT_TRUE(signer->sign_sha256(digest.data(), again));
    EXPECT_EQ(again, theirs);
  }
  EXPECT_EQ(rsa_count() - before, 2u);

  // The key built once decrypts as the key given each time, counted, and
  // refuses what the other refuses.
  Bytes opened{9};
  ASSERT_TRUE(signer->oaep_decrypt(ct.data(), ct.size(), opened));
  EXPECT_EQ(opened, ref.bytes("oaep_message"));
  EXPECT_EQ(rsa_count() - before, 3u);
  EXPECT_FALSE(signer->oaep_decrypt(ct.data(), ct.size() - 1, opened));
  EXPECT_FALSE(signer->oaep_decrypt(nullptr, ct.size(), opened));
  EXPECT_EQ(rsa_count() - before, 3u);
  Bytes flipped = ct;
  flipped[10] ^= 0x04;
  opened = {1, 2, 3};
  EXPECT_FALSE(signer->oaep_decrypt(flipped.data(), flipped.size(), opened));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A key whose parts do not belong together must not sign or decrypt, even
// though the library would repair a bad CRT value on its own.
TEST(RsaInterop, InconsistentKeysAreRefused) {
  const RsaPrivateKey good = interop().key();
  ASSERT_TRUE(rsa_private_key_consistent(good));
  Bytes digest = interop().bytes("signed_digest");
  Bytes ct = interop().bytes("oaep_ciphertext");
  auto bump = [](BigInt& v) {
    v.limbs[0] ^= 2;  // keeps odd values odd
  };
  const struct {
    const char* name;
    BigInt RsaPrivateKey::*field;
  } cases[] = {{"qinv", &RsaPrivateKey::qinv}, {"dp", &RsaPrivateKey::dp},
               {"dq", &RsaPrivateKey::dq},     {"d", &RsaPrivateKey::d},
               {"p", &RsaPrivateKey::p},       {"q", &RsaPrivateKey::q},
               {"n", &RsaPrivateKey::n},       {"e", &RsaPrivateKey::e}};
  for (const auto& c : cases) {
    RsaPrivateKey k = good;
    bump(k.*c.field);
    Bytes sig, pt;
    EXPECT_FALSE(rsa_private_key_consistent(k)) << c.name;
    EXPECT_FALSE(RsaSigner::make(k)) << c.name;
    EXPECT_FALSE(rsa_sign_sha256(k, digest.data(), sig)) << c.name;
    EXPECT_TRUE(sig.empty()) << c.name;
    EXPECT_FALSE(rsa_oaep_decrypt(k, ct.data(), ct.size(), pt)) << c.name;
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
  // An unreduced qinv (p itself) is refused too.
  RsaPrivateKey k = good;
  k.qinv = k.p;
  EXPECT_FALSE(rsa_private_key_consistent(k));
}

// Writes ours.txt for gen.py --check-ours (Python and the openssl command
// check our DER, ciphertext and signature). Run by hand when regenerating.
TEST(RsaInterop, DISABLED_WriteOurs) {
  const auto& ref = interop();
  RsaPrivateKey key = ref.key();
  Bytes der, ct, sig;
  ASSERT_TRUE(rsa_public_key_to_spki(key.public_key(), der));
  Bytes msg = {'o', 'u', 'r', 's'};
  ASSERT_TRUE(rsa_oaep_encrypt(key.public_key(), msg.data(), msg.size(), ct));
  Bytes digest = ref.bytes("signed_digest");
  ASSERT_TRUE(rsa_sign_sha256(key, digest.data(), sig));
  std::ofstream f(std::string(OSTRELID_FIXTURES) + "/rsa/ours.txt");
  f << "# Made by our code (RsaInterop.DISABLED_WriteOurs); checked by gen.py --check-ours.\n"
    << "spki = " << test::hex(der) << "\n"
    << "oaep_message = " << test::hex(msg) << "\n"
    << "oaep_ciphertext = " << test::hex(ct) << "\n"
    << "signature = " << test::hex(sig) << "\n";
}

}  // namespace
}  // namespace qn::crypto
