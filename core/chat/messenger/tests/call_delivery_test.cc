// Texts over a live engine call and a direct local link between two real
// cores on loopback, and what happens when the call does not confirm them:
// a UDP forwarder between the two engines drops what the test says.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/forwarder.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::chat::messenger {
namespace {

using namespace std::chrono_literals;
using qn::call::Call;
using qn::call::CallState;
using qn::identity::Identity;
using qn::net::testing::free_udp_port;
using qn::net::testing::wait_for;
using rendezvous::testing::RendezvousServer;
using testing::ChatStack;
using testing::ChatStackOptions;

constexpr int kWaitMs = 20000;

using testing::Forwarder;

std::vector<std::string> ids_of(const std::vector<ChatLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.id);
  return out;
}

class CallDelivery : public ::testing::Test {
 protected:
  void SetUp() override { server_ = testing::test_server(); }
  void TearDown() override {
    calls_.clear();
    a_.reset();
    b_.reset();
  }
  void open(std::optional<std::uint16_t> a_port = {}, std::optional<std::uint16_t> b_port = {}) {
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    options.link_port = a_port;
    a_ = ChatStack::open(rt_, dir_.path() + "/a", options);
    options.link_port = b_port;
    b_ = ChatStack::open(rt_, dir_.path() + "/b", options);
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(wait_for(
        [&] { return rt_.block_on(a_->registered()) && rt_.block_on(b_->registered()); },
        kWaitMs));
  }
  // connect: a live call from A to B (through a forwarder when given),
  // registered as the active call on both sides.
  void connect(Forwarder* forwarder, std::uint16_t b_port) {
    auto [a_call, b_call] =
        testing::live_call(*a_, *b_, b_port, forwarder ? forwarder->port() : 0, kWaitMs);
    ASSERT_TRUE(a_call && b_call);
    a_->messenger().roads()->set_call(b_->hex(), a_call);
    b_->messenger().roads()->set_call(a_->hex(), b_call);
    calls_ = {a_call, b_call};
  }
  std::size_t offers() { return testing::posts(*server_).size(); }
  // arrived: B holds exactly these line ids from A, each once.
  bool arrived(const std::vector<std::string>& ids) {
    return ids_of(b_->lines(a_->fingerprint())) == ids;
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<RendezvousServer> server_;
  std::unique_ptr<ChatStack> a_, b_;
  std::vector<std::shared_ptr<Call>> calls_;
};

TEST_F(CallDelivery, TextsGoInsideALiveCallAndNotToTheServer) {
  open();
  const std::uint16_t port = free_udp_port();
  connect(nullptr, port);
  const std::size_t posted = offers();
  auto sent = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(),
                                                        std::string(1900, 'x'), false));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->lines.size(), 3u);
  for (const auto& line : sent->lines) EXPECT_EQ(line.status, Status::kSent);
  EXPECT_TRUE(a_->messenger().roads()->last_sent(b_->hex()));
  ASSERT_TRUE(wait_for([&] { return arrived(ids_of(sent->lines)); }, kWaitMs));
  EXPECT_EQ(offers(), posted);
}

// Queued is not delivered: texts the peer never confirms go by relay, and
// B keeps each line once though it may get it both ways.
TEST_F(CallDelivery, TextsTheCallDoesNotConfirmGoByRelay) {
  open();
  struct Case {
    const char* name;
    bool drop_to_answerer;  // B never gets them either
    bool hang_up;           // A hangs up right after handing them over
  };
  for (const Case c : {Case{"peer never confirms", false, false},
                       Case{"call hung up after queuing", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = free_udp_port();
    Forwarder forwarder(port);
    connect(&forwarder, port);
    const auto before = ids_of(b_->lines(a_->fingerprint()));
    const std::size_t posted = offers();
    forwarder.drop_to_caller = true;
    forwarder.drop_to_answerer = c.drop_to_answerer;
    auto send = rt_.spawn(a_->messenger().send_text_as(b_->fingerprint(), c.name, false));
    if (c.hang_up) calls_[0]->hangup();
    ASSERT_TRUE(wait_for([&] { return send.finished(); }, kWaitMs));
    auto sent = rt_.block_on([](runtime::JoinHandle<Result<Sent>> h) -> runtime::Task<Result<Sent>> {
      co_return *(co_await h.join());
    }(send));
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->lines.size(), 1u);
    EXPECT_EQ(sent->lines[0].status, Status::kSent);
    EXPECT_EQ(offers(), posted + 1);
    auto want = before;
    want.push_back(sent->lines[0].id);
    ASSERT_TRUE(wait_for([&] { return arrived(want); }, kWaitMs));
    a_->messenger().roads()->clear_call(calls_[0]);
    b_->messenger().roads()->clear_call(calls_[1]);
    calls_.clear();
  }
}

TEST_F(CallDelivery, ASendOpensADirectLocalLinkAndTheTextsGoOverIt) {
  const std::uint16_t a_port = free_udp_port();
  const std::uint16_t b_port = free_udp_port();
  open(a_port, b_port);
  ASSERT_TRUE(wait_for([&] { return a_->links()->listening() && b_->links()->listening(); },
                       kWaitMs));
  qn::discovery::Peer peer;
  peer.endpoint = "127.0.0.1:" + std::to_string(b_port);
  peer.fingerprint = b_->fingerprint().bytes();
  peer.data_port = b_port;
  a_->links()->set_nearby({peer});

  const std::size_t posted = offers();
  auto sent = rt_.block_on(a_->messenger().send_text_as(b_->fingerprint(), "over the link", false));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->lines.size(), 1u);
  EXPECT_EQ(sent->lines[0].status, Status::kSent);
  EXPECT_NE(a_->links()->session(b_->fingerprint()), nullptr);
  EXPECT_FALSE(a_->messenger().roads()->to(b_->hex()).is_server());
  ASSERT_TRUE(wait_for([&] { return arrived(ids_of(sent->lines)); }, kWaitMs));
  EXPECT_EQ(offers(), posted);
}

// Deferred delivery over these roads: texts that failed while the server
// refused every lookup go inside a call that starts, or over a local link
// that opens, and never to the server.
std::vector<std::string> failed_while_lookups_fail(RendezvousServer& server, ChatStack& a,
                                                   ChatStack& b, runtime::Runtime& rt) {
  server.set_fault("lookup", rendezvous::testing::Fault{
                                 rendezvous::testing::Fault::Kind::kStatus, 500, "", "", 0});
  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three"}) {
    auto sent = rt.block_on(a.messenger().send_text_as(b.fingerprint(), text, false));
    EXPECT_TRUE(sent && sent->lines.size() == 1);
    if (!sent || sent->lines.empty()) continue;
    EXPECT_EQ(sent->lines[0].status, Status::kFailed);
    ids.push_back(sent->lines[0].id);
  }
  return ids;
}

// waiting_texts_go_over: the texts reach B over the road that the cause
// names, as one pass's lines, with nothing posted to the server.
void waiting_texts_go_over(resume::ResendCause cause, RendezvousServer& server,
                           ChatStack& a, ChatStack& b,
                           runtime::Runtime& rt, const std::function<void()>& open_road) {
  const auto ids = failed_while_lookups_fail(server, a, b, rt);
  open_road();
  const std::size_t posted = testing::posts(server).size();
  auto result = rt.block_on(a.messenger().resend_unsent(b.fingerprint(), cause));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  for (const auto& line : (*result)[0].second.lines) EXPECT_EQ(line.status, Status::kSent);
  EXPECT_EQ(ids_of((*result)[0].second.lines), ids);
  ASSERT_TRUE(wait_for([&] { return ids_of(b.lines(a.fingerprint())) == ids; }, kWaitMs));
  EXPECT_EQ(testing::posts(server).size(), posted);
}

TEST_F(CallDelivery, WaitingTextsGoInsideACallThatStarts) {
  open();
  const std::uint16_t port = free_udp_port();
  waiting_texts_go_over(resume::ResendCause::kCallStarted, *server_, *a_, *b_, rt_,
                        [&] { connect(nullptr, port); });
}

TEST_F(CallDelivery, WaitingTextsGoOverALocalLinkThatOpens) {
  const std::uint16_t a_port = free_udp_port();
  const std::uint16_t b_port = free_udp_port();
  open(a_port, b_port);
  ASSERT_TRUE(wait_for([&] { return a_->links()->listening() && b_->links()->listening(); },
                       kWaitMs));
  waiting_texts_go_over(resume::ResendCause::kLinkOpened, *server_, *a_, *b_, rt_, [&] {
    qn::discovery::Peer peer;
    peer.endpoint = "127.0.0.1:" + std::to_string(b_port);
    peer.fingerprint = b_->fingerprint().bytes();
    peer.data_port = b_port;
    a_->links()->set_nearby({peer});
  });
  EXPECT_NE(a_->links()->session(b_->fingerprint()), nullptr);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
