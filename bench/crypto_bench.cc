// AES-256-CTR and HMAC-SHA256 on packet-sized inputs, ours beside raw EVP.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "bench/ratio_main.h"
#include "engine/crypto/aes_ctr.h"
#include "engine/crypto/hmac.h"

namespace {

// The bytes not listed are zero. Both sides use the same 32 bytes, for AES and for HMAC.
const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The initial counter block. The longest input, 1200 bytes, takes 75 blocks, so the last byte
// counts from 1 to 75 without a carry.
const std::uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                              0xa8, 0xa9, 0xaa, 0xab, 0,    0,    0,    1};

void ours_aes_ctr(benchmark::State& state) {
  qn::crypto::AesCtr ctr;
  // The key length is in bits here, but in bytes for hmac_sha256 below. Key setup stays outside
  // the timed loop, as on the EVP side.
  ctr.init(kKey, 256);
  std::vector<std::uint8_t> buf(state.range(0), 0x55);
  for (auto _ : state) {
    // Works in place, so each iteration's output is the next one's input.
    ctr.process(kIv, buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
}

void evp_aes_ctr(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, kKey, kIv);
  std::vector<std::uint8_t> buf(state.range(0), 0x55);
  int outl = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv);  // new message, same key
    EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
  EVP_CIPHER_CTX_free(ctx);
}

void ours_hmac(benchmark::State& state) {
  std::vector<std::uint8_t> buf(state.range(0), 0x55);
  std::uint8_t tag[32];
  for (auto _ : state) {
    qn::crypto::hmac_sha256(kKey, 32, buf.data(), buf.size(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
}

void evp_hmac(benchmark::State& state) {
  // The fetch is a costly lookup, so it is done once, before timing.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  // The parameter points at digest without copying it, so that array must outlive every
  // EVP_MAC_init. Length 0 means up to the terminating null.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::vector<std::uint8_t> buf(state.range(0), 0x55);
  std::uint8_t tag[32];
  std::size_t len = 0;
  for (auto _ : state) {
    // Passes the key again for each message, as the one-shot call on our side does.
    EVP_MAC_init(ctx, kKey, 32, params);
    EVP_MAC_update(ctx, buf.data(), buf.size());
    EVP_MAC_final(ctx, tag, &len, sizeof tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

}  // namespace

// In 16-byte blocks, 33 is two and one byte over, 172 is ten and twelve over, and 1200 is exactly
// 75, so partial last blocks are measured too.
BENCHMARK(ours_aes_ctr)->Name("ours/aes256ctr")->Arg(33)->Arg(172)->Arg(1200);
BENCHMARK(evp_aes_ctr)->Name("openssl-evp/aes256ctr")->Arg(33)->Arg(172)->Arg(1200);
BENCHMARK(ours_hmac)->Name("ours/hmac_sha256")->Arg(33)->Arg(172)->Arg(1200);
BENCHMARK(evp_hmac)->Name("openssl-evp/hmac_sha256")->Arg(33)->Arg(172)->Arg(1200);

OSTRELID_BENCH_MAIN()
