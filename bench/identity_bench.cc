// Identity load (bytes to a key that has passed its self-test) and RSA
// sign and verify, ours beside the same work through raw OpenSSL calls.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "engine/crypto/rsa.h"
#include "engine/crypto/vetted.h"
#include "engine/id/identity.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Shared {
  qn::crypto::RsaPrivateKey key;
  Bytes identity;  // our identity bytes
  Bytes der;       // the same key as a PKCS#1 DER private key
  EVP_PKEY* pkey = nullptr;
  std::uint8_t digest[32] = {};
  Bytes signature;

  Shared() {
    if (!qn::crypto::rsa_generate(2048, key)) std::abort();
    identity = qn::id::identity_to_bytes(key);
    std::string error;
    if (!qn::id::identity_from_bytes(identity.data(), identity.size(), key, error)) std::abort();
    RSA* rsa = RSA_new();
    auto bn = [](const qn::crypto::BigInt& v) {
      Bytes b(v.byte_length());
      v.to_bytes(b.data(), b.size());
      return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    };
    RSA_set0_key(rsa, bn(key.n), bn(key.e), bn(key.d));
    RSA_set0_factors(rsa, bn(key.p), bn(key.q));
    RSA_set0_crt_params(rsa, bn(key.dp), bn(key.dq), bn(key.qinv));
    pkey = EVP_PKEY_new();
    EVP_PKEY_assign_RSA(pkey, rsa);
    int len = i2d_PrivateKey(pkey, nullptr);
    der.resize(static_cast<std::size_t>(len));
    std::uint8_t* p = der.data();
    i2d_PrivateKey(pkey, &p);
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
    if (!qn::crypto::rsa_sign_sha256(key, digest, signature)) std::abort();
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

bool evp_sign(EVP_PKEY* pkey, const std::uint8_t digest[32], Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  std::size_t len = 512;
  sig.resize(len);
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(ctx, sig.data(), &len, digest, 32) == 1;
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool evp_verify(EVP_PKEY* pkey, const std::uint8_t digest[32], const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Ours: parse, the CRT exponent check, the key check and the self-test
// signature (signed and verified).
void ours_identity_load(benchmark::State& state) {
  const Shared& s = shared();
  for (auto _ : state) {
    qn::crypto::RsaPrivateKey key;
    std::string error;
    if (!qn::id::identity_from_bytes(s.identity.data(), s.identity.size(), key, error)) {
      state.SkipWithError("load failed");
    }
    key.wipe();
  }
}

// OpenSSL: parse a DER private key and make the same self-test signature.
void openssl_identity_load(benchmark::State& state) {
  const Shared& s = shared();
  Bytes sig;
  for (auto _ : state) {
    const std::uint8_t* p = s.der.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.der.size()));
    if (!pkey || !evp_sign(pkey, s.digest, sig) || !evp_verify(pkey, s.digest, sig)) {
      state.SkipWithError("load failed");
    }
    EVP_PKEY_free(pkey);
  }
}

// The identity's signature: the key object built and checked once, each
// signature verified before it is handed out.
void ours_sign(benchmark::State& state) {
  const Shared& s = shared();
  auto signer = qn::crypto::RsaSigner::make(s.key);
  if (!signer) std::abort();
  Bytes sig;
  for (auto _ : state) {
    if (!signer->sign_sha256(s.digest, sig)) state.SkipWithError("sign failed");
  }
}

// One signature from the bare numbers: the key object built and checked for
// it (what a call's handshake does).
void ours_sign_from_numbers(benchmark::State& state) {
  const Shared& s = shared();
  Bytes sig;
  for (auto _ : state) {
    if (!qn::crypto::rsa_sign_sha256(s.key, s.digest, sig)) state.SkipWithError("sign failed");
  }
}

// A key object kept across signatures, no check of the result.
void openssl_sign(benchmark::State& state) {
  const Shared& s = shared();
  Bytes sig;
  for (auto _ : state) {
    if (!evp_sign(s.pkey, s.digest, sig)) state.SkipWithError("sign failed");
  }
}

void ours_verify(benchmark::State& state) {
  const Shared& s = shared();
  qn::crypto::RsaPublicKey pub = s.key.public_key();
  for (auto _ : state) {
    if (!qn::crypto::rsa_verify_sha256(pub, s.digest, s.signature.data(), s.signature.size())) {
      state.SkipWithError("verify failed");
    }
  }
}

void openssl_verify(benchmark::State& state) {
  const Shared& s = shared();
  for (auto _ : state) {
    if (!evp_verify(s.pkey, s.digest, s.signature)) state.SkipWithError("verify failed");
  }
}

}  // namespace

BENCHMARK(ours_identity_load)->Name("ours/identity_load")->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_identity_load)->Name("openssl/identity_load")->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_sign)->Name("ours/sign")->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_sign)->Name("openssl/sign")->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_sign_from_numbers)->Name("ours/sign_from_numbers")->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_verify)->Name("ours/verify")->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_verify)->Name("openssl/verify")->Unit(benchmark::kMicrosecond);

OSTRELID_BENCH_MAIN()
