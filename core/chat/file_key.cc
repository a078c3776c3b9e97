/*
 * Enciphers or deciphers one frame at a time in place. apply works out the nonce and the starting
 * block anew on each call, so nothing is carried over from one frame to the next.
 */
#include "core/chat/file_key.h"

#include <cstdlib>
#include <cstring>

#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::chat::file_key {

Key new_key(qn::crypto::RandomSource& random) {
  Key key{};
  if (!random.fill(key.data(), key.size())) std::abort();
  return key;
}

// Nothing random enters here: the same id always gives the same nonce, so under one key an id must
// stand for one stream of data only.
std::array<std::uint8_t, 12> nonce_of(std::string_view id) {
  qn::crypto::Sha256 sha;
  sha.update(reinterpret_cast<const std::uint8_t*>(kFrameLabel.data()), kFrameLabel.size());
  sha.update(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
  std::uint8_t digest[32];
  sha.finish(digest);
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), digest, nonce.size());
  return nonce;
}

bool apply(std::span<const std::uint8_t> key, std::string_view id, std::uint32_t index,
           std::span<std::uint8_t> buffer) {
  if (key.size() != kKeyBytes || buffer.size() > kFrameBytes || index >= kMaxFrames) return false;
  qn::crypto::AesCtr ctr;
  if (!ctr.init(key.data(), 256)) return false;
  std::uint8_t iv[16];
  const auto nonce = nonce_of(id);
  std::memcpy(iv, nonce.data(), nonce.size());
  // Frame 3 starts at block 120. The last frame, 39999, starts at 1599960, which fits easily in 32
  // bits.
  const std::uint32_t counter = index * static_cast<std::uint32_t>(kFrameBytes / 16);
  iv[12] = static_cast<std::uint8_t>(counter >> 24);
  iv[13] = static_cast<std::uint8_t>(counter >> 16);
  iv[14] = static_cast<std::uint8_t>(counter >> 8);
  iv[15] = static_cast<std::uint8_t>(counter);
  ctr.process(iv, buffer.data(), buffer.data(), buffer.size());
  return true;
}

}  // namespace ostrelid::chat::file_key
