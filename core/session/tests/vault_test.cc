/*
 * Checks how a vault keeps an identity in a sealed file whose key lives in a keystore, and above
 * all that a failure never costs the user that identity. Each call to vault() builds a new object
 * over the same folder and keystore, so a second call stands for the next start of the program.
 * The tests damage a file, or make the keystore fail or lose its key, then look at the result, the
 * file names, the stored bytes and the number of identities made. The last tests repeat the main
 * paths with a real keyring.
 */
#include "core/session/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/keyring/testing/private_session.h"
#include "core/session/session.h"
#include "core/session/tests/vault_fixture.h"

namespace ostrelid::session {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::identity_bytes;
using testing::MemoryKeystore;
using testing::read_bytes;
using testing::write_bytes;

constexpr std::string_view kService = "app.ostrelid.test";
constexpr std::string_view kUser = "identity-vault";

// Gives empty bytes for a failed load, so a comparison with a real identity fails instead of
// crashing.
Bytes secret_of(const Loaded& loaded) {
  if (auto* o = std::get_if<Opened>(&loaded)) return o->secret.bytes();
  if (auto* c = std::get_if<Created>(&loaded)) return c->secret.bytes();
  return {};
}

// The placeholder differs from the texts the tests expect, so an unexpected success shows up
// readably in the message.
std::string failure_of(const Loaded& loaded) {
  auto* f = std::get_if<Failed>(&loaded);
  return f ? f->text : "(no failure)";
}

// The counters and the keystore live in the fixture because the vaults themselves are thrown away
// after each call.
class VaultTest : public testing::ProfileDir {
 protected:
  KeystoreSealer sealer() const {
    return KeystoreSealer(std::string(kService), std::string(kUser), keystore_);
  }
  // A vault whose new identities are the prepared ones, counted.
  Vault vault() {
    // The lambda holds this, so a vault from here must not outlive the test. A forced failure
    // returns before the counter moves, which keeps made_ equal to the number of identities handed
    // out.
    auto make = [this]() -> qn::Result<SecretBytes, VaultError> {
      if (make_fails_) return qn::fail(VaultError{VaultError::Core{"invalid argument"}});
      return SecretBytes(identity_bytes(made_++));
    };
    auto is_identity = [](std::span<const std::uint8_t> b) {
      return qn::identity::Identity::proves(b);
    };
    // The prepared identities are predictable: the first one made is identity_bytes(0), the next
    // identity_bytes(1).
    return Vault(dir_.string(), sealer(), is_identity, make);
  }
  // sealed_file seals bytes with the current key into a whole vault file.
  Bytes sealed_file(const Bytes& plain) {
    // Sealing makes a key if the keystore has none. A test can thus call this first and have load
    // open the result with that same key.
    auto sealed = sealer().seal(plain);
    EXPECT_TRUE(sealed.ok());
    return vault::encode(*sealed);
  }
  Bytes current() const { return read_bytes(dir_ / "identity.vault"); }

  std::shared_ptr<MemoryKeystore> keystore_ = std::make_shared<MemoryKeystore>();
  // Doubles as the index of the next prepared identity.
  std::size_t made_ = 0;
  bool make_fails_ = false;
};

TEST_F(VaultTest, FirstStartMakesOneIdentityThatTheNextStartOpens) {
  Loaded first = vault().load();
  ASSERT_TRUE(std::holds_alternative<Created>(first)) << failure_of(first);
  EXPECT_EQ(secret_of(first), identity_bytes(0));
  // The file is an 18-byte header, the sealed bytes at their original length and a 16-byte tag.
  EXPECT_EQ(current().size(), 18 + identity_bytes(0).size() + 16);
  auto key = keystore_->entry(kService, kUser);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(file("identity.vault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This load stands for a second start; made_ staying at 1 shows that it read the file and did
  // not make an identity.
  Loaded second = vault().load();
  ASSERT_TRUE(std::holds_alternative<Opened>(second)) << failure_of(second);
  EXPECT_EQ(secret_of(second), identity_bytes(0));
  EXPECT_EQ(made_, 1u);
  EXPECT_EQ(names(), (std::set<std::string>{"identity.vault"}));
  EXPECT_EQ(keystore_->entry(kService, kUser), key) << "the key is never rotated";
}

TEST_F(VaultTest, FileFormatChecksAndDamagedFilesNeverLeadToANewIdentity) {
  ASSERT_TRUE(std::holds_alternative<Created>(vault().load()));
  const Bytes good = current();
  ASSERT_EQ(good[0], 'O');
  auto decoded = vault::decode(good);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(vault::encode(*decoded), good);
  // 34 is the smallest layout, 18 + 16 with nothing sealed between. Decode looks at the layout and
  // not at the tag, so it accepts this cut although it would not open.
  EXPECT_TRUE(vault::decode(Bytes(good.begin(), good.begin() + 34)).has_value()) << "34 bytes";

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each change starts from an intact copy, so a case has a single fault. Bytes 0 to 3 are the
  // magic, byte 4 the version and byte 5 the nonce length.
  auto changed = [&](std::size_t at, std::uint8_t to) {
    Bytes b = good;
    b[at] = to;
    return b;
  };
  const Case cases[] = {
      {"33 bytes", Bytes(good.begin(), good.begin() + 33)},
      {"wrong magic", changed(3, 'L')},
      {"version 2", changed(4, 2)},
      {"nonce length 11", changed(5, 11)},
      {"a flipped tag bit", changed(good.size() - 1, good.back() ^ 1)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The flipped bit leaves the layout valid, so that case decodes and fails later, when the tag
    // is checked with the key. Comparing with a std::string compares the text and not the
    // pointers.
    if (c.what != std::string("a flipped tag bit")) {
      EXPECT_FALSE(vault::decode(c.bytes));
    }
    write_bytes(dir_ / "identity.vault", c.bytes);
    Loaded loaded = vault().load();
    // The right key is still in the keystore, so what fails here is the file itself. The text is
    // the same as for a missing key.
    EXPECT_EQ(failure_of(loaded), kSealedElsewhere);
    EXPECT_EQ(current(), c.bytes) << "load writes nothing";
    EXPECT_EQ(names(), (std::set<std::string>{"identity.vault"}));
  }
  EXPECT_EQ(made_, 1u);
}

TEST_F(VaultTest, ADeletedKeyFailsWithoutMakingAnotherOrTouchingTheFile) {
  ASSERT_TRUE(std::holds_alternative<Created>(vault().load()));
  const Bytes stored = current();
  // The file is intact from here on; just the key is gone.
  keystore_->erase(kService, kUser);
  EXPECT_EQ(failure_of(vault().load()), kSealedElsewhere);
  EXPECT_FALSE(keystore_->entry(kService, kUser).has_value()) << "open never makes a key";
  EXPECT_EQ(current(), stored);

  // The sealer on its own names the exact cause, which load folds into its general text.
  auto sealed = vault::decode(stored);
  auto opened = sealer().open(*sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text(), "the keystore: the keystore has no key");
}

TEST_F(VaultTest, KeysOfTheWrongLengthAndOtherKeysAreRefused) {
  // This is sealed before a key is planted, so the key that made it is replaced in the loop and
  // never returns.
  const vault::Sealed sealed = *vault::decode(sealed_file(identity_bytes(0)));
  // One byte either side of the required 32. Both seal and open must refuse the key, and seal must
  // not quietly replace it with a new one.
  for (std::size_t n : {31u, 33u}) {
    keystore_->plant(kService, kUser, Bytes(n, 7));
    auto s = sealer().seal(Bytes{1, 2, 3});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "the keystore: the stored key is not 32 bytes");
    auto o = sealer().open(sealed);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().text(), "the keystore: the stored key is not 32 bytes");
  }
  // The length is right this time, so the refusal comes from the failed decryption and has a
  // different text.
  keystore_->plant(kService, kUser, Bytes(32, 9));
  auto o = sealer().open(sealed);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text(), "the keystore: the vault does not open with this key");
}

TEST_F(VaultTest, KeyringFailuresCarryTheKeyringsText) {
  // Seal looks for an existing key before it makes one, so a failed read stops it. Each failure is
  // switched off again before the next one, so just one is active at a time.
  keystore_->fail_reads("no answer on the bus");
  auto s = sealer().seal(Bytes{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "the keystore: no answer on the bus");
  keystore_->fail_reads(std::nullopt);

  // No key has been kept so far, so seal has to write a new one and meets this failure.
  keystore_->fail_writes("collection is locked");
  s = sealer().seal(Bytes{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "the keystore: collection is locked");
  keystore_->fail_writes(std::nullopt);

  // This case has a text of its own: the keystore reports no error, yet the new key is not there
  // afterwards. Sealing with it would give a file that could never be opened.
  keystore_->drop_writes(true);
  s = sealer().seal(Bytes{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "the keystore: the new key was not kept");
  // And load, failing the same way, removes the file it could not keep.
  EXPECT_EQ(failure_of(vault().load()), kNotKept);
  EXPECT_TRUE(names().empty());
}

// A keyring that does not answer may still hold the key: every operation on
// an existing vault stops with its text, and no file or key is touched.
TEST_F(VaultTest, AKeyringThatDoesNotAnswerLeavesAnExistingVaultAlone) {
  ASSERT_TRUE(std::holds_alternative<Created>(vault().load()));
  const Bytes stored = current();
  // A second file that would also open gives start_over and replace something more to disturb.
  write_bytes(dir_ / "identity.vault.prev", stored);
  const auto files = names();
  // Counting writes catches a key that is rewritten, which a look at the files would miss.
  const int writes = keystore_->writes();
  keystore_->fail_reads("the keyring is locked");
  const std::string text = "the keystore: the keyring is locked";

  // The text is the keyring's own and not kSealedElsewhere, because no answer does not prove that
  // the key is gone.
  EXPECT_EQ(failure_of(vault().load()), text);
  auto over = vault().start_over();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), text);
  auto replaced = vault().replace(identity_bytes(1));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().text(), text);
  EXPECT_EQ(names(), files);
  EXPECT_EQ(current(), stored);
  EXPECT_EQ(keystore_->writes(), writes);

  // Once reads work again the same identity opens, so the failed calls did no lasting harm.
  keystore_->fail_reads(std::nullopt);
  Loaded again = vault().load();
  ASSERT_TRUE(std::holds_alternative<Opened>(again)) << failure_of(again);
  EXPECT_EQ(secret_of(again), identity_bytes(0));
}

TEST_F(VaultTest, MakingOrKeepingANewIdentityCanFail) {
  make_fails_ = true;
  EXPECT_EQ(failure_of(vault().load()), "no identity could be made: the core: invalid argument");
  EXPECT_TRUE(names().empty());
  // The identity is made before the key is asked for, so this failure leaves the keystore unused.
  EXPECT_EQ(keystore_->writes(), 0);

  make_fails_ = false;
  keystore_->fail_writes("denied");
  // Now an identity is made but cannot be sealed. Load must not leave a file behind, or the next
  // start would find a vault it cannot open.
  EXPECT_EQ(failure_of(vault().load()), kNotKept);
  EXPECT_TRUE(names().empty());
}

TEST_F(VaultTest, BytesThatDecryptButAreNoIdentityDoNotOpen) {
  // The bytes are sealed with the right key, so decryption succeeds and it is the identity check
  // that turns them away.
  write_bytes(dir_ / "identity.vault", sealed_file(Bytes(100, 0x42)));
  EXPECT_EQ(failure_of(vault().load()), kSealedElsewhere);
  EXPECT_FALSE(vault().open_file(current()).has_value());
}

TEST_F(VaultTest, APreviousFileStandsInForADamagedCurrentOne) {
  const Bytes prev = sealed_file(identity_bytes(1));
  write_bytes(dir_ / "identity.vault.prev", prev);
  // 40 bytes is above the minimum of 34, so the content is at fault and not the length.
  write_bytes(dir_ / "identity.vault", Bytes(40, 1));
  Loaded loaded = vault().load();
  ASSERT_TRUE(std::holds_alternative<Opened>(loaded)) << failure_of(loaded);
  EXPECT_EQ(secret_of(loaded), identity_bytes(1));
  // Load does more than read the previous file: it also puts its bytes back as the current one.
  EXPECT_EQ(current(), prev);

  // Only the previous file, no current one: the same, no new identity.
  fs::remove(dir_ / "identity.vault");
  loaded = vault().load();
  EXPECT_EQ(secret_of(loaded), identity_bytes(1));
  EXPECT_EQ(current(), prev);
  // Even with no current file, a previous one means that this is not a first start.
  EXPECT_EQ(made_, 0u);
}

TEST_F(VaultTest, ReplaceKeepsTheDisplacedFileUnderAFreeName) {
  const Bytes garbage(5, 1);
  ASSERT_TRUE(std::holds_alternative<Created>(vault().load()));
  const Bytes first = current();
  // The bytes are checked before a file is moved, so a bad import changes nothing.
  auto refused = vault().replace(garbage);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "that is not an identity");
  EXPECT_EQ(names(), (std::set<std::string>{"identity.vault"}));
  EXPECT_EQ(current(), first);

  // The current file opens: it becomes the previous one, unchanged.
  ASSERT_TRUE(vault().replace(identity_bytes(1)).ok());
  // The bytes are moved as they are and not sealed again, so the old file still opens with the
  // same key.
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.prev"), first);
  EXPECT_EQ(secret_of(vault().load()), identity_bytes(1));

  // Files that do not open go to the first free ".unopened" name; an
  // earlier one is never overwritten.
  const Bytes dead1(50, 1), dead2(50, 2);
  // The damaged file is written over the identity put in place just before, so the next replace
  // has something it cannot open to set aside.
  write_bytes(dir_ / "identity.vault", dead1);
  ASSERT_TRUE(vault().replace(identity_bytes(2)).ok());
  write_bytes(dir_ / "identity.vault", dead2);
  ASSERT_TRUE(vault().replace(identity_bytes(2)).ok());
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.unopened"), dead1);
  // The first free name has no number and counting goes on from 2.
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.unopened.2"), dead2);
  // A file that does not open must not take the ".prev" name, since that would push out an
  // identity that can still be read.
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.prev"), first);
  EXPECT_EQ(secret_of(vault().load()), identity_bytes(2));
}

TEST_F(VaultTest, ReplaceFailuresLeaveTheOldIdentityReachable) {
  ASSERT_TRUE(std::holds_alternative<Created>(vault().load()));
  const Bytes first = current();
  // ".prev" cannot be written: a non-empty folder stands there.
  fs::create_directories(dir_ / "identity.vault.prev" / "x");
  auto r = vault().replace(identity_bytes(1));
  ASSERT_FALSE(r.ok());
  // The old file has to be set aside before the new one is written. When that step fails, replace
  // stops with the current file still in place.
  EXPECT_TRUE(std::holds_alternative<VaultError::Io>(r.error().value));
  EXPECT_EQ(current(), first);
  // The obstacle is cleared so that the next failure can come from the keystore alone.
  fs::remove_all(dir_ / "identity.vault.prev");

  keystore_->fail_writes("denied");
  // With no key and no way to write one, the old file cannot be opened and the new identity cannot
  // be sealed.
  keystore_->erase(kService, kUser);
  r = vault().replace(identity_bytes(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the keystore: the keystore would not keep the identity");
  // The old file is moved before sealing fails and stays under its new name, so its bytes are not
  // lost.
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.unopened"), first)
      << "without a key the old file no longer opened, so it was kept aside";
}

TEST_F(VaultTest, StartOverMovesUnopenedFilesAsideUnderFreeNumbers) {
  ASSERT_TRUE(std::holds_alternative<Created>(vault().load()));
  auto refused = vault().start_over();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the keystore: the identity opens; nothing to start over");

  const Bytes dead(60, 3), dead_prev(60, 4);
  write_bytes(dir_ / "identity.vault", dead);
  write_bytes(dir_ / "identity.vault.prev", dead_prev);
  // With the plain name and ".2" taken, the next free one is ".3". The previous file has its own
  // row of names, so it starts without a number.
  write_bytes(dir_ / "identity.vault.unopened", Bytes(40, 5));
  write_bytes(dir_ / "identity.vault.unopened.2", Bytes(40, 6));
  ASSERT_TRUE(vault().start_over().ok());
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.unopened.3"), dead);
  EXPECT_EQ(read_bytes(dir_ / "identity.vault.prev.unopened"), dead_prev);
  // The old previous file must be out of the way, or a later load could turn to it again.
  EXPECT_FALSE(fs::exists(dir_ / "identity.vault.prev"));
  // Index 0 went to the first load, so the fresh identity is 1 and two were made in total.
  EXPECT_EQ(secret_of(vault().load()), identity_bytes(1));
  EXPECT_EQ(made_, 2u);
}

TEST_F(VaultTest, StartOverIsRefusedWhileOnlyThePreviousFileOpens) {
  const Bytes prev = sealed_file(identity_bytes(0));
  write_bytes(dir_ / "identity.vault.prev", prev);
  // Here the current file is damaged, but the key and the previous file are good.
  write_bytes(dir_ / "identity.vault", Bytes(40, 9));
  auto r = vault().start_over();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the keystore: the identity opens; nothing to start over");
  // start_over first tries to load. That succeeds through the previous file and repairs the
  // current one on the way, so there is nothing to give up.
  EXPECT_EQ(current(), prev) << "the previous file was copied over the damaged one";
}

TEST_F(VaultTest, StartOverThatCannotKeepTheNewIdentityReportsLoadsText) {
  // No key exists in this test, so after the damaged file is moved a new key would be needed, and
  // writing it is denied.
  write_bytes(dir_ / "identity.vault", Bytes(40, 9));
  keystore_->fail_writes("denied");
  auto r = vault().start_over();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the keystore: " + std::string(kNotKept));
  // The move is not undone when the new identity fails: the damaged file keeps its new name and no
  // half-made vault stands beside it.
  EXPECT_EQ(names(), (std::set<std::string>{"identity.vault.unopened"}));
}

TEST_F(VaultTest, StartOverThatCannotMoveAFileReportsTheSystemsError) {
  // A folder so deep that "identity.vault" can still be named but its
  // ".unopened" companion is longer than a path may be.
  fs::path deep = dir_;
  while (deep.string().size() + 1 + 14 < 4087 - 200) deep /= std::string(200, 'd');
  // The 16 taken off are two separators and the 14 characters of "identity.vault". From a
  // 20-character folder the loop stops at 4040, so this part is 31 long and 4040 + 1 + 31 + 1 + 14
  // is 4087. Adding the nine of ".unopened" gives 4096, one more than Linux allows besides the
  // closing NUL.
  deep /= std::string(4087 - deep.string().size() - 1 - 15, 'e');
  ASSERT_TRUE(fs::create_directories(deep));
  // This local name hides the fixture's current(), which would look in the wrong folder.
  const std::string current = (deep / "identity.vault").string();
  ASSERT_EQ(current.size(), 4087u);
  write_bytes(current, Bytes(40, 9));
  // The test expects start_over to stop at the move, so what the make function returns does not
  // matter.
  Vault deep_vault(deep.string(), sealer(), qn::identity::Identity::proves,
                   [] { return qn::Result<SecretBytes, VaultError>(SecretBytes()); });
  auto r = deep_vault.start_over();
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(std::holds_alternative<VaultError::Io>(r.error().value));
  EXPECT_EQ(r.error().text(), std::make_error_code(std::errc::filename_too_long).message());
  // The file that could not be moved stays where it was, with its bytes unchanged.
  EXPECT_EQ(read_bytes(current), Bytes(40, 9));
}

// The main paths against a real keyring daemon on a private bus.
TEST_F(VaultTest, RealKeyringFirstStartSecondStartAndADeletedKey) {
  keyring::testing::PrivateSession desktop(keyring::testing::PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  // Without a keystore argument the sealer uses the real keyring. The name is qualified because
  // the fixture's own vault() would be found first.
  auto real = [&] {
    return session::vault(dir_.string(), KeystoreSealer("app.ostrelid.test", "identity-vault"));
  };

  Loaded first = real().load();
  ASSERT_TRUE(std::holds_alternative<Created>(first)) << failure_of(first);
  // This identity is really generated and not prepared, so it can be checked for validity but not
  // compared with a known value.
  ASSERT_TRUE(qn::identity::Identity::proves(secret_of(first)));
  const Bytes stored = current();
  Loaded second = real().load();
  ASSERT_TRUE(std::holds_alternative<Opened>(second)) << failure_of(second);
  EXPECT_EQ(secret_of(second), secret_of(first));

  // The entry has the same service and user names as the sealer, so removing it takes away the
  // vault's key.
  auto entry = keyring::Entry::make("app.ostrelid.test", "identity-vault");
  {
    keyring::Held held;
    ASSERT_TRUE(entry->remove(held).ok());
  }
  EXPECT_EQ(failure_of(real().load()), kSealedElsewhere);
  EXPECT_EQ(current(), stored);
  keyring::Held held;
  auto after = entry->read(held);
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_FALSE(after->has_value()) << "open never makes a key";
}

// A keyring that stays locked (the unlock prompt is never answered) must
// not read as one without a key: nothing is made, moved or written, and the
// same identity opens once the keyring is unlocked.
TEST_F(VaultTest, RealLockedKeyringNeverCostsTheIdentity) {
  keyring::testing::PrivateSession desktop(keyring::testing::PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  auto real_sealer = [] { return KeystoreSealer("app.ostrelid.test", "identity-vault"); };
  auto entry = keyring::Entry::make("app.ostrelid.test", "identity-vault");
  // An error and a missing key both give empty bytes, so callers must check the length before they
  // rely on the result.
  auto stored_key = [&] {
    keyring::Held held;
    auto got = entry->read(held);
    return got.ok() && got->has_value() ? (*got)->bytes() : Bytes{};
  };

  auto first = Session::open(dir_.string(), real_sealer());
  ASSERT_TRUE(first.ok()) << first.error();
  const auto fingerprint = (*first)->fingerprint().hex();
  const Bytes key = stored_key();
  ASSERT_EQ(key.size(), 32u);
  const Bytes stored = current();
  const auto files = names();

  ASSERT_TRUE(desktop.lock());
  // The text must be the locked one; the text for a missing key would mean that locked was taken
  // for absent.
  const std::string locked = "the keystore: " + std::string(keyring::kLocked);
  auto refused = Session::open(dir_.string(), real_sealer());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), locked);
  auto over = Session::start_over(dir_.string(), real_sealer());
  ASSERT_FALSE(over.ok()) << "start over moved a vault the keyring may still open";
  EXPECT_EQ(over.error().text(), locked);
  auto replaced = Session::replace_identity(dir_.string(), real_sealer(), identity_bytes(1));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().text(), locked);
  // These two checks cover the three refused calls together: no name was added or removed, and the
  // current file was not rewritten.
  EXPECT_EQ(names(), files);
  EXPECT_EQ(current(), stored);

  ASSERT_TRUE(desktop.unlock());
  // The key itself is compared as well, since a key replaced during the refusals would leave the
  // old vault unreadable.
  EXPECT_EQ(stored_key(), key);
  auto again = Session::open(dir_.string(), real_sealer());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->fingerprint().hex(), fingerprint);
}

TEST_F(VaultTest, RealLockedKeyringMakesNoVaultAndNoKey) {
  keyring::testing::PrivateSession desktop(keyring::testing::PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  ASSERT_TRUE(desktop.lock());
  auto real = session::vault(dir_.string(), KeystoreSealer("app.ostrelid.test", "identity-vault"));
  // With no vault in the folder load goes on to make an identity, so the result is kNotKept and
  // not the keyring's text as it is for an existing vault.
  EXPECT_EQ(failure_of(real.load()), kNotKept);
  EXPECT_TRUE(names().empty());
  // The entry can be read once the keyring is open again, which shows whether a key slipped in
  // while it was locked.
  ASSERT_TRUE(desktop.unlock());
  auto entry = keyring::Entry::make("app.ostrelid.test", "identity-vault");
  keyring::Held held;
  auto key = entry->read(held);
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_FALSE(key->has_value());
}

}  // namespace
}  // namespace ostrelid::session
