// The callbacks the core stack hands the core services and the tasks it
// spawns: the path by which what happens in the core reaches the page (the
// events "chat-change" and "call-state") or, with no window, a desktop
// notification, and by which unsent lines go out again at good moments.
// The tasks sleep their period, do their work to the end, and sleep again;
// none is ever stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/calls/router.h"
#include "core/calls/service.h"
#include "core/chat/messenger/carrier.h"
#include "core/conversations/conversations.h"
#include "core/inbox/inbox.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "core/session/session.h"
#include "desktop/commands/router.h"
#include "desktop/core/chats.h"

namespace ostrelid::chats {

inline constexpr std::chrono::milliseconds kTransferSweep{4000};
inline constexpr std::chrono::milliseconds kRouteCheck{2000};
inline constexpr std::chrono::milliseconds kResendPeriod{30000};
inline constexpr std::chrono::milliseconds kSessionPoll{50};
inline constexpr std::chrono::milliseconds kDisappearMax{1000};
inline constexpr std::size_t kSessionBatch = 16;

using SessionTexts = std::pair<Fingerprint, std::vector<std::string>>;

// emit_change: "chat-change" with the change; a failed emit is ignored.
void emit_change(commands::AppHandle& app, const conversations::Change& change);
// unread_of: the conversation's unread count, 0 on a store error.
std::uint64_t unread_of(chat::messenger::Messenger& messenger, const std::string& key);

// on_line: an outgoing transfer's line changed.
void on_line(commands::AppHandle& app, chat::messenger::Messenger& messenger,
             const std::string& key, const chat::ChatLine& line);

// call_event_sink: the calls service's sink. It runs under the service's
// lock, so whatever may wait (notifications, resends) goes to the runtime.
calls::Calls::Sink call_event_sink(commands::AppHandle& app, runtime::Runtime& rt,
                                   std::weak_ptr<conversations::Conversations> conversations);

// The tasks, in the order the start spawns them.
runtime::Task<void> watch_incoming(commands::AppHandle& app, runtime::Runtime& rt,
                                   std::shared_ptr<inbox::IncomingReceiver> incoming,
                                   std::shared_ptr<calls::CallRouter> router,
                                   std::shared_ptr<calls::Calls> calls,
                                   std::shared_ptr<conversations::Conversations> conversations,
                                   Environment env);
runtime::Task<void> sweep_transfers(runtime::Runtime& rt,
                                    std::shared_ptr<chat::messenger::Carrier> carrier,
                                    Environment env);
// register_now: the inbox's, wakes its registration.
runtime::Task<void> watch_route(commands::AppHandle& app, runtime::Runtime& rt,
                                std::function<void()> register_now,
                                std::shared_ptr<conversations::Conversations> conversations,
                                Environment env);
runtime::Task<void> resend_timer(commands::AppHandle& app, runtime::Runtime& rt,
                                 std::shared_ptr<conversations::Conversations> conversations);
runtime::Task<void> poll_session_texts(commands::AppHandle& app, runtime::Runtime& rt,
                                       std::shared_ptr<conversations::Conversations> conversations);
runtime::Task<void> sweep_disappearing(commands::AppHandle& app, runtime::Runtime& rt,
                                       std::shared_ptr<conversations::Conversations> conversations,
                                       Environment env);
runtime::Task<void> pump_session_texts(commands::AppHandle& app, runtime::Runtime& rt,
                                       std::shared_ptr<runtime::Receiver<SessionTexts>> queue,
                                       std::shared_ptr<conversations::Conversations> conversations);
// Acknowledgements go to contacts only: a stranger's request and a blocked
// peer get none, whatever link opened to them.
runtime::Task<void> pump_delivery_acks(commands::AppHandle& app,
                                       std::shared_ptr<runtime::Receiver<Fingerprint>> queue,
                                       std::shared_ptr<session::Session> session,
                                       std::shared_ptr<conversations::Conversations> conversations);

// announce: the notification of a change while no window is open, on the
// blocking pool (the notification server may be slow).
runtime::Task<void> announce(commands::AppHandle& app, runtime::Runtime& rt,
                             conversations::Change change);

}  // namespace ostrelid::chats
