#include "engine/crypto/aes_ctr.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

// Blocks of key stream made per library call: large enough for the pipelined
// hardware path, small enough to live on the stack.
constexpr std::size_t kChunkBlocks = 16;

}  // namespace

void AesCtr::process(const std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out,
                     std::size_t len) const {
  if (len == 0) return;
  std::uint32_t c = 0;
  ByteReader(iv + 12, 4).u32(c);
  std::uint8_t blocks[kChunkBlocks * kAesBlock];
  std::uint8_t stream[kChunkBlocks * kAesBlock];
  // Bytes 0-11 of every block are the IV's; only the counter changes.
  const std::size_t used = std::min(kChunkBlocks, (len + kAesBlock - 1) / kAesBlock);
  for (std::size_t b = 0; b < used; ++b) std::memcpy(blocks + b * kAesBlock, iv, 12);
  std::uint32_t k = 0;  // block index; wraps with the counter, never carries into byte 11
  std::size_t done = 0;
  while (done < len) {
    const std::size_t want = std::min(kChunkBlocks, (len - done + kAesBlock - 1) / kAesBlock);
    for (std::size_t b = 0; b < want; ++b) {
      ByteWriter({blocks + b * kAesBlock + 12, 4}).u32(c + k + static_cast<std::uint32_t>(b));
    }
    aes_.encrypt_blocks(blocks, stream, want);
    const std::size_t n = std::min(want * kAesBlock, len - done);
    for (std::size_t i = 0; i < n; ++i) out[done + i] = in[done + i] ^ stream[i];
    done += n;
    k += static_cast<std::uint32_t>(want);
  }
  secure_zero(stream, sizeof stream);
  secure_zero(blocks, sizeof blocks);
}

}  // namespace qn::crypto
