// The conversations facade beside what it is built on, each pair named
// ours/<case> and <peer>/<case> so the ratio is printed:
//   arrive_request: mailbox items from a sender who is no contact through
//     Conversations::arrived (proof, block test, apply, settle), awaited one
//     after another on one task as the shell's incoming task does, beside
//     Messenger::apply of the same envelope texts;
//   arrive_contact: the same from a contact, whose follow-ups post the
//     acknowledgements to the loopback rendezvous server (timed until the
//     last of them is sent);
//   heads1000: Conversations::heads of 1,000 conversations (5 lines each)
//     beside ChatStore::load_heads on the same store;
//   restore/N: Conversations::restore of N lines (1,000 to 100,000) into an
//     empty profile, in batches, beside plain SQLite writing the same rows in
//     one transaction into a fresh file of the store's schema.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "bench/chat_rows.h"
#include "bench/ratio_main.h"
#include "core/chat/auth.h"
#include "core/chat/envelope.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/conversations.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"

namespace {

namespace chat = ostrelid::chat;
using namespace ostrelid::bench::rows;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::ChatStackOptions;
using ostrelid::conversations::Conversations;
using qn::identity::Identity;

constexpr int kItems = 100;  // mailbox items per iteration

struct Lab {
  Lab() {
    server = chat::messenger::testing::test_server();
    me = open("me");
    stranger = open("stranger");
    friend_ = open("friend");
    for (ChatStack* s : {me.get(), stranger.get(), friend_.get()}) {
      rt.block_on(s->register_everywhere());
    }
    (void)me->session().restore_contact(friend_->hex(), "Friend", false);
    conversations = Conversations::make(me->shared_session(), me->shared_messenger());
  }
  ~Lab() {
    conversations.reset();
    me.reset();
    stranger.reset();
    friend_.reset();
  }
  std::unique_ptr<ChatStack> open(const std::string& name) {
    ChatStackOptions options;
    options.servers = {chat::messenger::testing::entry(*server)};
    options.tasks = false;
    return ChatStack::open(rt, dir.path() + "/" + name + "-" + std::to_string(opened++), options);
  }

  // items: n chat items of `from` to me, as a mailbox hands them over once
  // opened: one chat key, its signature, each body with its own id and MAC.
  std::vector<ostrelid::signal::SignalMessage> items(ChatStack& from, int n) {
    const std::string mk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    const std::string from_uri = from.fingerprint().uri();
    auto [key, sig] = from.session().identity()->with([&](const Identity& id) {
      auto signed_ = id.sign(chat::auth::chat_key_statement(from_uri, me->fingerprint().uri(), mk));
      return std::pair(id.public_key(), signed_.ok() ? *signed_ : std::string());
    });
    std::vector<ostrelid::signal::SignalMessage> out;
    for (int i = 0; i < n; ++i) {
      ostrelid::signal::SignalMessage m;
      m.kind = ostrelid::signal::SignalType::Chat;
      m.from = from_uri;
      m.key = key;
      m.body = body();
      m.mk = mk;
      m.mac = chat::auth::mac(mk, *m.body);
      m.sig = sig;
      out.push_back(std::move(m));
    }
    return out;
  }
  // body: a text envelope with an id never used before.
  std::string body() {
    return chat::envelope::ChatEnvelope(
               chat::envelope::Txt{line_id(next_id++), std::nullopt, false,
                                   "a text of a usual length, some sixty bytes or so, to send"})
        .encode();
  }

  qn::net::testing::TempDir dir;
  std::unique_ptr<ostrelid::rendezvous::testing::RendezvousServer> server;
  ostrelid::runtime::Runtime rt{2};
  int opened = 0;
  std::int64_t next_id = 1;
  std::unique_ptr<ChatStack> me, stranger, friend_;
  std::shared_ptr<Conversations> conversations;
};

Lab& lab() {
  static Lab* l = new Lab();
  return *l;
}

// burst: the items one after another on one task, as the shell's incoming
// task takes a mailbox's items: false when one was refused.
ostrelid::runtime::Task<bool> burst(std::shared_ptr<Conversations> c,
                                    std::vector<ostrelid::signal::SignalMessage> items) {
  bool all = true;
  for (auto& m : items) {
    auto change = co_await c->arrived(std::move(m));
    all = all && change && *change;
  }
  co_return all;
}

void arrive(benchmark::State& state, ChatStack& from) {
  Lab& l = lab();
  for (auto _ : state) {
    state.PauseTiming();
    auto items = l.items(from, kItems);
    state.ResumeTiming();
    if (!l.rt.block_on(burst(l.conversations, std::move(items)))) {
      state.SkipWithError("an item was refused");
    }
    // Their acknowledgements follow on a task of their own: counted too.
    while (l.conversations->follow_ups_pending() > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void ours_arrive_request(benchmark::State& state) { arrive(state, *lab().stranger); }
void ours_arrive_contact(benchmark::State& state) { arrive(state, *lab().friend_); }

void apply(benchmark::State& state, ChatStack& from) {
  Lab& l = lab();
  const std::string hex = from.hex();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> bodies;
    for (int i = 0; i < kItems; ++i) bodies.push_back(l.body());
    state.ResumeTiming();
    for (const auto& b : bodies) {
      if (!l.me->messenger().apply(hex, b, false, true)) state.SkipWithError("apply failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void apply_request(benchmark::State& state) { apply(state, *lab().stranger); }
void apply_contact(benchmark::State& state) { apply(state, *lab().friend_); }

constexpr int kThreads = 1000;

// Heads: a profile of its own holding 1,000 conversations of 5 lines each.
struct HeadsLab {
  HeadsLab() {
    stack = lab().open("heads");
    auto& store = stack->messenger().history()->store();
    (void)store.execute("BEGIN");
    std::int64_t n = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < 5; ++i, ++n) {
        auto l = text_line(n);
        l.at_us = 1000000 + n;
        (void)store.upsert(thread_key(t), l);
      }
    }
    (void)store.execute("COMMIT");
    conversations = Conversations::make(stack->shared_session(), stack->shared_messenger());
  }
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<Conversations> conversations;
};

HeadsLab& heads_lab() {
  static HeadsLab* l = new HeadsLab();
  return *l;
}

void ours_heads(benchmark::State& state) {
  auto& c = *heads_lab().conversations;
  for (auto _ : state) {
    auto heads = c.heads();
    if (!heads || heads->size() != kThreads) state.SkipWithError("heads missing");
    benchmark::DoNotOptimize(heads);
  }
}

void store_heads(benchmark::State& state) {
  auto h = heads_lab().stack->messenger().history();
  for (auto _ : state) {
    auto heads = h->store().load_heads();
    if (!heads || heads->size() != kThreads) state.SkipWithError("heads missing");
    benchmark::DoNotOptimize(heads);
  }
}

// A decoded backup of n lines in 100 conversations, made once per n.
const ostrelid::backup::Data& backup_data(std::int64_t n_lines) {
  static std::map<std::int64_t, ostrelid::backup::Data>* made =
      new std::map<std::int64_t, ostrelid::backup::Data>();
  auto [it, fresh] = made->try_emplace(n_lines);
  if (fresh) {
    for (std::int64_t n = 0; n < n_lines; ++n) {
      auto l = text_line(n);
      l.at_us = 1000000 + n;
      it->second.messages.push_back({thread_key(static_cast<int>(n % 100)), l, std::nullopt});
    }
  }
  return it->second;
}

void ours_restore(benchmark::State& state) {
  Lab& l = lab();
  const std::int64_t lines = state.range(0);
  const auto& data = backup_data(lines);
  for (auto _ : state) {
    state.PauseTiming();
    auto stack = l.open("restore");
    auto c = Conversations::make(stack->shared_session(), stack->shared_messenger());
    const std::string pictures = l.dir.path() + "/pictures-" + std::to_string(l.opened);
    state.ResumeTiming();
    auto restored = c->restore(data, {}, pictures);
    if (!restored || restored->messages != static_cast<std::uint64_t>(lines)) {
      state.SkipWithError("restore fell short");
    }
    state.PauseTiming();
    c.reset();
    stack.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lines);
}

void sqlite_restore(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  const auto& data = backup_data(lines);
  for (auto _ : state) {
    state.PauseTiming();
    TempDb tmp;
    (void)chat::store::ChatStore::open(tmp.path());
    sqlite3* db = raw_open(tmp.path());
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    {
      RawInsert ins(db);
      for (const auto& m : data.messages) ins.put(m.thread, m.line, m.line.at_us);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lines);
}

}  // namespace

BENCHMARK(ours_arrive_request)->Name("ours/arrive_request")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(apply_request)->Name("apply/arrive_request")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_arrive_contact)->Name("ours/arrive_contact")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(apply_contact)->Name("apply/arrive_contact")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_heads)->Name("ours/heads1000")->Unit(benchmark::kMillisecond);
BENCHMARK(store_heads)->Name("store/heads1000")->Unit(benchmark::kMillisecond);
BENCHMARK(ours_restore)->Name("ours/restore")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(sqlite_restore)->Name("sqlite/restore")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Arg(1000)->Arg(10000)->Arg(100000);

OSTRELID_BENCH_MAIN()
