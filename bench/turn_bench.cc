// TURN on loopback against a real TURN server: how long an allocation takes
// over UDP, TCP, TLS and TLS through an HTTP proxy, and a datagram's round
// trip through two relays beside the same round trip straight over UDP.
#include <memory>
#include <string>

#include "bench/ratio_main.h"
#include "core/relay_tls/relay_tls.h"
#include "core/relay_tls/testing/test_certs.h"
#include "engine/ice/relay_link.h"
#include "engine/ice/testing/coturn.h"
#include "engine/ice/testing/turn_scenarios.h"
#include "engine/ice/tls_link.h"
#include "engine/net/socket.h"
#include "engine/net/testing/proxy_servers.h"

namespace {

using qn::ice::TurnClient;

constexpr const char* kProxyUser = "bench";
constexpr const char* kProxyPassword = "bench-pass";

// The servers, started once for the whole run.
struct Lab {
  qn::ice::testing::Coturn turn;
  qn::net::testing::ProxyServer proxy;
  bool ok = false;

  Lab() {
    const auto* certs = ostrelid::relay_tls::testing::process_test_certs();
    if (certs == nullptr) return;
    qn::ice::testing::CoturnOptions options;
    options.cert_file = certs->cert_file;
    options.key_file = certs->key_file;
    if (!turn.start(options)) return;
    if (!proxy.start_tinyproxy({turn.tls_port()}, kProxyUser, kProxyPassword)) return;
    auto connector = ostrelid::relay_tls::RelayTls::with_trust_file(certs->ca_file);
    ok = connector && qn::tls::set_tls_provider(std::move(*connector)).ok();
  }
};

// Destroyed at exit, which stops the servers.
Lab& lab() {
  static Lab l;
  return l;
}

enum Via { kUdp, kTcp, kTls, kTlsProxy };

std::unique_ptr<qn::net::Transport> link(Via via, std::string& error) {
  Lab& l = lab();
  switch (via) {
    case kUdp:
      return qn::net::make_udp_transport("127.0.0.1", l.turn.port(), false, error);
    case kTcp:
      return qn::ice::make_turn_tcp_link("127.0.0.1", l.turn.port(), 3000, error);
    case kTls:
      return qn::ice::make_turn_tls_link("localhost", l.turn.tls_port(), 3000, error);
    default:
      return qn::ice::make_turn_tls_link("localhost", l.turn.tls_port(), 3000, error,
                                         l.proxy.config(kProxyUser, kProxyPassword));
  }
}

std::unique_ptr<TurnClient> allocated(Via via, std::string& error) {
  auto client = std::make_unique<TurnClient>();
  auto l = link(via, error);
  if (!l || !client->open(std::move(l), qn::ice::testing::test_config(), error) ||
      !client->allocate(3000, error)) {
    return nullptr;
  }
  return client;
}

// One allocation from a fresh link: connect, (handshake,) 401, Allocate.
void allocate(benchmark::State& state, Via via) {
  if (!lab().ok) return state.SkipWithError("the TURN lab did not start");
  for (auto _ : state) {
    std::string error;
    if (!allocated(via, error)) return state.SkipWithError(error.c_str());
  }
}

// A 160-byte datagram from a to b and back, each way through both relays.
void relayed_round_trip(benchmark::State& state) {
  if (!lab().ok) return state.SkipWithError("the TURN lab did not start");
  std::string error;
  auto a = allocated(kUdp, error);
  auto b = allocated(kUdp, error);
  if (!a || !b) return state.SkipWithError(error.c_str());
  a->request_permission(b->relayed());
  b->request_permission(a->relayed());
  if (!qn::ice::testing::relay_ping(*a, *b, "warm").empty() ||
      !a->bind_channel(b->relayed(), 1500, error) || !b->bind_channel(a->relayed(), 1500, error)) {
    return state.SkipWithError("the relays do not carry datagrams");
  }
  std::uint8_t data[160] = {1}, buf[2048];
  qn::net::AddressBytes from;
  for (auto _ : state) {
    a->send_to(b->relayed(), data, sizeof data);
    if (b->recv_from(from, buf, sizeof buf, 1000) <= 0) return state.SkipWithError("lost a->b");
    b->send_to(a->relayed(), data, sizeof data);
    if (a->recv_from(from, buf, sizeof buf, 1000) <= 0) return state.SkipWithError("lost b->a");
  }
}

// The same datagram straight between two UDP sockets.
void direct_round_trip(benchmark::State& state) {
  qn::net::UdpSocket a, b;
  std::string error;
  if (!a.open(0, error) || !b.open(0, error)) return state.SkipWithError(error.c_str());
  qn::net::Endpoint to_a, to_b, from;
  qn::net::Endpoint::from_literal("127.0.0.1", a.local_port(), to_a);
  qn::net::Endpoint::from_literal("127.0.0.1", b.local_port(), to_b);
  std::uint8_t data[160] = {1}, buf[2048];
  for (auto _ : state) {
    a.send_to(to_b, data, sizeof data);
    if (b.recv_from(buf, sizeof buf, from, 1000) <= 0) return state.SkipWithError("lost a->b");
    b.send_to(to_a, data, sizeof data);
    if (a.recv_from(buf, sizeof buf, from, 1000) <= 0) return state.SkipWithError("lost b->a");
  }
}

// "ours" is the relayed path, its peer the direct one: the ratio is the
// relays' cost. Run first, while no lapsed allocation holds a port that
// the kernel may hand out again (the server answers 437 to such a reuse).
BENCHMARK(relayed_round_trip)->Name("ours/udp_round_trip")->Unit(benchmark::kMicrosecond);
BENCHMARK(direct_round_trip)->Name("direct/udp_round_trip")->Unit(benchmark::kMicrosecond);

// Each allocation holds a relay port until it lapses: keep the counts low.
BENCHMARK_CAPTURE(allocate, udp, kUdp)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(allocate, tcp, kTcp)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(allocate, tls, kTls)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(allocate, tls_through_http_proxy, kTlsProxy)
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

OSTRELID_BENCH_MAIN()
