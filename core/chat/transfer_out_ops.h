// The sending side of photo and file transfers, as the rest of the
// messenger sees it: the operations of the outgoing carrier that deferred
// delivery and the conversations facade call. One implementation per chat
// stack, installed on the messenger and shared by reference counting; it is
// called from several threads and guards its own state. Callers hold no
// messenger lock while calling it (its operations take the history lock).
#pragma once

#include <optional>
#include <string_view>

#include "core/chat/envelope.h"
#include "core/chat/transfer_out.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::transfer_out {

class TransferOut {
 public:
  virtual ~TransferOut() = default;

  // restage rebuilds the staged transfer of one of my photo or file lines
  // in the peer's conversation from its stored file and its stored key, with
  // the same frames as the first send. Nothing when there is no such line,
  // or when its stored file is gone or empty (the peer is then told to stop
  // the transfer). Blocking: it reads the file.
  virtual std::optional<Staged> restage(const qn::identity::Fingerprint& peer,
                                        std::string_view id) = 0;
  // probe_of copies an envelope for sending again; an announcement becomes
  // a probe that asks the receiver what it still lacks.
  virtual envelope::ChatEnvelope probe_of(const envelope::ChatEnvelope& e) = 0;
};

}  // namespace ostrelid::chat::transfer_out
