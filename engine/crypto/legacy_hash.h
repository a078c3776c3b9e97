// MD5, SHA-1 and HMAC-SHA1, needed only by STUN and TURN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::crypto {

// Both classes hash in 64-byte blocks: update compresses each block as it fills and keeps the rest
// in buffer_, while bits_ holds the message length for the padding. Construction calls reset.
// After finish, call reset before the next message, because state_ and bits_ still describe the
// old one.
class Md5 {
 public:
  Md5() { reset(); }
  void reset();
  void update(const std::uint8_t* data, std::size_t len);
  void finish(std::uint8_t out[16]);

 private:
  void compress(const std::uint8_t block[64]);
  std::uint32_t state_[4];
  std::uint64_t bits_;
  std::uint8_t buffer_[64];
  std::size_t buffered_;
};

class Sha1 {
 public:
  Sha1() { reset(); }
  void reset();
  void update(const std::uint8_t* data, std::size_t len);
  void finish(std::uint8_t out[20]);
  static void hash(const std::uint8_t* data, std::size_t len, std::uint8_t out[20]);

 private:
  void compress(const std::uint8_t block[64]);
  std::uint32_t state_[5];
  std::uint64_t bits_;
  std::uint8_t buffer_[64];
  std::size_t buffered_;
};

void hmac_sha1(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data,
               std::size_t len, std::uint8_t out[20]);

}  // namespace qn::crypto
