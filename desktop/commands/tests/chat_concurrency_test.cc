// The chat commands at once on one conversation, on the runtime's workers:
// sends, timer changes, opening and closing, the list and forwards share
// the history lock and the facade's on-screen key.
#include <gtest/gtest.h>

#include <set>

#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/commands/chat.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::commands::chat_bodies {
namespace {

using chat::messenger::testing::ChatStack;
using chat::messenger::testing::ChatStackOptions;
using qn::net::testing::wait_for;
using runtime::Task;

constexpr int kRounds = 12;

Task<int> round(Facade c, std::string peer, std::string source_id, int i) {
  int failed = 0;
  auto count = [&](const Outcome& out) { failed += out ? 0 : 1; };
  count(co_await chat_send(c, peer, "text " + std::to_string(i)));
  count(co_await chat_set_timer(c, peer, (i % 3) * 60));
  count(chat_open(c, peer));
  count(chat_heads(c));
  std::vector<std::string> targets = {peer};
  count(co_await chat_forward(c, targets, peer, source_id));
  count(chat_close(c));
  co_return failed;
}

// all_rounds runs every round at once; the failures of all of them.
Task<int> all_rounds(runtime::Runtime& rt, Facade c, std::string peer, std::string source_id) {
  std::vector<runtime::JoinHandle<int>> handles;
  for (int i = 0; i < kRounds; ++i) handles.push_back(rt.spawn(round(c, peer, source_id, i)));
  int failed = 0;
  for (auto& h : handles) {
    auto joined = co_await h.join();
    failed += joined ? *joined : 1;
  }
  co_return failed;
}

TEST(ChatCommandsConcurrency, CommandsAtOnceOnOneConversation) {
  runtime::Runtime rt{4};
  qn::net::testing::TempDir dir;
  auto server = chat::messenger::testing::test_server();
  ChatStackOptions options;
  options.servers = {chat::messenger::testing::entry(*server)};
  auto a = ChatStack::open(rt, dir.path() + "/a", options);
  auto b = ChatStack::open(rt, dir.path() + "/b", options);
  ASSERT_TRUE(wait_for([&] { return rt.block_on(a->registered()) && rt.block_on(b->registered()); },
                       20000));
  ASSERT_TRUE(a->session().restore_contact(b->hex(), "Bob", false));
  auto c = conversations::Conversations::make(a->shared_session(), a->shared_messenger());
  auto first = rt.block_on(chat_send(c, b->hex(), "source"));
  ASSERT_TRUE(first);
  const std::string source_id = (*first)["lines"][0]["id"];

  EXPECT_EQ(rt.block_on(all_rounds(rt, c, b->hex(), source_id)), 0);
  // Every text and forward recorded once, each with its own stamp.
  auto lines = a->lines(b->fingerprint());
  std::set<std::int64_t> stamps;
  std::size_t texts = 0;
  for (const auto& l : lines) {
    stamps.insert(l.at_us);
    if (l.kind == chat::Kind::kText) ++texts;
  }
  EXPECT_EQ(texts, 1u + 2 * kRounds);
  EXPECT_EQ(stamps.size(), lines.size());
  auto heads = chat_heads(c);
  ASSERT_TRUE(heads && heads->size() == 1);
  EXPECT_EQ((*heads)[0]["last"]["id"], lines.back().id);
}

}  // namespace
}  // namespace ostrelid::commands::chat_bodies
