/*
 * Wraps OpenSSL's AES, SHA-256 and X25519 behind small types and functions that count their use in
 * one shared array of atomic counters. An Aes must be given a key before it encrypts, while a
 * Sha256 is ready once constructed and needs reset or resume after finish. The X25519 functions
 * build their key objects anew for each call and keep nothing between calls.
 */
#include "engine/crypto/vetted.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "engine/crypto/random.h"

namespace qn::crypto {
namespace {

// Indexed by the values of Primitive, so a new primitive needs a larger array and wider range
// checks below.
std::atomic<std::uint64_t> g_counts[4];

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

}  // namespace

void count_vetted(int primitive) {
  if (primitive < 0 || primitive > 3) return;
  g_counts[primitive].fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t vetted_operations(int primitive) {
  if (primitive < 0 || primitive > 3) return 0;
  return g_counts[primitive].load(std::memory_order_seq_cst);
}

// The CPU is probed on the first call only; later calls reuse the answer.
const char* aes_implementation() {
  static const bool hw = cpu_has_aes();
  return hw ? "OpenSSL, in the CPU's AES instructions"
            : "OpenSSL, constant-time software (no tables)";
}

// --- AES ---

Aes::~Aes() { EVP_CIPHER_CTX_free(ctx_); }  // frees and wipes the schedule

// A bad length or null key returns before the context is touched, so an earlier key stays in use.
// The context is created once and reused when the key changes.
bool Aes::set_key(const std::uint8_t* key, std::int32_t bits) {
  count_vetted(Primitive::kAesKeys);
  const EVP_CIPHER* cipher = nullptr;
  switch (bits) {
    case 128:
      cipher = EVP_aes_128_ecb();
      break;
    case 192:
      cipher = EVP_aes_192_ecb();
      break;
    case 256:
      cipher = EVP_aes_256_ecb();
      break;
    default:
      return false;
  }
  if (key == nullptr) return false;
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return false;
  if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    // Dropping the context makes keyed() false, so a half-initialised key cannot be used.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    ERR_clear_error();
    return false;
  }
  return true;
}

void Aes::encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const {
  encrypt_blocks(in, out, 1);
}

void Aes::encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t n) const {
  // Without a key nothing is written, so out keeps its old contents; callers check keyed() or the
  // result of set_key.
  if (ctx_ == nullptr || n == 0) return;
  int outl = 0;
  // With padding off, whole blocks come out at once and no final call is needed.
  EVP_EncryptUpdate(ctx_, out, &outl, in, static_cast<int>(n * kAesBlock));
}

// --- SHA-256 ---

Sha256::Sha256() { reset(); }
// Copying the state skips reset, so the new computation is counted here.
Sha256::Sha256(const Sha256& prefix) : ctx_(prefix.ctx_) { count_vetted(Primitive::kHashes); }
Sha256::~Sha256() { secure_zero(&ctx_, sizeof ctx_); }

void Sha256::reset() {
  count_vetted(Primitive::kHashes);
  SHA256_Init(&ctx_);
}

void Sha256::resume(const Sha256& from) {
  count_vetted(Primitive::kHashes);
  ctx_ = from.ctx_;
}

void Sha256::update(const std::uint8_t* data, std::size_t len) {
  // Lets callers pass a null pointer with a zero length.
  if (len == 0) return;
  SHA256_Update(&ctx_, data, len);
}

// The state is zeroed once the digest is out, so call reset or resume before the next update.
void Sha256::finish(std::uint8_t out[32]) {
  SHA256_Final(out, &ctx_);
  secure_zero(&ctx_, sizeof ctx_);
}

void Sha256::wipe() { secure_zero(&ctx_, sizeof ctx_); }

void Sha256::hash(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) {
  Sha256 h;
  h.update(data, len);
  h.finish(out);
}

// --- X25519 ---

bool x25519_generate_secret(std::uint8_t out[32], RandomSource& random) {
  if (!random.fill(out, 32)) return false;
  // Clamping clears the three lowest bits, so the scalar is a multiple of 8, then clears bit 255
  // and sets bit 254. A last byte of 0x00 becomes 0x40, and 0xFF becomes 0x7F.
  out[0] &= 0xF8;
  out[31] &= 0x7F;
  out[31] |= 0x40;
  return true;
}

void x25519_public_from_secret(const std::uint8_t secret[32], std::uint8_t out[32]) {
  count_vetted(Primitive::kX25519);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  // len goes in as the room in out and comes back as the number of bytes written.
  std::size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out, &len) != 1 || len != 32) {
    // Only memory exhaustion gets here; leave no stale key material behind.
    std::memset(out, 0, 32);
  }
}

bool x25519_shared(const std::uint8_t secret[32], const std::uint8_t peer_public[32],
                   std::uint8_t out[32]) {
  count_vetted(Primitive::kX25519);
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32));
  if (!mine || !peer) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::size_t len = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != 32) {
    // A low-order peer key fails here: leave nothing on the thread's error
    // queue for a later, unrelated library call to take as its own.
    ERR_clear_error();
    return false;
  }
  // An all-zero result would not depend on our secret, so it is refused although out has been
  // written by now.
  std::uint8_t zero[32] = {};
  return !secure_equals(out, zero, 32);
}

}  // namespace qn::crypto
