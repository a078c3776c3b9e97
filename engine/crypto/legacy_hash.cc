/*
 * Implements MD5 and SHA-1 over shared buffering and padding templates, and HMAC-SHA1 on top of
 * SHA-1. Each class passes its own compress to the templates as a lambda, so they differ in the
 * compression step, the byte order and the digest size. update compresses full blocks and keeps
 * the tail, finish pads and writes the digest, and reset must come before an object takes another
 * message.
 */
#include "engine/crypto/legacy_hash.h"

#include <cstring>

#include "engine/base/bytes.h"
#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

// n must be 1 to 31; with 0 the right shift by 32 would be undefined.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left rotation for each step, one row per round of 16.
constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Shared buffering of the two Merkle-Damgard hashes.
template <typename H>
void buffered_update(H& h, std::uint8_t* buffer, std::size_t& buffered, std::uint64_t& bits,
                     const std::uint8_t* data, std::size_t len) {
  // The length is counted in bits modulo 2^64, the size of the length field that padding appends.
  bits += 8 * static_cast<std::uint64_t>(len);
  if (buffered > 0) {
    // Tops up a partial block first: with 60 bytes held and 10 arriving, 4 complete the block and
    // 6 are left for the buffer. On return fewer than 64 bytes are held, which pad_and_finish
    // relies on.
    const std::size_t take = len < 64 - buffered ? len : 64 - buffered;
    std::memcpy(buffer + buffered, data, take);
    buffered += take;
    data += take;
    len -= take;
    if (buffered < 64) return;
    h(buffer);
    buffered = 0;
  }
  for (; len >= 64; data += 64, len -= 64) h(data);
  // The test keeps a null data pointer with zero length away from memcpy.
  if (len > 0) std::memcpy(buffer, data, len);
  buffered = len;
}

template <typename H>
void pad_and_finish(H& h, std::uint8_t* buffer, std::size_t buffered, std::uint64_t bits,
                    bool little_endian) {
  buffer[buffered++] = 0x80;
  // The last 8 bytes of the final block belong to the length. A 55-byte tail plus 0x80 fills
  // exactly 56 and fits; a 56-byte tail makes 57, so this block is zero-filled and compressed and
  // the length goes into another.
  if (buffered > 56) {
    std::memset(buffer + buffered, 0, 64 - buffered);
    h(buffer);
    buffered = 0;
  }
  std::memset(buffer + buffered, 0, 56 - buffered);
  if (little_endian) {
    for (int i = 0; i < 8; ++i) buffer[56 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  } else {
    ByteWriter({buffer + 56, 8}).u64(bits);
  }
  h(buffer);
}

}  // namespace

// --- MD5 ---

void Md5::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bits_ = 0;
  buffered_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void Md5::compress(const std::uint8_t block[64]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // Each round of 16 uses every message word once, in its own order given by g: step 16 reads word
  // 1, step 32 word 5 and step 48 word 0.
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const std::uint32_t next = b + rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding the working values to the old state chains the blocks together; the sums wrap modulo
  // 2^32.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const std::uint8_t* data, std::size_t len) {
  auto h = [this](const std::uint8_t* b) { compress(b); };
  buffered_update(h, buffer_, buffered_, bits_, data, len);
}

// Wipes the buffered message tail but leaves state_ and bits_ as they are, so without a reset a
// later update would continue from the finished hash.
void Md5::finish(std::uint8_t out[16]) {
  auto h = [this](const std::uint8_t* b) { compress(b); };
  pad_and_finish(h, buffer_, buffered_, bits_, true);
  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, state_[i]);
  secure_zero(buffer_, sizeof buffer_);
  buffered_ = 0;
}

// --- SHA-1 ---

void Sha1::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  state_[4] = 0xc3d2e1f0;
  bits_ = 0;
  buffered_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

void Sha1::compress(const std::uint8_t block[64]) {
  std::uint32_t w[80];
  ByteReader words(block, 64);
  for (int i = 0; i < 16; ++i) words.u32(w[i]);
  // Expands 16 words to 80, each from four earlier ones: w[16] comes from w[13], w[8], w[2] and
  // w[0].
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const std::uint8_t* data, std::size_t len) {
  auto h = [this](const std::uint8_t* b) { compress(b); };
  buffered_update(h, buffer_, buffered_, bits_, data, len);
}

void Sha1::finish(std::uint8_t out[20]) {
  auto h = [this](const std::uint8_t* b) { compress(b); };
  pad_and_finish(h, buffer_, buffered_, bits_, false);
  ByteWriter digest({out, 20});
  for (std::uint32_t v : state_) digest.u32(v);
  secure_zero(buffer_, sizeof buffer_);
  buffered_ = 0;
}

void Sha1::hash(const std::uint8_t* data, std::size_t len, std::uint8_t out[20]) {
  Sha1 h;
  h.update(data, len);
  h.finish(out);
}

void hmac_sha1(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
               std::size_t len, std::uint8_t out[20]) {
  std::uint8_t k0[64] = {};
  // Brings the key to one block: 64 bytes are used as they are, while 65 are hashed to 20 and the
  // other 44 stay zero. An empty key may be null and leaves all zeros.
  if (key_len > 64) {
    Sha1::hash(key, key_len, k0);
  } else if (key_len > 0) {
    std::memcpy(k0, key, key_len);
  }
  std::uint8_t ipad[64], opad[64], inner[20];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  // The inner hash covers ipad and the data, the outer one opad and the inner digest. The reset
  // between them is required, since finish keeps the old state. out is written last, after data
  // has been read, so the two may overlap.
  Sha1 h;
  h.update(ipad, 64);
  h.update(data, len);
  h.finish(inner);
  h.reset();
  h.update(opad, 64);
  h.update(inner, 20);
  h.finish(out);
  secure_zero(k0, sizeof k0);
  secure_zero(ipad, sizeof ipad);
  secure_zero(opad, sizeof opad);
  secure_zero(inner, sizeof inner);
}

}  // namespace qn::crypto
