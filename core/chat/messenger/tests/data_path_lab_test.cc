// A direct data path between two real engines, each in a home of the NAT
// lab (routed, so host pairs form) with the lab's STUN server as the list:
// the open comes up in call, the answerer registers it as the opener's
// link, texts cross it, and the opener's hang-up clears the link and ends
// the answering side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/chat/envelope.h"
#include "core/chat/messenger/data_paths.h"
#include "core/local/road_links.h"
#include "core/roads/roads.h"
#include "engine/ice/testing/nat_lab.h"
#include "engine/net/testing/netns.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::chat::data_path {
namespace {

namespace env = envelope;
using qn::identity::Identity;
using qn::net::testing::wait_for;

// Sides: the opener A and the answerer B, each with its paths and identity;
// B's road table takes the path as A's link.
struct Sides {
  explicit Sides(const Environment& e) : a_paths(e), b_paths(e) {}
  DataPaths a_paths, b_paths;
  session::SharedIdentity a_id{Identity::generate().value()}, b_id{Identity::generate().value()};
  Fingerprint a_fp = a_id.with([](const Identity& i) { return i.fingerprint(); });
  Fingerprint b_fp = b_id.with([](const Identity& i) { return i.fingerprint(); });
  std::shared_ptr<roads::Roads> b_roads = roads::Roads::make();
  lan::RoadLinks b_links{b_roads};
};

TEST(DataPathNatLab, AnOpenBecomesTheAnswerersLinkAndCarriesTexts) {
  qn::ice::testing::NatLab lab;
  ASSERT_EQ(lab.start(false), "");
  Environment e = engine_environment();
  e.builtin_stun = {lab.uri("stun")};
  Sides sides(e);
  auto& [a_paths, b_paths, a_id, b_id, a_fp, b_fp, b_roads, b_links] = sides;

  std::mutex m;
  std::vector<std::string> b_texts;
  std::atomic<bool> b_done{false};
  std::thread b_thread;
  const SendSignal b_send = [&](const std::string& text) {
    auto got = env::ChatEnvelope::decode(text);
    if (!got) return false;
    if (const auto* dpa = std::get_if<env::Dpa>(&got->value())) {
      a_paths.on_answer(dpa->id, b_fp.hex(), {dpa->ufrag, dpa->password, dpa->candidates});
    } else if (const auto* dpx = std::get_if<env::Dpx>(&got->value())) {
      a_paths.on_decline(dpx->id, b_fp.hex());
    }
    return true;
  };
  const SendSignal a_send = [&](const std::string& text) {
    auto got = env::ChatEnvelope::decode(text);
    if (!got || !std::holds_alternative<env::Dpo>(got->value())) return false;
    const auto& dpo = std::get<env::Dpo>(got->value());
    EXPECT_LE(text.size(), kMaxSignalText);
    for (const auto& line : dpo.candidates) EXPECT_TRUE(keeps_candidate(line)) << line;
    Offer offer{dpo.id, {dpo.ufrag, dpo.password, dpo.candidates}};
    b_thread = std::thread([&, offer] {
      lab.in_home(1, [&] {
        b_paths.answer(b_id, a_fp, offer, false, {}, b_send, b_links,
                       [&](const Fingerprint& from, std::vector<std::string> texts) {
                         EXPECT_EQ(from, a_fp);
                         std::lock_guard lock(m);
                         for (auto& t : texts) b_texts.push_back(std::move(t));
                       });
      });
      b_done = true;
    });
    return true;
  };

  std::shared_ptr<lan::LinkCall> call;
  ASSERT_TRUE(lab.in_home(0, [&] { call = a_paths.open(a_id, b_fp, "d1", false, {}, a_send); }));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->state(), qn::call::CallState::InCall);
  EXPECT_EQ(call->peer(), b_fp);
  EXPECT_EQ(a_paths.pending_count(), 0u);
  ASSERT_TRUE(wait_for(
      [&] { return std::holds_alternative<roads::Road::Link>(b_roads->to(a_fp.hex()).value); },
      10000));
  EXPECT_EQ(b_paths.answering_count(a_fp.hex()), 1u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call->engine()->send_text("over the path " + std::to_string(i)).ok());
  EXPECT_TRUE(wait_for(
      [&] {
        std::lock_guard lock(m);
        return b_texts.size() == 3;
      },
      10000));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(b_texts, (std::vector<std::string>{"over the path 0", "over the path 1",
                                                 "over the path 2"}));
  }

  call->hangup();
  EXPECT_TRUE(wait_for([&] { return b_done.load(); }, 30000));
  if (b_thread.joinable()) b_thread.join();
  EXPECT_TRUE(b_roads->to(a_fp.hex()).is_server());
  EXPECT_EQ(b_paths.answering_count(), 0u);
}

// Both homes drop new inbound UDP, as stateful routers do: a side is
// reached only where it has sent to the other first. The offer's lines
// added before gathering are forgotten by it, so an answerer in that order
// never checks toward the opener and no pair forms; in the mended order
// (credentials, gathering, then the lines) both check and one forms.
TEST(DataPathNatLab, BehindStatefulFirewallsOnlyLinesAddedAfterGatheringConnect) {
  qn::ice::testing::NatLab lab;
  ASSERT_EQ(lab.start(false), "");
  for (int side = 0; side < 2; ++side) {
    bool ok = false;
    ASSERT_TRUE(lab.in_home(side, [&] { ok = qn::net::testing::drop_new_inbound_udp(); }));
    ASSERT_TRUE(ok);
  }
  Environment e = engine_environment();
  e.builtin_stun = {lab.uri("stun")};
  for (const bool mended : {false, true}) {
    SCOPED_TRACE(mended ? "mended order" : "offer's lines before gathering");
    Sides sides(e);
    auto& [a_paths, b_paths, a_id, b_id, a_fp, b_fp, b_roads, b_links] = sides;
    std::thread b_thread;
    std::atomic<bool> b_paired{false};
    const auto answer_in_order = [&](const Offer& offer) {
      if (mended) {
        const SendSignal send = [&](const std::string& text) {
          auto got = env::ChatEnvelope::decode(text);
          if (got && std::holds_alternative<env::Dpa>(got->value())) {
            const auto& dpa = std::get<env::Dpa>(got->value());
            a_paths.on_answer(dpa.id, b_fp.hex(), {dpa.ufrag, dpa.password, dpa.candidates});
          }
          return true;
        };
        b_paths.answer(b_id, a_fp, offer, true, {}, send, b_links,
                       [](const Fingerprint&, std::vector<std::string>) {});
        return;
      }
      auto agent_b = agent(e, {}, false);
      ASSERT_TRUE(agent_b);
      apply(*agent_b, offer.remote);
      auto local = gather(*agent_b);
      ASSERT_TRUE(local);
      a_paths.on_answer(offer.id, b_fp.hex(), {local->ufrag, local->password, local->candidates});
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kChecksInCallMs)) {
        auto selected = agent_b->check(kCheckStepMs);
        if (selected && *selected) b_paired = true;
      }
    };
    const SendSignal a_send = [&](const std::string& text) {
      auto got = env::ChatEnvelope::decode(text);
      if (!got || !std::holds_alternative<env::Dpo>(got->value())) return false;
      const auto& dpo = std::get<env::Dpo>(got->value());
      Offer offer{dpo.id, {dpo.ufrag, dpo.password, dpo.candidates}};
      b_thread = std::thread([&, offer] { lab.in_home(1, [&] { answer_in_order(offer); }); });
      return true;
    };
    std::shared_ptr<lan::LinkCall> call;
    ASSERT_TRUE(lab.in_home(0, [&] { call = a_paths.open(a_id, b_fp, "e1", true, {}, a_send); }));
    EXPECT_EQ(static_cast<bool>(call), mended);
    if (call) call->hangup();
    if (b_thread.joinable()) b_thread.join();
    EXPECT_FALSE(b_paired.load());
  }
}

}  // namespace
}  // namespace ostrelid::chat::data_path
