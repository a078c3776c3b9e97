// The key cards that a peer publishes when it registers with a rendezvous
// server: its X25519 key and its ML-KEM-768 key, each signed by its identity
// over a statement that names the owner. Peers check them before they seal.
#pragma once

#include <string>
#include <string_view>

#include "engine_binding/identity.h"

namespace ostrelid::chat::auth {

// Statement labels, a wire contract with every peer: never change one.
inline constexpr std::string_view kDhCardLabel = "ostrelid-dh-card-v1:";
inline constexpr std::string_view kPqCardLabel = "ostrelid-pq-card-v1:";
static_assert(kDhCardLabel.size() == 20 && kPqCardLabel.size() == 20);
// The chat-key statements: v1 is signed by the sender, v2 MACed with the
// pair key of both peers' X25519 keys.
inline constexpr std::string_view kChatKeyV1Label = "ostrelid-chat-key-v1:";
inline constexpr std::string_view kChatKeyV2Label = "ostrelid-chat-key-v2:";
static_assert(kChatKeyV1Label.size() == 21 && kChatKeyV2Label.size() == 21);

struct Card {
  std::string key;
  std::string signature;  // empty when it could not be made
  bool operator==(const Card&) const = default;
};

// The statements: label, the owner's fingerprint URI, ":", the card's key.
std::string dh_card_statement(std::string_view owner_uri, std::string_view key);
std::string pq_card_statement(std::string_view owner_uri, std::string_view key);

// card_of: the own DH card (key: base64 of the 32-byte X25519 public key).
Card card_of(const qn::identity::Identity& identity);
// pq_card_of: the own PQ card (key: the ML-KEM-768 public key text).
Card pq_card_of(const qn::identity::Identity& identity);

}  // namespace ostrelid::chat::auth
