/*
 * Runs Entry on a private bus, with a real keyring daemon or with none, so libsecret, the bus and
 * the search for locked items all take part. Tests that talk to the keyring build the
 * PrivateSession first, as it sets the environment that libsecret reads, and keep one Held across
 * their calls. The last test needs neither, since Entry::make checks its names without the bus.
 */
#include "core/keyring/keyring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/keyring/testing/private_session.h"

namespace ostrelid::keyring {
namespace {

using testing::PrivateSession;

// Gives an empty vector for a missing entry, so the comparisons below detect a missing one only
// because each expected value is non-empty.
std::vector<std::uint8_t> bytes_of(std::optional<SecretBytes>& s) {
  return s.has_value() ? s->bytes() : std::vector<std::uint8_t>{};
}

TEST(Keyring, StoresReadsReplacesAndRemovesBinarySecrets) {
  PrivateSession session(PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(session.ok()) << session.error();
  auto key = Entry::make("app.ostrelid.test", "identity-vault");
  auto other = Entry::make("app.ostrelid.test", "proxy-password");
  ASSERT_TRUE(key.ok() && other.ok());
  Held held;

  auto missing = key->read(held);
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_FALSE(missing->has_value());

  // A key's bytes, NUL and high bytes included, come back exactly.
  std::vector<std::uint8_t> first(32);
  // The cast keeps the low byte: 0, 37, 74, 111, 148, and at i = 7 the product 259 becomes 3.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 37);
  ASSERT_TRUE(key->write(first, held).ok());
  const std::string pw = "pä ss";
  ASSERT_TRUE(
      other->write({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()}, held).ok());
  auto got = key->read(held);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(bytes_of(*got), first);

  // Shorter than the first value and starting with NUL, so neither leftover bytes nor a cut at the
  // first NUL would pass.
  const std::vector<std::uint8_t> second = {0, 0, 0xff};
  ASSERT_TRUE(key->write(second, held).ok());
  got = key->read(held);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(bytes_of(*got), second);

  ASSERT_TRUE(key->remove(held).ok());
  got = key->read(held);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(key->remove(held).ok()) << "removing a missing entry is no failure";

  // The other user's entry under the same service is untouched.
  auto kept = other->read(held);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(bytes_of(*kept), std::vector<std::uint8_t>(pw.begin(), pw.end()));
}

TEST(Keyring, WithoutAKeyringDaemonEveryCallFailsWithText) {
  PrivateSession session(PrivateSession::Keyring::kAbsent);
  ASSERT_TRUE(session.ok()) << session.error();
  auto entry = Entry::make("app.ostrelid.test", "identity-vault");
  ASSERT_TRUE(entry.ok());
  Held held;
  auto read = entry->read(held);
  ASSERT_FALSE(read.ok()) << "a missing keyring is not a missing entry";
  EXPECT_FALSE(read.error().text.empty());
  const std::vector<std::uint8_t> secret(32, 7);
  auto written = entry->write(secret, held);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().text.empty());
  EXPECT_FALSE(entry->remove(held).ok());
}

// A locked collection whose unlock prompt nobody answers: the entry that
// exists must not read as missing, or a caller would make a new secret.
TEST(Keyring, ALockedEntryFailsAndComesBackWhenUnlocked) {
  PrivateSession session(PrivateSession::Keyring::kUnlocked);
  ASSERT_TRUE(session.ok()) << session.error();
  auto key = Entry::make("app.ostrelid.test", "identity-vault");
  auto absent = Entry::make("app.ostrelid.test", "proxy-password");
  ASSERT_TRUE(key.ok() && absent.ok());
  Held held;
  const std::vector<std::uint8_t> stored(32, 0x5a);
  ASSERT_TRUE(key->write(stored, held).ok());
  // lock speaks to the daemon over the session's own connection and does not take KEYSTORE, so it
  // can run while held is alive.
  ASSERT_TRUE(session.lock());

  auto locked = key->read(held);
  ASSERT_FALSE(locked.ok()) << "a locked entry read as " << (locked->has_value() ? "present" : "missing");
  EXPECT_EQ(locked.error().text, kLocked);
  // The collection is just as locked for this entry, but the search finds no locked item under its
  // name, so read reports it missing rather than failed.
  auto missing = absent->read(held);
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(key->write(std::vector<std::uint8_t>(32, 1), held).ok());

  ASSERT_TRUE(session.unlock());
  auto back = key->read(held);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(bytes_of(*back), stored);
}

TEST(Keyring, RefusesNamesTheBusCannotCarry) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length: "a\0b"sv has three characters, where a plain literal would
  // stop at the NUL and pass as "a".
  for (const std::string_view name : {""sv, "a\0b"sv, "\xff\xfe"sv}) {
    EXPECT_FALSE(Entry::make(name, "user").ok()) << ::testing::PrintToString(name);
    EXPECT_FALSE(Entry::make("service", name).ok()) << ::testing::PrintToString(name);
  }
  EXPECT_TRUE(Entry::make("app.ostrelid.test", "proxy-password").ok());
}

}  // namespace
}  // namespace ostrelid::keyring
