// The video session as on a computer that can capture video: the answer of
// capable() is fixed before its first use, so the same code runs its
// capable branches over real engine calls on loopback.
#include <gtest/gtest.h>

#include "desktop/media/video_session.h"
#include "desktop/tests/call_pair.h"

namespace ostrelid::media::video {
namespace {

using ostrelid::testing::CallPair;
using qn::call::PeerShareState;
using qn::call::ShareState;
using qn::net::testing::wait_for;

constexpr char kDirect[] = "host 127.0.0.1:40000 -> host 127.0.0.1:40001";
constexpr std::uint32_t kCapablePresent = 0b1001;
constexpr std::uint32_t kTakes = 0b1011;

const bool kFixed = [] {
  set_capable_for_tests(true);
  return true;
}();

struct Live : CallPair {
  Live() {
    start();
    EXPECT_TRUE(in_call());
  }
  // The peer's own announcement, as its video session would make it.
  void peer(bool can, bool allowed) {
    b->video_set_capable(can);
    b->video_set_allowed(allowed);
  }
  bool a_sees(std::uint32_t flags) {
    return wait_for([&] { return (a->video_peer() & kTakes) == flags; }, 5000);
  }
  bool b_sees(std::uint32_t flags) {
    return wait_for([&] { return (b->video_peer() & kTakes) == flags; }, 5000);
  }
};

// A direct call whose peer can take video, with its session running.
struct Ready : Live {
  Guard guard;
  std::shared_ptr<Session> session;
  Ready() : guard((peer(true, true), Session::start(a, kDirect, false))), session(current()) {
    EXPECT_TRUE(a_sees(kTakes));
  }
};

TEST(VideoCapable, TheButtonFollowsRouteAndPeerRowByRow) {
  ASSERT_TRUE(kFixed && capable());
  Live call;
  struct Row {
    const char* route;
    bool peer_capable, peer_allowed;
    std::uint32_t peer_sees;  // what this side announces
    const char* button;
  } rows[] = {
      // First: a peer that can do video never stops announcing it.
      {kDirect, false, false, kTakes, "peer_cannot"},
      {"relay 10.0.0.1:3478 -> host 127.0.0.1:1", true, true, kCapablePresent, "server_call"},
      {"not connected", true, true, kCapablePresent, "checking"},
      {"", true, true, kCapablePresent, "checking"},
      {"host 1.1.1.1:1 -> host 2.2.2.2:2 -> host 3.3.3.3:3", true, true, kCapablePresent,
       "checking"},
      {"host 1.1.1.1:1 -> ", true, true, kCapablePresent, "checking"},
      {kDirect, true, false, kTakes, "server_call"},
      {kDirect, true, true, kTakes, "ready"},
  };
  for (const auto& row : rows) {
    call.peer(row.peer_capable, row.peer_allowed);
    Guard guard(Session::start(call.a, row.route, false));
    auto session = current();
    ASSERT_TRUE(session->has_receiver()) << row.route;
    // A peer that cannot do video reads no announcement.
    if (row.peer_capable) {
      EXPECT_TRUE(call.b_sees(row.peer_sees)) << row.route << ": " << int(call.b->video_peer());
    }
    const std::uint32_t expect_peer =
        row.peer_capable ? (kCapablePresent | (row.peer_allowed ? 0b10 : 0)) : 0;
    EXPECT_TRUE(call.a_sees(expect_peer)) << row.route;
    const auto state = session->state();
    EXPECT_EQ(state.button, row.button) << row.route;
    session->set_camera(true);
    EXPECT_EQ(session->camera(), std::string(row.button) == "ready") << row.route;
    EXPECT_EQ(session->state().button, std::string(row.button) == "ready" ? "on" : row.button);
    EXPECT_EQ(session->state().waiting, session->camera()) << row.route;
  }
  EXPECT_EQ(current(), nullptr) << "each guard emptied its own session";
}

// Our camera goes out once the peer accepts; the peer's own request is then
// accepted by the receive loop without asking the person.
TEST(VideoCapable, AnAcceptedShareAnswersThePeersRequest) {
  Ready call;
  auto& session = call.session;
  session->set_camera(true);
  ASSERT_TRUE(session->camera());
  ASSERT_TRUE(wait_for([&] { return call.b->video_peer_share() == PeerShareState::Asked; }, 5000));
  ASSERT_TRUE(call.b->video_answer_share(true).ok());
  ASSERT_TRUE(wait_for([&] { return call.a->video_share() == ShareState::Accepted; }, 5000));
  EXPECT_EQ(session->state().share, "accepted");
  EXPECT_FALSE(session->state().waiting);
  call.b->video_set_sending(true);
  ASSERT_TRUE(
      wait_for([&] { return call.a->video_peer_share() == PeerShareState::Accepted; }, 5000));
  EXPECT_EQ(session->state().peer_share, "accepted");
  EXPECT_FALSE(session->state().ask_person);
  EXPECT_TRUE(session->camera());
}

TEST(VideoCapable, APeerRequestAsksThePersonAndAcceptingOffersOurCamera) {
  Ready call;
  auto& session = call.session;
  call.b->video_set_sending(true);
  ASSERT_TRUE(wait_for([&] { return session->state().ask_person; }, 5000));
  EXPECT_EQ(session->state().peer_share, "pending");
  EXPECT_EQ(session->answer(true), std::nullopt);
  EXPECT_TRUE(session->camera()) << "accepting the peer's video offers ours";
  EXPECT_EQ(session->state().peer_share, "accepted");
  EXPECT_EQ(session->answer(true), std::optional<std::string>("not valid in this state"));
}

// The receive loop's checks switch the camera off: a declined request, then
// a peer that no longer allows video.
TEST(VideoCapable, TheReceiveLoopSwitchesTheCameraOff) {
  Ready call;
  call.session->set_camera(true);
  ASSERT_TRUE(wait_for([&] { return call.b->video_peer_share() == PeerShareState::Asked; }, 5000));
  ASSERT_TRUE(call.b->video_answer_share(false).ok());
  EXPECT_TRUE(wait_for([&] { return !call.session->camera(); }, 5000));

  Guard again(Session::start(call.a, kDirect, false));
  auto session = current();
  session->set_camera(true);
  ASSERT_TRUE(session->camera());
  call.peer(true, false);
  EXPECT_TRUE(wait_for([&] { return !session->camera(); }, 5000));
  EXPECT_EQ(session->state().button, "server_call");
}

}  // namespace
}  // namespace ostrelid::media::video
