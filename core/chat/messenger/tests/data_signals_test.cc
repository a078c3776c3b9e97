// The messenger's side of direct data paths between real cores on the
// loopback rendezvous server: which offers are answered, which declined
// (a dpx posted to the peer), which ignored, and whose answers and
// declines reach a waiting open. The agents are scripted and held at their
// gathering, so every answer stays registered until the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/scripted_agent.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chat::messenger {
namespace {

namespace env = envelope;
using data_path::testing::AgentScript;
using data_path::testing::ScriptedAgents;
using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;
using qn::net::testing::wait_for;
using testing::ChatStack;
using testing::ChatStackOptions;

constexpr int kWaitMs = 20000;

env::ChatEnvelope dpo(const std::string& id, const std::string& ufrag = "uf") {
  return env::Dpo{id, ufrag, "pw", {"candidate:1 1 udp 1 198.18.0.2 5000 typ host"}};
}
env::ChatEnvelope dpa(const std::string& id, const std::string& ufrag) {
  return env::Dpa{id, ufrag, "pw", {"candidate:1 1 udp 1 198.18.0.2 5000 typ host"}};
}

class DataSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    a_ = ChatStack::open(rt_, dir_.path() + "/a", options);
    b_ = ChatStack::open(rt_, dir_.path() + "/b", options);
    c_ = ChatStack::open(rt_, dir_.path() + "/c", options);
    ASSERT_TRUE(a_ && b_ && c_);
    ASSERT_TRUE(wait_for(
        [&] {
          return rt_.block_on(a_->registered()) && rt_.block_on(b_->registered()) &&
                 rt_.block_on(c_->registered());
        },
        kWaitMs));
    AgentScript held;
    held.hold_gathering = true;
    agents_->set_default(held);
    a_->messenger().data_paths()->set_environment(agents_->environment());
  }
  void TearDown() override {
    agents_->open_gate();
    if (a_) {
      EXPECT_TRUE(wait_for([&] { return paths().answering_count() == 0; }, kWaitMs));
    }
    // The peers take in every item posted to them before the stacks go,
    // so that no mail is being applied while they are taken down.
    for (ChatStack* s : {b_.get(), c_.get()}) {
      if (!s) continue;
      EXPECT_TRUE(wait_for([&] { return s->applied() + s->non_chat() >= posts_to(*s); }, kWaitMs));
    }
    calls_.clear();
    a_.reset();
    b_.reset();
    c_.reset();
  }
  data_path::DataPaths& paths() { return *a_->messenger().data_paths(); }
  std::size_t posts_to(const ChatStack& s) {
    return testing::posts(*server_, s.fingerprint().uri()).size();
  }
  // connect: a live call from A to B, registered in A's table under `as`.
  void connect(const std::string& as) {
    auto [a_call, b_call] =
        testing::live_call(*a_, *b_, qn::net::testing::free_udp_port(), 0, kWaitMs);
    ASSERT_TRUE(a_call && b_call);
    a_->messenger().roads()->set_call(as, a_call);
    calls_ = {a_call, b_call};
  }
  void hang_up() {
    a_->messenger().roads()->clear_call(calls_.at(0));
    for (auto& c : calls_) c->hangup();
    calls_.clear();
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_, b_, c_;
  std::vector<std::shared_ptr<Call>> calls_;
  std::shared_ptr<qn::net::VirtualClock> clock_ = std::make_shared<qn::net::VirtualClock>();
  std::shared_ptr<ScriptedAgents> agents_ = std::make_shared<ScriptedAgents>(clock_);
};

TEST_F(DataSignals, OffersAreAnsweredDeclinedOrIgnoredByWhoAndWhen) {
  // An own open to B holds "c0" (its agent waits at the gate).
  std::thread opener;
  std::shared_ptr<data_path::testing::AgentLog> open_log;
  {
    AgentScript own;
    own.hold_gathering = true;
    own.pair_at = std::nullopt;
    agents_->queue(own);
    opener = std::thread([&] {
      paths().open(*a_->session().identity(), b_->fingerprint(), "c0", false, {},
                   [](const std::string&) { return true; });
    });
    ASSERT_TRUE(wait_for([&] { return agents_->gathering() == 1; }, kWaitMs));
    open_log = agents_->logs().at(0);
  }

  struct Row {
    const char* name;
    std::function<void()> before;  // null: nothing
    ChatStack* from;
    env::ChatEnvelope envelope;
    bool is_contact;
    bool answered;  // an agent is made for it
    bool declined;  // a dpx posted to the sender
  };
  const std::string c_hex = c_->hex();
  const std::vector<Row> rows = {
      {"a contact's offer", nullptr, b_.get(), dpo("a1"), true, true, false},
      {"a request's offer", nullptr, b_.get(), dpo("a2"), false, false, true},
      {"a request during a call with someone else", [&] { connect(c_hex); }, b_.get(),
       dpo("a3"), false, false, true},
      {"a request during a call with it", [&] { hang_up(); connect(b_->hex()); }, b_.get(),
       dpo("a4"), false, true, false},
      {"direct data off", [&] { hang_up(); a_->messenger().set_direct_data(false); }, b_.get(),
       dpo("a5"), true, false, true},
      {"the same offer again", [&] { a_->messenger().set_direct_data(true); }, b_.get(),
       dpo("a1"), true, false, false},
      {"the id of our own open", nullptr, b_.get(), dpo("c0"), true, false, true},
      {"the id of another peer's offer", nullptr, c_.get(), dpo("a1"), true, false, true},
      {"C's first", nullptr, c_.get(), dpo("b1"), true, true, false},
      {"C's second", nullptr, c_.get(), dpo("b2"), true, true, false},
      {"C's third", nullptr, c_.get(), dpo("b3"), true, true, false},
      {"C's fourth", nullptr, c_.get(), dpo("b4"), true, true, false},
      {"C's fifth", nullptr, c_.get(), dpo("b5"), true, false, true},
  };
  std::size_t made = 1;  // the open's agent
  std::size_t posts_b = posts_to(*b_), posts_c = posts_to(*c_);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.before) r.before();
    a_->messenger().data_signals(r.from->fingerprint(), {r.envelope}, r.is_contact);
    if (r.answered) ++made;
    std::size_t& posts = r.from == b_.get() ? posts_b : posts_c;
    if (r.declined) ++posts;
    EXPECT_TRUE(wait_for([&] { return agents_->made() == made; }, kWaitMs));
    EXPECT_TRUE(wait_for([&] { return posts_to(*r.from) == posts; }, kWaitMs));
    // Nothing more came of it while the next row's work is awaited.
  }
  EXPECT_EQ(paths().answering_count(b_->hex()), 2u);
  EXPECT_EQ(paths().answering_count(c_hex), 4u);

  // Fill the table to sixteen from strangers in a call... from contacts.
  for (int i = 0; i < 10; ++i) {
    a_->messenger().data_signals(Identity::generate().value().fingerprint(),
                                 {dpo("f" + std::to_string(i))}, true);
  }
  made += 10;
  ASSERT_TRUE(wait_for([&] { return paths().answering_count() == 16; }, kWaitMs));
  a_->messenger().data_signals(b_->fingerprint(), {dpo("a9")}, true);  // the seventeenth
  ASSERT_TRUE(wait_for([&] { return posts_to(*b_) == posts_b + 1; }, kWaitMs));
  EXPECT_EQ(agents_->made(), made);
  EXPECT_EQ(paths().answering_count(), 16u);

  // Answers and declines for the open: only B's first answer counts.
  a_->messenger().data_signals(c_->fingerprint(), {dpa("c0", "fromc"), env::Dpx{"c0"}}, true);
  a_->messenger().data_signals(b_->fingerprint(),
                               {dpa("c0", "first"), dpa("c0", "second"), env::Dpx{"c0"}}, true);
  agents_->open_gate();
  opener.join();
  const auto events = open_log->copy();
  EXPECT_EQ(std::count(events.begin(), events.end(), "creds:first"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "creds:second"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "creds:fromc"), 0);
  EXPECT_EQ(paths().pending_count(), 0u);
}

// Four answered paths read their calls' texts while another thread keeps
// replacing the session-texts callback and a third hands texts on through
// it: each path's texts all reach the callback installed when its offer
// came, once and in order, and every other text reaches the callback of
// its moment. The race detector watches the reader loops against the swap.
TEST_F(DataSignals, ConcurrentReadersHandTextsOnWhileTheCallbackChanges) {
  struct Seen {
    std::mutex m;
    std::map<int, std::vector<std::string>> by_callback;
  };
  auto seen = std::make_shared<Seen>();
  const auto install = [&](int n) {
    a_->messenger().set_on_session_texts(
        [seen, n](const Fingerprint&, std::vector<std::string> texts) {
          std::lock_guard lock(seen->m);
          auto& got = seen->by_callback[n];
          got.insert(got.end(), texts.begin(), texts.end());
        });
  };
  install(0);

  constexpr int kPaths = 4, kTexts = 60;
  const std::int64_t t = static_cast<std::int64_t>(clock_->now_ms());
  // The readers' sleeps move the shared clock: the calls end when hung up,
  // not at a time one reader could reach before another has started.
  std::vector<lan::testing::FakeCall> calls;
  for (int p = 0; p < kPaths; ++p) {
    lan::testing::CallScript cs;
    cs.in_call_at = t;
    cs.peer = b_->fingerprint();
    for (int i = 0; i < kTexts; ++i) {
      cs.texts.push_back({t + 200 + i * 30, "p" + std::to_string(p) + ":" + std::to_string(i)});
    }
    AgentScript s;
    s.pair_at = t;
    calls.emplace_back(clock_, cs);
    s.call = calls.back();
    agents_->queue(s);
  }
  for (int p = 0; p < kPaths; ++p) {
    a_->messenger().data_signals(b_->fingerprint(), {dpo("r" + std::to_string(p))}, true);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> handed{0};
  std::thread swapper([&] {
    for (int n = 1; !stop; ++n) {
      install(n);
      std::this_thread::yield();
    }
  });
  std::thread hander([&] {
    while (!stop) {
      a_->messenger().session_texts(c_->fingerprint(), {"side"});
      ++handed;
      std::this_thread::yield();
    }
  });
  // The paths' texts reach the first callback; "side" texts reach whichever
  // is installed, the first one included, so they are not counted here.
  const auto path_texts = [&] {
    const auto& got = seen->by_callback[0];
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(),
                                                   [](const std::string& t) { return t != "side"; }));
  };
  const bool all_read = wait_for(
      [&] {
        std::lock_guard lock(seen->m);
        return path_texts() >= static_cast<std::size_t>(kPaths * kTexts);
      },
      kWaitMs);
  for (const auto& call : calls) call.hangup();
  EXPECT_TRUE(wait_for([&] { return paths().answering_count() == 0; }, kWaitMs));
  stop = true;
  swapper.join();
  hander.join();
  {
    std::lock_guard lock(seen->m);
    ASSERT_TRUE(all_read) << path_texts() << " read, agents " << agents_->made();
  }

  std::lock_guard lock(seen->m);
  std::map<int, std::vector<int>> per_path;
  std::size_t side = 0;
  for (const auto& [n, texts] : seen->by_callback) {
    for (const auto& text : texts) {
      if (text == "side") {
        ++side;
        continue;
      }
      EXPECT_EQ(n, 0) << text;
      per_path[text[1] - '0'].push_back(std::stoi(text.substr(3)));
    }
  }
  EXPECT_EQ(side, static_cast<std::size_t>(handed.load()));
  ASSERT_EQ(per_path.size(), static_cast<std::size_t>(kPaths));
  for (const auto& [p, numbers] : per_path) {
    SCOPED_TRACE(p);
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kTexts));
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ(numbers[i], i);
  }
}

}  // namespace
}  // namespace ostrelid::chat::messenger
