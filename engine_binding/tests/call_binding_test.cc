// The call wrapper: two Calls on loopback, each on the thread start gives
// it, carrying a transfer through the carrier operations, and dropping.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "engine/net/socket.h"
#include "engine/net/testing/test_helpers.h"
#include "engine_binding/call.h"
#include "engine_binding/identity.h"

namespace qn::call {
namespace {

using net::testing::free_udp_port;

using net::testing::wait_for;

identity::Identity make_identity() {
  auto id = identity::Identity::generate();
  EXPECT_TRUE(id.ok());
  return std::move(id).value();
}

struct Pair {
  // The identities are declared before the calls, so they are destroyed after them.
  identity::Identity id_a = make_identity();
  identity::Identity id_b = make_identity();
  std::shared_ptr<Call> a, b;

  Pair() {
    std::uint16_t port = free_udp_port();
    auto answered = Call::answer_ex(id_b, port, 5000);
    auto dialled = Call::dial(id_a, "127.0.0.1", port, id_b.fingerprint());
    EXPECT_TRUE(answered.ok() && dialled.ok());
    b = std::make_shared<Call>(std::move(answered).value());
    a = std::make_shared<Call>(std::move(dialled).value());
    // The state is Started even before start() is called, so it does not show that a call is
    // running; the tests wait for live() instead.
    EXPECT_EQ(a->state(), CallState::Started);
    a->start();
    b->start();
    a->start();  // a second start does nothing
  }
};

// A transfer pump's view of the carrier: keeps a window of frames in
// flight, sends more as they are acknowledged, stops if the carrier dies.
struct MiniPump {
  explicit MiniPump(Call& c) : carrier(c) {}
  Call& carrier;
  std::deque<std::string> to_send;
  std::map<std::uint64_t, std::string> in_flight;
  std::size_t delivered = 0;
  std::size_t failed = 0;

  // False means that the carrier is dead or refused a frame. Each turn fills the window first and
  // then drops acknowledged frames, so the room they leave is used on the next turn.
  bool turn() {
    if (!carrier.live()) return false;
    while (in_flight.size() < 16 && !to_send.empty()) {
      auto id = carrier.send(to_send.front());
      if (!id) return false;
      // An id still in flight must not be handed out again, or emplace would keep the old frame
      // and lose the new one.
      EXPECT_EQ(in_flight.count(*id), 0u);
      in_flight.emplace(*id, to_send.front());
      to_send.pop_front();
    }
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      // erase returns the next element, so the loop can remove entries without using an invalid
      // iterator.
      it = carrier.delivered(it->first) ? (++delivered, in_flight.erase(it)) : std::next(it);
    }
    while (auto id = carrier.next_failed()) ++failed;
    return true;
  }
};

TEST(CallBinding, TwoCallsMeetAndCarryATransferOfHundredFrames) {
  Pair p;
  ASSERT_TRUE(wait_for([&] { return p.a->live() && p.b->live(); }, 10000));
  EXPECT_EQ(p.a->peer(), p.id_b.fingerprint());
  EXPECT_EQ(p.b->peer(), p.id_a.fingerprint());
  EXPECT_EQ(p.a->verification_words(), p.b->verification_words());
  EXPECT_FALSE(p.a->verification_words().empty());

  MiniPump pump(*p.a);
  std::vector<std::string> frames;
  for (int i = 0; i < 100; ++i) {
    // Frame 27 is "frame 27:" and 800 times 'b', as 27 % 26 = 1. Distinct texts let the final
    // comparison catch loss, repeats and reordering.
    frames.push_back("frame " + std::to_string(i) + ":" +
                     std::string(800, static_cast<char>('a' + i % 26)));
  }
  pump.to_send.assign(frames.begin(), frames.end());
  std::vector<std::string> received;
  ASSERT_TRUE(wait_for(
      [&] {
        // The pump has no thread of its own: it moves only when this condition is evaluated. Both
        // counts are needed, since a's acknowledgements and b's reading progress separately.
        EXPECT_TRUE(pump.turn());
        while (auto t = p.b->next_text()) received.push_back(*t);
        return pump.delivered == frames.size() && received.size() == frames.size();
      },
      15000));
  EXPECT_EQ(pump.failed, 0u);
  EXPECT_EQ(received, frames);
  // Once acknowledged, always acknowledged; unknown ids never are.
  EXPECT_FALSE(p.a->delivered(0));
  EXPECT_FALSE(p.a->delivered(1u << 30));
  EXPECT_FALSE(p.a->send(""));

  // Dropping one side says goodbye: the other ends, and is no carrier.
  p.a.reset();
  ASSERT_TRUE(wait_for([&] { return p.b->state() == CallState::Ended; }, 3000));
  EXPECT_FALSE(p.b->live());
  EXPECT_FALSE(MiniPump(*p.b).turn());
}

TEST(CallBinding, RefusalsAndACallNeverStarted) {
  auto id = make_identity();
  // Eleven characters: nine of address, the NUL and an x. Without the length the string would end
  // before the NUL.
  std::string host_with_nul("127.0.0.1\0x", 11);
  auto bad = Call::dial(id, host_with_nul, 9, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), -1);
  // The .invalid domain is reserved never to resolve, so the lookup fails whatever the network.
  auto unresolvable = Call::dial(id, "no-such-host.invalid", 9, std::nullopt);
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_EQ(unresolvable.error().code(), -5);

  auto answered = Call::answer(id, free_udp_port());
  ASSERT_TRUE(answered.ok());
  Call call = std::move(answered).value();
  EXPECT_EQ(call.state(), CallState::Started);
  EXPECT_FALSE(call.peer().has_value());
  EXPECT_EQ(call.verification_words(), "");
  EXPECT_EQ(call.send_text(std::string("a\0b", 3)).error().code(), -1);
  EXPECT_EQ(call.send_text("").error().code(), -1);
  // A text is accepted before start and just waits: the checks below find it neither received nor
  // failed.
  EXPECT_TRUE(call.send_text("queued").ok());
  EXPECT_FALSE(call.next_text().has_value());
  EXPECT_FALSE(call.next_failed_text().has_value());
  EXPECT_EQ(call.video_answer_share(true).error().code(), -8);
  std::vector<std::uint8_t> buffer;
  EXPECT_FALSE(call.video_next(buffer).has_value());
  // video_next sizes the buffer even when it has no frame to give.
  EXPECT_EQ(buffer.size(), kVideoBufferBytes);
  EXPECT_EQ(call.video_share(), ShareState::None);
  EXPECT_FALSE(call.live());
  std::array<std::int16_t, kWideFrameSamples> out;
  // The non-zero fill makes the 320 zeros below proof that fill_playback_wide writes silence even
  // when it returns false.
  out.fill(3);
  EXPECT_FALSE(call.fill_playback_wide(out));
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 320);
  // Dropping it frees it without waiting for a thread.
  auto t0 = std::chrono::steady_clock::now();
  { Call gone = std::move(call); }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace qn::call
