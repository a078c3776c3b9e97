/*
 * Checks identities and the contact book through both the C++ wrapper and the raw C interface, so
 * that results and status codes are pinned on each side. The identity tests share one pair of
 * generated people and treat it as read-only. The contact tests each start from a fresh temporary
 * directory, write a book, then look at it again through a reopened handle or the C calls. Among
 * the failures, -1 answers a bad argument, -3 a file that cannot be read or saved, -4 a key or
 * signature that does not decode, and -6 a signature that does not match.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/crypto/vetted.h"
#include "engine/qn_api/qn_api.h"
#include "engine_binding/contacts.h"
#include "engine_binding/identity.h"

namespace qn {
namespace {

using identity::Fingerprint;
using identity::Identity;

struct People {
  Identity a, b;
};

// The first call generates both identities and later calls return the same pair, so RSA key
// generation is paid for once per process. The pair is never deleted, which keeps its handles
// usable until exit.
const People& people() {
  static People* p = [] {
    auto a = Identity::generate();
    auto b = Identity::generate();
    EXPECT_TRUE(a.ok() && b.ok());
    return new People{std::move(a).value(), std::move(b).value()};
  }();
  return *p;
}

TEST(IdentityApi, SignAndVerifyStatuses) {
  const auto& [a, b] = people();
  auto sig = a.sign("meet at nine");
  ASSERT_TRUE(sig.ok());
  // 256 bytes, the length of an RSA-2048 signature, make 86 base64 groups of four characters: 344.
  EXPECT_EQ(sig->size(), 344u);
  const std::string key = a.public_key();
  EXPECT_EQ(key.size(), 392u);
  EXPECT_TRUE(identity::verify(key, "meet at nine", *sig));
  EXPECT_EQ(qn_public_key_verify(key.c_str(), "meet at nine", sig->c_str()), 0);
  EXPECT_EQ(qn_public_key_verify(key.c_str(), "meet at ten", sig->c_str()), -6);
  EXPECT_EQ(qn_public_key_verify(b.public_key().c_str(), "meet at nine", sig->c_str()), -6);
  // Text that is not base64, or is empty, counts as malformed: -4. "AAAA" does decode, to three
  // bytes, so as a signature it only fails to match (-6), while as a key it cannot be parsed (-4).
  EXPECT_EQ(qn_public_key_verify(key.c_str(), "meet at nine", "not base64!"), -4);
  EXPECT_EQ(qn_public_key_verify(key.c_str(), "meet at nine", ""), -4);
  EXPECT_EQ(qn_public_key_verify(key.c_str(), "meet at nine", "AAAA"), -6);  // wrong length
  EXPECT_EQ(qn_public_key_verify("AAAA", "meet at nine", sig->c_str()), -4);
  EXPECT_EQ(qn_public_key_verify(nullptr, "x", sig->c_str()), -1);
  EXPECT_FALSE(identity::verify(key, std::string("meet\0", 5), *sig));
  // Handed over as a C string this would sign only "a", so the wrapper refuses the whole text with
  // -1.
  auto nul = a.sign(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code(), -1);
}

TEST(IdentityApi, SealedOnlyForTheRecipient) {
  const auto& [a, b] = people();
  auto v1 = identity::seal(b.public_key(), "to b");
  auto v2 = identity::seal_hybrid(b.public_key(), b.pq_public(), "to b, hybrid");
  ASSERT_TRUE(v1.ok() && v2.ok());
  EXPECT_EQ(b.open_sealed(*v1), "to b");
  EXPECT_EQ(b.open_sealed(*v2), "to b, hybrid");
  EXPECT_FALSE(a.open_sealed(*v1).has_value());
  EXPECT_FALSE(a.open_sealed(*v2).has_value());
  for (std::string changed : {*v1, *v2}) {
    // Picks a letter that surely differs from the one in place: writing 'A' every time would
    // change nothing where an 'A' already stood.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(b.open_sealed(changed).has_value());
  }
  EXPECT_EQ(b.pq_public().size(), 1580u);
  auto bad = identity::seal_hybrid(b.public_key(), "AAAA", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), -1);
  EXPECT_FALSE(identity::seal(b.public_key(), std::string("a\0", 2)).ok());
  EXPECT_FALSE(b.open_sealed(std::string("a\0", 2)).has_value());

  // An empty plaintext opens to 0 and a lone NUL.
  qn_identity* h = nullptr;
  // The round trip through the exported bytes gives the test a C handle of its own, which it has
  // to free.
  auto bytes = b.export_bytes();
  ASSERT_EQ(qn_identity_from_bytes(bytes.bytes().data(), bytes.bytes().size(), &h), 0);
  auto empty = identity::seal(b.public_key(), "");
  // Filled with 'x' so that a NUL written by the call can be told from an untouched buffer.
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(qn_open_sealed(h, empty->c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '\0');
  qn_identity_free(h);
}

// A signature, a seal or an opening longer than a first guess of the text's
// size is still made once: each costs an RSA private or public operation.
TEST(IdentityApi, EachSignatureSealAndOpeningIsMadeOnce) {
  const auto& [a, b] = people();
  const auto rsa = [] { return crypto::vetted_operations(crypto::Primitive::kRsa); };
  // The 3000 characters, and even the 344 of a signature, exceed the 256 bytes that read_c_string
  // offers by default. Asking for the size first and the text second would move the RSA counter by
  // 2 instead of 1.
  const std::string long_text(3000, 'x');
  std::uint64_t before = rsa();
  auto sig = a.sign(long_text);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(rsa() - before, 1u);
  for (bool hybrid : {false, true}) {
    before = rsa();
    auto sealed = hybrid ? identity::seal_hybrid(b.public_key(), b.pq_public(), long_text)
                         : identity::seal(b.public_key(), long_text);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(rsa() - before, 1u) << hybrid;
    before = rsa();
    EXPECT_EQ(b.open_sealed(*sealed), long_text);
    EXPECT_EQ(rsa() - before, 1u) << hybrid;
  }
}

// Each side combines its own private half with the other's public half, so both must reach the
// same MAC. Its 32 bytes encode to 44 base64 characters, and changing one letter of the text must
// change it.
TEST(IdentityApi, PairMacsAgree) {
  const auto& [a, b] = people();
  auto ab = a.pair_mac(b.dh_public(), "hello");
  auto ba = b.pair_mac(a.dh_public(), "hello");
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 44u);
  EXPECT_NE(*ab, *a.pair_mac(b.dh_public(), "hellO"));
  EXPECT_FALSE(a.pair_mac(std::array<std::uint8_t, 32>{}, "hello").has_value());
}

TEST(IdentityApi, HandlesExportAndFingerprints) {
  const auto& [a, b] = people();
  // A junk pointer, never followed, shows that a failing call overwrites the output rather than
  // leaving it as it was.
  qn_identity* h = reinterpret_cast<qn_identity*>(1);
  EXPECT_EQ(qn_identity_generate(1023, &h), -1);
  EXPECT_EQ(h, nullptr);  // cleared before anything else
  EXPECT_EQ(qn_identity_generate(2047, &h), -1);
  EXPECT_EQ(qn_identity_generate(2048, nullptr), -1);

  auto bytes = a.export_bytes();
  auto again = Identity::from_bytes(bytes.bytes());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->fingerprint(), a.fingerprint());
  EXPECT_TRUE(Identity::proves(bytes.bytes()));
  // One flipped bit leaves length and layout intact, so the refusal has to come from checking the
  // key's parts against each other.
  std::vector<std::uint8_t> broken = bytes.bytes();
  broken[broken.size() - 3] ^= 1;  // inside qinv
  auto refused = Identity::from_bytes(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), -1);

  std::vector<std::uint8_t> big(4097, 0);
  EXPECT_EQ(qn_identity_from_bytes(big.data(), big.size(), &h), -1);
  const auto len = static_cast<std::int32_t>(bytes.bytes().size());
  // The 0xEE filling reveals any partial write: a buffer one byte short must be refused before the
  // first byte is stored, while the exact length is enough and is returned.
  std::vector<std::uint8_t> out(len, 0xEE);
  EXPECT_EQ(qn_identity_export(a.handle(), out.data(), len - 1), -1);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
  EXPECT_EQ(qn_identity_export(a.handle(), out.data(), len), len);

  auto fp = Fingerprint::of_public_key(a.public_key());
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, a.fingerprint());
  EXPECT_EQ(Fingerprint::of_public_key("AAAA").error().code(), -4);
  EXPECT_EQ(fp->uri().size(), 57u);
  EXPECT_EQ(fp->display().size(), 19u);
  // The three spellings have 57, 52 and 64 characters, so the length alone picks the hex parser
  // for the last: 32 bytes at two digits each.
  for (const std::string& form : {fp->uri(), fp->uri().substr(5), fp->hex()}) {
    auto back = form.size() == 64 ? Fingerprint::from_hex(form) : Fingerprint::parse(form);
    ASSERT_TRUE(back.ok()) << form;
    EXPECT_EQ(*back, *fp) << form;
  }
  // Parsing ignores case and a hyphen between groups, as a fingerprint copied by hand may have
  // either.
  std::string lower = fp->uri().substr(5);
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(*Fingerprint::parse(lower.substr(0, 26) + "-" + lower.substr(26)), *fp);
  EXPECT_FALSE(Fingerprint::parse("qn://short").ok());
  EXPECT_FALSE(Fingerprint::from_hex(fp->hex().substr(1)).ok());
  EXPECT_FALSE(fp->words().empty());
}

// Gives each test its own directory and a path in it where no book exists yet; opening such a path
// yields an empty book. TearDown removes whatever the test left there, including a directory put
// in the book's place.
class ContactsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qn-book-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/contacts.qn";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

// Builds a fingerprint of 32 equal bytes, so tests can name distinct contacts by a small number
// without generating keys.
Fingerprint fp_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> b{};
  b.fill(v);
  return Fingerprint(b);
}

TEST_F(ContactsApi, SurviveReopenWithTrimmedNames) {
  {
    auto book = contacts::Contacts::open(path_);
    ASSERT_TRUE(book.ok());
    ASSERT_TRUE(book->add(fp_of(1), "  Bob  ", false).ok());
    // The name is wrapped in U+3000, U+00A0 and a tab, so trimming has to know Unicode spaces as
    // well as ASCII ones. The literal is split because the E of "Eve" is a hex digit and would
    // otherwise be read as part of \x80.
    ASSERT_TRUE(book->add(fp_of(2),
                          "\xE3\x80\x80"
                          "Eve\xC2\xA0\t",
                          true)
                    .ok());
    // Longer than the 256-byte default of read_c_string, so a name cut to a first guess would show
    // up after the reopen.
    ASSERT_TRUE(book->add(fp_of(3), std::string(1000, 'n'), false).ok());
    EXPECT_EQ(book->add(fp_of(4), std::string("a\0b", 3), false).error().code(), -1);
    ASSERT_TRUE(book->mark_verified(fp_of(1)).ok());
    EXPECT_EQ(book->remove(fp_of(9)).error().code(), -1);
  }
  auto book = contacts::Contacts::open(path_);
  ASSERT_TRUE(book.ok());
  auto list = book->list();
  // Three and not four: the name holding a NUL was refused and left no entry.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Bob");
  EXPECT_TRUE(list[0].verified);
  EXPECT_EQ(list[1].name, "Eve");
  EXPECT_EQ(list[2].name, std::string(1000, 'n'));
  EXPECT_EQ(list[2].fingerprint, fp_of(3).bytes());
  EXPECT_EQ(list[0].last_call_ms, 0u);
  EXPECT_FALSE(contacts::Contacts::open(std::string("a\0b", 3)).ok());
  // 0xFF occurs in no valid UTF-8, so this is a bad argument (-1) and not a file error (-3).
  EXPECT_EQ(contacts::Contacts::open("\xFF/contacts.qn").error().code(), -1);
}

// The pairing stamp is wall time, so the book's order survives a restart of
// the computer; a stamp written by an older build (steady clock, small) is
// still read as it stands.
TEST_F(ContactsApi, PairingStampIsWallTime) {
  const auto wall = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // Written before the open, which reads it. The third tab-separated field, 785081, is the pairing
  // stamp expected back unchanged.
  std::ofstream(path_) << fp_of(1).uri() << "\t0\t785081\t0\tOld\n";
  qn_contacts* h = nullptr;
  ASSERT_EQ(qn_contacts_open(path_.c_str(), &h), 0);
  // Reading the clock on both sides of the add brackets the new stamp, so no tolerance is needed.
  const std::uint64_t before = wall();
  ASSERT_EQ(qn_contacts_add(h, fp_of(2).bytes().data(), "New", 0), 0);
  const std::uint64_t after = wall();
  std::uint8_t fp[32];
  std::uint64_t old_stamp = 0, new_stamp = 0;
  ASSERT_EQ(qn_contacts_at(h, 0, fp, nullptr, 0, &old_stamp, nullptr, nullptr), 0);
  ASSERT_EQ(qn_contacts_at(h, 1, fp, nullptr, 0, &new_stamp, nullptr, nullptr), 0);
  qn_contacts_free(h);
  EXPECT_EQ(old_stamp, 785081u);
  EXPECT_GE(new_stamp, before);
  EXPECT_LE(new_stamp, after);
  auto book = contacts::Contacts::open(path_);
  ASSERT_TRUE(book.ok());
  ASSERT_EQ(book->list().size(), 2u);
  EXPECT_EQ(book->list()[0].paired_at_ms, 785081u);
  EXPECT_EQ(book->list()[1].paired_at_ms, new_stamp);
}

TEST_F(ContactsApi, CApiEdges) {
  qn_contacts* h = nullptr;
  ASSERT_EQ(qn_contacts_open(path_.c_str(), &h), 0);
  const auto alice = fp_of(7).bytes();
  ASSERT_EQ(qn_contacts_add(h, alice.data(), "Alice", 0), 0);
  ASSERT_EQ(qn_contacts_add(h, fp_of(8).bytes().data(), nullptr, 1), 0);
  std::uint8_t fp[32];
  // Room for three letters and the NUL, so "Alice" comes back as "Ali" while the call still
  // succeeds.
  char name[4];
  std::uint64_t paired = 0;
  std::int32_t verified = -1;
  EXPECT_EQ(qn_contacts_at(h, 0, fp, name, sizeof name, &paired, nullptr, &verified), 0);
  EXPECT_STREQ(name, "Ali");
  EXPECT_EQ(verified, 0);
  EXPECT_EQ(qn_contacts_at(h, 1, fp, name, sizeof name, nullptr, nullptr, &verified), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(qn_contacts_count(h), 2);
  // Two contacts make 0 and 1 the valid indexes; the first one past the end and a negative one are
  // both refused.
  EXPECT_EQ(qn_contacts_at(h, 2, fp, nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qn_contacts_at(h, -1, fp, nullptr, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(qn_contacts_count(nullptr), -1);

  // A failed save reports -3 and keeps the change in memory.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  // The file inside keeps the directory from being removed as empty or replaced by a rename, so
  // the save must fail.
  std::ofstream(path_ + "/x") << "x";
  EXPECT_EQ(qn_contacts_add(h, fp_of(9).bytes().data(), "Zed", 0), -3);
  EXPECT_EQ(qn_contacts_count(h), 3);
  // A contact that is not in the book gives -1 even now that saving fails.
  EXPECT_EQ(qn_contacts_remove(h, fp_of(1).bytes().data()), -1);
  qn_contacts_free(h);
  qn_contacts_free(nullptr);

  // A path whose directory part is a file cannot be read: -3.
  qn_contacts* h2 = reinterpret_cast<qn_contacts*>(1);
  // path_ + "/x" is the plain file made above, so the path runs through a non-directory. That
  // differs from a book that merely does not exist yet, which opens empty.
  EXPECT_EQ(qn_contacts_open((path_ + "/x/contacts.qn").c_str(), &h2), -3);
  EXPECT_EQ(h2, nullptr);
}

}  // namespace
}  // namespace qn
