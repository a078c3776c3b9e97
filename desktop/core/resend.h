// The resend engine: one run resumes my unfinished photo and file
// transfers, then resends my undelivered texts and places that the trigger
// lets go, and tells the page of every conversation it worked on. Runs may
// overlap; the messenger's tables keep them from doing the same work twice.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/conversations/conversations.h"
#include "core/runtime/task.h"
#include "desktop/commands/router.h"
#include "desktop/core/trigger.h"

namespace ostrelid::chats {

// resend: one run; failures end it silently. A trigger that names a peer
// but has none selects no line.
runtime::Task<void> resend(commands::AppHandle& app,
                           std::shared_ptr<conversations::Conversations> conversations,
                           std::optional<qn::identity::Fingerprint> peer, ResendTrigger trigger);

// The command "chat_retry" {"key"}: waits for the core stack (Unavailable
// after a failed start), NoSuchPerson for a key that is not 64 hex digits,
// else one Retry run to its end, then null.
void chat_retry(commands::AppHandle& app, std::string key, const commands::Responder& respond);

}  // namespace ostrelid::chats
