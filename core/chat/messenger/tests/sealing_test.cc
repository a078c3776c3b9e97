// The batch sealer's choices and the receiver's check, on identities in
// memory: what each card in a directory leads to, and which received items
// the check refuses.
#include <gtest/gtest.h>

#include <set>

#include "core/chat/auth.h"
#include "core/chat/envelope_text.h"
#include "core/chat/messenger/receive.h"
#include "core/chat/messenger/send.h"
#include "engine/crypto/base64.h"

namespace ostrelid::chat::send {
namespace {

using auth::Card;
using qn::identity::Identity;
using signal::SignalMessage;

// A sends, B receives and C is the outsider. The identities are made once for the suite and
// shared, so a test that needs a variation changes a copied directory, card or message, never an
// identity.
class Sealing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Identity(std::move(Identity::generate()).value());
    b_ = new Identity(std::move(Identity::generate()).value());
    c_ = new Identity(std::move(Identity::generate()).value());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
  }
  static std::string b_uri() { return b_->fingerprint().uri(); }
  // b_directory: B's lookup as the server gives it, both cards valid.
  static rendezvous::Directory b_directory() {
    rendezvous::Directory d;
    d.identity_key = b_->public_key();
    d.dh = auth::card_of(*b_);
    d.pq = auth::pq_card_of(*b_);
    return d;
  }
  // signed_by: a card of `key` signed by `signer` over B's statement.
  static Card dh_card(const std::string& key, const Identity& signer) {
    // Key and signer are separate so that a case can spoil one alone: a good key signed by A, or a
    // key of the wrong length properly signed by B.
    return Card{key, signer.sign(auth::dh_card_statement(b_uri(), key)).value()};
  }
  static std::string b64(std::size_t n) {
    // The result is valid base64 of exactly n bytes, which leaves the length as the only thing
    // wrong with a key built from it.
    std::vector<std::uint8_t> bytes(n, 7);
    return qn::crypto::base64_encode(bytes.data(), bytes.size());
  }
  // opened: item as B opens it, with the version byte of its sealing.
  static std::pair<int, SignalMessage> opened(const std::string& item) {
    // The version is the first byte of the decoded item, read before opening. An empty item gives
    // -1, which matches no expected version. The checks are EXPECT because ASSERT needs a function
    // that returns void.
    std::vector<std::uint8_t> raw;
    EXPECT_TRUE(qn::crypto::base64_decode(item, raw));
    auto text = b_->open_sealed(item);
    EXPECT_TRUE(text);
    auto message = SignalMessage::decode(text.value_or(""));
    EXPECT_TRUE(message);
    return {raw.empty() ? -1 : raw[0], message.value_or(SignalMessage{})};
  }
  // one_item: a sealed item from A to B carrying body, opened.
  static SignalMessage one_item(const std::string& body) {
    auto sealed = seal_batch(*a_, b_uri(), b_directory(), {body});
    EXPECT_TRUE(sealed);
    return opened(sealed->items.at(0)).second;
  }

  static Identity* a_;
  static Identity* b_;
  static Identity* c_;
};

Identity* Sealing::a_ = nullptr;
Identity* Sealing::b_ = nullptr;
Identity* Sealing::c_ = nullptr;

TEST_F(Sealing, TheCardsOfTheDirectoryChooseProofAndSealing) {
  // The two expectations vary independently. pair_mac says whether items carry ak, dh and dhsig
  // instead of sig, which depends on both sides' DH cards; version is the sealing's first byte, 2
  // with a usable PQ card and 1 without. A bad card changes its own column and does not fail the
  // batch.
  struct Case {
    const char* name;
    rendezvous::Directory directory;
    Card own_card;
    bool pair_mac;
    int version;
  };
  const rendezvous::Directory full = b_directory();
  auto with_dh = [&](std::optional<Card> card) {
    auto d = full;
    d.dh = std::move(card);
    return d;
  };
  auto with_pq = [&](std::optional<Card> card) {
    auto d = full;
    d.pq = std::move(card);
    return d;
  };
  const Card own = auth::card_of(*a_);
  // B's card stays valid here, so this case shows that the sender's own card must be signed too
  // before the pair proof is used.
  Card unsigned_own = own;
  unsigned_own.signature.clear();
  // The key and statement are right and the signature is genuine, but A made it, so only the
  // signer is wrong.
  Card pq_bad_signature = *full.pq;
  pq_bad_signature.signature = a_->sign(auth::pq_card_statement(b_uri(), full.pq->key)).value();
  const Case cases[] = {
      {"both cards valid", full, own, true, 2},
      {"no DH card", with_dh(std::nullopt), own, false, 2},
      {"DH card signed by another", with_dh(dh_card(full.dh->key, *a_)), own, false, 2},
      {"DH key of 31 bytes", with_dh(dh_card(b64(31), *b_)), own, false, 2},
      {"DH key of 33 bytes", with_dh(dh_card(b64(33), *b_)), own, false, 2},
      {"DH card without signature", with_dh(Card{full.dh->key, ""}), own, false, 2},
      {"own DH card unsigned", full, unsigned_own, false, 2},
      {"no PQ card", with_pq(std::nullopt), own, true, 1},
      {"PQ card with an empty key", with_pq(Card{"", full.pq->signature}), own, true, 1},
      {"PQ card signed by another", with_pq(pq_bad_signature), own, true, 1},
  };
  const std::vector<std::string> texts = {"first", "second", "third"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = seal_batch(*a_, c.own_card, b_uri(), c.directory, texts);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->own_uri, a_->fingerprint().uri());
    ASSERT_EQ(sealed->items.size(), texts.size());
    std::set<std::string> mks, proofs;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto [version, m] = opened(sealed->items[i]);
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(m.kind, signal::SignalType::Chat);
      EXPECT_EQ(m.from, a_->fingerprint().uri());
      EXPECT_EQ(m.key, a_->public_key());
      EXPECT_EQ(m.body, texts[i]);
      // The key is shared by the batch while the MAC covers each text, so every item needs its own
      // MAC even though the proof is the same.
      EXPECT_EQ(m.mac, auth::mac(m.mk.value_or(""), texts[i]));
      EXPECT_EQ(m.ak.has_value(), c.pair_mac);
      EXPECT_EQ(m.dh.has_value(), c.pair_mac);
      EXPECT_EQ(m.dhsig.has_value(), c.pair_mac);
      EXPECT_EQ(m.sig.has_value(), !c.pair_mac);
      if (c.pair_mac) {
        EXPECT_EQ(m.dh, own.key);
        EXPECT_EQ(m.dhsig, own.signature);
      }
      mks.insert(m.mk.value_or(""));
      // Just one of sig and ak should be present, as checked above, so joining them yields
      // whichever proof the item carries.
      proofs.insert(m.sig.value_or("") + m.ak.value_or(""));
      auto seen = receive::verified(*b_, m);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->from, a_->fingerprint().uri());
      EXPECT_EQ(seen->body, texts[i]);
    }
    EXPECT_EQ(mks.size(), 1u) << "one chat key per batch";
    EXPECT_EQ(proofs.size(), 1u) << "one proof per batch";
    EXPECT_EQ(chat::envelope::decode_bytes(*mks.begin()).value_or(std::vector<std::uint8_t>()).size(),
              32u);
  }
}

TEST_F(Sealing, ABatchThatCannotBeSealedFailsWhole) {
  auto bad_key = b_directory();
  bad_key.identity_key = "not a key";
  // Without a PQ card the batch falls to the version 1 sealing, as in the table above, and the
  // unusable identity key then has to fail it.
  bad_key.pq.reset();
  auto r = seal_batch(*a_, b_uri(), bad_key, {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::kSealFailed);

  // The first text could be sealed, but the oversized second one makes the whole result an error,
  // so no partial batch comes back.
  auto too_long = seal_batch(*a_, b_uri(), b_directory(), {"fits", std::string(33000, 'x')});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), SendError::kSealFailed);
}

TEST_F(Sealing, TheReceiverRefusesWhatThePartsDoNotProve) {
  // v1 and v2 name the form of the proof here, not the sealing version. v1 lacks only the DH card
  // and keeps the PQ card, so its sealing byte is still 2.
  auto v2 = one_item("hello");
  ASSERT_TRUE(v2.ak);
  auto v1_directory = b_directory();
  v1_directory.dh.reset();
  auto v1 = opened(seal_batch(*a_, b_uri(), v1_directory, {"hello"})->items[0]).second;
  ASSERT_TRUE(v1.sig);

  // An mk that is not base64 keys the MAC with its own bytes.
  SignalMessage raw_mk = v1;
  // Replace mk first: the MAC and the signature below are both computed from the new value, so the
  // message stays consistent and only the encoding of mk is unusual.
  raw_mk.mk = "not base64!";
  raw_mk.mac = auth::mac(*raw_mk.mk, "hello");
  raw_mk.sig = a_->sign(auth::chat_key_statement(a_->fingerprint().uri(), b_uri(), *raw_mk.mk))
                   .value();

  // Takes the message by value, so each edit starts from an intact v1 or v2 and cases cannot
  // affect one another.
  auto changed = [](SignalMessage m, auto edit) {
    edit(m);
    return m;
  };
  const std::string a_hex = a_->fingerprint().hex();
  struct Case {
    const char* name;
    SignalMessage message;
    bool accepted;
  };
  // A sig that is not empty decides alone: V1 passes with broken V2 fields beside it, while V2
  // with a bad sig is refused despite its good ak. An empty sig counts as absent, and ak then has
  // to prove the item.
  const Case cases[] = {
      {"V1 as sealed", v1, true},
      {"V2 as sealed", v2, true},
      {"mk not base64", raw_mk, true},
      {"V2 with an empty sig", changed(v2, [](auto& m) { m.sig = ""; }), true},
      {"V1 with broken V2 fields", changed(v1, [](auto& m) { m.ak = m.dh = m.dhsig = "AAAA"; }),
       true},
      {"V2 with a bad sig", changed(v2, [&](auto& m) { m.sig = *v1.sig; }), false},
      {"from names another", changed(v1, [](auto& m) { m.from = b_uri(); }), false},
      {"from in lower case", changed(v1, [](auto& m) {
         // The cast matters because tolower is undefined for negative char values. The refusal
         // shows that the sender's URI is compared with its case.
         for (char& ch : m.from) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
       }), false},
      {"from without its scheme", changed(v1, [](auto& m) { m.from = m.from.substr(5); }), false},
      {"a body byte changed", changed(v1, [](auto& m) { (*m.body)[0] ^= 1; }), false},
      {"a V2 body byte changed", changed(v2, [](auto& m) { (*m.body)[4] ^= 1; }), false},
      {"mac of another length", changed(v1, [](auto& m) { *m.mac += "AAAA"; }), false},
      {"ak without dhsig", changed(v2, [](auto& m) { m.dhsig.reset(); }), false},
      {"ak empty", changed(v2, [](auto& m) { m.ak = ""; }), false},
      {"no mk", changed(v1, [](auto& m) { m.mk.reset(); }), false},
      {"no key", changed(v1, [](auto& m) { m.key.reset(); }), false},
      {"key of another", changed(v1, [](auto& m) { m.key = b_->public_key(); }), false},
      {"not a chat item", changed(v1, [](auto& m) { m.kind = signal::SignalType::Offer; }), false},
  };
  // Again with the proofs of every accepted case known, also without the
  // identity: an item that shares a known proof still has its own MAC and
  // fields checked.
  receive::Proofs proofs;
  // This pass must come before the next loop: it fills proofs, and known, which gets no identity,
  // can accept an item only through a proof already in there.
  for (const Case& c : cases) {
    if (c.accepted) EXPECT_TRUE(receive::verified(*b_, c.message, &proofs)) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three routes must agree: a full check, a check that may use known proofs, and known
    // proofs alone.
    EXPECT_EQ(receive::verified(*b_, c.message).has_value(), c.accepted);
    EXPECT_EQ(receive::verified(*b_, c.message, &proofs).has_value(), c.accepted);
    EXPECT_EQ(receive::known(b_uri(), c.message, proofs).has_value(), c.accepted);
  }
  // Proofs name the receiver: a third party refuses both forms, also with
  // the receiver's known proofs.
  EXPECT_FALSE(receive::verified(*c_, v1));
  EXPECT_FALSE(receive::verified(*c_, v2));
  EXPECT_FALSE(receive::verified(*c_, v1, &proofs));
  EXPECT_FALSE(receive::verified(*c_, v2, &proofs));
  // Only the receiver's URI differs from the accepted call above, so known proofs must be bound to
  // that URI.
  EXPECT_FALSE(receive::known(c_->fingerprint().uri(), v1, proofs));
}

TEST(ChatAuthFunctions, MacAndKeyChecks) {
  // HMAC-SHA256 test case 2 of RFC 4231: key "Jefe".
  EXPECT_EQ(auth::mac("SmVmZQ==", "what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // Not base64 (three characters): the text's own bytes are the key
  // (value from Python's hmac).
  EXPECT_EQ(auth::mac("Jef", "what do ya want for nothing?"), "iWMKf3u5Ws7Z76YCVfGKEOfTeGZXUb4R3UC7lZQVjCk=");
  struct Case {
    std::string text;
    bool key;
  };
  // A 32-byte key is 43 characters and one "=". Those characters hold 258 bits, two more than
  // needed, and the spare two must be zero; a final "B" sets the lowest one, so it is refused.
  const Case keys[] = {
      {std::string(43, 'A') + "=", true},    // 32 bytes
      {std::string(42, 'A') + "==", false},  // 31 bytes
      {std::string(44, 'A'), false},         // 33 bytes
      {std::string(42, 'A') + "B=", false},  // trailing bits set
      {std::string(43, 'A'), false},         // padding missing
      {"", false},
  };
  for (const Case& c : keys) EXPECT_EQ(auth::dh_key(c.text).has_value(), c.key) << c.text;
}

TEST_F(Sealing, KeyNamesOnlyTheKeysOwnFingerprint) {
  // A key that cannot be read, or a URI that names no fingerprint, gives false just as a mismatch
  // does.
  const std::string uri = a_->fingerprint().uri();
  EXPECT_TRUE(auth::key_names(uri, a_->public_key()));
  EXPECT_FALSE(auth::key_names(uri, b_->public_key()));
  EXPECT_FALSE(auth::key_names(uri, "not a key"));
  EXPECT_FALSE(auth::key_names("qn://nothing", a_->public_key()));
}

}  // namespace
}  // namespace ostrelid::chat::send
