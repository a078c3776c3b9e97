// Direct links between two real engines on loopback: one program dials the
// other on its data port and texts go both ways over the link; and when both
// dial each other at once, one call is left, the one that the program with
// the smaller code dialled.
#include <gtest/gtest.h>

#include <thread>

#include "core/local/lan_link.h"
#include "core/local/testing/recording_roads.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::lan {
namespace {

using qn::identity::Fingerprint;
using qn::net::testing::free_udp_port;
using qn::net::testing::wait_for;
using testing::RecordingRoads;

constexpr int kWaitMs = 20000;

struct Texts {
  std::mutex mutex;
  std::vector<std::pair<Fingerprint, std::string>> got;

  bool has(const Fingerprint& from, const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& [fp, t] : got) {
      if (fp == from && t == text) return true;
    }
    return false;
  }
};

// One program: its identity, road table, received texts and links.
struct Program {
  Program() {
    auto made = qn::identity::Identity::generate();
    EXPECT_TRUE(made.ok());
    identity = std::make_shared<SharedIdentity>(std::move(made).value());
    fingerprint = identity->with([](const qn::identity::Identity& i) { return i.fingerprint(); });
    Hooks hooks;
    hooks.on_texts = [texts = texts](const Fingerprint& fp, std::vector<std::string> batch) {
      std::lock_guard lock(texts->mutex);
      for (std::string& t : batch) texts->got.emplace_back(fp, std::move(t));
    };
    link = LanLink::on_port(identity, roads, hooks, port);
  }
  // Every thread of the links holds the LanLink: once only we do, they ended.
  ~Program() {
    link->close_all();
    EXPECT_TRUE(wait_for([&] { return link.use_count() == 1; }, kWaitMs));
  }

  qn::discovery::Peer as_peer() const {
    qn::discovery::Peer p;
    p.endpoint = "127.0.0.1:" + std::to_string(port);
    p.fingerprint = fingerprint.bytes();
    p.data_port = port;
    return p;
  }

  std::shared_ptr<SharedIdentity> identity;
  Fingerprint fingerprint;
  std::uint16_t port = free_udp_port();
  std::shared_ptr<RecordingRoads> roads =
      std::make_shared<RecordingRoads>(engine_environment().wall);
  std::shared_ptr<Texts> texts = std::make_shared<Texts>();
  std::shared_ptr<LanLink> link;
};

bool send(const std::shared_ptr<LinkCall>& call, const std::string& text) {
  return call != nullptr && call->engine() != nullptr && call->engine()->send_text(text).ok();
}

// deliver sends text over from's current link to to until it arrives: while
// the tie is being settled, the link that from holds may still be the one on
// its way out.
bool deliver(Program& from, Program& to, const std::string& text) {
  for (int round = 0; round < 20; ++round) {
    send(from.link->session(to.fingerprint), text);
    if (wait_for([&] { return to.texts->has(from.fingerprint, text); }, 1000)) return true;
  }
  return false;
}

TEST(LanLinkEngines, TextsGoBothWaysOverALink) {
  Program a, b;
  a.link->arm();
  b.link->arm();
  ASSERT_TRUE(wait_for([&] { return a.link->listening() && b.link->listening(); }, kWaitMs));

  b.link->set_nearby({a.as_peer()});
  const std::shared_ptr<LinkCall> dialled = b.link->open(a.fingerprint, false);
  ASSERT_NE(dialled, nullptr);
  EXPECT_EQ(b.roads->link(a.fingerprint.hex()), dialled);
  ASSERT_TRUE(wait_for([&] { return a.link->session(b.fingerprint) != nullptr; }, kWaitMs));
  const std::shared_ptr<LinkCall> answered = a.link->session(b.fingerprint);
  // The answering side lists the link first and gives it to its road table
  // just after.
  EXPECT_TRUE(wait_for([&] { return a.roads->link(b.fingerprint.hex()) == answered; }, kWaitMs));

  ASSERT_TRUE(send(dialled, "from b"));
  ASSERT_TRUE(wait_for([&] { return a.texts->has(b.fingerprint, "from b"); }, kWaitMs));
  ASSERT_TRUE(send(answered, "from a"));
  ASSERT_TRUE(wait_for([&] { return b.texts->has(a.fingerprint, "from a"); }, kWaitMs));

  // Closing one end ends the link on both.
  a.link->close_all();
  ASSERT_TRUE(wait_for([&] { return b.link->session(a.fingerprint) == nullptr; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return b.roads->link(a.fingerprint.hex()) == nullptr; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return a.roads->link(b.fingerprint.hex()) == nullptr; }, kWaitMs));
}

TEST(LanLinkEngines, TwoProgramsDiallingEachOtherKeepOneLink) {
  Program a, b;
  Program& low = a.link->own_code() < b.link->own_code() ? a : b;
  Program& high = &low == &a ? b : a;
  low.link->arm();
  high.link->arm();
  ASSERT_TRUE(wait_for([&] { return a.link->listening() && b.link->listening(); }, kWaitMs));
  low.link->set_nearby({high.as_peer()});
  high.link->set_nearby({low.as_peer()});

  std::shared_ptr<LinkCall> low_dialled;
  std::thread from_high([&] { high.link->open(low.fingerprint, false); });
  low_dialled = low.link->open(high.fingerprint, false);
  from_high.join();

  // The low program keeps the call it dialled, and the high one its answer
  // to that call: texts go both ways over it, and each side's road is it.
  ASSERT_NE(low_dialled, nullptr);
  ASSERT_TRUE(deliver(high, low, "from high"));
  ASSERT_TRUE(deliver(low, high, "from low"));
  EXPECT_EQ(low.link->session(high.fingerprint), low_dialled);
  EXPECT_EQ(low.roads->link(high.fingerprint.hex()), low_dialled);
  const std::shared_ptr<LinkCall> high_side = high.link->session(low.fingerprint);
  ASSERT_NE(high_side, nullptr);
  EXPECT_EQ(high.roads->link(low.fingerprint.hex()), high_side);
  // The call the high program dialled is gone on both sides.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto calls = high.roads->changes();
        for (const auto& change : calls) {
          if (change.call != high_side && change.call->state() == qn::call::CallState::InCall) {
            return false;
          }
        }
        return true;
      },
      kWaitMs));
}

}  // namespace
}  // namespace ostrelid::lan
