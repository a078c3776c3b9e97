// STUN parse plus integrity check per received message, beside OpenSSL's
// HMAC-SHA1 over the same bytes alone: the floor that the check cannot go
// under. Also the cost of building a signed, fingerprinted check request.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "bench/ratio_main.h"
#include "engine/ice/stun.h"

namespace {

using namespace qn::ice;

const char kPassword[] = "VOkJxbRl1RmTxUk/WvJxBt";

const std::uint8_t* key() { return reinterpret_cast<const std::uint8_t*>(kPassword); }
std::size_t key_len() { return sizeof kPassword - 1; }

// A connectivity check as the agent sends it, or a relayed datagram of
// data_len bytes.
std::vector<std::uint8_t> message(std::size_t data_len) {
  StunMessage m(StunClass::request, stun_method::kBinding, StunTransactionId::random());
  m.add_string(stun_attr::kUsername, "evtj:h6vY");
  m.add_u32(stun_attr::kPriority, 1862270975u);
  m.add_u64(stun_attr::kIceControlling, 0x932ff9b151263b36ull);
  if (data_len > 0) {
    std::vector<std::uint8_t> data(data_len, 0x5a);
    m.add_bytes(stun_attr::kData, data.data(), data.size());
  }
  m.add_message_integrity(key(), key_len());
  m.add_fingerprint();
  return m.bytes();
}

void ours_parse_check(benchmark::State& state) {
  const auto bytes = message(static_cast<std::size_t>(state.range(0)));
  StunReader r;
  for (auto _ : state) {
    const bool ok =
        StunReader::parse(bytes.data(), bytes.size(), r) && r.check_integrity(key(), key_len());
    if (!ok) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void openssl_parse_check(benchmark::State& state) {
  const auto bytes = message(static_cast<std::size_t>(state.range(0)));
  const std::size_t covered = bytes.size() - 8 - 24;  // before MESSAGE-INTEGRITY
  std::uint8_t tag[20];
  unsigned tag_len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha1(), kPassword, static_cast<int>(key_len()), bytes.data(), covered, tag, &tag_len);
    benchmark::DoNotOptimize(tag);
  }
  state.SetItemsProcessed(state.iterations());
}

void ours_build_check(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = message(0);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ours_parse_check)->Name("ours/parse_check")->Arg(0)->Arg(1200);
BENCHMARK(openssl_parse_check)->Name("hmac_sha1_alone/parse_check")->Arg(0)->Arg(1200);
BENCHMARK(ours_build_check)->Name("ours_build/check_request");

}  // namespace

int main(int argc, char** argv) { return ostrelid::bench::run_with_ratios(argc, argv); }
