// Direct data paths from many threads on virtual time: opens, answers,
// replies, answers to opens and declines for like and unlike ids, so that
// the race detector sees every lock of the two maps taken against the
// others (answering before pending, never the other way round).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/chat/messenger/testing/scripted_agent.h"
#include "core/local/testing/recording_roads.h"

namespace ostrelid::chat::data_path {
namespace {

using qn::identity::Identity;
using testing::AgentScript;
using testing::ScriptedAgents;

TEST(DataPathsConcurrency, ManyThreadsOpenAnswerReplyAndDecline) {
  auto clock = std::make_shared<qn::net::VirtualClock>();
  auto agents = std::make_shared<ScriptedAgents>(clock);
  AgentScript s;
  s.pair_at = 0;  // a pair at once; the call over it is refused
  agents->set_default(s);
  DataPaths paths(agents->environment());
  session::SharedIdentity identity(Identity::generate().value());
  std::vector<Fingerprint> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(Identity::generate().value().fingerprint());
  const std::vector<std::string> ids = {"a1", "a2", "a3", "a4"};
  auto roads = std::make_shared<lan::testing::RecordingRoads>(clock);
  std::atomic<bool> over_bounds{false};
  std::atomic<bool> done{false};

  std::thread watch([&] {
    while (!done) {
      if (paths.answering_count() > kMaxAnswers) over_bounds = true;
      for (const auto& p : peers) {
        if (paths.answering_count(p.hex()) > kMaxAnswersPerPeer) over_bounds = true;
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string& id = ids[(t + i) % ids.size()];
        const Fingerprint& peer = peers[(t * 7 + i) % peers.size()];
        const Remote remote{i % 2 ? "u1" : "u2", "pw",
                            {"candidate:1 1 udp 1 198.18.0.2 5000 typ host"}};
        switch ((t + i) % 5) {
          case 0:
            paths.open(identity, peer, id, i % 2 == 0, {}, [&](const std::string&) {
              if (i % 3 == 0) paths.on_decline(id, peer.hex());
              if (i % 3 == 1) paths.on_answer(id, peer.hex(), remote);
              return true;
            });
            break;
          case 1:
            paths.answer(identity, peer, Offer{id, remote}, i % 2 == 0, {},
                         [](const std::string&) { return true; }, *roads, nullptr);
            break;
          case 2:
            (void)paths.offer_reply(id, peer.hex(), remote.ufrag);
            break;
          case 3:
            paths.on_answer(id, peer.hex(), remote);
            break;
          default:
            paths.on_decline(id, peer.hex());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  EXPECT_FALSE(over_bounds.load());
  EXPECT_EQ(paths.pending_count(), 0u);
  EXPECT_EQ(paths.answering_count(), 0u);
  EXPECT_TRUE(roads->changes().empty());  // no call ever came up
}

}  // namespace
}  // namespace ostrelid::chat::data_path
