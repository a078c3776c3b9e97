/*
 * Runs a session against a real folder and a keystore in memory, and checks what it answers as
 * well as what it leaves on disk. The usual path is to open a session, change contacts or blocks
 * through it, then open a second one on the same folder and compare the two. Both sessions share
 * the fixture's keystore, which is what lets the second open the first one's vault. Erasing the
 * key from that keystore makes the vault unreadable, and the tests use this to reach the refusals
 * and start_over. The last test does the same from several threads.
 */
#include "core/session/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/qr/testing/pictures.h"
#include "core/session/codes.h"
#include "core/session/tests/vault_fixture.h"

namespace ostrelid::session {
namespace {

namespace fs = std::filesystem;
using qn::identity::Fingerprint;
using testing::MemoryKeystore;

// Gives a different fingerprint for each n from 0 to 255, since the other 31 bytes are n. The
// fixed first byte puts the letters ab at the front of the hex form; without them peer(1) would be
// digits alone and upper(hex) would test nothing.
Fingerprint peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  b[0] = 0xab;
  return Fingerprint(b);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sessions live in a "profile" folder inside the temporary one, which does not exist until a test
// or the session creates it.
class IdentitySession : public testing::ProfileDir {
 protected:
  KeystoreSealer sealer() const {
    return KeystoreSealer("app.ostrelid.test", "identity-vault", keystore_);
  }
  std::string profile() const { return (dir_ / "profile").string(); }
  std::shared_ptr<Session> open() {
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and null is returned. Callers must check the pointer before they use it.
    auto s = Session::open(profile(), sealer());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? *s : nullptr;
  }

  std::shared_ptr<MemoryKeystore> keystore_ = std::make_shared<MemoryKeystore>();
};

TEST_F(IdentitySession, AnEmptyFolderGivesANewIdentityAndWritesOnlyTheVault) {
  auto session = open();
  ASSERT_TRUE(session);
  struct stat st {};
  ASSERT_EQ(::stat(profile().c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is private";
  ASSERT_EQ(::stat((profile() + "/identity.vault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(session->contacts().empty());
  std::set<std::string> names;
  // Reading the empty contact list above must not have created a contacts file, so the vault is
  // the sole name here.
  for (const auto& e : fs::directory_iterator(profile())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"identity.vault"}));

  auto exported = session->export_identity();
  // The first session is still alive, so two sessions on one folder are allowed at the same time.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint(), session->fingerprint());
  EXPECT_EQ(again->export_identity().bytes(), exported.bytes());
  EXPECT_TRUE(qn::identity::Identity::proves(exported.bytes()));

  // Without its key the vault can no longer be read. Open must then fail and not take the folder
  // for an empty one, which would replace the user's identity.
  keystore_->erase("app.ostrelid.test", "identity-vault");
  auto refused = Session::open(profile(), sealer());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSealedElsewhere);
}

TEST_F(IdentitySession, AddingAContactTakesEveryFormOfAnAddressButTheOwn) {
  auto session = open();
  ASSERT_TRUE(session);
  const MeCard me = session->me();
  for (const std::string& own : {me.uri, me.key, me.code, upper(me.key)}) {
    auto r = session->add_contact(own, "me");
    ASSERT_FALSE(r.ok()) << own;
    EXPECT_STREQ(r.error().kind(), "ThatIsYou");
  }
  // The last input is made of valid hex digits but is one short of the 64 a key needs.
  for (const std::string& bad :
       {std::string("hello"), std::string(), std::string("qn://"), std::string(63, 'a')}) {
    auto r = session->add_contact(bad, "x");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_STREQ(r.error().kind(), "NotAnAddress");
  }

  const Fingerprint a = peer(1), b = peer(2), c = peer(3);
  // Surrounding blanks, and the symbols in either case.
  std::string lowered = a.uri();
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(session->add_contact(" " + a.uri() + "\u00a0", "first").ok());
  // This is the same peer as the line before in another spelling, so it renames that contact. The
  // blanks around the name are trimmed as well.
  auto added = session->add_contact("  \t" + lowered + " \n", "  Ana ");
  ASSERT_TRUE(added.ok()) << added.error().kind();
  EXPECT_EQ(added->key, a.hex());
  EXPECT_EQ(added->display, a.display());
  EXPECT_EQ(added->name, "Ana");
  EXPECT_FALSE(added->verified);
  EXPECT_GT(added->paired_at_ms, 0u);
  EXPECT_EQ(added->last_call_ms, 0u);
  ASSERT_TRUE(session->add_contact(grouped_code(b.uri()), "Bo").ok());
  ASSERT_TRUE(session->add_contact(upper(c.hex()), "Cy").ok());
  // Four adds succeeded for three peers, so the two spellings of the first peer share one entry.
  EXPECT_EQ(session->contacts().size(), 3u);

  // The book refuses a name holding NUL.
  auto nul = session->add_contact(c.hex(), std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_STREQ(nul.error().kind(), "Store");
  EXPECT_EQ(nul.error().detail(), "invalid argument");
}

TEST_F(IdentitySession, RenamingVerifyingRemovingAndRestoring) {
  auto session = open();
  ASSERT_TRUE(session);
  const Fingerprint a = peer(1), b = peer(2), c = peer(3);
  ASSERT_TRUE(session->add_contact(a.hex(), "Ana").ok());
  ASSERT_TRUE(session->mark_verified(a.hex()).ok());
  // Adding again renames and keeps verified.
  auto again = session->add_contact(a.uri(), "Anna");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->name, "Anna");
  EXPECT_TRUE(again->verified);
  // The key is matched by value, not by its spelling: the upper-case form finds the contact and
  // leaves its verified mark in place.
  ASSERT_TRUE(session->rename(upper(a.hex()), "A.").ok());
  EXPECT_EQ(session->name_of(a.hex()), "A.");
  EXPECT_TRUE(session->contacts()[0].verified);

  // Renaming a stranger adds it, not verified.
  ASSERT_TRUE(session->rename(b.hex(), "Bo").ok());
  EXPECT_EQ(session->name_of(b.hex()), "Bo");

  EXPECT_EQ(session->rename("xyz", "n").error(), "invalid argument");
  EXPECT_EQ(session->mark_verified(c.hex()).error(), "invalid argument") << "no such contact";
  EXPECT_EQ(session->mark_verified("xyz").error(), "invalid argument");

  // restore_contact: an existing contact keeps its name, may gain verified.
  auto kept = session->restore_contact(b.hex(), "Other", true);
  ASSERT_TRUE(kept.ok());
  // False means that nothing was added, although the call succeeded and did change the verified
  // mark.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(session->name_of(b.hex()), "Bo");
  // The entry is looked up by key because its place in the list depends on pairing times, which
  // may be equal for contacts added this quickly.
  bool b_verified = false;
  for (const auto& v : session->contacts()) {
    if (v.key == b.hex()) b_verified = v.verified;
  }
  EXPECT_TRUE(b_verified);
  auto fresh = session->restore_contact(c.hex(), "Cy", true);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(*fresh);
  // The own address is passed over with a plain false here, where add_contact reports ThatIsYou. A
  // restore can therefore meet it without stopping.
  auto own = session->restore_contact(session->fingerprint().hex(), "me", false);
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(*own);
  EXPECT_EQ(session->restore_contact("bad", "x", false).error(), "invalid argument");

  EXPECT_TRUE(session->remove_contact(c.hex()));
  // The second removal finds nothing and says so, just as a malformed key does.
  EXPECT_FALSE(session->remove_contact(c.hex()));
  EXPECT_FALSE(session->remove_contact("bad"));
  EXPECT_EQ(session->name_of(c.hex()), std::nullopt);
  EXPECT_EQ(session->name_of("bad"), std::nullopt);

  // Every change is in the file: a new session sees the same book.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->contacts(), session->contacts());
}

TEST_F(IdentitySession, ContactsAreOrderedByLastCallThenPairing) {
  // No session has run yet, so the folder must be made before the book can be written into it.
  fs::create_directories(profile());
  std::ofstream book(profile() + "/contacts.qn");
  book << "# contacts\n";
  // The fields are separated by tabs: link, verified, paired at, last call, name. The second row
  // thus reads as verified, paired at 30 and never called.
  book << peer(1).uri() << "\t0\t10\t0\tTen\n";
  book << peer(2).uri() << "\t1\t30\t0\tThirty\n";
  book << peer(3).uri() << "\t0\t20\t5\tCalled\n";
  book << peer(4).uri() << "\t0\t10\t0\tTen again\n";
  // Closing flushes the rows to disk; a session opened earlier could read a partial book.
  book.close();
  auto session = open();
  ASSERT_TRUE(session);
  std::vector<std::string> order;
  for (const auto& v : session->contacts()) order.push_back(v.name);
  // Called comes first because 5 is the one call time above 0. The rest go by pairing time, newest
  // first: 30, then the two at 10, which come out in the order of the file.
  EXPECT_EQ(order, (std::vector<std::string>{"Called", "Thirty", "Ten", "Ten again"}));

  const nlohmann::ordered_json j = session->contacts()[1];
  EXPECT_EQ(j.dump(), R"({"key":")" + peer(2).hex() + R"(","display":")" + peer(2).display() +
                          R"(","name":"Thirty","verified":true,"blocked":false,"pairedAtMs":30,)"
                          R"("lastCallMs":0})");
}

TEST_F(IdentitySession, BlockingAndStanding) {
  auto session = open();
  ASSERT_TRUE(session);
  const Fingerprint a = peer(1), b = peer(2);
  ASSERT_TRUE(session->add_contact(a.hex(), "Ana").ok());
  EXPECT_EQ(session->standing(a.hex()), kContact);
  EXPECT_EQ(session->standing(upper(a.hex())), kContact);
  // Anyone who is not in the book is a request, and so is a key that cannot be parsed.
  EXPECT_EQ(session->standing(b.hex()), kRequest);
  EXPECT_EQ(session->standing("not a key"), kRequest);

  EXPECT_TRUE(session->block(upper(a.hex())));
  EXPECT_FALSE(session->block(a.hex())) << "already blocked";
  EXPECT_TRUE(session->block(b.hex()));
  EXPECT_TRUE(session->is_blocked(a.hex()));
  // A block outranks being a contact, so the order of these two checks in standing matters.
  EXPECT_EQ(session->standing(upper(a.hex())), kBlocked);
  EXPECT_EQ(session->standing(b.hex()), kBlocked);
  // A stranger can be blocked without entering the book: b is on the block list but not counted
  // here.
  ASSERT_EQ(session->contacts().size(), 1u);
  EXPECT_TRUE(session->contacts()[0].blocked);

  EXPECT_TRUE(session->unblock(b.hex()));
  EXPECT_FALSE(session->unblock(b.hex()));
  // Removing a contact leaves the block list alone.
  EXPECT_TRUE(session->remove_contact(a.hex()));
  EXPECT_TRUE(session->is_blocked(a.hex()));
  // Both directions must reach the disk: a stays blocked after its contact is gone, and the lifted
  // block on b does not come back.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->is_blocked(a.hex()));
  EXPECT_FALSE(reopened->is_blocked(b.hex()));
}

TEST_F(IdentitySession, TheOwnCardAndItsPictureReadBackAsTheLink) {
  auto session = open();
  ASSERT_TRUE(session);
  const MeCard me = session->me();
  const Fingerprint& fp = session->fingerprint();
  EXPECT_EQ(me.key, fp.hex());
  EXPECT_EQ(me.display, fp.display());
  EXPECT_EQ(me.words, fp.words());
  EXPECT_EQ(me.uri, fp.uri());
  EXPECT_EQ(me.code, grouped_code(fp.uri()));
  EXPECT_EQ(session->code_of(fp.hex()), me.code);
  EXPECT_EQ(session->code_of(upper(fp.hex())), me.code);
  EXPECT_EQ(session->code_of("abc"), std::nullopt);
  // A QR code of version v has 17 + 4v modules to a side, so 29 and 33 are versions 3 and 4.
  EXPECT_TRUE(me.qr.size == 29 || me.qr.size == 33) << me.qr.size;

  const nlohmann::ordered_json j = me;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "display", "words", "uri", "code", "qr"}));
  // The picture is a flat list with one entry per module, 841 for a side of 29.
  EXPECT_EQ(j["qr"]["dark"].size(), std::size_t{me.qr.size} * me.qr.size);

  // The link is drawn, encoded as PNG and read again, so it must come through the reader
  // unchanged.
  auto picture = qr::testing::canvas(480, 480);
  qr::testing::draw(picture, me.uri, 10, 10, 10);
  auto text = qr::read_qr(qr::testing::png(picture));
  ASSERT_TRUE(text.ok()) << qr::name(text.error());
  EXPECT_EQ(*text, me.uri);
}

TEST_F(IdentitySession, ImportAndStartOverChangeOnlyTheVault) {
  auto session = open();
  ASSERT_TRUE(session);
  const auto first = session->export_identity();
  const auto& other = testing::identity_bytes(0);
  // The static call works on the folder and knows nothing of the open session, which goes on with
  // the identity it holds in memory.
  ASSERT_TRUE(Session::replace_identity(profile(), sealer(), other).ok());
  EXPECT_EQ(session->export_identity().bytes(), first.bytes()) << "a running session keeps its own";
  auto after = open();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->export_identity().bytes(), other);

  auto refused = Session::start_over(profile(), sealer());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the keystore: the identity opens; nothing to start over");
  // Now neither the imported vault nor the displaced one can be opened, which is the condition
  // under which start_over agrees to act.
  keystore_->erase("app.ostrelid.test", "identity-vault");
  ASSERT_TRUE(Session::start_over(profile(), sealer()).ok());
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint(), after->fingerprint());
  // The import had moved the first identity to ".prev". Starting over sets both files aside and
  // deletes neither, so they could still be opened if the key came back.
  EXPECT_TRUE(fs::exists(profile() + "/identity.vault.unopened"));
  EXPECT_TRUE(fs::exists(profile() + "/identity.vault.prev.unopened"));
}

// Every operation from several threads at once; run under ThreadSanitizer.
TEST_F(IdentitySession, ConcurrentOperationsFromManyThreads) {
  auto session = open();
  ASSERT_TRUE(session);
  // 6 * 25 gives the numbers 0 to 149, which fit peer's single byte. No two threads therefore
  // share a key, and each result can be predicted while the threads still compete for the one
  // session. Raising the product above 256 would make keys repeat.
  constexpr int kThreads = 6, kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Fingerprint fp = peer(static_cast<std::uint8_t>(t * kRounds + i));
        const std::string key = fp.hex();
        if (!session->add_contact(fp.uri(), "n" + std::to_string(i)).ok()) ++failures;
        if (!session->rename(key, "r" + std::to_string(i)).ok()) ++failures;
        // The order of these two lines matters, as unblock returns true only for a key that is
        // blocked. In round 4 both run and the key ends unblocked; in round 2 just the first runs
        // and the block stays.
        if (i % 2 == 0 && !session->block(key)) ++failures;
        if (i % 4 == 0 && !session->unblock(key)) ++failures;
        (void)session->standing(key);
        (void)session->contacts();
        if (i % 8 == 0) {
          (void)session->me();
          if (session->export_identity().bytes().empty()) ++failures;
        }
        if (i % 5 == 0 && !session->remove_contact(key)) ++failures;
      }
    });
  }
  // The threads must have ended before the counter and the final state are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // What every thread left behind, in memory and in the files.
  std::size_t expected_contacts = 0, expected_blocked = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string key = peer(static_cast<std::uint8_t>(t * kRounds + i)).hex();
      // These repeat the conditions of the rounds. Of 25 rounds, five remove their contact and six
      // (2, 6, 10, 14, 18, 22) leave a block, so 120 contacts and 36 blocks are expected. Round 10
      // leaves a block without a contact.
      const bool kept = i % 5 != 0, blocked = i % 2 == 0 && i % 4 != 0;
      expected_contacts += kept;
      expected_blocked += blocked;
      EXPECT_EQ(session->name_of(key).has_value(), kept) << key;
      EXPECT_EQ(session->is_blocked(key), blocked) << key;
    }
  }
  // Reading the files back shows whether one thread's save overwrote another's change.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->contacts().size(), expected_contacts);
  std::size_t blocked = 0;
  for (int n = 0; n < kThreads * kRounds; ++n) blocked += reopened->is_blocked(peer(n).hex());
  EXPECT_EQ(blocked, expected_blocked);
}

}  // namespace
}  // namespace ostrelid::session
