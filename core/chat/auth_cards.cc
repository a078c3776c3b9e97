#include "core/chat/auth_cards.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/crypto/base64.h"

namespace ostrelid::chat::auth {
namespace {

std::string statement(std::string_view label, std::string_view owner_uri, std::string_view key) {
  std::string out;
  out.reserve(label.size() + owner_uri.size() + 1 + key.size());
  out.append(label).append(owner_uri).append(":").append(key);
  return out;
}

// Our signature of a statement is the same on every call (the padding has
// no random part), and a send asks for our card each time: the signatures
// made are kept, by the statement, which names the signing key's owner.
class Signatures {
 public:
  std::optional<std::string> find(const std::string& text) {
    std::lock_guard lock(m_);
    const auto it = made_.find(text);
    if (it == made_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& text, const std::string& signature) {
    std::lock_guard lock(m_);
    if (made_.size() >= kKept) made_.clear();
    made_.emplace(text, signature);
  }

 private:
  static constexpr std::size_t kKept = 16;
  std::mutex m_;
  std::unordered_map<std::string, std::string> made_;
};

Signatures& signatures() {
  static auto* kept = new Signatures();
  return *kept;
}

Card signed_card(const qn::identity::Identity& identity, std::string key, std::string_view label) {
  const std::string text = statement(label, identity.fingerprint().uri(), key);
  if (auto kept = signatures().find(text)) return Card{std::move(key), std::move(*kept)};
  auto signature = identity.sign(text);
  if (!signature) return Card{std::move(key), std::string()};
  signatures().keep(text, *signature);
  return Card{std::move(key), std::move(*signature)};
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
