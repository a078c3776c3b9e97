// The receiver's check of a sealed chat item that the mailbox opened: the
// sender named by `from` owns `key`, the body's MAC holds under `mk`, and
// `mk` is proved by the sender's signature or by the pair MAC of both
// peers. Refusals say nothing about why.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/signal/signal.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::receive {

struct Verified {
  std::string from;  // the sender's URI exactly as received
  std::string body;  // the chat envelope text
};

// Proofs: the key proofs that held lately, so that the other items of a
// batch, which share its mk and proof, are not checked by signature again;
// every item's MAC is. An entry is the item's every field but its body and
// MAC, with the receiver's URI. Thread-safe.
class Proofs {
 public:
  struct Entry {
    std::string own_uri, from, key, mk;
    std::optional<std::string> sig, ak, dh, dhsig;
    bool operator==(const Entry&) const = default;
  };
  bool holds(const Entry& entry) const;
  void add(Entry entry);

 private:
  static constexpr std::size_t kSize = 8;  // peers whose batches interleave
  mutable std::mutex m_;
  std::array<std::optional<Entry>, kSize> entries_;
  std::size_t next_ = 0;
};

// verified: the item's sender and body, or nothing. The caller holds the
// identity's lock. With proofs, a proof that holds is added to them (known
// answers from them first).
std::optional<Verified> verified(const qn::identity::Identity& identity,
                                 const signal::SignalMessage& message,
                                 Proofs* proofs = nullptr);
// known: the same for an item whose proof is among proofs, checked without
// the identity (own_uri is its fingerprint URI), so without its lock; nothing
// for any other item, which verified then decides.
std::optional<Verified> known(std::string_view own_uri, const signal::SignalMessage& message,
                              const Proofs& proofs);

}  // namespace ostrelid::chat::receive
