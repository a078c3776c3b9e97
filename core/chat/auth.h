// What proves a sealed chat item: the per-batch chat key `mk`, a MAC of each
// envelope under it, and one key proof per batch that binds `mk` to both
// peers: the sender's signature (V1), or the pair MAC of both peers'
// X25519 keys (V2), which needs the sender's DH card. Pure functions; the
// identity is the caller's, used under the caller's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/chat/auth_cards.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::auth {

// KeyProof: V1 travels as `sig`; V2 as `ak` with the sender's DH card.
struct KeyProof {
  struct V1 {
    std::string sig;
  };
  struct V2 {
    std::string ak;
  };
  std::variant<V1, V2> value;
};

// Verify: (identity key text, text, signature) -> whether it is that key's
// signature; qn::identity::verify in the product.
using Verify = bool (*)(std::string_view key, std::string_view text, std::string_view signature);

// chat_key_statement (v1) and pair_statement (v2): label, sender URI, ":",
// receiver URI, ":", mk.
std::string chat_key_statement(std::string_view sender_uri, std::string_view receiver_uri,
                               std::string_view mk);
std::string pair_statement(std::string_view sender_uri, std::string_view receiver_uri,
                           std::string_view mk);

// pq_card_is_valid: key and signature non-empty and the signature the
// owner's over the PQ-card statement of owner_uri and the key.
bool pq_card_is_valid(std::string_view owner_uri, std::string_view identity_key, const Card& card,
                      Verify verify = qn::identity::verify);
// dh_card_is_valid: the same for a DH card, whose key must also be 32 bytes.
bool dh_card_is_valid(std::string_view owner_uri, std::string_view identity_key, const Card& card,
                      Verify verify = qn::identity::verify);

// key_names: the URI parses, the key yields a fingerprint, and they match.
bool key_names(std::string_view uri, std::string_view identity_key);

// mac: base64 HMAC-SHA256 of data keyed by the decoded mk; a text that is
// not base64 keys with its own bytes.
std::string mac(std::string_view mk, std::span<const std::uint8_t> data);
std::string mac(std::string_view mk, std::string_view data);

// dh_key: the 32 bytes of a DH card key, nothing for anything else.
std::optional<std::array<std::uint8_t, 32>> dh_key(std::string_view text);

// prove: V2 when the peer's DH card is valid and the pair MAC can be made,
// else V1; nothing when the signature fails too.
std::optional<KeyProof> prove(const qn::identity::Identity& identity, std::string_view own_uri,
                              std::string_view peer_uri, std::string_view mk,
                              std::string_view peer_key, const std::optional<Card>& peer_card);

// Accepting: what one received item claims.
struct Claim {
  std::string_view from;
  std::string_view key;
  std::string_view mk;
  std::optional<std::string_view> sig;
  std::string_view mac;
  std::string_view body;
  std::optional<std::string_view> ak;
  std::optional<Card> card;  // the sender's DH card
};

// accepts: the MAC matches and the proof holds (sig alone when it is
// present and non-empty, else the V2 material).
bool accepts(const Claim& claim, std::string_view own_uri, const qn::identity::Identity& identity);
// mac_holds: what accepts asks but the proof: no field empty, the MAC matches.
bool mac_holds(const Claim& claim, std::string_view own_uri);

// equal_texts compares in time that does not depend on where they differ.
bool equal_texts(std::string_view a, std::string_view b);

}  // namespace ostrelid::chat::auth
