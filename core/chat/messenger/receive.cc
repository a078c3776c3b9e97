/*
 * Checks a received chat item in two ways that share entry_of and claim_of. verified runs the full
 * check with the identity and can store the proof it accepted; known then needs only a matching
 * entry in Proofs and a valid MAC, and gives nothing when either is missing.
 */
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
  // A ring without a search for duplicates: after eight adds next_ is 0 again, so the ninth
  // overwrites the oldest entry.
  entries_[next_] = std::move(entry);
  next_ = (next_ + 1) % kSize;
}

namespace {

// entry_of: the item's proof as Proofs keeps it; nothing when the item lacks
// a field that every proof needs.
std::optional<Proofs::Entry> entry_of(std::string_view own_uri,
                                      const signal::SignalMessage& message) {
  if (message.kind != signal::SignalType::Chat || !message.body || !message.key ||
      !message.mk || !message.mac) {
    return std::nullopt;
  }
  return Proofs::Entry{std::string(own_uri), message.from, *message.key, *message.mk,
                       message.sig,          message.ak,   message.dh,   message.dhsig};
}

// Call only after entry_of gave an entry for the message: key, mk, mac and body are dereferenced
// unchecked.
auth::Claim claim_of(const signal::SignalMessage& message) {
  auth::Claim claim{message.from, *message.key, *message.mk, std::nullopt, *message.mac,
                    *message.body, std::nullopt, std::nullopt};
  if (message.sig) claim.sig = *message.sig;
  // ak, dh and dhsig count only as a set; with one of them missing, the claim carries neither ak
  // nor card.
  if (message.ak && message.dh && message.dhsig) {
    claim.ak = *message.ak;
    claim.card = auth::Card{*message.dh, *message.dhsig};
  }
  return claim;
}

}  // namespace

std::optional<Verified> known(std::string_view own_uri, const signal::SignalMessage& message,
                              const Proofs& proofs) {
  auto entry = entry_of(own_uri, message);
  if (!entry || !proofs.holds(*entry)) return std::nullopt;
  // The entry holds neither body nor MAC, so a match alone says nothing about this text.
  if (!auth::mac_holds(claim_of(message), own_uri)) return std::nullopt;
  return Verified{message.from, *message.body};
}

std::optional<Verified> verified(const qn::identity::Identity& identity,
                                 const signal::SignalMessage& message, Proofs* proofs) {
  const std::string own_uri = identity.fingerprint().uri();
  auto entry = entry_of(own_uri, message);
  if (!entry) return std::nullopt;
  auto named = Fingerprint::parse(message.from);
  auto of_key = Fingerprint::of_public_key(*message.key);
  if (!named || !of_key || *named != *of_key) return std::nullopt;
  if (!auth::accepts(claim_of(message), own_uri, identity)) return std::nullopt;
  // Reached only after accepts, so a refused proof never takes a place in the ring.
  if (proofs) proofs->add(std::move(*entry));
  return Verified{message.from, *message.body};
}

}  // namespace ostrelid::chat::receive
