/*
 * Runs one resend pass over the messenger and emits one change for each conversation with resent
 * lines. chat_retry runs the same pass for a single peer and answers when it has ended.
 */
#include "desktop/core/resend.h"

#include "core/chat/resume.h"
#include "desktop/core/chats.h"
#include "desktop/core/wiring.h"

namespace ostrelid::chats {

using conversations::Change;
using conversations::ChatFailure;

runtime::Task<void> resend(commands::AppHandle& app,
                           std::shared_ptr<conversations::Conversations> conversations,
                           std::optional<qn::identity::Fingerprint> peer, ResendTrigger trigger) {
  // The triggers carry the values of the messenger's causes.
  const auto cause = static_cast<chat::resume::ResendCause>(trigger);
  auto& messenger = conversations->messenger();
  co_await messenger.resume_transfers(peer, cause);
  auto resent = co_await messenger.resend_unsent(peer, cause);
  // Without a result there are no changes to emit, but the transfers resumed above are not undone.
  if (!resent) co_return;
  for (auto& [fingerprint, sent] : *resent) {
    Change change;
    change.key = fingerprint.hex();
    change.changed = std::move(sent.lines);
    change.unread = unread_of(messenger, change.key);
    emit_change(app, change);
  }
}

void chat_retry(commands::AppHandle& app, std::string key, const commands::Responder& respond) {
  answer_with_conversations(
      app, respond,
      [&app, key](std::shared_ptr<conversations::Conversations> c) -> runtime::Task<commands::Answer> {
        // The key is decoded inside the body, so a bad key is answered only once the conversations
        // are there. Null is the answer even if the run sent nothing.
        auto peer = qn::identity::Fingerprint::from_hex(key);
        if (!peer) co_return failure_answer(ChatFailure::no_such_person());
        co_await resend(app, std::move(c), *peer, ResendTrigger::kRetry);
        co_return commands::Answer::value(nullptr);
      });
}

}  // namespace ostrelid::chats
