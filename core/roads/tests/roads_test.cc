// The road table with real engine calls on loopback: connected ones, ones
// still connecting and ended ones; the opener; send times.
#include "core/roads/roads.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include "engine/net/testing/test_helpers.h"

namespace ostrelid::roads {
namespace {

using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

Identity make_identity() { return std::move(Identity::generate()).value(); }

// Connected: two calls that met on loopback and are InCall; the first one
// is ours. Made afresh for each test: a pair idle for the engine's lost
// timeout (a loaded machine can take that long between suite set-up and a
// test) would have ended.
struct Connected {
  SharedCall ours, theirs;

  Connected(const Identity& us, const Identity& them) {
    const std::uint16_t port = qn::net::testing::free_udp_port();
    theirs = std::make_shared<Call>(std::move(Call::answer_ex(them, port, 5000)).value());
    ours = std::make_shared<Call>(std::move(Call::dial(us, "127.0.0.1", port, them.fingerprint())).value());
    theirs->start();
    ours->start();
    EXPECT_TRUE(qn::net::testing::wait_for(
        [&] { return ours->state() == CallState::InCall && theirs->state() == CallState::InCall; },
        10000));
  }
};

// connecting: a call that has not met anyone and is not InCall.
SharedCall connecting(const Identity& id) {
  auto call = std::make_shared<Call>(
      std::move(Call::answer(id, qn::net::testing::free_udp_port())).value());
  EXPECT_NE(call->state(), CallState::InCall);
  return call;
}

enum class Kind { kCall, kLink, kServer };

Kind kind(const Road& r) {
  if (std::holds_alternative<Road::Call>(r.value)) return Kind::kCall;
  if (std::holds_alternative<Road::Link>(r.value)) return Kind::kLink;
  return Kind::kServer;
}

class RoadsTest : public ::testing::Test {
 protected:
  // Identities are slow to make: once per suite.
  static void SetUpTestSuite() {
    for (auto& id : ids_) id = new Identity(make_identity());
  }
  static void TearDownTestSuite() {
    for (auto& id : ids_) delete id;
  }
  void SetUp() override {
    live_ = std::make_unique<Connected>(*ids_[0], *ids_[1]);
    link_ = std::make_unique<Connected>(*ids_[2], *ids_[3]);
  }
  std::shared_ptr<Roads> roads_ = Roads::make();
  static inline std::array<Identity*, 5> ids_{};
  std::unique_ptr<Connected> live_, link_;
};

TEST_F(RoadsTest, AConnectedCallCarriesOnlyItsOwnPeer) {
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kServer);
  EXPECT_FALSE(roads_->in_call());
  EXPECT_TRUE(roads_->sessions().empty());

  roads_->set_call(kA, live_->ours);
  roads_->set_link(kB, link_->ours);
  const Road a = roads_->to(kA);
  EXPECT_EQ(kind(a), Kind::kCall);
  EXPECT_EQ(a.call(), live_->ours);
  const Road b = roads_->to(kB);
  EXPECT_EQ(kind(b), Kind::kLink);
  EXPECT_EQ(b.call(), link_->ours);
  EXPECT_EQ(kind(roads_->to(std::string(64, 'c'))), Kind::kServer);
  EXPECT_TRUE(roads_->in_call());
  ASSERT_EQ(roads_->sessions().size(), 1u);
  EXPECT_EQ(roads_->sessions()[0], std::make_pair(kA, live_->ours));
}

TEST_F(RoadsTest, ACallStillConnectingIsPassedOver) {
  const Identity& id = *ids_[4];
  const SharedCall handshaking = connecting(id);
  roads_->set_call(kA, handshaking);
  EXPECT_FALSE(roads_->in_call());
  EXPECT_EQ(roads_->sessions().size(), 1u);
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kServer);
  roads_->set_link(kA, link_->ours);
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kLink);

  // Clearing with another call object leaves the registered one.
  roads_->clear_call(live_->ours);
  EXPECT_EQ(roads_->sessions().size(), 1u);
  roads_->clear_link(kA, handshaking);
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kLink);
  roads_->clear_link(kB, link_->ours);
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kLink);
  roads_->clear_link(kA, link_->ours);
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kServer);
  roads_->clear_call(handshaking);
  EXPECT_TRUE(roads_->sessions().empty());

  // A later call replaces the earlier one.
  roads_->set_call(kA, handshaking);
  roads_->set_call(kB, live_->ours);
  EXPECT_EQ(kind(roads_->to(kA)), Kind::kServer);
  EXPECT_EQ(kind(roads_->to(kB)), Kind::kCall);
  EXPECT_TRUE(roads_->in_call());
}

TEST_F(RoadsTest, TheOpenerIsAskedOnlyWhenNothingConnectedIsRegistered) {
  EXPECT_EQ(kind(roads_->to_or_open(kA)), Kind::kServer);
  int asked = 0;
  roads_->set_opener([&](const std::string& peer) -> SharedCall {
    ++asked;
    EXPECT_EQ(peer, kA);
    return nullptr;
  });
  EXPECT_EQ(kind(roads_->to_or_open(kA)), Kind::kServer);
  EXPECT_EQ(asked, 1);

  // An opener that gives a call still connecting, and registers it itself
  // (no lock of the table is held while it runs).
  const Identity& id = *ids_[4];
  const SharedCall opened = connecting(id);
  roads_->set_opener([&](const std::string& peer) {
    ++asked;
    roads_->set_link(peer, opened);
    return opened;
  });
  const Road r = roads_->to_or_open(kA);
  EXPECT_EQ(kind(r), Kind::kLink);
  EXPECT_EQ(r.call(), opened);
  EXPECT_EQ(asked, 2);
  // The registered link is not connected: the opener is asked again.
  EXPECT_EQ(kind(roads_->to_or_open(kA)), Kind::kLink);
  EXPECT_EQ(asked, 3);
  // A connected link answers without asking.
  roads_->set_link(kA, link_->ours);
  EXPECT_EQ(roads_->to_or_open(kA).call(), link_->ours);
  EXPECT_EQ(asked, 3);
}

TEST_F(RoadsTest, AnEndedLinkSendsThroughTheServerOrANewLink) {
  Connected pair(*ids_[0], *ids_[1]);
  roads_->set_link(kB, pair.ours);
  ASSERT_EQ(kind(roads_->to(kB)), Kind::kLink);
  pair.theirs.reset();  // the peer hangs up
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return pair.ours->state() == CallState::Ended; }, 5000));
  EXPECT_EQ(kind(roads_->to(kB)), Kind::kServer);
  int asked = 0;
  roads_->set_opener([&](const std::string&) -> SharedCall {
    ++asked;
    return nullptr;
  });
  EXPECT_EQ(kind(roads_->to_or_open(kB)), Kind::kServer);
  EXPECT_EQ(asked, 1);
}

TEST(Roads, SendTimesAreWallClockMilliseconds) {
  auto roads_ = Roads::make();
  EXPECT_FALSE(roads_->last_sent(kA));
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  roads_->note_sent(kA);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(roads_->last_sent(kA));
  EXPECT_GE(*roads_->last_sent(kA), before);
  EXPECT_LE(*roads_->last_sent(kA), after);
  EXPECT_FALSE(roads_->last_sent(kB));
}

}  // namespace
}  // namespace ostrelid::roads
