#include "core/chat/messenger/receive.h"

#include "core/chat/auth.h"

namespace ostrelid::chat::receive {

using qn::identity::Fingerprint;

bool Proofs::holds(const Entry& entry) const {
  std::lock_guard lock(m_);
  for (const auto& e : entries_) {
    if (e && *e == entry) return true;
  }
  return false;
}

void Proofs::add(Entry entry) {
  std::lock_guard lock(m_);
  entries_[next_] = std::move(entry);
  next_ = (next_ + 1) % kSize;
}

std::optional<Verified> verified(const qn::identity::Identity& identity,
                                 const signal::SignalMessage& message, Proofs* proofs) {
  if (message.kind != signal::SignalType::Chat || !message.body || !message.key) {
    return std::nullopt;
  }
  if (!message.mk || !message.mac) return std::nullopt;
  const std::string own_uri = identity.fingerprint().uri();
  std::optional<Proofs::Entry> entry;
  if (proofs) {
    entry = Proofs::Entry{own_uri,     message.from, *message.key, *message.mk,
                          message.sig, message.ak,   message.dh,   message.dhsig};
  }
  const bool known = entry && proofs->holds(*entry);
  if (!known) {
    auto named = Fingerprint::parse(message.from);
    auto of_key = Fingerprint::of_public_key(*message.key);
    if (!named || !of_key || *named != *of_key) return std::nullopt;
  }

  auth::Claim claim{message.from, *message.key, *message.mk, std::nullopt, *message.mac,
                    *message.body, std::nullopt, std::nullopt};
  if (message.sig) claim.sig = *message.sig;
  if (message.ak && message.dh && message.dhsig) {
    claim.ak = *message.ak;
    claim.card = auth::Card{*message.dh, *message.dhsig};
  }
  if (known) {
    if (!auth::mac_holds(claim, own_uri)) return std::nullopt;
  } else {
    if (!auth::accepts(claim, own_uri, identity)) return std::nullopt;
    if (entry) proofs->add(std::move(*entry));
  }
  return Verified{message.from, *message.body};
}

}  // namespace ostrelid::chat::receive
