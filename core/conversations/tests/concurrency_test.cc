// Concurrency: session texts settling, receipt runs, open and close, the
// sweep and a backup all at once on one history (run under the race
// detector by scripts/tsan).
#include <thread>

#include "core/chat/envelope.h"
#include "core/conversations/tests/fixture.h"

namespace ostrelid::conversations {
namespace {

TEST(ConversationsConcurrency, ArrivalsReceiptsScreenSweepAndBackupAtOnce) {
  runtime::Runtime rt{4};
  qn::net::testing::TempDir dir;
  auto server = chat::messenger::testing::test_server();
  testing::OneStack me(rt, dir.path() + "/me", *server);
  testing::OneStack peer(rt, dir.path() + "/peer", *server);
  ASSERT_TRUE(me.stack && peer.stack);
  ASSERT_TRUE(rt.block_on(peer.stack->register_everywhere()));
  const std::string hex = peer.stack->hex();
  me.befriend(hex);
  auto& c = *me.conversations;
  constexpr int kTexts = 30;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kTexts; ++i) {
      char id[17];
      std::snprintf(id, sizeof id, "%016x", i);
      chat::envelope::Txt txt;
      txt.id = id;
      txt.body = "text " + std::to_string(i);
      auto change = rt.block_on(c.arrived_on_session(peer.stack->fingerprint(),
                                                     chat::envelope::ChatEnvelope(txt).encode()));
      EXPECT_TRUE(change && *change);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(c.open(hex));
      c.close();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(rt.block_on(me.stack->messenger().send_delivery_acks(peer.stack->fingerprint())));
      EXPECT_TRUE(rt.block_on(c.receipts_for(hex)));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(c.sweep(chat::wall_ms()));
      EXPECT_TRUE(c.heads());
      EXPECT_TRUE(c.backup());
    }
  });
  for (auto& t : threads) t.join();
  // The arrivals' acknowledgements follow on tasks of their own.
  ASSERT_TRUE(qn::net::testing::wait_for([&] { return c.follow_ups_pending() == 0; }, 20000));
  EXPECT_EQ(me.stack->lines(peer.stack->fingerprint()).size(), static_cast<std::size_t>(kTexts));
  EXPECT_TRUE(me.stack->messenger().lock_receipts()->empty());
  // Once everything is quiet, one more run leaves nothing unacknowledged.
  ASSERT_TRUE(rt.block_on(me.stack->messenger().send_delivery_acks(peer.stack->fingerprint())));
  for (const auto& l : me.stack->lines(peer.stack->fingerprint())) EXPECT_TRUE(l.acknowledged);
}

}  // namespace
}  // namespace ostrelid::conversations
