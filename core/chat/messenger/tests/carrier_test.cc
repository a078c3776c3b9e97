// Photos and files between two real cores (test chat stacks) on a loopback
// rendezvous server, on real time: by relay, over a live engine call, over
// a direct path, resumed after a failure or after a side was killed,
// stopped by the receiver.
#include "core/chat/messenger/carrier.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/chat/envelope_text.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/messenger/testing/host_paths.h"
#include "core/chat/messenger/testing/side_process.h"
#include "core/chat/photo.h"
#include "core/chat/transfer_in_service.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "engine/crypto/random.h"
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
using rendezvous::testing::Fault;
using rendezvous::testing::RendezvousServer;
using testing::ChatStack;
using testing::ChatStackOptions;
using testing::random_bytes;

constexpr int kWaitMs = 60000;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One core with its carrier; what arrives is answered as the shell would:
// replies go back to the sender, wants go to the carrier.
struct Side {
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<Carrier> carrier;
  std::shared_ptr<transfer_in::Service> registry;
  std::mutex m;
  std::vector<std::pair<std::string, ChatLine>> told;  // on_line
  std::atomic<bool> answer_wants{true};
  std::atomic<bool> path_signals{true};  // data path offers and answers applied
};

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::test_server();
    a_ = std::make_shared<Side>();
    b_ = std::make_shared<Side>();
    open(*a_, "a");
    open(*b_, "b");
    ASSERT_TRUE(wait_for(
        [&] {
          return rt_.block_on(a_->stack->registered()) && rt_.block_on(b_->stack->registered());
        },
        20000));
  }
  void TearDown() override {
    calls_.clear();
    a_->stack.reset();
    b_->stack.reset();
  }
  void open(Side& side, const std::string& name,
            std::optional<std::uint16_t> link_port = std::nullopt) {
    side.stack.reset();
    ChatStackOptions options;
    options.servers = {testing::entry(*server_)};
    options.link_port = link_port;
    Side* s = &side;
    runtime::Runtime* rt = &rt_;
    // The hook may still run while the stack is being destroyed (its
    // pointer already null): it reaches the messenger, never the stack.
    auto messenger = std::make_shared<std::weak_ptr<Messenger>>();
    options.on_applied = [s, rt, messenger](const Fingerprint& peer, const Applied& applied) {
      if (s->answer_wants && !applied.wants.empty()) s->carrier->answer(peer, applied.wants);
      auto m = messenger->lock();
      if (!m) return;
      if (!applied.signals.empty() && s->path_signals) m->data_signals(peer, applied.signals, true);
      if (applied.replies.empty()) return;
      rt->spawn([](std::shared_ptr<Messenger> m, Fingerprint peer,
                   std::vector<std::string> texts) -> runtime::Task<void> {
        co_await m->send(peer, std::move(texts), false);
      }(std::move(m), peer, applied.replies));
    };
    side.stack = ChatStack::open(rt_, dir_.path() + "/" + name, options);
    ASSERT_TRUE(side.stack);
    *messenger = side.stack->shared_messenger();
    auto& m = side.stack->shared_messenger();
    side.registry = transfer_in::Service::open(dir_.path() + "/" + name);
    m->set_transfers(side.registry);
    side.carrier = Carrier::install(m);
    m->set_on_line([s](const std::string& peer, const ChatLine& line) {
      std::lock_guard lock(s->m);
      s->told.emplace_back(peer, line);
    });
  }
  std::vector<ChatLine> told(Side& side) {
    std::lock_guard lock(side.m);
    std::vector<ChatLine> out;
    for (const auto& [peer, line] : side.told) out.push_back(line);
    return out;
  }
  std::optional<ChatLine> line_at(Side& side, Side& peer, const std::string& id) {
    return line_at_peer(side, peer.stack->fingerprint(), id);
  }
  std::optional<ChatLine> line_at_peer(Side& side, const Fingerprint& peer, const std::string& id) {
    for (auto& l : side.stack->lines(peer)) {
      if (l.id == id) return l;
    }
    return std::nullopt;
  }
  // received: B's copy of the line, once its file is in place.
  std::optional<std::vector<std::uint8_t>> received(const std::string& id) {
    auto l = line_at(*b_, *a_, id);
    if (!l || !l->image_path || l->progress < 1) return std::nullopt;
    return read_file(*l->image_path);
  }
  std::vector<std::string> offers_to_b() {
    return testing::posts(*server_, b_->stack->fingerprint().uri());
  }
  ChatLine send(bool is_file, std::vector<std::uint8_t> data,
                std::optional<std::string> name = std::nullopt) {
    auto line = rt_.block_on(a_->carrier->send_transfer(b_->stack->fingerprint(), std::move(name),
                                                        std::move(data), is_file, false));
    EXPECT_TRUE(line) << (line ? "" : line.error().text());
    return line ? *line : ChatLine{};
  }
  // connect: a live call from A to B, the active call on both sides.
  void connect() {
    const std::uint16_t port = free_udp_port();
    auto [a_call, b_call] = call_pair(port);
    ASSERT_TRUE(a_call && b_call);
    a_->stack->messenger().roads()->set_call(b_->stack->hex(), a_call);
    b_->stack->messenger().roads()->set_call(a_->stack->hex(), b_call);
  }
  std::pair<std::shared_ptr<Call>, std::shared_ptr<Call>> call_pair(std::uint16_t port) {
    auto [a_call, b_call] = testing::live_call(*a_->stack, *b_->stack, port);
    if (!a_call) return {};
    calls_.push_back(a_call);
    calls_.push_back(b_call);
    return {a_call, b_call};
  }
  envelope::ChatEnvelope open_at_b(const std::string& sealed) { return open_at(*b_, sealed); }
  envelope::ChatEnvelope open_at(Side& side, const std::string& sealed) {
    return open_with(side.stack->session(), sealed);
  }
  envelope::ChatEnvelope open_with(session::Session& session, const std::string& sealed) {
    auto text = session.identity()->with(
        [&](const Identity& id) { return id.open_sealed(sealed); });
    auto message = signal::SignalMessage::decode(text.value_or(""));
    auto e = envelope::ChatEnvelope::decode(message && message->body ? *message->body : "");
    EXPECT_TRUE(e);
    return e.value_or(envelope::ChatEnvelope(envelope::Txt{}));
  }

  // kinds_at_b: how many offers of each envelope kind B was sent.
  std::map<std::string, std::size_t> kinds_at_b(const std::vector<std::string>& offers) {
    return kinds_at(*b_, offers);
  }
  std::map<std::string, std::size_t> kinds_at(Side& side, const std::vector<std::string>& offers) {
    std::map<std::string, std::size_t> out;
    for (const auto& o : offers) ++out[std::string(open_at(side, o).word())];
    return out;
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<RendezvousServer> server_;
  std::shared_ptr<Side> a_, b_;
  std::vector<std::shared_ptr<Call>> calls_;
};

std::vector<std::uint8_t> fixture_photo() {
  photo::Picture rgb;
  rgb.size = {480, 360};
  rgb.channels = 3;
  rgb.pixels = random_bytes(480 * 360 * 3, 7);
  auto jpeg = photo::encode_jpeg(rgb, 90);
  EXPECT_TRUE(jpeg);
  auto prepared = photo::prepare(*jpeg);
  EXPECT_TRUE(prepared);
  return prepared.value_or(std::vector<std::uint8_t>{});
}

// PerSecond samples a count every 10 ms on a thread of its own until
// stopped; peak is the most it rose within one whole second from the start.
class PerSecond {
 public:
  explicit PerSecond(std::function<std::size_t()> count)
      : count_(std::move(count)), t0_(std::chrono::steady_clock::now()), base_(count_()) {
    thread_ = std::thread([this] {
      while (running_) {
        const auto n = count_();
        const long second =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0_)
                .count();
        by_end_of_[second] = n - std::min(n, base_);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~PerSecond() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  }
  std::size_t peak() {
    stop();
    std::size_t most = 0, last = 0;
    for (const auto& [second, n] : by_end_of_) {
      most = std::max(most, n - std::min(n, last));
      last = n;
    }
    return most;
  }

 private:
  std::function<std::size_t()> count_;
  std::chrono::steady_clock::time_point t0_;
  std::size_t base_;
  std::atomic<bool> running_{true};
  std::map<long, std::size_t> by_end_of_;
  std::thread thread_;
};

TEST_F(Transfers, APhotoGoesByRelayAnnouncementFirstAndArrivesIdentical) {
  const auto data = fixture_photo();
  ASSERT_GT(data.size(), 640u * 20);
  const std::uint64_t total = transfer_in::pieces_of(data.size());
  const ChatLine line = send(false, data);
  EXPECT_EQ(line.kind, Kind::kImage);
  EXPECT_EQ(line.status, Status::kSending);

  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, line.id);
    return l && l->status == Status::kDelivered && l->progress == 1.0f;
  }, kWaitMs));

  // One sealed batch: the announcement, then every frame once.
  auto offers = offers_to_b();
  ASSERT_EQ(offers.size(), total + 1);
  EXPECT_EQ(kinds_at_b(offers), (std::map<std::string, std::size_t>{{"imeta", 1}, {"img", total}}));
  // Frames are enciphered exactly when the announcement carries a key.
  std::optional<bool> keyed;
  std::size_t enciphered = 0;
  for (const auto& o : offers) {
    const auto e = open_at_b(o);
    if (const auto* meta = e.get<envelope::Imeta>()) keyed = meta->key.has_value();
    if (const auto* frame = e.get<envelope::Img>()) enciphered += frame->encrypted;
  }
  ASSERT_TRUE(keyed);
  EXPECT_EQ(enciphered, *keyed ? total : 0u);

  // Progress rose a frame at a time (told at most once per whole percent);
  // the line never failed. (B's receipt may come before the relay's last
  // window is counted, so DELIVERED can precede SENT being told.)
  std::vector<ChatLine> seen = told(*a_);
  float last = -1;
  for (const auto& l : seen) {
    if (l.id != line.id) continue;
    EXPECT_GE(l.progress, last);
    EXPECT_NE(l.status, Status::kFailed);
    last = l.progress;
  }
  EXPECT_EQ(last, 1.0f);
  EXPECT_GE(seen.size(), 20u);
}

TEST_F(Transfers, WithoutAValidPqCardTheTransferGoesWithoutAKey) {
  // The server's lookup gives B's key and DH card but no PQ card.
  auto client = a_->stack->messenger().clients()->get(testing::entry(*server_));
  ASSERT_TRUE(client);
  auto found = rt_.block_on(client->lookup(b_->stack->fingerprint().uri()));
  ASSERT_TRUE(found && found->dh);
  ASSERT_TRUE(found->pq);  // registered with one: the keyed case is the photo test's
  nlohmann::json body = {{"identity_key", found->identity_key},
                         {"dh_key", found->dh->key},
                         {"dh_signature", found->dh->signature}};
  Fault canned;
  canned.kind = Fault::Kind::kCanned;
  canned.status = 200;
  canned.headers = "Content-Type: application/json\r\n";
  canned.body = body.dump();
  server_->set_fault("lookup", canned);

  const auto data = random_bytes(20000, 10);
  const ChatLine line = send(true, data, "clear.bin");
  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, kWaitMs));
  std::size_t frames = 0;
  for (const auto& o : offers_to_b()) {
    const auto e = open_at_b(o);
    if (const auto* meta = e.get<envelope::Fmeta>()) EXPECT_FALSE(meta->key);
    if (const auto* frame = e.get<envelope::File>()) {
      EXPECT_FALSE(frame->encrypted);
      ++frames;
    }
  }
  EXPECT_EQ(frames, transfer_in::pieces_of(data.size()));
}

TEST_F(Transfers, FilesGoSideBySideOverALiveCallAndTheRelayIsNotUsed) {
  connect();
  const auto one = random_bytes(100000, 1);
  const auto two = random_bytes(30000, 2);
  const std::uint64_t frames = transfer_in::pieces_of(one.size()) + transfer_in::pieces_of(two.size());
  std::optional<std::string> first_id;
  std::mutex first_m;
  // The first file's frames at B by whole seconds (its progress counts them).
  PerSecond rate([&]() -> std::size_t {
    std::lock_guard lock(first_m);
    auto l = first_id ? line_at(*b_, *a_, *first_id) : std::nullopt;
    return l ? static_cast<std::size_t>(l->progress * transfer_in::pieces_of(one.size()) + 0.5)
             : 0;
  });
  const ChatLine first = send(true, one, "one.bin");
  {
    std::lock_guard lock(first_m);
    first_id = first.id;
  }
  const ChatLine second = send(true, two, "two.bin");
  ASSERT_TRUE(wait_for([&] { return received(first.id) == one && received(second.id) == two; },
                       kWaitMs));
  // The user's call carries at most 12 a second and the bucket's burst.
  EXPECT_LE(rate.peak(), 12u + 2u);
  EXPECT_TRUE(offers_to_b().empty());
  EXPECT_GE(a_->carrier->frames_over_calls(), frames);
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, first.id);
    return l && l->progress == 1.0f && l->status != Status::kSending;
  }, kWaitMs));
}

// Run under the race detector as well: three files over one call side by
// side, while wants for them come in, one is stopped by its receiver, the
// display state and the lines are read, and a photo comes the other way.
TEST_F(Transfers, ConcurrentSendsWantsStopsAndReadsOverOneCall) {
  connect();
  const auto peer = b_->stack->fingerprint();
  const std::string hex = b_->stack->hex();
  std::vector<std::vector<std::uint8_t>> files;
  for (std::uint32_t i = 0; i < 3; ++i) files.push_back(random_bytes(25600, 20 + i));  // 40 frames
  std::mutex ids_m;
  std::vector<std::string> ids(3);
  auto known = [&] {
    std::lock_guard lock(ids_m);
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (!id.empty()) out.push_back(id);
    }
    return out;
  };
  auto id_of = [&](std::size_t i) {
    std::lock_guard lock(ids_m);
    return ids[i];
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      const ChatLine line = send(true, files[i], "side" + std::to_string(i) + ".bin");
      std::lock_guard lock(ids_m);
      ids[i] = line.id;
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      for (const auto& id : known()) {
        a_->carrier->shown_mine(hex, id, true);
        a_->stack->messenger().carrying()->count(id);
      }
      a_->stack->lines(peer);
      std::this_thread::sleep_for(2ms);
    }
  });
  threads.emplace_back([&] {
    // Wants while carried are dropped; after the end they resend two frames.
    while (!done) {
      for (const auto& id : known()) {
        a_->carrier->answer(peer, {incoming::Resend{id, {{0, 1}}, 40}});
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto photo = fixture_photo();
  threads.emplace_back([&] {
    auto line = rt_.block_on(
        b_->carrier->send_transfer(a_->stack->fingerprint(), std::nullopt, photo, false, false));
    EXPECT_TRUE(line);
    std::lock_guard lock(ids_m);
    if (line) ids.push_back(line->id);
  });
  // The third is stopped once part of it has arrived.
  ASSERT_TRUE(wait_for([&] {
    const auto id = id_of(2);
    auto l = id.empty() ? std::nullopt : line_at(*b_, *a_, id);
    return l && l->progress > 0.1f;
  }, kWaitMs));
  a_->carrier->answer(peer, {incoming::Stop{id_of(2)}});

  EXPECT_TRUE(wait_for([&] {
    return received(id_of(0)) == files[0] && received(id_of(1)) == files[1];
  }, kWaitMs));
  // The photo's id comes after the three (a want for it from A's side
  // names an id not A's and starts nothing).
  EXPECT_TRUE(wait_for([&] {
    std::optional<std::string> back;
    {
      std::lock_guard lock(ids_m);
      if (ids.size() == 4) back = ids[3];
    }
    auto l = back ? line_at(*a_, *b_, *back) : std::nullopt;
    return l && l->image_path && l->progress == 1.0f && read_file(*l->image_path) == photo;
  }, kWaitMs));
  done = true;
  for (auto& t : threads) t.join();
  ids.resize(3);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& id : ids) {
      if (a_->stack->messenger().carrying()->count(id)) return false;
    }
    return true;
  }, kWaitMs));
  auto stopped = line_at(*a_, *b_, ids[2]);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, Status::kFailed);
  EXPECT_EQ(a_->carrier->shown_mine(hex, ids[2], true), resume::Shown::kStopped);
  EXPECT_TRUE(offers_to_b().empty());
}

// During a call with C, a file to B goes over the open local link to B at the
// pace of a link during a call: it climbs from 8 a second by 4 each second
// (a flat 100 would take a second, 12 at most nine), never past 48; the
// call to C and the relay carry none of it.
TEST_F(Transfers, OnALocalLinkDuringACallWithAnotherPeerAFileGoesAtTheCallTimePace) {
  const std::uint16_t a_port = free_udp_port();
  const std::uint16_t b_port = free_udp_port();
  open(*a_, "linked-a", a_port);
  open(*b_, "linked-b", b_port);
  Side c;
  open(c, "c");
  ASSERT_TRUE(wait_for([&] {
    return rt_.block_on(a_->stack->registered()) && rt_.block_on(b_->stack->registered()) &&
           rt_.block_on(c.stack->registered()) && a_->stack->links()->listening() &&
           b_->stack->links()->listening();
  }, kWaitMs));
  qn::discovery::Peer peer;
  peer.endpoint = "127.0.0.1:" + std::to_string(b_port);
  peer.fingerprint = b_->stack->fingerprint().bytes();
  peer.data_port = b_port;
  a_->stack->links()->set_nearby({peer});
  // The link opens first (none is dialled during a call): a text opens it.
  ASSERT_TRUE(rt_.block_on(a_->stack->messenger().send_text_as(b_->stack->fingerprint(), "hi",
                                                               false)));
  ASSERT_NE(a_->stack->links()->session(b_->stack->fingerprint()), nullptr);
  auto [a_call, c_call] = testing::live_call(*a_->stack, *c.stack, free_udp_port());
  ASSERT_TRUE(a_call && c_call);
  calls_.push_back(a_call);
  calls_.push_back(c_call);
  a_->stack->messenger().roads()->set_call(c.stack->hex(), a_call);
  c.stack->messenger().roads()->set_call(a_->stack->hex(), c_call);

  // B's applied texts by whole seconds from the send on.
  PerSecond rate([&] { return b_->stack->applied(); });
  const auto data = random_bytes(64000, 14);  // 100 frames
  const ChatLine line = send(true, data, "linked.bin");
  const bool arrived = wait_for([&] { return received(line.id) == data; }, kWaitMs);
  const double took = rate.seconds();
  const std::size_t peak = rate.peak();
  ASSERT_TRUE(arrived);
  EXPECT_NE(a_->stack->links()->session(b_->stack->fingerprint()), nullptr);
  EXPECT_TRUE(offers_to_b().empty());
  EXPECT_EQ(c.stack->lines(a_->stack->fingerprint()).size(), 0u);
  EXPECT_GE(a_->carrier->frames_over_calls(), transfer_in::pieces_of(data.size()));

  EXPECT_GE(took, 4.0) << "peak " << peak;
  // Past what the user's call allows (12 and a burst of 2).
  EXPECT_GT(peak, 14u) << "took " << took;
  // The ceiling and the bucket's burst (a fifth of the window).
  EXPECT_LE(peak, 48u + 10u);
}

TEST_F(Transfers, ACallEndingMidTransferSendsTheRestByRelay) {
  connect();
  const auto data = random_bytes(60000, 3);
  const ChatLine line = send(true, data, "half.bin");
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*b_, *a_, line.id);
    return l && l->progress > 0.2f;
  }, kWaitMs));
  for (auto& c : calls_) c->hangup();
  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, kWaitMs));
  const auto offers = offers_to_b();
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(kinds_at_b(offers)["fmeta"], 1u);
  // The relay carried only what the call had not confirmed (and the last
  // confirmed frame once more).
  EXPECT_LT(offers.size(), transfer_in::pieces_of(data.size()));
}

TEST_F(Transfers, ARelayCutShortResumesWithOnlyTheMissingFrames) {
  const auto data = random_bytes(64000, 4);  // 100 frames
  // The server takes the announcement and 39 frames, then refuses.
  Fault refuse;
  refuse.kind = Fault::Kind::kStatus;
  refuse.status = 500;
  refuse.pass_first = 40;
  server_->set_fault("offer", refuse);
  const ChatLine line = send(true, data, "cut.bin");
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, line.id);
    return l && l->status == Status::kFailed;
  }, kWaitMs));
  server_->clear_faults();
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*b_, *a_, line.id);
    return l && l->progress > 0.3f;
  }, kWaitMs));
  const std::size_t before = offers_to_b().size();
  // What B lacks now: which frames the server took varies with its windows.
  auto missing = b_->registry->missing(a_->stack->hex(), line.id, 64);
  ASSERT_TRUE(missing && !missing->ranges.empty());
  std::set<std::uint32_t> lacking;
  for (const auto& r : missing->ranges) {
    for (std::uint32_t i = r.start; i <= r.end; ++i) lacking.insert(i);
  }
  // B's sweep (past its first-ask delay) asks for what it lacks.
  rt_.block_on(b_->carrier->ask_for_missing(chat::wall_ms() + 13000));
  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, kWaitMs));
  // The announcement and the frames B lacked, nothing more (a post the
  // relay retried counts once).
  const auto offers = offers_to_b();
  std::set<std::uint32_t> resent;
  std::size_t announced = 0;
  for (std::size_t i = before; i < offers.size(); ++i) {
    const auto e = open_at_b(offers[i]);
    if (const auto* f = e.get<envelope::File>()) resent.insert(f->index);
    announced += e.get<envelope::Fmeta>() != nullptr;
  }
  EXPECT_GE(announced, 1u);
  EXPECT_EQ(resent, lacking);
  EXPECT_LT(lacking.size(), 100u);
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, line.id);
    return l && l->status == Status::kDelivered && l->progress == 1.0f;
  }, kWaitMs));
}

TEST_F(Transfers, TheReceiversStopEndsTheTaskAndLaterWantsStartNothing) {
  const auto data = random_bytes(20000, 5);
  const ChatLine line = send(true, data, "stop.bin");
  // B declines it for good.
  a_->carrier->answer(b_->stack->fingerprint(), {incoming::Stop{line.id}});
  ASSERT_TRUE(wait_for([&] {
    return !a_->stack->messenger().carrying()->count(line.id);
  }, kWaitMs));
  auto l = line_at(*a_, *b_, line.id);
  ASSERT_TRUE(l);
  // A stop that comes before the task's end fails it; one after leaves SENT.
  if (l->status == Status::kFailed) {
    EXPECT_EQ(a_->carrier->shown_mine(b_->stack->hex(), line.id, true), resume::Shown::kStopped);
  }
  const std::size_t offers = offers_to_b().size();
  a_->carrier->answer(b_->stack->fingerprint(), {incoming::Restart{line.id}});
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a_->stack->messenger().carrying()->count(line.id));
  EXPECT_EQ(offers_to_b().size(), offers);
}

TEST_F(Transfers, ALargeFileWithNoRoadSendsItsAnnouncementAloneAndWaits) {
  // No data path can open: direct data is off.
  a_->stack->messenger().set_direct_data(false);
  const auto data = random_bytes(1000001, 6);
  const ChatLine line = send(true, data, "big.bin");
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, line.id);
    return l && l->status == Status::kFailed;
  }, kWaitMs));
  // The line fails a moment before its carry ends (shown as connecting).
  ASSERT_TRUE(wait_for([&] { return !a_->stack->messenger().carrying()->count(line.id); },
                       kWaitMs));
  const auto offers = offers_to_b();
  EXPECT_EQ(kinds_at_b(offers), (std::map<std::string, std::size_t>{{"fmeta", 1}}));
  const std::string hex = b_->stack->hex();
  EXPECT_EQ(a_->carrier->shown_mine(hex, line.id, true), resume::Shown::kWaitingDirect);
  EXPECT_EQ(a_->carrier->shown_mine(hex, line.id, false), resume::Shown::kDirectOff);
  // A need for it with no road sends nothing (not fresh: no announcement).
  a_->carrier->answer(b_->stack->fingerprint(),
                      {incoming::Resend{line.id, {{0, 5}}, static_cast<std::uint32_t>(
                                                               transfer_in::pieces_of(data.size()))}});
  ASSERT_TRUE(wait_for([&] { return !a_->stack->messenger().carrying()->count(line.id); },
                       kWaitMs));
  EXPECT_EQ(offers_to_b().size(), 1u);
}

TEST_F(Transfers, BadWantsStartNothing) {
  const auto data = random_bytes(6400, 8);  // 10 frames
  const ChatLine line = send(true, data, "ten.bin");
  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return !a_->stack->messenger().carrying()->count(line.id); },
                       kWaitMs));
  const auto& peer = b_->stack->fingerprint();
  struct Case {
    const char* name;
    incoming::Want want;
  };
  const Case cases[] = {
      {"count differs", incoming::Resend{line.id, {{0, 1}}, 11}},
      {"ranges past the last frame", incoming::Resend{line.id, {{10, 20}}, 10}},
      {"not my id", incoming::Resend{"00112233445566778899aabbccddeeff", {{0, 1}}, 10}},
      {"restart of an id not mine", incoming::Restart{"00112233445566778899aabbccddeeff"}},
  };
  const std::size_t offers = offers_to_b().size();
  for (const auto& c : cases) {
    a_->carrier->answer(peer, {c.want});
    EXPECT_FALSE(a_->stack->messenger().carrying()->count(line.id)) << c.name;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(offers_to_b().size(), offers);

  // Its stored file deleted: a want gets an fstop and nothing else.
  auto own = line_at(*a_, *b_, line.id);
  ASSERT_TRUE(own && own->image_path);
  std::filesystem::remove(*own->image_path);
  a_->carrier->answer(peer, {incoming::Restart{line.id}});
  ASSERT_TRUE(wait_for([&] { return offers_to_b().size() == offers + 1; }, kWaitMs));
  EXPECT_TRUE(open_at_b(offers_to_b().back()).get<envelope::Fstop>());
  EXPECT_EQ(a_->carrier->shown_mine(b_->stack->hex(), line.id, true), std::nullopt);  // done
}

TEST_F(Transfers, ALargeFileWithALongCjkNameGoesOverADirectPath) {
  // The data path seam: the test opens the path as a fresh engine call and
  // reads B's end of it as B's path reader would.
  std::atomic<bool> reading{true};
  std::vector<std::thread> readers;
  a_->carrier->set_path_opener([&](const Fingerprint&, const std::string& path_id) {
    EXPECT_EQ(path_id.size(), envelope::new_id().size());
    auto [a_call, b_call] = call_pair(free_udp_port());
    if (!b_call) return std::shared_ptr<Call>();
    readers.emplace_back([&, b_call = b_call] {
      auto m = b_->stack->shared_messenger();
      const auto from = a_->stack->fingerprint();
      while (reading && b_call->state() != CallState::Ended &&
             b_call->state() != CallState::Failed) {
        std::vector<std::string> take;
        while (auto t = b_call->next_text()) take.push_back(std::move(*t));
        if (!take.empty()) m->session_texts(from, std::move(take));
        std::this_thread::sleep_for(20ms);
      }
    });
    return a_call;
  });
  // 200 UTF-16 units, the most a safe name keeps: 592 bytes.
  std::string name;
  for (int i = 0; i < 196; ++i) name += "\xe6\x96\x87";  // 文, 3 bytes
  name += ".bin";
  const auto data = random_bytes(1500000, 9);
  const ChatLine line = send(true, data, name);
  EXPECT_LE(line.text.size(), kMaxStagedNameBytes);
  EXPECT_TRUE(line.text.ends_with(".bin"));
  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, 120000));
  auto got = line_at(*b_, *a_, line.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, line.text);
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, line.id);
    return l && l->progress == 1.0f && l->status != Status::kSending;
  }, kWaitMs));
  // The announcement went along the path, not by relay.
  EXPECT_TRUE(offers_to_b().empty());
  reading = false;
  for (auto& t : readers) t.join();
}

// Three files over three direct paths at once; on each path the receiver
// answers with n texts (1, 3, 40) the moment the file's last frame is in.
// The sender's leg ends then and hangs up, and every text the receiver's
// engine saw confirmed still reaches the sender's history.
TEST_F(Transfers, TextsConfirmedOnAPathAsItEndsReachTheSendersHistory) {
  struct Path {
    std::size_t n = 0;
    std::shared_ptr<Call> b_end;
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::string>> answered;  // sequence, line id
    std::atomic<bool> stop{false};
    std::thread reader;
    ~Path() {
      stop = true;
      if (reader.joinable()) reader.join();
    }
  };
  std::array<Path, 3> paths;
  paths[0].n = 1;
  paths[1].n = 3;
  paths[2].n = 40;
  std::atomic<std::size_t> opened{0};
  // B's end of each path, read as B's path reader would.
  auto read_b = [&](Path& p) {
    auto messenger = b_->stack->shared_messenger();
    const auto from = a_->stack->fingerprint();
    std::set<std::uint32_t> frames;
    std::optional<std::uint32_t> count;
    std::size_t answered = 0;
    while (!p.stop && p.b_end->state() != CallState::Ended &&
           p.b_end->state() != CallState::Failed) {
      std::vector<std::string> take;
      while (auto t = p.b_end->next_text()) take.push_back(std::move(*t));
      for (const auto& text : take) {
        auto e = envelope::ChatEnvelope::decode(text);
        if (const auto* f = e ? e->get<envelope::File>() : nullptr) {
          frames.insert(f->index);
          count = f->count;
        }
      }
      if (!take.empty()) messenger->session_texts(from, std::move(take));
      // From the last frame on, a text every pass (some 2 ms apart) until
      // all n went or the call ended, so that some land as the sender hangs
      // up.
      if (answered < p.n && count && frames.size() == *count) {
        ++answered;
        {
          const std::string id = envelope::new_id();
          auto seq = p.b_end->send_text(
              envelope::ChatEnvelope(envelope::Txt{id, std::nullopt, false, "after " + id})
                  .encode());
          std::lock_guard lock(p.m);
          if (seq) p.answered.emplace_back(*seq, id);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  a_->carrier->set_path_opener([&](const Fingerprint&, const std::string&) {
    const std::size_t i = opened++;
    if (i >= paths.size()) return std::shared_ptr<Call>();
    auto [a_call, b_call] = call_pair(free_udp_port());
    if (!b_call) return std::shared_ptr<Call>();
    paths[i].b_end = b_call;
    paths[i].reader = std::thread(read_b, std::ref(paths[i]));
    return a_call;
  });
  std::vector<ChatLine> lines;
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    lines.push_back(send(true, random_bytes(1000001, 20 + i)));
  }
  ASSERT_TRUE(wait_for([&] {
    return std::all_of(lines.begin(), lines.end(), [&](const ChatLine& line) {
      auto l = line_at(*a_, *b_, line.id);
      return l && l->progress == 1.0f && l->status != Status::kSending;
    });
  }, 120000));
  ASSERT_EQ(opened.load(), paths.size());
  for (Path& p : paths) {
    SCOPED_TRACE(p.n);
    ASSERT_TRUE(wait_for([&] { return p.b_end->state() == CallState::Ended; }, kWaitMs));
    p.reader.join();
    std::vector<std::string> confirmed;
    {
      std::lock_guard lock(p.m);
      // Texts past the end of the call were never sent; all but the first
      // may be.
      ASSERT_FALSE(p.answered.empty());
      for (const auto& [seq, id] : p.answered) {
        if (p.b_end->text_delivered(seq)) confirmed.push_back(id);
      }
    }
    EXPECT_FALSE(confirmed.empty());
    auto missing = [&] {
      std::size_t out = 0;
      for (const auto& id : confirmed) out += !line_at(*a_, *b_, id);
      return out;
    };
    EXPECT_TRUE(wait_for([&] { return missing() == 0; }, 10000))
        << missing() << " of " << confirmed.size() << " confirmed texts never reached A";
  }
}

TEST_F(Transfers, ALargeFileGoesOverADataPathOpenedByOfferAndAnswerAndAPhotoComesBackOnIt) {
  testing::HostPaths net;
  ASSERT_TRUE(net.ok());
  for (Side* s : {a_.get(), b_.get()}) {
    s->stack->messenger().data_paths()->set_environment(net.environment());
  }
  const auto data = random_bytes(1500000, 11);
  const ChatLine line = send(true, data, "path.bin");
  // B answered A's offer: the path is B's link to A, and B's photo to A
  // goes along it.
  ASSERT_TRUE(wait_for([&] {
    return std::holds_alternative<roads::Road::Link>(
        b_->stack->messenger().roads()->to(a_->stack->hex()).value);
  }, kWaitMs));
  const auto photo = fixture_photo();
  auto back = rt_.block_on(b_->carrier->send_transfer(a_->stack->fingerprint(), std::nullopt,
                                                      photo, false, false));
  ASSERT_TRUE(back);
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, back->id);
    return l && l->image_path && l->progress == 1.0f && read_file(*l->image_path) == photo;
  }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return received(line.id) == data; }, 120000));
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at(*a_, *b_, line.id);
    return l && l->progress == 1.0f && (l->status == Status::kSent ||
                                        l->status == Status::kDelivered);
  }, kWaitMs));
  // By relay went only the offer one way and the answer the other (and
  // acknowledgements after the path ended); every frame went on the path.
  EXPECT_EQ(kinds_at_b(offers_to_b()), (std::map<std::string, std::size_t>{{"dpo", 1}}));
  const auto to_a = kinds_at(*a_, testing::posts(*server_, a_->stack->fingerprint().uri()));
  EXPECT_EQ(to_a.count("dpa"), 1u);
  EXPECT_EQ(to_a.count("imeta") + to_a.count("img"), 0u);
  EXPECT_GE(a_->carrier->frames_over_calls(), transfer_in::pieces_of(data.size()));
  EXPECT_GE(b_->carrier->frames_over_calls(), transfer_in::pieces_of(photo.size()));
}

// A side in a process of its own (tests/tools/chat_side_tool), killed for
// real and started again on the same folder.
using testing::SideProcess;

std::set<std::uint32_t> frames_in(const std::string& missing_line) {
  // "missing 3-9 40-41"
  std::set<std::uint32_t> out;
  std::istringstream in(missing_line.substr(std::string("missing").size()));
  std::string range;
  while (in >> range) {
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const auto a = static_cast<std::uint32_t>(std::stoul(range.substr(0, dash)));
    const auto b = static_cast<std::uint32_t>(std::stoul(range.substr(dash + 1)));
    for (std::uint32_t i = a; i <= b; ++i) out.insert(i);
  }
  return out;
}

TEST_F(Transfers, AReceiverKilledHalfwayAsksOnRestartForWhatItLacksAndOnlyThatIsSent) {
  SideProcess b(CHAT_SIDE_TOOL, dir_.path() + "/killed-b", *server_);
  ASSERT_TRUE(b.start());
  const auto data = random_bytes(128000, 12);  // 200 frames
  const std::uint64_t total = transfer_in::pieces_of(data.size());
  // The server takes the announcement and 99 frames, then refuses: B lacks
  // the rest for sure, whatever its kill leaves.
  Fault refuse;
  refuse.kind = Fault::Kind::kStatus;
  refuse.status = 500;
  refuse.pass_first = 100;
  server_->set_fault("offer", refuse);
  auto line = rt_.block_on(a_->carrier->send_transfer(b.fingerprint(), "killed.bin", data, true,
                                                      false));
  ASSERT_TRUE(line);
  // Killed while it applies what came, past its first state save (every 64
  // frames): the frames after that save are on disk but not counted.
  ASSERT_TRUE(b.wait_line([](const std::string& l) {
    return l.starts_with("applied ") && std::stoul(l.substr(8)) >= 70;
  }));
  b.kill();
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at_peer(*a_, b.fingerprint(), line->id);
    return l && l->status == Status::kFailed;
  }, kWaitMs));
  server_->clear_faults();

  ASSERT_TRUE(b.start());
  // What survived the kill: a partial file whose gaps B knows, once B has
  // applied the frames it had taken and kept.
  ASSERT_TRUE(wait_for([&] { return b.ask("kept", "kept ") == "kept 0"; }, kWaitMs));
  ASSERT_TRUE(b.command("missing " + a_->stack->hex() + " " + line->id));
  const auto lacking = frames_in(*b.last_line("missing"));
  ASSERT_FALSE(lacking.empty());
  EXPECT_LT(lacking.size(), total);
  const std::size_t before = testing::posts(*server_, b.fingerprint().uri()).size();
  ASSERT_TRUE(b.command("sweep"));
  ASSERT_TRUE(wait_for([&] {
    b.command("line " + a_->stack->hex() + " " + line->id);
    auto at = b.last_line("at ");
    if (!at || !at->starts_with("at 1 ")) return false;
    return read_file(at->substr(at->rfind(' ') + 1)) == data;
  }, kWaitMs));
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at_peer(*a_, b.fingerprint(), line->id);
    return l && l->status == Status::kDelivered && l->progress == 1.0f;
  }, kWaitMs));
  b.kill();

  // Counted at A: after the restart A sent the announcement and exactly the
  // frames B lacked.
  auto b_session = b.session();
  ASSERT_TRUE(b_session);
  const auto posts = testing::posts(*server_, b.fingerprint().uri());
  std::set<std::uint32_t> resent;
  std::size_t announced = 0;
  for (std::size_t i = before; i < posts.size(); ++i) {
    const auto e = open_with(*b_session, posts[i]);
    if (const auto* f = e.get<envelope::File>()) resent.insert(f->index);
    announced += e.get<envelope::Fmeta>() != nullptr;
  }
  EXPECT_GE(announced, 1u);
  EXPECT_EQ(resent, lacking);
}

TEST_F(Transfers, ASenderKilledHalfwayResumesThroughTheProbeOnItsStartPass) {
  SideProcess a(CHAT_SIDE_TOOL, dir_.path() + "/killed-a", *server_);
  ASSERT_TRUE(a.start());
  const auto data = random_bytes(384000, 13);  // 600 frames
  const std::string path = dir_.path() + "/probe.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  ASSERT_TRUE(a.command("send " + b_->stack->hex() + " " + path + " probe.bin"));
  const std::string id = a.last_line("sent ")->substr(5);
  // Killed while its frames go by relay.
  ASSERT_TRUE(a.wait_line([&](const std::string& l) {
    if (!l.starts_with("line " + id + " ")) return false;
    return std::stod(l.substr(6 + id.size())) >= 0.25;
  }));
  a.kill();
  // Once what A posted has arrived, B lacks the rest.
  std::size_t posted = 0;
  ASSERT_TRUE(wait_for([&] {
    posted = testing::posts(*server_, b_->stack->fingerprint().uri()).size();
    return b_->stack->applied() >= posted;
  }, kWaitMs));
  auto missing = b_->registry->missing(a.hex(), id, 64);
  ASSERT_TRUE(missing && !missing->ranges.empty()) << "A finished before it was killed";
  std::set<std::uint32_t> lacking;
  for (const auto& r : missing->ranges) {
    for (std::uint32_t i = r.start; i <= r.end; ++i) lacking.insert(i);
  }
  ASSERT_LT(lacking.size(), 600u);

  // Restarted on its folder, the shell's start pass probes B, B answers
  // with what it lacks, and A sends that.
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.command("start"));
  ASSERT_TRUE(wait_for([&] {
    auto l = line_at_peer(*b_, a.fingerprint(), id);
    return l && l->image_path && l->progress == 1.0f && read_file(*l->image_path) == data;
  }, kWaitMs));
  // A's own line: whole, and delivered.
  ASSERT_TRUE(wait_for([&] {
    a.command("line " + b_->stack->hex() + " " + id);
    auto at = a.last_line("at ");
    return at && at->starts_with("at 1 DELIVERED ");
  }, kWaitMs)) << a.last_line("at ").value_or("") << " " << a.last_line("line ").value_or("");
  std::set<std::uint32_t> resent;
  std::size_t probes = 0;
  const auto posts = testing::posts(*server_, b_->stack->fingerprint().uri());
  for (std::size_t i = posted; i < posts.size(); ++i) {
    const auto e = open_at_b(posts[i]);
    if (const auto* f = e.get<envelope::File>()) resent.insert(f->index);
    if (const auto* meta = e.get<envelope::Fmeta>()) probes += meta->probe;
  }
  EXPECT_EQ(probes, 1u);
  EXPECT_EQ(resent, lacking);
}

// With the server stopped during a live call, a data path still opens:
// offer and answer go as in-call texts. Both sides wait on the call's
// timings: A's open gives up on a silent peer after 8 s (45 without a
// call), and B's checks toward an offer that never connects end after 8 s
// (20 without a call).
TEST_F(Transfers, DuringACallWithTheServerStoppedPathsOfferAndAnswerInsideTheCall) {
  testing::HostPaths net;
  ASSERT_TRUE(net.ok());
  for (Side* s : {a_.get(), b_.get()}) {
    s->stack->messenger().data_paths()->set_environment(net.environment());
  }
  connect();
  server_->stop();
  const auto b_fp = b_->stack->fingerprint();
  auto& a = a_->stack->messenger();
  auto& b = b_->stack->messenger();

  auto path = a.open_data_path(b_fp, envelope::new_id());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->state(), CallState::InCall);
  EXPECT_EQ(b.data_paths()->answering_count(), 1u);
  path->hangup();
  ASSERT_TRUE(wait_for([&] { return b.data_paths()->answering_count() == 0; }, kWaitMs));

  // B leaves offers unanswered: A's open ends on the call's answer wait.
  b_->path_signals = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.open_data_path(b_fp, envelope::new_id()));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 7.9);
  EXPECT_LT(took, 20.0);
  b_->path_signals = true;

  // An offer whose one address answers nothing: B gathers, answers inside
  // the call, and its checks give up on the call's limit.
  envelope::Dpo offer;
  offer.id = envelope::new_id();
  offer.ufrag = "abcd";
  offer.password = "0123456789abcdefghijklmn";
  offer.candidates = {"candidate:1 1 udp 2130706431 198.18.250.250 9 typ host"};
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt_.block_on(a.send(b_fp, {envelope::ChatEnvelope(offer).encode()}, false)));
  ASSERT_TRUE(wait_for([&] { return b.data_paths()->answering_count() == 1; }, kWaitMs));
  ASSERT_TRUE(wait_for([&] { return b.data_paths()->answering_count() == 0; }, kWaitMs));
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 7.9);
  EXPECT_LT(took, 18.0);  // gathering (at most 4 s) and 8 s of checks
}

// Run under the race detector as well: while B's reader loop hands a path's
// texts on, the session-texts callback is replaced again and again; the
// loop keeps the one installed when its answer started.
TEST_F(Transfers, ConcurrentPathReaderAndSessionTextsCallbackReplacements) {
  testing::HostPaths net;
  ASSERT_TRUE(net.ok());
  for (Side* s : {a_.get(), b_.get()}) {
    s->stack->messenger().data_paths()->set_environment(net.environment());
  }
  auto& a = a_->stack->messenger();
  auto& b = b_->stack->messenger();
  auto path = a.open_data_path(b_->stack->fingerprint(), envelope::new_id());
  ASSERT_TRUE(path);
  a.roads()->set_link(b_->stack->hex(), path);

  std::atomic<bool> replacing{true};
  std::atomic<std::size_t> replaced{0}, seen_by_replacements{0};
  std::thread replacer([&] {
    while (replacing) {
      b.set_on_session_texts([&](const Fingerprint&, std::vector<std::string> texts) {
        seen_by_replacements += texts.size();
      });
      ++replaced;
      std::this_thread::yield();
    }
  });
  const std::size_t before = b_->stack->lines(a_->stack->fingerprint()).size();
  const int kTexts = 40;
  for (int i = 0; i < kTexts; ++i) {
    auto sent = rt_.block_on(
        a.send_text_as(b_->stack->fingerprint(), "over the path " + std::to_string(i), false));
    ASSERT_TRUE(sent);
  }
  const bool all = wait_for([&] {
    return b_->stack->lines(a_->stack->fingerprint()).size() == before + kTexts;
  }, kWaitMs);
  replacing = false;
  replacer.join();
  EXPECT_TRUE(all);
  EXPECT_GT(replaced.load(), 0u);
  EXPECT_EQ(seen_by_replacements.load(), 0u);
  // None went by relay.
  EXPECT_EQ(kinds_at_b(offers_to_b()).count("txt"), 0u);
  path->hangup();
  ASSERT_TRUE(wait_for([&] { return b.data_paths()->answering_count() == 0; }, kWaitMs));
}

TEST(StagingName, LargestAnnouncementsFitOneInCallText) {
  struct Case {
    const char* name;
    std::string given;
  };
  std::string cjk, ascii, emoji;
  for (int i = 0; i < 195; ++i) cjk += "\xe6\x96\x87";
  for (int i = 0; i < 100; ++i) emoji += "\xf0\x9f\x98\x80";  // 200 UTF-16 units
  ascii = std::string(190, 'a') + ".tar.gz";
  const Case cases[] = {{"cjk", cjk + ".pptx"}, {"emoji", emoji}, {"ascii", ascii}, {"cjk bare", cjk}};
  for (const auto& c : cases) {
    const std::string n = staging_name(envelope::safe_file_name(c.given));
    EXPECT_LE(n.size(), kMaxStagedNameBytes) << c.name;
    // Cut on a character boundary: the name reads back unchanged.
    EXPECT_EQ(envelope::utf8_lossy(n), n) << c.name;
    envelope::Fmeta f;
    f.id = envelope::new_id();
    f.size = envelope::kMaxFileSize;
    f.name = n;
    f.mime = transfer_out::mime_of(n);
    f.digest = envelope::Key32{};
    f.timer = envelope::TimerStamp{envelope::kMaxTimerSeconds, 2147483647};
    f.resumable = f.probe = f.forwarded = true;
    f.key = envelope::Key32{};
    EXPECT_LE(envelope::ChatEnvelope(f).encode().size(), envelope::kMaxFrameBytes) << c.name;
  }
  EXPECT_TRUE(staging_name(envelope::safe_file_name(cjk + ".pptx")).ends_with(".pptx"));
  // Uncut, such a name takes the announcement past one in-call text.
  envelope::Fmeta uncut;
  uncut.id = envelope::new_id();
  uncut.size = 1500000;
  uncut.name = envelope::safe_file_name(cjk + ".pptx");
  uncut.mime = transfer_out::mime_of(uncut.name);
  uncut.digest = envelope::Key32{};
  uncut.key = envelope::Key32{};
  uncut.resumable = true;
  EXPECT_GT(envelope::ChatEnvelope(uncut).encode().size(), envelope::kMaxFrameBytes);
  envelope::Imeta i;
  i.id = envelope::new_id();
  i.size = envelope::kMaxPhotoSize;
  i.timer = envelope::TimerStamp{envelope::kMaxTimerSeconds, 2147483647};
  i.resumable = i.probe = i.forwarded = true;
  i.key = envelope::Key32{};
  EXPECT_LE(envelope::ChatEnvelope(i).encode().size(), envelope::kMaxFrameBytes);
}

}  // namespace
}  // namespace ostrelid::chat::messenger
