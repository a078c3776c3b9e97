// The messenger's record under several threads at once (these run under
// ThreadSanitizer too): sends and applies together, sends aborted while
// they wait, the session-texts callback replaced under callers; and the
// small operations of the record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/transfer_in_fake.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chat::messenger {
namespace {

using namespace std::chrono_literals;
using qn::identity::Fingerprint;
using qn::net::testing::wait_for;
using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;
using testing::ChatStack;
using testing::ChatStackOptions;

// All 32 bytes equal n, so different numbers give different peers and the same number gives the
// same peer in every helper call.
Fingerprint peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Fingerprint(b);
}

// A complete encoded chat text. The id matters to the tests: the same id applied again for the
// same peer counts as a repeat.
std::string txt(const std::string& id, const std::string& body) {
  return envelope::ChatEnvelope(envelope::Txt{id, std::nullopt, false, body}).encode();
}

// True once no task is running, however each one ended, so callers must check the outcome
// separately. An empty list counts as finished.
bool all_finished(const std::vector<runtime::JoinHandle<Result<Sent>>>& tasks) {
  for (const auto& t : tasks) {
    if (!t.finished()) return false;
  }
  return true;
}

// Members are destroyed in reverse order, so the runtime, declared first, outlives the directory,
// the server and the stack opened on it.
class MessengerConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    options.tasks = false;
    options.rendezvous.timeouts.request = 2s;
    a_ = ChatStack::open(rt_, dir_.path() + "/a", options);
    ASSERT_TRUE(a_);
  }
  // Stalled requests are let go first, even when a test stopped early at a failed assertion. The
  // stack then goes while its server and runtime still exist.
  void TearDown() override {
    server_->release_stalls();
    a_.reset();
  }
  Messenger& m() { return a_->messenger(); }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_;
};

TEST_F(MessengerConcurrency, SendsAndAppliesRunTogether) {
  // The peer is not registered: every send ends NotRegistered, FAILED.
  constexpr int kSends = 8, kApplies = 40;
  std::vector<runtime::JoinHandle<Result<Sent>>> sends;
  for (int i = 0; i < kSends; ++i) {
    sends.push_back(rt_.spawn(m().send_text_as(peer(1), "text " + std::to_string(i), false)));
  }
  std::vector<std::thread> appliers;
  // Each of the four threads applies kApplies / 4 = 10 texts, so kApplies must stay divisible by 4
  // or the final count of lines falls short.
  for (int t = 0; t < 4; ++t) {
    appliers.emplace_back([&, t] {
      for (int i = 0; i < kApplies / 4; ++i) {
        // Ids must differ across threads, or a text would be taken for a repeat and add no line.
        // The numbers run from 10000 (t = 0, i = 0) to 10309 (t = 3, i = 9), and i stays below
        // 100, so the ranges never meet. The last 16 characters are used.
        const std::string id = "00000000000" + std::to_string(10000 + t * 100 + i);
        EXPECT_TRUE(m().apply(peer(2).hex(), txt(id.substr(id.size() - 16), "hi"), false, true));
      }
    });
  }
  for (auto& t : appliers) t.join();
  ASSERT_TRUE(wait_for([&] { return all_finished(sends); }, 20000));
  const auto mine = a_->lines(peer(1));
  ASSERT_EQ(mine.size(), std::size_t{kSends});
  for (const auto& line : mine) EXPECT_EQ(line.status, Status::kFailed);
  EXPECT_EQ(a_->lines(peer(2)).size(), std::size_t{kApplies});
  EXPECT_TRUE(m().sending()->empty());
}

TEST_F(MessengerConcurrency, SendsAbortedWhileWaitingLeaveNothingBehind) {
  server_->set_fault("lookup", Fault{Fault::Kind::kStall});
  std::vector<runtime::JoinHandle<Result<Sent>>> sends;
  for (int i = 0; i < 4; ++i) {
    sends.push_back(rt_.spawn(m().send_text_as(peer(1), "stuck " + std::to_string(i), false)));
  }
  // All four sends must be under way before the abort. One aborted earlier might not have written
  // its line, and four are expected below.
  ASSERT_TRUE(wait_for([&] { return m().sending()->size() == 4; }, 20000));
  // Abort comes before the stalls are released. In the other order a send could go on, find the
  // peer unregistered and end as FAILED instead of staying SENDING.
  for (auto& s : sends) s.abort();
  server_->release_stalls();
  ASSERT_TRUE(wait_for([&] { return all_finished(sends); }, 20000));
  EXPECT_TRUE(m().sending()->empty());
  // The history is free, and the lines wait as SENDING for a resend.
  const auto lines = a_->lines(peer(1));
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(line.status, Status::kSending);
}

TEST_F(MessengerConcurrency, TheSessionTextsCallbackIsReplacedUnderCallers) {
  std::atomic<int> first{0}, second{0};
  m().set_on_session_texts([&](const Fingerprint&, std::vector<std::string> t) {
    first += static_cast<int>(t.size());
  });
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        m().session_texts(peer(3), {"a", "b"});
        // Counted after the call, two for the two texts passed, so the total is only compared once
        // the callers are joined.
        calls += 2;
      }
    });
  }
  // Over 100 texts means at least 51 calls reached the first callback, so the replacement happens
  // while the callers are busy.
  ASSERT_TRUE(wait_for([&] { return first > 100; }, 10000));
  m().set_on_session_texts([&](const Fingerprint&, std::vector<std::string> t) {
    second += static_cast<int>(t.size());
  });
  ASSERT_TRUE(wait_for([&] { return second > 100; }, 10000));
  stop = true;
  for (auto& t : callers) t.join();
  // Each text reaches exactly one callback: 60 calls before the swap and 55 after give 120 + 110 =
  // 230, equal to calls. A text lost or delivered twice during the swap would break the sum.
  EXPECT_EQ(first + second, calls);
}

TEST(MessengerRecord, SmallOperations) {
  qn::net::VirtualClock clock;
  runtime::Runtime rt(clock);
  qn::net::testing::TempDir dir;
  ChatStackOptions options;
  options.servers = {testing::entry("https://127.0.0.1:1", std::string(64, '0'))};
  options.tasks = false;
  auto stack = ChatStack::open(rt, dir.path(), options);
  ASSERT_TRUE(stack);
  Messenger& m = stack->messenger();

  // No callback: the texts are dropped.
  m.session_texts(peer(1), {"dropped"});
  EXPECT_TRUE(m.direct_data());
  m.set_direct_data(false);
  EXPECT_FALSE(m.direct_data());

  // Before a registry is installed, envelopes apply without one.
  EXPECT_EQ(m.transfers(), nullptr);
  auto applied = m.apply(peer(1).hex(), txt("00000000000000a1", "one"), false, true);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->news);

  // A second registry replaces the first, which is released.
  auto first = std::make_shared<transfer_in::RecordingTransferIn>();
  // The weak pointer watches the registry without owning it. With the shared pointer moved away
  // below, the test itself keeps nothing alive.
  std::weak_ptr<transfer_in::RecordingTransferIn> first_weak = first;
  m.set_transfers(std::move(first));
  m.set_transfers(std::make_shared<transfer_in::RecordingTransferIn>());
  EXPECT_TRUE(first_weak.expired());

  // A session text is applied as apply applies it: a repeat is no news.
  auto session = m.arrived_on_session(peer(1), txt("00000000000000a2", "two"), false, true);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->news);
  ASSERT_EQ(session->changed.size(), 1u);
  EXPECT_EQ(session->changed[0].text, "two");
  // The same id now comes by the other route, so this also shows that both routes recognise each
  // other's texts.
  auto again = m.apply(peer(1).hex(), txt("00000000000000a2", "two"), false, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->news);
  // One line each for a1 and a2; the repeat added none.
  EXPECT_EQ(stack->lines(peer(1)).size(), 2u);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
