// The bodies of the conversation and sending commands, over the chat
// stack's conversations facade: each gives the command's JSON answer or
// its ChatFailure. They keep no state; the router awaits the core stack and
// decodes the arguments before calling one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conversations/conversations.h"
#include "core/runtime/runtime.h"

namespace ostrelid::commands::chat_bodies {

using conversations::ChatFailure;
using conversations::Conversations;
using Json = nlohmann::ordered_json;
using Outcome = qn::Result<Json, ChatFailure>;
using Facade = std::shared_ptr<Conversations>;

// The longest text chat_send takes, in UTF-8 bytes: 76 pieces. A history
// keeps 500 lines a conversation, so one paste must not prune it.
inline constexpr std::size_t kMaxSendBytes = 65'536;
// The timer seconds a peer's reader takes (one year).
inline constexpr std::int64_t kMaxTimerSeconds = 31'536'000;

// Conversation commands. The plain ones hold the history lock for a step
// and wait for nothing: run them on the blocking pool.
Outcome chat_heads(const Facade& c);
// chat_open answers the newest page and leaves read receipts to a task of
// their own on the messenger's runtime.
Outcome chat_open(const Facade& c, const std::string& key);
Outcome chat_older(const Facade& c, const std::string& key, std::int64_t before);
Outcome chat_close(const Facade& c);
Outcome chat_timer(const Facade& c, const std::string& key);
runtime::Task<Outcome> chat_set_timer(Facade c, std::string key, std::int64_t seconds);
runtime::Task<Outcome> chat_delete(Facade c, std::string key, std::string id, bool everyone);
Outcome chat_delete_conversation(const Facade& c, const std::string& key);
Outcome call_log(const Facade& c);
Outcome call_log_delete(const Facade& c, const std::string& id);

// Sending commands.
runtime::Task<Outcome> chat_send(Facade c, std::string key, std::string text);
runtime::Task<Outcome> chat_send_location(Facade c, std::string key, double lat, double lon);
runtime::Task<Outcome> chat_forward(Facade c, std::vector<std::string> keys, std::string from,
                                    std::string id);

}  // namespace ostrelid::commands::chat_bodies
