// The sending commands: a text, a position, a stored line forwarded. The
// answers carry the recorded lines; none of them emits "chat-change".
#include "desktop/commands/chat.h"

namespace ostrelid::commands::chat_bodies {

using conversations::outcome_of;
using conversations::to_json;
using runtime::Task;

// The parameters are taken by value because the coroutine's frame must still own them after a
// suspension. A send that goes through but fails on its lines still succeeds here: the statuses
// and "problem" in the answer tell it.
Task<Outcome> chat_send(Facade c, std::string key, std::string text) {
  auto peer = c->contact(key);
  if (!peer) co_return qn::fail(peer.error());
  // The limit counts bytes, not characters, and a text of exactly kMaxSendBytes passes.
  if (text.size() > kMaxSendBytes) co_return qn::fail(ChatFailure::too_large());
  auto sent = co_await c->messenger().send_text_as(*peer, std::move(text), false);
  if (!sent) co_return qn::fail(ChatFailure::of(sent.error()));
  co_return to_json(outcome_of(std::move(*sent)));
}

Task<Outcome> chat_send_location(Facade c, std::string key, double lat, double lon) {
  auto peer = c->contact(key);
  if (!peer) co_return qn::fail(peer.error());
  auto sent = co_await c->messenger().send_location(*peer, lat, lon, false);
  if (!sent) co_return qn::fail(ChatFailure::of(sent.error()));
  co_return to_json(outcome_of(std::move(*sent)));
}

Task<Outcome> chat_forward(Facade c, std::vector<std::string> keys, std::string from,
                           std::string id) {
  // Targets served before one that fails keep their lines; on success the answer is the number
  // served.
  auto served = co_await c->forward_line(std::move(from), std::move(id), std::move(keys));
  if (!served) co_return qn::fail(served.error());
  co_return Json(*served);
}

}  // namespace ostrelid::commands::chat_bodies
