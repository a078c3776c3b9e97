// Two real cores on a loopback rendezvous server, their incoming loops
// running the facade: acknowledgements, read receipts, requests, blocks
// during a live call or a local link, photos and files sent and forwarded
// through the facade's carrier.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/forwarder.h"
#include "core/chat/messenger/testing/host_paths.h"
#include "core/chat/photo.h"
#include "core/chat/transfer_in_service.h"
#include "core/conversations/conversations.h"
#include "core/conversations/testing/recording_outgoing.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"

namespace ostrelid::conversations {
namespace {

using chat::Kind;
using chat::Status;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::ChatStackOptions;
using chat::messenger::testing::random_bytes;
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
  std::shared_ptr<chat::messenger::Carrier> carrier;
  std::mutex m;
  std::vector<Change> changes;
  std::atomic<std::size_t> settled{0};  // arrivals handled, refused or not
  std::uint16_t link_port = 0;           // the local link's, when it has one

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
    if (with_links_) {
      side.link_port = free_udp_port();
      options.link_port = side.link_port;
    }
    side.stack = ChatStack::open(rt_, dir_.path() + "/" + name, options);
    ASSERT_TRUE(side.stack);
    side.conversations =
        Conversations::make(side.stack->shared_session(), side.stack->shared_messenger());
    // As the core stack wires transfers: the incoming registry, then the
    // carrier behind the facade.
    side.stack->messenger().set_transfers(chat::transfer_in::Service::open(dir_.path() + "/" + name));
    side.carrier = side.conversations->install_carrier();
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
  std::string b_key() { return b_.stack->hex(); }
  static std::optional<ChatLine> line_in(Side& side, Side& peer, const std::string& id) {
    for (auto& l : side.stack->lines(peer.stack->fingerprint())) {
      if (l.id == id) return l;
    }
    return std::nullopt;
  }
  // whole: side's copy of the line, once its file is complete (or, with
  // own, the sender's copy at once).
  static std::optional<std::vector<std::uint8_t>> whole(Side& side, Side& peer,
                                                         const std::string& id,
                                                         bool own = false) {
    auto l = line_in(side, peer, id);
    if (!l || !l->image_path || (!own && l->progress < 1)) return std::nullopt;
    std::ifstream in(*l->image_path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
  }
  void befriend() {
    ASSERT_TRUE(b_.stack->session().restore_contact(a_key(), "Ann", false));
    ASSERT_TRUE(a_.stack->session().restore_contact(b_key(), "Bob", false));
  }
  void connect() {
    auto [a_call, b_call] =
        chat::messenger::testing::live_call(*a_.stack, *b_.stack, free_udp_port(), 0, kWaitMs);
    ASSERT_TRUE(a_call && b_call);
    a_.stack->messenger().roads()->set_call(b_.stack->hex(), a_call);
    b_.stack->messenger().roads()->set_call(a_.stack->hex(), b_call);
    calls_ = {a_call, b_call};
  }
  // link: A finds B nearby and its next text opens a direct local link.
  void link() {
    ASSERT_TRUE(wait_for(
        [&] { return a_.stack->links()->listening() && b_.stack->links()->listening(); },
        kWaitMs));
    qn::discovery::Peer peer;
    peer.endpoint = "127.0.0.1:" + std::to_string(b_.link_port);
    peer.fingerprint = b_.stack->fingerprint().bytes();
    peer.data_port = b_.link_port;
    a_.stack->links()->set_nearby({peer});
  }
  // blocked_peer_writes_nothing_more: over the road that open_road makes,
  // B blocks A; A's later text leaves B's history, unread count and Changes
  // as they were, and once unblocked the next one comes the same way.
  void blocked_peer_writes_nothing_more(const std::function<void()>& open_road);

  bool with_links_ = false;  // set before SetUp: both sides listen on a local link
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
  // B marks the line once its acknowledgement is out, so A can see it first.
  EXPECT_TRUE(wait_for([&] { return b_.stack->lines(a_.stack->fingerprint())[0].acknowledged; },
                       kWaitMs));

  ASSERT_TRUE(b_.conversations->open(a_key()));
  ASSERT_TRUE(rt_.block_on(b_.conversations->receipts_for(a_key())));
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kRead; }, kWaitMs));
  EXPECT_EQ(b_.stack->lines(a_.stack->fingerprint())[0].status, Status::kRead);

  // On screen, a new line is read at once and counts as nothing unread.
  const std::string next = send("still there?")[0].id;
  ASSERT_TRUE(wait_for([&] { return status_at_a(next) == Status::kRead; }, kWaitMs));
  // The receipt may leave B before B's Change for the line is kept.
  auto carries_next = [&](const Change& c) {
    return std::any_of(c.changed.begin(), c.changed.end(),
                       [&](const ChatLine& l) { return l.id == next; });
  };
  ASSERT_TRUE(wait_for(
      [&] {
        auto seen = b_.seen();
        return std::any_of(seen.begin(), seen.end(), carries_next);
      },
      kWaitMs));
  auto seen = b_.seen();
  const Change shown = *std::find_if(seen.begin(), seen.end(), carries_next);
  EXPECT_TRUE(shown.on_screen);
  EXPECT_EQ(shown.unread, 0u);
}

// B's call with A goes silent (every datagram dropped): a text A sends by
// the relay meanwhile is acknowledged and read by the relay too, each after
// at most one short wait on the silent call, not after the engine's 15 s.
TEST_F(TwoCores, FollowUpsOfAMailboxTextDoNotWaitOnACallThatStoppedConfirming) {
  befriend();
  const std::uint16_t port = free_udp_port();
  chat::messenger::testing::Forwarder forwarder(port);
  auto [a_call, b_call] = chat::messenger::testing::live_call(*a_.stack, *b_.stack, port,
                                                              forwarder.port(), kWaitMs);
  ASSERT_TRUE(a_call && b_call);
  calls_ = {a_call, b_call};
  // Only B knows the call: A's own text goes by the relay at once.
  b_.stack->messenger().roads()->set_call(a_key(), b_call);
  forwarder.drop_to_caller = true;
  forwarder.drop_to_answerer = true;
  ASSERT_TRUE(b_.conversations->open(a_key()));

  const std::string id = send("are you there?")[0].id;
  ASSERT_TRUE(wait_for([&] { return !b_.seen().empty(); }, kWaitMs));
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kDelivered ||
                                    status_at_a(id) == Status::kRead; }, kWaitMs));
  const auto delivered = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return status_at_a(id) == Status::kRead; }, kWaitMs));
  const auto read = std::chrono::steady_clock::now();
  auto ms = [&](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - arrived).count();
  };
  std::printf("after the arrival: delivered in %lld ms, read in %lld ms\n",
              static_cast<long long>(ms(delivered)), static_cast<long long>(ms(read)));
  // Far from the engine's wait for the first of them alone.
  EXPECT_LT(ms(read), chat::messenger::kConfirmWait.count() / 2);
  b_.stack->messenger().roads()->clear_call(b_call);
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

void TwoCores::blocked_peer_writes_nothing_more(const std::function<void()>& open_road) {
  ASSERT_TRUE(b_.stack->session().restore_contact(a_key(), "Ann", false));
  open_road();
  if (HasFatalFailure()) return;
  send("before the block");
  ASSERT_TRUE(wait_for([&] { return b_.seen().size() == 1; }, kWaitMs));
  const auto unread = *b_.stack->messenger().history()->unread(a_key());
  ASSERT_TRUE(b_.stack->session().block(a_key()));
  const std::size_t applied = b_.stack->applied();
  const std::size_t settled = b_.settled.load();
  const std::size_t posted = chat::messenger::testing::posts(*server_).size();
  auto late = send("after the block");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].status, Status::kSent);  // the road took it
  EXPECT_EQ(chat::messenger::testing::posts(*server_).size(), posted);
  ASSERT_TRUE(wait_for([&] { return b_.settled.load() == settled + 1; }, kWaitMs));
  EXPECT_EQ(b_.stack->lines(a_.stack->fingerprint()).size(), 1u);
  EXPECT_EQ(*b_.stack->messenger().history()->unread(a_key()), unread);
  EXPECT_EQ(b_.seen().size(), 1u);
  // Unblocked, the next text comes the same way.
  ASSERT_TRUE(b_.stack->session().unblock(a_key()));
  send("unblocked");
  ASSERT_TRUE(wait_for([&] { return b_.seen().size() == 2; }, kWaitMs));
  auto lines = b_.stack->lines(a_.stack->fingerprint());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "unblocked");
  EXPECT_EQ(b_.stack->applied(), applied + 1);
}

TEST_F(TwoCores, APeerBlockedDuringACallWritesNothingMore) {
  blocked_peer_writes_nothing_more([&] { connect(); });
}

class TwoCoresNearby : public TwoCores {
 protected:
  TwoCoresNearby() { with_links_ = true; }
};

TEST_F(TwoCoresNearby, APeerBlockedDuringALocalLinkWritesNothingMore) {
  blocked_peer_writes_nothing_more([&] { link(); });
  EXPECT_NE(a_.stack->links()->session(b_.stack->fingerprint()), nullptr);
}

// A picture as the user picks it: a JPEG of gentle gradients (a small
// prepared photo keeps the relay's part short).
std::vector<std::uint8_t> picked_jpeg() {
  chat::photo::Picture rgb;
  rgb.size = {640, 480};
  rgb.channels = 3;
  rgb.pixels.resize(640 * 480 * 3);
  for (std::size_t y = 0; y < 480; ++y) {
    for (std::size_t x = 0; x < 640; ++x) {
      auto* p = &rgb.pixels[(y * 640 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x / 3);
      p[1] = static_cast<std::uint8_t>(y / 2);
      p[2] = static_cast<std::uint8_t>((x + y) / 5);
    }
  }
  auto jpeg = chat::photo::encode_jpeg(rgb, 90);
  EXPECT_TRUE(jpeg);
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

TEST_F(TwoCores, APhotoAndAFileSentThroughTheFacadeArriveWholeAndAreDelivered) {
  befriend();
  auto photo = rt_.block_on(a_.conversations->send_photo(b_key(), picked_jpeg()));
  ASSERT_TRUE(photo) << photo.error().text();
  EXPECT_EQ(photo->kind, Kind::kImage);
  EXPECT_EQ(photo->status, Status::kSending);
  const auto data = random_bytes(50000, 1);
  auto file = rt_.block_on(a_.conversations->send_file(b_key(), data, "notes.bin"));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->kind, Kind::kFile);
  EXPECT_EQ(file->text, "notes.bin");

  // A's own copy of the photo is the prepared picture that went.
  auto mine = whole(a_, b_, photo->id, true);
  ASSERT_TRUE(mine && !mine->empty());
  EXPECT_EQ(whole(a_, b_, file->id, true), data);
  ASSERT_TRUE(wait_for([&] { return whole(b_, a_, photo->id) == mine; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return whole(b_, a_, file->id) == data; }, kWaitMs));
  const auto photo_at_b = line_in(b_, a_, photo->id);
  ASSERT_TRUE(photo_at_b);
  EXPECT_EQ(photo_at_b->kind, Kind::kImage);
  EXPECT_EQ(line_in(b_, a_, file->id)->text, "notes.bin");
  // B's facade told of them as news.
  ASSERT_TRUE(wait_for(
      [&] {
        std::size_t news = 0;
        for (const auto& c : b_.seen()) news += c.news && c.key == a_key();
        return news >= 2;
      },
      kWaitMs));
  // The sender's lines reach their end: sent, then delivered by B's ack.
  for (const auto& id : {photo->id, file->id}) {
    ASSERT_TRUE(wait_for(
        [&] {
          auto l = line_in(a_, b_, id);
          return l && l->status == Status::kDelivered && l->progress == 1.0f;
        },
        kWaitMs))
        << id;
    // Finished: no display state is left to show.
    EXPECT_EQ(a_.conversations->transfer_shown(b_key(), id), std::nullopt);
  }
}

TEST_F(TwoCores, ForwardedPhotosAndFilesGoThroughTheCarrier) {
  befriend();
  const auto data = random_bytes(20000, 2);
  auto file = rt_.block_on(a_.conversations->send_file(b_key(), data, "report.pdf"));
  ASSERT_TRUE(file);
  auto photo = rt_.block_on(a_.conversations->send_photo(b_key(), picked_jpeg()));
  ASSERT_TRUE(photo);
  const auto picture = whole(a_, b_, photo->id, true);
  ASSERT_TRUE(picture);
  ASSERT_TRUE(wait_for([&] { return whole(b_, a_, file->id) == data; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return whole(b_, a_, photo->id) == picture; }, kWaitMs));

  // B forwards both received lines back to A.
  for (const auto& id : {file->id, photo->id}) {
    auto count = rt_.block_on(b_.conversations->forward_line(a_key(), id, {a_key()}));
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 1u);
  }
  std::vector<ChatLine> forwarded;
  for (const auto& l : b_.stack->lines(a_.stack->fingerprint())) {
    if (l.mine) forwarded.push_back(l);
  }
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].kind, Kind::kFile);
  EXPECT_EQ(forwarded[0].text, "report.pdf");
  EXPECT_EQ(forwarded[1].kind, Kind::kImage);
  for (const auto& l : forwarded) {
    EXPECT_TRUE(l.forwarded);
    const auto& expected = l.kind == Kind::kFile ? data : *picture;
    ASSERT_TRUE(wait_for([&] { return whole(a_, b_, l.id) == expected; }, kWaitMs)) << l.text;
    const auto at_a = line_in(a_, b_, l.id);
    EXPECT_TRUE(at_a->forwarded);
    EXPECT_FALSE(at_a->mine);
    ASSERT_TRUE(wait_for(
        [&] {
          auto own = line_in(b_, a_, l.id);
          return own && own->status == Status::kDelivered;
        },
        kWaitMs));
  }
}

TEST_F(TwoCores, ALargeFileWithNoRoadShowsWaitingDirect) {
  befriend();
  a_.stack->messenger().set_direct_data(false);
  auto file =
      rt_.block_on(a_.conversations->send_file(b_key(), random_bytes(1000001, 3), "big.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(wait_for(
      [&] {
        auto l = line_in(a_, b_, file->id);
        return l && l->status == Status::kFailed;
      },
      kWaitMs));
  // The line fails a moment before its carry ends (shown as connecting).
  EXPECT_TRUE(wait_for(
      [&] {
        return a_.conversations->transfer_shown(b_key(), file->id) ==
               std::optional<Json>(Json("waitingDirect"));
      },
      kWaitMs))
      << a_.conversations->transfer_shown(b_key(), file->id).value_or(Json()).dump();
  // The key as the interface may give it, in capitals, names the same line.
  std::string upper = b_key();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(a_.conversations->transfer_shown(upper, file->id),
            std::optional<Json>(Json("waitingDirect")));
  EXPECT_EQ(a_.conversations->transfer_shown(b_key(), "nothing"), std::nullopt);
  EXPECT_EQ(a_.conversations->transfer_shown("not a key", file->id), std::nullopt);
}

TEST_F(TwoCores, ADataPathOpensThroughTheOfferThatSettleHandsOn) {
  befriend();
  chat::messenger::testing::HostPaths net;
  ASSERT_TRUE(net.ok());
  for (Side* s : {&a_, &b_}) {
    s->stack->messenger().data_paths()->set_environment(net.environment());
  }
  auto call = a_.stack->messenger().open_data_path(b_.stack->fingerprint(),
                                                   chat::envelope::new_id());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->state(), CallState::InCall);
  // B's settle answered: the path is B's link to A until A hangs up.
  ASSERT_TRUE(wait_for(
      [&] {
        return std::holds_alternative<roads::Road::Link>(
            b_.stack->messenger().roads()->to(a_key()).value);
      },
      kWaitMs));
  call->hangup();
  ASSERT_TRUE(wait_for([&] { return b_.stack->messenger().roads()->to(a_key()).is_server(); },
                       kWaitMs));
}

// In a live call with the server gone, the offer and the answer travel as
// texts of the call, and the path still opens on real engines.
TEST_F(TwoCores, InACallWithTheServerStoppedTheOfferAndAnswerGoInsideTheCall) {
  befriend();
  connect();
  chat::messenger::testing::HostPaths net;
  ASSERT_TRUE(net.ok());
  for (Side* s : {&a_, &b_}) {
    s->stack->messenger().data_paths()->set_environment(net.environment());
  }
  server_->stop();
  const std::size_t b_settled = b_.settled, a_settled = a_.settled;
  auto path = a_.stack->messenger().open_data_path(b_.stack->fingerprint(),
                                                   chat::envelope::new_id());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->state(), CallState::InCall);
  // B took the dpo from the call, A the dpa.
  EXPECT_GT(b_.settled.load(), b_settled);
  EXPECT_GT(a_.settled.load(), a_settled);
  // Once the call is over the path is B's road to A, until A hangs up.
  for (Side* s : {&a_, &b_}) {
    for (const auto& c : calls_) s->stack->messenger().roads()->clear_call(c);
  }
  for (const auto& c : calls_) c->hangup();
  ASSERT_TRUE(wait_for(
      [&] {
        return std::holds_alternative<roads::Road::Link>(
            b_.stack->messenger().roads()->to(a_key()).value);
      },
      kWaitMs));
  path->hangup();
  ASSERT_TRUE(wait_for([&] { return b_.stack->messenger().roads()->to(a_key()).is_server(); },
                       kWaitMs));
}

}  // namespace
}  // namespace ostrelid::conversations
