// The messenger beside what it is built on, each pair named ours/<case>
// and bare/<case> so the ratio is printed:
//   relay:  a text from A's send_text_as until it is in B's history (two
//           test chat stacks on the loopback rendezvous server, B's mailbox
//           read by hand), beside a bare post and collect of the same
//           sealed bytes;
//   call:   16 texts through Messenger::send over a live engine call on
//           loopback (confirmed), beside raw Call::send_text of the same
//           texts until each is confirmed;
//   seal8:  seal_batch of 8 envelopes beside 8 plain seals of the same
//           texts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <thread>

#include "bench/ratio_main.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"

namespace {

using namespace std::chrono_literals;
using ostrelid::chat::messenger::testing::ChatStack;
using ostrelid::chat::messenger::testing::ChatStackOptions;
using ostrelid::rendezvous::testing::RendezvousServer;
using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;

struct Lab {
  Lab() {
    RendezvousServer::Config config;
    config.credentials = authority.issue({});
    // Each item is handed out once, as real servers do: a mailbox that kept
    // every item made each case's collect longer with every run.
    config.hand_out_once = true;
    server = std::make_unique<RendezvousServer>(config);
    ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(server->base_url(),
                                                                 server->pin())};
    options.tasks = false;
    a = ChatStack::open(rt, dir.path() + "/a", options);
    b = ChatStack::open(rt, dir.path() + "/b", options);
    rt.block_on(a->register_everywhere());
    rt.block_on(b->register_everywhere());
    client = a->messenger().clients()->get(options.servers[0]);
  }
  ~Lab() {
    calls.clear();
    a.reset();
    b.reset();
  }
  // connect: a live call from A to B, registered on A's road table.
  void connect() {
    const std::uint16_t port = 47000 + static_cast<std::uint16_t>(::getpid() % 1000);
    auto answered = b->session().identity()->with(
        [&](const Identity& id) { return Call::answer(id, port); });
    auto b_call = std::make_shared<Call>(std::move(*answered));
    b_call->start();
    auto dialled = a->session().identity()->with([&](const Identity& id) {
      return Call::dial(id, "127.0.0.1", port, b->fingerprint());
    });
    auto a_call = std::make_shared<Call>(std::move(*dialled));
    a_call->start();
    for (int i = 0; i < 4000; ++i) {
      if (a_call->state() == CallState::InCall && b_call->state() == CallState::InCall) break;
      std::this_thread::sleep_for(5ms);
    }
    a->messenger().roads()->set_call(b->hex(), a_call);
    calls = {a_call, b_call};
  }

  ostrelid::tls::testing::TestAuthority authority;
  qn::net::testing::TempDir dir;
  std::unique_ptr<RendezvousServer> server;
  ostrelid::runtime::Runtime rt{2};
  std::unique_ptr<ChatStack> a, b;
  std::shared_ptr<ostrelid::rendezvous::Rendezvous> client;
  std::vector<std::shared_ptr<Call>> calls;
};

Lab& lab() {
  static Lab* l = new Lab();
  return *l;
}

const std::string kText = "a text of a usual length, some sixty bytes or so, to send";

void ours_relay(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    auto sent = l.rt.block_on(l.a->messenger().send_text_as(l.b->fingerprint(), kText, false));
    while (l.rt.block_on(l.b->collect()) == 0) {
    }
    benchmark::DoNotOptimize(sent);
  }
}

void bare_relay(benchmark::State& state) {
  Lab& l = lab();
  const std::string uri = l.b->fingerprint().uri();
  const std::string from = l.a->fingerprint().uri();
  const std::string key = l.b->session().identity()->with(
      [](const Identity& id) { return id.public_key(); });
  auto sealed = qn::identity::seal(key, kText);
  auto reader = l.b->session().identity();
  for (auto _ : state) {
    auto posted = l.rt.block_on(l.client->send(uri, from, *sealed, true, "chat", std::nullopt));
    auto request = reader->with([&](const Identity& id) { return l.client->collect(id); });
    auto items = l.rt.block_on(std::move(request));
    benchmark::DoNotOptimize(posted);
    benchmark::DoNotOptimize(items);
  }
}

std::vector<std::string> texts16() {
  std::vector<std::string> out;
  for (int i = 0; i < 16; ++i) out.push_back(kText + std::to_string(i));
  return out;
}

void ours_call(benchmark::State& state) {
  Lab& l = lab();
  if (l.calls.empty()) l.connect();
  for (auto _ : state) {
    auto n = l.rt.block_on(l.a->messenger().send(l.b->fingerprint(), texts16(), false));
    if (!n || *n != 16) state.SkipWithError("not all confirmed");
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

void bare_call(benchmark::State& state) {
  Lab& l = lab();
  if (l.calls.empty()) l.connect();
  const auto& call = l.calls[0];
  for (auto _ : state) {
    std::vector<std::uint64_t> ids;
    for (const auto& t : texts16()) ids.push_back(*call->send_text(t));
    for (auto id : ids) {
      while (!call->text_delivered(id)) std::this_thread::sleep_for(1ms);
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

void ours_seal8(benchmark::State& state) {
  Lab& l = lab();
  ostrelid::rendezvous::Directory d;
  d.identity_key = l.b->session().identity()->with([](const Identity& id) { return id.public_key(); });
  d.dh = l.b->session().identity()->with([](const Identity& id) {
    return ostrelid::chat::auth::card_of(id);
  });
  d.pq = l.b->session().identity()->with([](const Identity& id) {
    return ostrelid::chat::auth::pq_card_of(id);
  });
  const std::string uri = l.b->fingerprint().uri();
  const std::vector<std::string> texts(8, kText);
  for (auto _ : state) {
    auto sealed = l.a->session().identity()->with([&](const Identity& id) {
      return ostrelid::chat::send::seal_batch(id, uri, d, texts);
    });
    benchmark::DoNotOptimize(sealed);
  }
}

void bare_seal8(benchmark::State& state) {
  Lab& l = lab();
  const std::string key = l.b->session().identity()->with(
      [](const Identity& id) { return id.public_key(); });
  const std::string pq = l.b->session().identity()->with(
      [](const Identity& id) { return id.pq_public(); });
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(qn::identity::seal_hybrid(key, pq, kText));
  }
}

BENCHMARK(ours_relay)->Name("ours/relay")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_relay)->Name("bare/relay")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_call)->Name("ours/call")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_call)->Name("bare/call")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_seal8)->Name("ours/seal8")->Unit(benchmark::kMillisecond);
BENCHMARK(bare_seal8)->Name("bare/seal8")->Unit(benchmark::kMillisecond);

}  // namespace

OSTRELID_BENCH_MAIN()
