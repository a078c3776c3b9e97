// The packet session's seal and open on call-sized payloads (a narrowband
// voice packet, a wideband one, a video fragment), beside raw EVP AES-256-CTR
// with HMAC-SHA256 doing the same cipher and MAC work.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "bench/ratio_main.h"
#include "engine/crypto/session.h"

namespace {

using qn::crypto::Session;
using qn::crypto::SessionKeys;

constexpr std::size_t kBatch = 8192;  // packets opened before the window is reset

// Both sides derive from the same secret and nonces and differ only in role, so what the caller
// seals the callee can open. The fixed bytes give the same keys in each benchmark.
void make_keys(SessionKeys& caller, SessionKeys& callee) {
  std::uint8_t shared[32] = {1, 2, 3}, n1[32] = {4}, n2[32] = {5}, finished[32];
  qn::crypto::derive_session_keys(shared, 32, n1, n2, qn::crypto::Role::kCaller, caller, finished);
  qn::crypto::derive_session_keys(shared, 32, n1, n2, qn::crypto::Role::kCallee, callee, finished);
}

void ours_seal(benchmark::State& state) {
  SessionKeys k, unused;
  make_keys(k, unused);
  Session s;
  s.init(k);
  // A packet is 12 bytes longer than its payload, 4 of header and 8 of tag: 33 bytes become 45.
  std::vector<std::uint8_t> body(state.range(0), 0x55), out(body.size() + 12);
  for (auto _ : state) {
    // A return of 0 means nothing was sealed; keying the session again lets a long run go on.
    if (s.seal(4, body.data(), body.size(), out.data(), out.size()) == 0) s.init(k);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts payload bytes only, as the other three benchmarks do, so the throughputs compare.
  state.SetBytesProcessed(state.iterations() * body.size());
}

void ours_open(benchmark::State& state) {
  SessionKeys caller_keys, callee_keys;
  make_keys(caller_keys, callee_keys);
  Session caller, callee;
  caller.init(caller_keys);
  callee.init(callee_keys);
  const std::size_t n = state.range(0);
  std::vector<std::uint8_t> body(n, 0x55), packets(kBatch * (n + 12)), out(n);
  // Packets are sealed ahead of the timing and laid end to end. With n = 33, packet 2 starts at
  // byte 90.
  for (std::size_t i = 0; i < kBatch; ++i) {
    caller.seal(4, body.data(), n, &packets[i * (n + 12)], n + 12);
  }
  std::size_t i = 0, len = 0;
  std::uint8_t type = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      // Keying again happens with the clock paused, so its cost stays out of the figure for
      // opening.
      callee.init(callee_keys);  // an empty window opens the batch again
      i = 0;
      state.ResumeTiming();
    }
    if (!callee.open(&packets[i++ * (n + 12)], n + 12, &type, out.data(), n, &len)) {
      state.SkipWithError("open refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

// The same packet format with raw EVP calls: a CTR context and an HMAC
// context, each keyed once.
struct Evp {
  // Members are initialised in this order, and mac_ctx needs mac to exist already.
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac_ctx = EVP_MAC_CTX_new(mac);
  std::uint8_t salt[4];
  std::uint8_t direction;

  Evp(const std::uint8_t key[32], const std::uint8_t mac_key[32], const std::uint8_t s[4],
      std::uint8_t dir)
      : direction(dir) {
    std::memcpy(salt, s, 4);
    // Sets the key without an IV. ctr() later gives only the IV, so the key schedule is not
    // computed again for each packet.
    EVP_EncryptInit_ex(cipher, EVP_aes_256_ctr(), nullptr, key, nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac_ctx, mac_key, 32, params);
  }
  ~Evp() {
    EVP_MAC_CTX_free(mac_ctx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(cipher);
  }
  // Builds the starting counter block: 4 bytes of salt, the direction, 3 bytes of packet number
  // with the high byte first, then 8 zero bytes that CTR counts up within the packet. c = 0x010203
  // puts 01 02 03 in iv[5] to iv[7].
  void block(std::uint32_t c, std::uint8_t iv[16]) const {
    std::memcpy(iv, salt, 4);
    iv[4] = direction;
    iv[5] = c >> 16, iv[6] = c >> 8, iv[7] = c;
    std::memset(iv + 8, 0, 8);
  }
  void tag(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) {
    std::size_t outl = 0;
    EVP_MAC_init(mac_ctx, nullptr, 0, nullptr);  // same key, fresh message
    EVP_MAC_update(mac_ctx, data, len);
    EVP_MAC_final(mac_ctx, out, &outl, 32);
  }
  // CTR only XORs a keystream, so this one call serves both seal and open. Setting the IV restarts
  // the keystream for the packet.
  void ctr(const std::uint8_t iv[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    int outl = 0;
    EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(cipher, out, &outl, in, static_cast<int>(n));
  }
  std::size_t seal(std::uint32_t c, const std::uint8_t* body, std::size_t n, std::uint8_t* out) {
    std::uint8_t iv[16], t[32];
    out[0] = 0x24;
    out[1] = c >> 16, out[2] = c >> 8, out[3] = c;
    block(c, iv);
    ctr(iv, body, out + 4, n);
    // The tag is made after encryption and covers header and ciphertext. Only the first 8 of its
    // 32 bytes are sent.
    tag(out, 4 + n, t);
    std::memcpy(out + 4 + n, t, 8);
    return n + 12;
  }
  // Needs len to be at least 12, since both 8 and 12 are subtracted from it. The tag is checked
  // before anything is decrypted, so a refused packet leaves out untouched.
  bool open(const std::uint8_t* p, std::size_t len, std::uint8_t* out) {
    std::uint8_t iv[16], t[32];
    tag(p, len - 8, t);
    if (CRYPTO_memcmp(t, p + len - 8, 8) != 0) return false;
    // The packet number comes from the header, and nothing here remembers which numbers were
    // already opened.
    std::uint32_t c = p[1] << 16 | p[2] << 8 | p[3];
    block(c, iv);
    ctr(iv, p + 4, out, len - 12);
    return true;
  }
};

void evp_seal(benchmark::State& state) {
  SessionKeys k, unused;
  make_keys(k, unused);
  Evp e(k.send_key, k.send_mac_key, k.send_salt, k.send_direction);
  std::vector<std::uint8_t> body(state.range(0), 0x55), out(body.size() + 12);
  std::uint32_t c = 0;
  for (auto _ : state) {
    // The header holds 24 bits of packet number, so the mask takes 0x1000000 back to 0.
    e.seal(c++ & 0xFFFFFF, body.data(), body.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}

void evp_open(benchmark::State& state) {
  SessionKeys caller_keys, callee_keys;
  make_keys(caller_keys, callee_keys);
  // The packets come from Session, not from Evp, so this benchmark also shows that the two agree
  // on format and keys; a mismatch ends in "open refused".
  Session caller;
  caller.init(caller_keys);
  Evp e(callee_keys.receive_key, callee_keys.receive_mac_key, callee_keys.receive_salt,
        callee_keys.receive_direction);
  const std::size_t n = state.range(0);
  std::vector<std::uint8_t> body(n, 0x55), packets(kBatch * (n + 12)), out(n);
  for (std::size_t i = 0; i < kBatch; ++i) {
    caller.seal(4, body.data(), n, &packets[i * (n + 12)], n + 12);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // Evp keeps no window, so the batch simply starts over with no keying or pause.
    if (i == kBatch) i = 0;
    if (!e.open(&packets[i++ * (n + 12)], n + 12, out.data())) {
      state.SkipWithError("open refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

}  // namespace

// Each pair is registered with the same three sizes, because the size becomes part of the name
// that the ratios are matched on.
BENCHMARK(ours_seal)->Name("ours/seal")->Arg(33)->Arg(172)->Arg(1200);
BENCHMARK(evp_seal)->Name("openssl-evp/seal")->Arg(33)->Arg(172)->Arg(1200);
BENCHMARK(ours_open)->Name("ours/open")->Arg(33)->Arg(172)->Arg(1200);
BENCHMARK(evp_open)->Name("openssl-evp/open")->Arg(33)->Arg(172)->Arg(1200);

OSTRELID_BENCH_MAIN()
