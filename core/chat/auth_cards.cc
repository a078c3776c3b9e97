#include "core/chat/auth_cards.h"

#include "engine/crypto/base64.h"

namespace ostrelid::chat::auth {
namespace {

std::string statement(std::string_view label, std::string_view owner_uri, std::string_view key) {
  std::string out;
  out.reserve(label.size() + owner_uri.size() + 1 + key.size());
  out.append(label).append(owner_uri).append(":").append(key);
  return out;
}

Card signed_card(const qn::identity::Identity& identity, std::string key, std::string_view label) {
  auto signature = identity.sign(statement(label, identity.fingerprint().uri(), key));
  return Card{std::move(key), signature ? std::move(*signature) : std::string()};
}

}  // namespace

std::string dh_card_statement(std::string_view owner_uri, std::string_view key) {
  return statement(kDhCardLabel, owner_uri, key);
}

std::string pq_card_statement(std::string_view owner_uri, std::string_view key) {
  return statement(kPqCardLabel, owner_uri, key);
}

Card card_of(const qn::identity::Identity& identity) {
  const auto dh = identity.dh_public();
  return signed_card(identity, qn::crypto::base64_encode(dh.data(), dh.size()), kDhCardLabel);
}

Card pq_card_of(const qn::identity::Identity& identity) {
  return signed_card(identity, identity.pq_public(), kPqCardLabel);
}

}  // namespace ostrelid::chat::auth
