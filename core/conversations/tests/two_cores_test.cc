// Two real cores on a loopback rendezvous server, their incoming loops
// running the facade: acknowledgements, read receipts, requests, blocks
// during a live call.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/conversations.h"
#include "core/conversations/testing/recording_outgoing.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::conversations {
namespace {

using chat::Status;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::ChatStackOptions;
using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;
using qn::net::testing::free_udp_port;
using qn::net::testing::wait_for;
using runtime::Task;

constexpr int kWaitMs = 20000;

// Side: one core with its facade, every Change it settled kept.
struct Side {
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<Conversations> conversations;
  std::mutex m;
  std::vector<Change> changes;
  std::atomic<std::size_t> settled{0};  // arrivals handled, refused or not

  std::vector<Change> seen() {
    std::lock_guard lock(m);
    return changes;
  }
};

Task<bool> keep(Side* side, Task<Result<std::optional<Change>>> arrival) {
  auto change = co_await std::move(arrival);
  ++side->settled;
  if (!change || !*change) co_return false;
  std::lock_guard lock(side->m);
  side->changes.push_back(std::move(**change));
  co_return true;
}

class TwoCores : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chat::messenger::testing::test_server();
    open(a_, "a");
    open(b_, "b");
    ASSERT_TRUE(wait_for(
        [&] {
          return rt_.block_on(a_.stack->registered()) && rt_.block_on(b_.stack->registered());
        },
        kWaitMs));
  }
  void TearDown() override {
    calls_.clear();
    a_.stack.reset();
    b_.stack.reset();
  }
  void open(Side& side, const std::string& name) {
    ChatStackOptions options;
    options.servers = {chat::messenger::testing::entry(*server_)};
    side.stack = ChatStack::open(rt_, dir_.path() + "/" + name, options);
    ASSERT_TRUE(side.stack);
    side.conversations =
        Conversations::make(side.stack->shared_session(), side.stack->shared_messenger());
    auto c = side.conversations;
    Side* s = &side;
    side.stack->set_arrivals(
        [c, s](signal::SignalMessage m) { return keep(s, c->arrived(std::move(m))); },
        [c, s](qn::identity::Fingerprint peer, std::string text) {
          return keep(s, c->arrived_on_session(peer, std::move(text)));
        });
  }
  std::vector<ChatLine> send(const std::string& text) {
    auto sent =
        rt_.block_on(a_.stack->messenger().send_text_as(b_.stack->fingerprint(), text, false));
    EXPECT_TRUE(sent);
    return sent ? sent->lines : std::vector<ChatLine>{};
  }
  // status_at_a: the status of A's line in its conversation with B.
  std::optional<Status> status_at_a(const std::string& id) {
    for (const auto& l : a_.stack->lines(b_.stack->fingerprint())) {
      if (l.id == id) return l.status;
    }
    return std::nullopt;
  }
  std::string a_key() { return a_.stack->hex(); }
  void connect() {
    auto [a_call, b_call] =
        chat::messenger::testing::live_call(*a_.stack, *b_.stack, free_udp_port(), 0, kWaitMs);
    ASSERT_TRUE(a_call && b_call);
    a_.stack->messenger().roads()->set_call(b_.stack->hex(), a_call);
    b_.stack->messenger().roads()->set_call(a_.stack->hex(), b_call);
    calls_ = {a_call, b_call};
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  Side a_, b_;
  std::vector<std::shared_ptr<Call>> calls_;
};

TEST_F(TwoCores, AContactsLinesAreDeliveredThenReadWhenOpened) {
  ASSERT_TRUE(b_.stack->session().restore_contact(a_key(), "Ann", false));
  ASSERT_TRUE(a_.stack->session().restore_contact(b_.stack->hex(), "Bob", false));
  auto lines = send("hello Bob");
  ASSERT_EQ(lines.size(), 1u);
  const std::string id = lines[0].id;
  ASSERT_TRUE(wait_for([&] { return !b_.seen().empty(); }, kWaitMs));
  const Change change = b_.seen()[0];
  EXPECT_EQ(change.key, a_key());
  EXPECT_TRUE(change.news);
  EXPECT_FALSE(change.on_screen);
  EXPECT_EQ(change.unread, 1u);
  ASSERT_EQ(change.changed.size(), 1u);
  EXPECT_EQ(change.changed[0].text, "hello Bob");
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kDelivered; }, kWaitMs));
  EXPECT_TRUE(b_.stack->lines(a_.stack->fingerprint())[0].acknowledged);

  ASSERT_TRUE(b_.conversations->open(a_key()));
  ASSERT_TRUE(rt_.block_on(b_.conversations->receipts_for(a_key())));
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kRead; }, kWaitMs));
  EXPECT_EQ(b_.stack->lines(a_.stack->fingerprint())[0].status, Status::kRead);

  // On screen, a new line is read at once and counts as nothing unread.
  const std::string next = send("still there?")[0].id;
  ASSERT_TRUE(wait_for([&] { return status_at_a(next) == Status::kRead; }, kWaitMs));
  const Change shown = b_.seen().back();
  EXPECT_TRUE(shown.on_screen);
  EXPECT_EQ(shown.unread, 0u);
}

TEST_F(TwoCores, WithReadReceiptsOffLinesStayDeliveredWhileCountdownsStart) {
  ASSERT_TRUE(b_.stack->session().restore_contact(a_key(), "Ann", false));
  ASSERT_TRUE(a_.stack->messenger().history()->set_timer(b_.stack->hex(), Timer{3600, 1}));
  b_.conversations->set_read_receipts(false);
  ASSERT_TRUE(b_.conversations->open(a_key()));
  const std::string id = send("gone in an hour")[0].id;
  ASSERT_TRUE(wait_for([&] { return !b_.seen().empty(); }, kWaitMs));
  const Change change = b_.seen()[0];
  EXPECT_TRUE(change.on_screen);
  EXPECT_EQ(change.timer, (Timer{3600, 1}));
  auto line = std::find_if(change.changed.begin(), change.changed.end(),
                           [&](const ChatLine& l) { return l.text == "gone in an hour"; });
  ASSERT_NE(line, change.changed.end());
  EXPECT_GT(line->expire_at_ms, 0);
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kDelivered; }, kWaitMs));
  ASSERT_TRUE(rt_.block_on(b_.conversations->receipts_for(a_key())));
  EXPECT_EQ(status_at_a(id), Status::kDelivered);
  for (const auto& l : b_.stack->lines(a_.stack->fingerprint())) {
    if (l.id == id) EXPECT_NE(l.status, Status::kRead);
  }
}

TEST_F(TwoCores, ARequestIsAcknowledgedOnlyOnceAdded) {
  const std::string id = send("do you know me?")[0].id;
  ASSERT_TRUE(wait_for([&] { return !b_.seen().empty(); }, kWaitMs));
  EXPECT_TRUE(b_.seen()[0].news);
  EXPECT_EQ(status_at_a(id), Status::kSent);
  // The request's own read receipts are refused too.
  ASSERT_TRUE(b_.conversations->open(a_key()));
  ASSERT_TRUE(rt_.block_on(b_.conversations->receipts_for(a_key())));
  EXPECT_FALSE(b_.stack->lines(a_.stack->fingerprint())[0].acknowledged);

  ASSERT_TRUE(b_.stack->session().restore_contact(a_key(), "Ann", false));
  ASSERT_TRUE(rt_.block_on(b_.stack->messenger().send_delivery_acks(a_.stack->fingerprint())));
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kDelivered; }, kWaitMs));
}

TEST_F(TwoCores, APeerBlockedDuringACallWritesNothingMore) {
  ASSERT_TRUE(b_.stack->session().restore_contact(a_key(), "Ann", false));
  connect();
  send("before the block");
  ASSERT_TRUE(wait_for([&] { return b_.seen().size() == 1; }, kWaitMs));
  const auto unread = *b_.stack->messenger().history()->unread(a_key());
  ASSERT_TRUE(b_.stack->session().block(a_key()));
  const std::size_t applied = b_.stack->applied();
  const std::size_t settled = b_.settled.load();
  const std::size_t posted = chat::messenger::testing::posts(*server_).size();
  auto late = send("after the block");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].status, Status::kSent);  // the call took it
  EXPECT_EQ(chat::messenger::testing::posts(*server_).size(), posted);
  ASSERT_TRUE(wait_for([&] { return b_.settled.load() == settled + 1; }, kWaitMs));
  EXPECT_EQ(b_.stack->lines(a_.stack->fingerprint()).size(), 1u);
  EXPECT_EQ(*b_.stack->messenger().history()->unread(a_key()), unread);
  EXPECT_EQ(b_.seen().size(), 1u);
  // Unblocked, the next text comes through the same call.
  ASSERT_TRUE(b_.stack->session().unblock(a_key()));
  send("unblocked");
  ASSERT_TRUE(wait_for([&] { return b_.seen().size() == 2; }, kWaitMs));
  auto lines = b_.stack->lines(a_.stack->fingerprint());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "unblocked");
  EXPECT_EQ(b_.stack->applied(), applied + 1);
}

}  // namespace
}  // namespace ostrelid::conversations
