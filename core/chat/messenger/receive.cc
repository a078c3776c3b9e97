#include "core/chat/messenger/receive.h"

#include "core/chat/auth.h"

namespace ostrelid::chat::receive {

using qn::identity::Fingerprint;

std::optional<Verified> verified(const qn::identity::Identity& identity,
                                 const signal::SignalMessage& message) {
  if (message.kind != signal::SignalType::Chat || !message.body || !message.key) {
    return std::nullopt;
  }
  auto named = Fingerprint::parse(message.from);
  auto of_key = Fingerprint::of_public_key(*message.key);
  if (!named || !of_key || *named != *of_key) return std::nullopt;
  if (!message.mk || !message.mac) return std::nullopt;

  auth::Claim claim{message.from, *message.key, *message.mk, std::nullopt, *message.mac,
                    *message.body, std::nullopt, std::nullopt};
  if (message.sig) claim.sig = *message.sig;
  if (message.ak && message.dh && message.dhsig) {
    claim.ak = *message.ak;
    claim.card = auth::Card{*message.dh, *message.dhsig};
  }
  if (!auth::accepts(claim, identity.fingerprint().uri(), identity)) return std::nullopt;
  return Verified{message.from, *message.body};
}

}  // namespace ostrelid::chat::receive
