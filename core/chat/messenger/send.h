// Sealing chat envelopes for one peer and posting them to its mailbox
// through a rendezvous server: the relay half of outgoing delivery, shared
// by the messenger and the transfer carrier's relay legs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/auth.h"
#include "core/fleet/endpoints.h"
#include "core/rendezvous/replies.h"
#include "core/roads/clients.h"
#include "core/runtime/runtime.h"
#include "core/session/shared_identity.h"
#include "engine/base/result.h"
#include "engine_binding/identity.h"

namespace ostrelid::chat::send {

// SendError: why a batch was not handed to the server. The values are
// a wire byte of the phone editions' own records: never renumber.
enum class SendError : std::uint8_t {
  kNotRegistered = 0,  // the lookup answered 404
  kUnreachable = 1,    // no client, a failed lookup, or nothing accepted
  kNotTheirKey = 2,    // the server's key for the peer is not the peer's
  kNoProof = 3,        // no key proof could be made
  kSealFailed = 4,     // an item could not be sealed
};
// text: "NotRegistered", "Unreachable", ...
std::string_view text(SendError error);

struct Sealed {
  std::string own_uri;
  std::vector<std::string> items;  // one per envelope, in order
};

// seal_batch: one chat key and one proof for the whole batch, a MAC and a
// sealing per envelope; hybrid sealing when the peer's PQ card is valid.
// The caller holds the identity's lock.
qn::Result<Sealed, SendError> seal_batch(const qn::identity::Identity& identity,
                                         std::string_view peer_uri,
                                         const rendezvous::Directory& directory,
                                         const std::vector<std::string>& texts);
// The same with the own DH card given (as card_of makes it; tests give one
// whose signing failed).
qn::Result<Sealed, SendError> seal_batch(const qn::identity::Identity& identity,
                                         const auth::Card& own_card, std::string_view peer_uri,
                                         const rendezvous::Directory& directory,
                                         const std::vector<std::string>& texts);

// What send_chat works with.
struct Relay {
  runtime::Runtime& rt;
  std::shared_ptr<const session::SharedIdentity> identity;
  std::shared_ptr<fleet::Endpoints> endpoints;
  std::shared_ptr<roads::Clients> clients;
};

// send_chat: look the peer up on the current server, check its key, seal
// and post. The count is the accepted prefix (at least 1); on_accepted runs
// once per accepted item, after its window.
runtime::Task<qn::Result<std::size_t, SendError>> send_chat(Relay relay,
                                                            qn::identity::Fingerprint peer,
                                                            std::vector<std::string> texts,
                                                            bool alert,
                                                            std::function<void()> on_accepted);

}  // namespace ostrelid::chat::send
