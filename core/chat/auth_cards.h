// The key cards that a peer publishes when it registers with a rendezvous
// server: its X25519 key and its ML-KEM-768 key, each signed by its identity
// over a statement that names the owner. Peers check them before they seal.
#pragma once

#include <string>
#include <string_view>

#include "core/chat/wire_labels.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::auth {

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
