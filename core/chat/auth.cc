/*
 * Builds and checks the proofs that tie a chat key to its sender and receiver. On the sending
 * side, prove makes a pair MAC when the peer's DH card allows it and otherwise signs. On the
 * receiving side, accepts first checks the envelope's MAC through mac_holds, then rebuilds the
 * same statement and checks the signature or the pair MAC against it. Both sides must produce
 * identical statement bytes, so the shared builders below fix the format.
 */
#include "core/chat/auth.h"

#include <algorithm>

#include "core/chat/envelope_text.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/hmac.h"

namespace ostrelid::chat::auth {
namespace {

// With label L, sender a, receiver b and key k the result is La:b:k; the 2 in the reserve is for
// the two colons. Changing this layout breaks agreement with peers that build the old one.
std::string chat_statement(std::string_view label, std::string_view sender_uri,
                           std::string_view receiver_uri, std::string_view mk) {
  std::string out;
  out.reserve(label.size() + sender_uri.size() + receiver_uri.size() + mk.size() + 2);
  out.append(label).append(sender_uri).append(":").append(receiver_uri).append(":").append(mk);
  return out;
}

}  // namespace

// The direction matters: prove passes its own URI first and accepts passes claim.from first, so
// both name the sender before the receiver and get the same text.
std::string chat_key_statement(std::string_view sender_uri, std::string_view receiver_uri,
                               std::string_view mk) {
  return chat_statement(kChatKeyV1Label, sender_uri, receiver_uri, mk);
}

std::string pair_statement(std::string_view sender_uri, std::string_view receiver_uri,
                           std::string_view mk) {
  return chat_statement(kChatKeyV2Label, sender_uri, receiver_uri, mk);
}

bool pq_card_is_valid(std::string_view owner_uri, std::string_view identity_key, const Card& card,
                      Verify verify) {
  return !card.key.empty() && !card.signature.empty() &&
         verify(identity_key, pq_card_statement(owner_uri, card.key), card.signature);
}

// Success also promises that dh_key yields a value for this card. prove and accepts rely on that
// when they dereference dh_key without a check, so the last condition must stay.
bool dh_card_is_valid(std::string_view owner_uri, std::string_view identity_key, const Card& card,
                      Verify verify) {
  return !card.key.empty() && !card.signature.empty() &&
         verify(identity_key, dh_card_statement(owner_uri, card.key), card.signature) &&
         dh_key(card.key).has_value();
}

// A URI that does not parse, or a key that yields no fingerprint, counts as no match.
bool key_names(std::string_view uri, std::string_view identity_key) {
  auto named = qn::identity::Fingerprint::parse(uri);
  if (!named) return false;
  auto of_key = qn::identity::Fingerprint::of_public_key(identity_key);
  return of_key && *of_key == *named;
}

std::string mac(std::string_view mk, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> key;
  if (auto decoded = envelope::decode_bytes(mk)) {
    key = std::move(*decoded);
  } else {
    key.assign(mk.begin(), mk.end());
  }
  // 32 bytes is the size of a SHA-256 digest.
  std::uint8_t tag[32];
  qn::crypto::hmac_sha256(key.data(), key.size(), data.data(), data.size(), tag);
  std::fill(key.begin(), key.end(), 0);
  return qn::crypto::base64_encode(tag, sizeof tag);
}

// Views the characters as bytes without copying, so both overloads give the same MAC for the same
// content.
std::string mac(std::string_view mk, std::string_view data) {
  return mac(mk, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<std::array<std::uint8_t, 32>> dh_key(std::string_view text) {
  auto bytes = envelope::decode_bytes(text);
  // The exact length check is what makes the copy into the fixed array fit: 31 or 33 decoded bytes
  // give nothing.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<KeyProof> prove(const qn::identity::Identity& identity, std::string_view own_uri,
                              std::string_view peer_uri, std::string_view mk,
                              std::string_view peer_key, const std::optional<Card>& peer_card) {
  if (peer_card && dh_card_is_valid(peer_uri, peer_key, *peer_card)) {
    // A missing or empty pair MAC is not an error here; control falls through to the signature
    // below.
    if (auto ak = identity.pair_mac(*dh_key(peer_card->key), pair_statement(own_uri, peer_uri, mk));
        ak && !ak->empty()) {
      return KeyProof{KeyProof::V2{std::move(*ak)}};
    }
  }
  auto sig = identity.sign(chat_key_statement(own_uri, peer_uri, mk));
  // An empty signature counts as a failure, so a returned proof holds non-empty text.
  if (!sig || sig->empty()) return std::nullopt;
  return KeyProof{KeyProof::V1{std::move(*sig)}};
}

// Texts of different length return at once; for equal lengths each byte is visited. Differences
// are gathered with OR, so a later match cannot clear an earlier mismatch: 'a' against 'b' sets
// diff to 3, and it stays non-zero.
bool equal_texts(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// The MAC covers just the body under mk. The sender, its key and own_uri are merely required to be
// non-empty here; binding them to mk is left to the proof in accepts.
bool mac_holds(const Claim& claim, std::string_view own_uri) {
  if (claim.from.empty() || claim.key.empty() || claim.mk.empty() || claim.mac.empty() ||
      own_uri.empty()) {
    return false;
  }
  return equal_texts(mac(claim.mk, claim.body), claim.mac);
}

bool accepts(const Claim& claim, std::string_view own_uri, const qn::identity::Identity& identity) {
  if (!mac_holds(claim, own_uri)) return false;
  // A non-empty signature decides alone: if it does not verify, the claim is refused even when V2
  // material is present. An empty one is treated as absent.
  if (claim.sig && !claim.sig->empty()) {
    return qn::identity::verify(claim.key, chat_key_statement(claim.from, own_uri, claim.mk),
                                *claim.sig);
  }
  if (!claim.ak || claim.ak->empty() || !claim.card) return false;
  // Must come before the pair MAC, which dereferences the card's decoded key.
  if (!dh_card_is_valid(claim.from, claim.key, *claim.card)) return false;
  // Recomputes what the sender made in prove, using this side's identity and the sender's card
  // key, and compares the two texts.
  auto expected =
      identity.pair_mac(*dh_key(claim.card->key), pair_statement(claim.from, own_uri, claim.mk));
  return expected && equal_texts(*expected, *claim.ak);
}

}  // namespace ostrelid::chat::auth
