// The chat commands beside what they are built on, each pair named
// ours/<case> and <peer>/<case> so the ratio is printed:
//   heads1000: chat_heads over 1,000 conversations, its answer as JSON text,
//              beside the facade's heads with their JSON;
//   open500:   chat_open of a conversation of 500 lines, beside the
//              facade's open and page with their JSON;
//   send:      A's chat_send until B's facade has settled the text into a
//              change (B's mailbox read by hand), beside the test chat
//              stack sending the same text through the same server until
//              it is in B's history.
#include <benchmark/benchmark.h>

#include "bench/ratio_main.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/commands/chat.h"
#include "engine/net/testing/server_process.h"

namespace {

using ostrelid::chat::ChatLine;
using ostrelid::chat::messenger::testing::ChatStack;
using ostrelid::chat::messenger::testing::ChatStackOptions;
using ostrelid::conversations::Change;
using ostrelid::conversations::Conversations;
namespace bodies = ostrelid::commands::chat_bodies;
using Json = nlohmann::ordered_json;

const std::string kText = "a text of a usual length, some sixty bytes or so, to send";

std::string digits(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

struct Lab {
  Lab() {
    server = ostrelid::chat::messenger::testing::test_server();
    ChatStackOptions options;
    options.servers = {ostrelid::chat::messenger::testing::entry(*server)};
    options.tasks = false;
    a = ChatStack::open(rt, dir.path() + "/a", options);
    b = ChatStack::open(rt, dir.path() + "/b", options);
    rt.block_on(a->register_everywhere());
    rt.block_on(b->register_everywhere());
    (void)a->session().restore_contact(b->hex(), "Bob", false);
    (void)b->session().restore_contact(a->hex(), "Ann", false);
    ca = Conversations::make(a->shared_session(), a->shared_messenger());
    cb = Conversations::make(b->shared_session(), b->shared_messenger());
    // 1,000 conversations of one line, one of them with 500.
    auto h = a->messenger().history();
    for (int i = 1; i <= 1000; ++i) {
      ChatLine l = ChatLine::make("h" + std::to_string(i), false, kText, 1000 + i);
      l.at_us = (1000 + i) * 1000;
      (void)h->store().upsert(digits(i), l);
    }
    for (int i = 0; i < 499; ++i) {
      ChatLine l = ChatLine::make("p" + std::to_string(i), i % 2 == 0, kText, 500 + i);
      l.at_us = (500 + i) * 1000;
      (void)h->store().upsert(digits(1), l);
    }
  }
  ~Lab() {
    a.reset();
    b.reset();
  }

  qn::net::testing::TempDir dir;
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  ostrelid::runtime::Runtime rt{2};
  std::unique_ptr<ChatStack> a, b;
  std::shared_ptr<Conversations> ca, cb;
};

Lab& lab() {
  static Lab* l = new Lab();
  return *l;
}

std::string answer(const bodies::Outcome& out) {
  return out ? out->dump() : ostrelid::conversations::to_json(out.error()).dump();
}

void ours_heads(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) benchmark::DoNotOptimize(answer(bodies::chat_heads(l.ca)));
}

void facade_heads(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    auto heads = l.ca->heads();
    Json out = Json::array();
    for (const auto& h : *heads) out.push_back(ostrelid::conversations::to_json(h));
    benchmark::DoNotOptimize(out.dump());
  }
}

void ours_open(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    benchmark::DoNotOptimize(answer(bodies::chat_open(l.ca, digits(1))));
  }
}

void facade_open(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    (void)l.ca->open(digits(1));
    auto page = l.ca->page(digits(1));
    Json out = Json::array();
    for (const auto& line : *page) out.push_back(ostrelid::conversations::line_json(line));
    benchmark::DoNotOptimize(out.dump());
  }
}

ostrelid::runtime::Task<bool> settled(std::shared_ptr<Conversations> c,
                                      ostrelid::signal::SignalMessage m) {
  auto change = co_await c->arrived(std::move(m));
  co_return change&&* change;
}

void ours_send(benchmark::State& state) {
  Lab& l = lab();
  auto cb = l.cb;
  l.b->set_arrivals([cb](ostrelid::signal::SignalMessage m) { return settled(cb, std::move(m)); },
                    nullptr);
  for (auto _ : state) {
    auto sent = l.rt.block_on(bodies::chat_send(l.ca, l.b->hex(), kText));
    while (l.rt.block_on(l.b->collect()) == 0) {
    }
    benchmark::DoNotOptimize(sent);
  }
  l.b->set_arrivals(nullptr, nullptr);
}

void stack_send(benchmark::State& state) {
  Lab& l = lab();
  for (auto _ : state) {
    auto sent = l.rt.block_on(l.a->messenger().send_text_as(l.b->fingerprint(), kText, false));
    while (l.rt.block_on(l.b->collect()) == 0) {
    }
    benchmark::DoNotOptimize(sent);
  }
}

BENCHMARK(ours_heads)->Name("ours/heads1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(facade_heads)->Name("facade/heads1000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_open)->Name("ours/open500")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(facade_open)->Name("facade/open500")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_send)->Name("ours/send")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stack_send)->Name("stack/send")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

OSTRELID_BENCH_MAIN()
