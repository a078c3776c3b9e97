// Deferred delivery over the roads besides the relay: texts that waited go
// inside a live engine call when it starts, or over a direct local link
// when it opens, and never to the server.
#include <gtest/gtest.h>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::chat::messenger {
namespace {

using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;
using qn::net::testing::free_udp_port;
using qn::net::testing::wait_for;
using rendezvous::testing::Fault;
using resume::ResendCause;
using testing::ChatStack;
using testing::ChatStackOptions;

constexpr int kWaitMs = 20000;

// Both tests run the same course: open() starts A and B, waiting() leaves three failed texts at A,
// the test then gives A one direct road to B, and expect_resent() runs a single pass. The lookup
// fault stays set throughout, so a pass that fell back on the relay could not end with SENT lines.
class DeferredRoads : public ::testing::Test {
 protected:
  void SetUp() override { server_ = testing::test_server(); }
  // The test's own hold on the calls goes first, then the stacks, while the runtime and the server
  // they run on still exist.
  void TearDown() override {
    calls_.clear();
    a_.reset();
    b_.reset();
  }
  // The call test passes no ports, so no link can stand in for the call there; the link test gives
  // both sides one.
  void open(std::optional<std::uint16_t> a_port = {}, std::optional<std::uint16_t> b_port = {}) {
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    options.link_port = a_port;
    a_ = ChatStack::open(rt_, dir_.path() + "/a", options);
    options.link_port = b_port;
    b_ = ChatStack::open(rt_, dir_.path() + "/b", options);
    ASSERT_TRUE(a_ && b_);
    // Registration has to be complete before waiting() sets its fault, so the failures it collects
    // come from the refused lookups and not from a core that is still starting.
    ASSERT_TRUE(wait_for(
        [&] { return rt_.block_on(a_->registered()) && rt_.block_on(b_->registered()); },
        kWaitMs));
  }
  // waiting: three texts from A to B that failed while the server refused
  // every lookup (it goes on refusing them).
  std::vector<std::string> waiting() {
    server_->set_fault("lookup", Fault{Fault::Kind::kStatus, 500, "", "", 0});
    std::vector<std::string> ids;
    for (const char* text : {"one", "two", "three"}) {
      auto sent = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), text, false));
      EXPECT_TRUE(sent && sent->lines.size() == 1);
      // EXPECT does not end the function, so a missing result must be skipped here before lines[0]
      // is read.
      if (!sent || sent->lines.empty()) continue;
      EXPECT_EQ(sent->lines[0].status, Status::kFailed);
      ids.push_back(sent->lines[0].id);
    }
    return ids;
  }
  // resent: the pass delivered exactly ids to B, SENT, and B holds them.
  void expect_resent(ResendCause cause, const std::vector<std::string>& ids) {
    // Taken after waiting(), so the comparison at the end covers just what this pass posts.
    const std::size_t posted = testing::posts(*server_).size();
    auto result = rt_.block_on(a_->messenger().resend_unsent(b_->fingerprint(), cause));
    ASSERT_TRUE(result);
    // The result has one entry per peer tried, and B is the one peer here.
    ASSERT_EQ(result->size(), 1u);
    std::vector<std::string> got;
    for (const auto& line : (*result)[0].second.lines) {
      EXPECT_EQ(line.status, Status::kSent);
      got.push_back(line.id);
    }
    // Comparing whole lists checks order as well as content: the texts must go in the order they
    // were written.
    EXPECT_EQ(got, ids);
    // B stores what it receives on its own threads, so its list is polled; an extra or repeated
    // line would keep it from ever matching.
    ASSERT_TRUE(wait_for(
        [&] {
          std::vector<std::string> there;
          for (const auto& line : b_->lines(a_->fingerprint())) there.push_back(line.id);
          return there == ids;
        },
        kWaitMs));
    // Checked once B holds the texts, so an unchanged post count shows that they arrived by the
    // direct road.
    EXPECT_EQ(testing::posts(*server_).size(), posted);
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_, b_;
  std::vector<std::shared_ptr<Call>> calls_;
};

TEST_F(DeferredRoads, ACallThatStartsCarriesTheWaitingTexts) {
  open();
  const auto ids = waiting();
  const std::uint16_t port = free_udp_port();
  auto answered = b_->session().identity()->with(
      [&](const Identity& id) { return Call::answer(id, port); });
  ASSERT_TRUE(answered);
  // Call objects are shared because both the roads table and calls_ hold them.
  auto b_call = std::make_shared<Call>(std::move(*answered));
  b_call->start();
  auto dialled = a_->session().identity()->with(
      [&](const Identity& id) { return Call::dial(id, "127.0.0.1", port, b_->fingerprint()); });
  ASSERT_TRUE(dialled);
  auto a_call = std::make_shared<Call>(std::move(*dialled));
  a_call->start();
  calls_ = {a_call, b_call};
  // The call is put in the tables once both ends are in it, since the pass expects a road that can
  // carry texts at once.
  ASSERT_TRUE(wait_for(
      [&] { return a_call->state() == CallState::InCall && b_call->state() == CallState::InCall; },
      kWaitMs));
  // Each table files the call under the other side's hex. Setting it here does not replace the
  // pass: the test names the cause itself in the next step.
  a_->messenger().roads()->set_call(b_->hex(), a_call);
  b_->messenger().roads()->set_call(a_->hex(), b_call);
  expect_resent(ResendCause::kCallStarted, ids);
}

TEST_F(DeferredRoads, ALinkThatOpensCarriesTheWaitingTexts) {
  const std::uint16_t a_port = free_udp_port();
  const std::uint16_t b_port = free_udp_port();
  open(a_port, b_port);
  ASSERT_TRUE(wait_for([&] { return a_->links()->listening() && b_->links()->listening(); },
                       kWaitMs));
  // The texts must fail before B is made known as nearby; otherwise a link could already carry
  // them and nothing would be left waiting.
  const auto ids = waiting();
  // A hand-made discovery result stands for B: its loopback address, its real fingerprint and the
  // port its link listener was opened on.
  qn::discovery::Peer peer;
  peer.endpoint = "127.0.0.1:" + std::to_string(b_port);
  peer.fingerprint = b_->fingerprint().bytes();
  peer.data_port = b_port;
  a_->links()->set_nearby({peer});
  expect_resent(ResendCause::kLinkOpened, ids);
  // The session with B is still there after the pass, which shows that a link was the road used.
  EXPECT_NE(a_->links()->session(b_->fingerprint()), nullptr);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
