// From A's offer to B's Incoming through the loopback rendezvous server over
// pinned TLS: A posts a sealed signalling message to B's mailbox while B's
// long poll is parked at the server; the time runs until the mailbox tasks
// have opened, decoded and queued it. Sealing happens before the clock
// starts. Between offers the previous one is left to expire, so that every
// offer meets a parked long poll. The server runs in this process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/fleet/endpoints.h"
#include "core/inbox/inbox.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"

namespace {

using namespace std::chrono_literals;
using ostrelid::inbox::Inbox;
using ostrelid::inbox::IncomingReceiver;
using ostrelid::rendezvous::testing::RendezvousServer;
using qn::identity::Identity;

constexpr auto kLifetime = 200ms;

struct Lab {
  Lab() {
    RendezvousServer::Config config;
    config.credentials = authority.issue({});
    config.wait_hold = 30s;
    config.offer_lifetime = kLifetime;
    server = std::make_unique<RendezvousServer>(config);
    const ostrelid::fleet::Endpoint entry{server->base_url(), "", server->pin(), 1, 0};
    endpoints = ostrelid::fleet::Endpoints::open_with_floor(
        dir.path(), ostrelid::fleet::SystemClock::make(), {entry}).value();
    clients = ostrelid::roads::Clients::make(rt, std::nullopt);
    sender = clients->get(entry);
    rt.block_on(sender->register_identity(alice));
    auto [in, out] = Inbox::start(
        rt,
        std::make_shared<const ostrelid::session::SharedIdentity>(
            std::move(Identity::from_bytes(bob.export_bytes().bytes())).value()),
        endpoints, clients, [](const std::string&) { return false; }, {1h, 50ms, 6h});
    inbox.emplace(std::move(in));
    rx.emplace(std::move(out));
    while (!polling()) std::this_thread::sleep_for(10ms);
  }
  bool polling() {
    for (const auto& r : server->seen()) {
      if (r.path == "/rtc/wait") return true;
    }
    return false;
  }

  ostrelid::tls::testing::TestAuthority authority;
  qn::net::testing::TempDir dir;
  std::unique_ptr<RendezvousServer> server;
  ostrelid::runtime::Runtime rt{2};
  Identity alice = std::move(Identity::generate().value());
  Identity bob = std::move(Identity::generate().value());
  std::shared_ptr<ostrelid::fleet::Endpoints> endpoints;
  std::shared_ptr<ostrelid::roads::Clients> clients;
  std::shared_ptr<ostrelid::rendezvous::Rendezvous> sender;
  std::optional<Inbox> inbox;
  std::optional<IncomingReceiver> rx;
};

void BM_OfferToIncoming(benchmark::State& state) {
  static Lab* lab = new Lab();
  const std::string to = lab->bob.fingerprint().uri();
  const std::string from = lab->alice.fingerprint().uri();
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kLifetime + 150ms);  // the last offer has expired
    ostrelid::signal::SignalMessage m;
    m.kind = ostrelid::signal::SignalType::Ringing;
    m.from = from;
    char call[17];
    std::snprintf(call, sizeof call, "%016llx", static_cast<unsigned long long>(++n));
    m.call = call;
    const std::string sealed =
        std::move(qn::identity::seal(lab->bob.public_key(), m.encode())).value();
    auto take = [&]() -> ostrelid::runtime::Task<std::optional<ostrelid::inbox::Incoming>> {
      co_return co_await lab->rx->recv();
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (!lab->rt.block_on(lab->sender->send(to, from, sealed, false, "call", std::nullopt))) {
      state.SkipWithError("the offer failed");
      break;
    }
    auto got = lab->rt.block_on(take());
    const auto t1 = std::chrono::steady_clock::now();
    if (!got || got->message.call != m.call) {
      state.SkipWithError("another item arrived");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_OfferToIncoming)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
