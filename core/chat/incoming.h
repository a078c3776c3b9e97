// What one chat item from a peer does on this side: the lines it writes or
// changes in the history, the pieces it hands to the incoming-transfer
// service, the peer's disappearing timer it adopts, and the follow-ups it
// leaves for the messaging service (replies, requests about this user's
// transfers, data path signals, receipts). It sends nothing and keeps
// nothing between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/disappearing.h"
#include "core/chat/envelope.h"
#include "core/chat/history.h"
#include "core/chat/ranges.h"
#include "core/chat/transfer_in.h"

namespace ostrelid::chat::incoming {

using disappearing::Timer;
using envelope::ChatEnvelope;
using history::History;
using store::StoreResult;
using transfer_in::TransferIn;

// What the peer asks of a photo or file this user is sending.
struct Restart {  // send it all again from the first piece
  std::string id;
  bool operator==(const Restart&) const = default;
};
struct Stop {  // stop sending it
  std::string id;
  bool operator==(const Stop&) const = default;
};
struct Resend {  // send these pieces again
  std::string id;
  std::vector<ranges::Range> missing;
  std::uint32_t count = 0;
  bool operator==(const Resend&) const = default;
};
using Want = std::variant<Restart, Stop, Resend>;

// The follow-ups of one envelope.
struct Applied {
  // The peer's timer, when this envelope made it the conversation's.
  std::optional<Timer> timer;
  // Lines written or changed, in the order first written, each id once
  // (a later version of a line replaces the earlier entry in place).
  std::vector<ChatLine> changed;
  // Lines that left the conversation: deleted by the peer, or pruned to
  // make room for a new received line.
  std::vector<std::string> removed;
  // Envelope texts to send back to the same peer, in order.
  std::vector<std::string> replies;
  std::vector<Want> wants;
  // Direct data path envelopes, as decoded.
  std::vector<ChatEnvelope> signals;
  // A received line that came again after its delivery was acknowledged:
  // acknowledge it once more.
  std::optional<std::string> ack_again;
  // A new received line was stored, or a received photo or file finished
  // while its conversation was not on screen.
  bool news = false;
};

// apply_with applies one envelope text from peer (64 lower-case hex digits,
// the conversation of every line touched). on_screen: that conversation is
// shown, so nothing new counts as unread. read_receipts: the user's setting;
// the peer's read receipts are applied only when it is on. now_ms: the wall
// clock, the time of every line built here. transfers may be null until the
// messaging service has installed the service; photos and files are then
// ignored.
//
// The caller holds the history lock for the whole call; the transfer
// service takes its own locks inside, after it. A database error ends the
// call at once: what was written stays, the follow-ups are dropped.
StoreResult<Applied> apply_with(History& history, TransferIn* transfers, std::string_view peer,
                                std::string_view text, bool on_screen, bool read_receipts,
                                std::int64_t now_ms);

// progress_moves tells whether a transfer line's progress goes from stored
// to fresh: only forward, and between the ends at most once per whole
// percent.
bool progress_moves(float stored, float fresh);

// adopts tells whether the peer's timer replaces the stored one: a newer
// version always; at equal versions only a shorter timer that is on.
bool adopts(const Timer& stored, const Timer& fresh);

}  // namespace ostrelid::chat::incoming
