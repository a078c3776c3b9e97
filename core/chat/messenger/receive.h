// The receiver's check of a sealed chat item that the mailbox opened: the
// sender named by `from` owns `key`, the body's MAC holds under `mk`, and
// `mk` is proved by the sender's signature or by the pair MAC of both
// peers. Refusals say nothing about why.
#pragma once

#include <optional>
#include <string>

#include "core/signal/signal.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::receive {

struct Verified {
  std::string from;  // the sender's URI exactly as received
  std::string body;  // the chat envelope text
};

// verified: the item's sender and body, or nothing. The caller holds the
// identity's lock.
std::optional<Verified> verified(const qn::identity::Identity& identity,
                                 const signal::SignalMessage& message);

}  // namespace ostrelid::chat::receive
