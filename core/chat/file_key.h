// The frame cipher of photo and file transfers: AES-256 in counter mode
// under a per-transfer key, with a nonce taken from the transfer id. Frame i
// starts at block 40 × i, so the frames together are one counter-mode
// stream from block 0 and each can be treated alone, in any order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/chat/wire_labels.h"
#include "engine/crypto/random.h"

namespace ostrelid::chat::file_key {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kFrameBytes = 640;
// The stream never runs past 40,000 frames of 40 blocks, so the 32-bit
// counter never wraps into another frame's key stream.
inline constexpr std::uint32_t kMaxFrames = 40000;

using Key = std::array<std::uint8_t, kKeyBytes>;

// new_key gives 32 fresh bytes. The process stops if the random source
// cannot be read: a repeated key would repeat the key stream.
Key new_key(qn::crypto::RandomSource& random = qn::crypto::system_random());

// nonce_of gives the first 12 bytes of SHA-256(kFrameLabel ‖ id).
std::array<std::uint8_t, 12> nonce_of(std::string_view id);

// apply enciphers or deciphers buffer in place as frame index of transfer
// id. False, with the buffer untouched, when the key is not 32 bytes, the
// buffer is longer than a frame or the index lies past the last frame.
bool apply(std::span<const std::uint8_t> key, std::string_view id, std::uint32_t index,
           std::span<std::uint8_t> buffer);

}  // namespace ostrelid::chat::file_key
