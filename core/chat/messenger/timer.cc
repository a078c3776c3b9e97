// A conversation's disappearing-message timer set here, and deleting one of
// my lines on both sides.
#include "core/chat/disappearing.h"
#include "core/chat/envelope.h"
#include "core/chat/messenger/messenger.h"

namespace ostrelid::chat::messenger {

using runtime::Task;

Task<Result<std::optional<TimerSet>>> Messenger::set_timer(Fingerprint peer,
                                                          std::int64_t seconds) {
  // The peer's reader refuses a ttl or a stamp beyond these bounds, and every
  // later text carries the timer: such a timer would cut the conversation.
  if (seconds < 0 || seconds > envelope::kMaxTimerSeconds) co_return std::optional<TimerSet>();
  const std::string hex = peer.hex();
  const std::string id = envelope::new_id(*ids_);
  TimerSet set;
  {
    // Read, raise and store under one hold, so that two changes, or a peer's
    // timer adopted in between, never share a version.
    auto h = history();
    auto current = h->timer_of(hex);
    if (!current) co_return qn::fail(MessengerError::store(current.error()));
    const auto next = current->changed_to(seconds);
    if (!next) co_return std::optional<TimerSet>();
    if (auto stored = h->set_timer(hex, *next); !stored) {
      co_return qn::fail(MessengerError::store(stored.error()));
    }
    // Recorded SENT, as timer_line makes it: no pass sends a timer change
    // again, so a line left SENDING by a stop before the send would stay so.
    ChatLine line = disappearing::timer_line(id, true, seconds, chat::wall_ms());
    auto recorded = h->record(hex, std::move(line), false);
    if (!recorded) co_return qn::fail(MessengerError::store(recorded.error()));
    if (!*recorded) co_return std::optional<TimerSet>();
    set = TimerSet{*next, std::move((*recorded)->line)};
  }
  const std::string text =
      envelope::ChatEnvelope(envelope::Ttl{id, seconds, set.timer.version}).encode();
  std::vector<std::string> texts;
  texts.push_back(text);
  // Quiet: a timer change is no message to be woken for.
  auto sent = co_await send(peer, std::move(texts), false);
  const Status status = sent && *sent >= 1 ? Status::kSent : Status::kFailed;
  auto changed = history()->set_status(hex, id, status);
  if (!changed) co_return qn::fail(MessengerError::store(changed.error()));
  if (*changed) set.line = std::move(**changed);
  co_return std::optional<TimerSet>(std::move(set));
}

Task<Result<bool>> Messenger::delete_for_everyone(Fingerprint peer, std::string id) {
  const std::string hex = peer.hex();
  auto found = history()->line_in(hex, id);
  if (!found) co_return qn::fail(MessengerError::store(found.error()));
  if (!*found || !(*found)->mine) co_return false;
  // The outcome does not matter: undelivered, the peer keeps its copy.
  std::vector<std::string> texts;
  texts.push_back(envelope::ChatEnvelope(envelope::Del{id}).encode());
  co_await send(peer, std::move(texts), false);
  auto deleted = history()->delete_line(hex, id, false);
  if (!deleted) co_return qn::fail(MessengerError::store(deleted.error()));
  co_return *deleted;
}

}  // namespace ostrelid::chat::messenger
