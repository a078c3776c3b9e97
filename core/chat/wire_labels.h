// The chat area's fixed labels, a wire contract with every peer: never
// change one once it has landed.
#pragma once

#include <string_view>

namespace ostrelid::chat {

namespace auth {
// Statement labels of the published key cards.
inline constexpr std::string_view kDhCardLabel = "ostrelid-dh-card-v1:";
inline constexpr std::string_view kPqCardLabel = "ostrelid-pq-card-v1:";
static_assert(kDhCardLabel.size() == 20 && kPqCardLabel.size() == 20);
// The chat-key statements: v1 is signed by the sender, v2 MACed with the
// pair key of both peers' X25519 keys.
inline constexpr std::string_view kChatKeyV1Label = "ostrelid-chat-key-v1:";
inline constexpr std::string_view kChatKeyV2Label = "ostrelid-chat-key-v2:";
static_assert(kChatKeyV1Label.size() == 21 && kChatKeyV2Label.size() == 21);
}  // namespace auth

namespace file_key {
// Hashed before a transfer id into the nonce of its frame cipher.
inline constexpr std::string_view kFrameLabel = "ostrelid-frame-v1";
static_assert(kFrameLabel.size() == 17);
}  // namespace file_key

}  // namespace ostrelid::chat
