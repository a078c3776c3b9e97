// Rendezvous requests on loopback over pinned TLS against the test server:
// the latency of register, lookup and offer on a kept connection, and of a
// lookup that opens a new connection (a full TLS handshake) each time. The
// counter "req/handshake" is requests answered per full TLS handshake the
// server made. The server runs in this process, so figures include its work.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/rendezvous/rendezvous.h"
#include "core/rendezvous/testing/rendezvous_server.h"

namespace {

using ostrelid::rendezvous::Rendezvous;
using ostrelid::rendezvous::testing::RendezvousServer;
using qn::identity::Identity;

struct Lab {
  Lab() {
    RendezvousServer::Config config;
    config.credentials = authority.issue({});
    config.offer_lifetime = std::chrono::milliseconds(500);
    server = std::make_unique<RendezvousServer>(config);
    client = make_client();
    rt.block_on(client->register_identity(alice));
    rt.block_on(client->register_identity(bob));
  }
  std::shared_ptr<Rendezvous> make_client() {
    return *Rendezvous::create(rt, server->base_url(), server->pin(), std::nullopt);
  }

  ostrelid::tls::testing::TestAuthority authority;
  std::unique_ptr<RendezvousServer> server;
  ostrelid::runtime::Runtime rt{2};
  Identity alice = std::move(Identity::generate().value());
  Identity bob = std::move(Identity::generate().value());
  std::shared_ptr<Rendezvous> client;
};

Lab& lab() {
  static Lab* l = new Lab();
  return *l;
}

// measure runs op per iteration and reports requests per full handshake.
template <class Op>
void measure(benchmark::State& state, Op op) {
  Lab& l = lab();
  const std::uint64_t requests = l.server->requests();
  const std::uint64_t handshakes = l.server->full_handshakes();
  for (auto _ : state) {
    if (!op(l)) state.SkipWithError("request failed");
  }
  const double made = static_cast<double>(l.server->full_handshakes() - handshakes);
  state.counters["req/handshake"] =
      static_cast<double>(l.server->requests() - requests) / (made > 0 ? made : 1);
  state.counters["handshakes"] = made;
}

void BM_Register(benchmark::State& state) {
  measure(state, [](Lab& l) { return l.rt.block_on(l.client->register_identity(l.alice)).ok(); });
}
BENCHMARK(BM_Register)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
  const std::string bob = lab().bob.fingerprint().uri();
  measure(state, [&](Lab& l) { return l.rt.block_on(l.client->lookup(bob)).ok(); });
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Offer(benchmark::State& state) {
  const std::string bob = lab().bob.fingerprint().uri();
  const std::string alice = lab().alice.fingerprint().uri();
  const std::string sealed(1400, 'S');  // about one sealed signalling message
  measure(state, [&](Lab& l) {
    return l.rt.block_on(l.client->send(bob, alice, sealed, false, "call", std::nullopt)).ok();
  });
}
BENCHMARK(BM_Offer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LookupOnANewConnection(benchmark::State& state) {
  const std::string bob = lab().bob.fingerprint().uri();
  measure(state, [&](Lab& l) { return l.rt.block_on(l.make_client()->lookup(bob)).ok(); });
}
BENCHMARK(BM_LookupOnANewConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
