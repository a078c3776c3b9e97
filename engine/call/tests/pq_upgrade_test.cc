// The post-quantum upgrade between two real packet sessions, driven as the
// media loop drives it: a 20 ms tick that sends due offers, confirmation
// pings and (optionally) speech and video, and a dispatch of every datagram
// that opens. The link between the sides can hold, drop and reorder packets.
#include "engine/call/pq_upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "engine/call/packet_type.h"
#include "engine/crypto/session_labels.h"

namespace qn::call {
namespace {

using Bytes = std::vector<std::uint8_t>;
using crypto::Role;
using crypto::Session;
using net::PacketType;
using State = PqUpgrade::State;

constexpr std::uint8_t kVideoType = static_cast<std::uint8_t>(PacketType::VideoFragment);

// Both roles feed in the same fixed inputs, so the two ends get matching keys without a handshake,
// and opens_under_handshake_keys can derive the same keys again later.
void make_keys(Role role, crypto::SessionKeys& keys) {
  std::uint8_t shared[32], n1[32], n2[32], finished[32];
  for (int i = 0; i < 32; ++i) shared[i] = i * 7 + 1, n1[i] = i, n2[i] = 255 - i;
  crypto::derive_session_keys(shared, 32, n1, n2, role, keys, finished);
}

// A sealed datagram on its way. The video flag picks which of the receiver's two sessions must
// open it.
struct InFlight {
  std::uint64_t due;
  bool video;
  Bytes packet;
};

// One end of the call, with counters the tests compare against the other end's. out points at the
// queue the other end reads and must be set before the first send.
struct Side {
  Role role;
  Session session, video;
  PqUpgrade pq;
  std::uint64_t next_confirm = 0;
  bool speaking = false, sending_video = false;
  int voice_sent = 0, voice_opened = 0, video_sent = 0, video_opened = 0, pings_sent = 0;
  int answers_sent = 0;
  std::vector<Bytes> answers;  // answer bodies as sent
  std::vector<InFlight>* out = nullptr;
  std::function<std::uint64_t(PacketType)> delay;  // nullopt-like: ~0 drops

  explicit Side(Role r) : role(r) {
    crypto::SessionKeys keys;
    make_keys(r, keys);
    EXPECT_TRUE(session.init(keys));
  }

  // Seals at send time, so a delayed packet arrives under the keys in use when it left. Dropping
  // comes after sealing, and the sent counters still include the packet.
  void send(std::uint64_t now, PacketType type, const std::uint8_t* body, std::size_t n,
            bool on_video = false) {
    Bytes p(n + crypto::kSealOverhead);
    Session& s = on_video ? video : session;
    ASSERT_EQ(s.seal(static_cast<std::uint8_t>(type), body, n, p.data(), p.size()), p.size());
    std::uint64_t d = delay ? delay(type) : 0;
    if (d == ~0ull) return;  // dropped
    out->push_back({now + d, on_video, std::move(p)});
  }

  void tick(std::uint64_t now) {
    std::uint8_t offer[PqUpgrade::kOfferSize];
    if (std::size_t n = pq.next_offer(now, offer, sizeof offer)) {
      send(now, PacketType::PqOffer, offer, n);
    }
    // The caller has switched keys but not yet had the switch confirmed. next_confirm starts at 0,
    // so the first ping leaves on the next tick, even in a silent call.
    if (pq.state() == State::Rekeyed && now >= next_confirm) {
      send(now, PacketType::QualityReport, nullptr, 0);
      next_confirm = now + 500;
      ++pings_sent;
    }
    if (speaking) {
      std::uint8_t frame[33] = {};
      send(now, PacketType::Voice, frame, sizeof frame);
      ++voice_sent;
    }
    if (sending_video && video.ready()) {
      std::uint8_t frag[100] = {};
      send(now, PacketType::VideoFragment, frag, sizeof frag, true);
      ++video_sent;
    }
  }

  void receive(std::uint64_t now, const InFlight& p) {
    std::uint8_t type, body[1400];
    std::size_t n = 0;
    // Video returns before after_open, so only packets on the main session move the upgrade
    // forward.
    if (p.video) {
      if (video.open(p.packet.data(), p.packet.size(), &type, body, sizeof body, &n) &&
          type == kVideoType) {
        ++video_opened;
      }
      return;
    }
    if (!session.open(p.packet.data(), p.packet.size(), &type, body, sizeof body, &n)) return;
    Session* v = video.ready() ? &video : nullptr;
    switch (static_cast<PacketType>(type)) {
      case PacketType::PqOffer: {
        std::uint8_t answer[PqUpgrade::kAnswerSize];
        if (std::size_t a = pq.on_offer(body, n, session, v, answer, sizeof answer)) {
          answers.emplace_back(answer, answer + a);
          ++answers_sent;
          // The answer is sealed after on_offer has run, yet the caller holds just the handshake
          // keys until it reads it. So on_offer must leave the callee sending under the old keys.
          send(now, PacketType::PqAnswer, answer, a);
        }
        break;
      }
      case PacketType::PqAnswer:
        pq.on_answer(body, n, session, v);
        break;
      case PacketType::QualityReport:
        // A ping that itself completes the upgrade gets here while the state is still Answered,
        // and is replied to below. This branch serves later pings, sent when the caller missed
        // that reply.
        if (n == 0 && role == Role::kCallee && pq.state() == State::Complete &&
            now >= next_confirm) {
          send(now, PacketType::QualityReport, nullptr, 0);
          next_confirm = now + 500;
        }
        break;
      case PacketType::Voice:
        ++voice_opened;
        break;
      default:
        break;
    }
    // Sampled after the switch, so a callee that has just taken an offer is already Answered. That
    // offer opened under the old keys and completes nothing. The first packet under the new keys
    // does, and the empty report sent at once lets the caller complete too.
    State before = pq.state();
    pq.after_open(session, v);
    if (before == State::Answered && pq.state() == State::Complete) {
      send(now, PacketType::QualityReport, nullptr, 0);
      next_confirm = now + 500;
    }
  }
};

struct Call {
  Side caller{Role::kCaller}, callee{Role::kCallee};
  std::vector<InFlight> to_callee, to_caller;
  std::uint64_t now = 0;

  // Each side writes into the queue the other reads. The out pointers aim at this object's own
  // members, so a Call must not be copied or moved.
  Call(bool caller_pq, bool callee_pq, bool with_video = false) {
    caller.out = &to_callee;
    callee.out = &to_caller;
    if (with_video) {
      EXPECT_TRUE(caller.session.derive_child(crypto::kVideoSessionLabel, caller.video));
      EXPECT_TRUE(callee.session.derive_child(crypto::kVideoSessionLabel, callee.video));
      caller.sending_video = callee.sending_video = true;
    }
    caller.pq.begin(Role::kCaller, caller_pq, 0);
    callee.pq.begin(Role::kCallee, callee_pq, 0);
  }

  // The stable sort keeps send order for equal due times. receive can push replies during the
  // loop, but they go to the opposite queue, so q and its indices stay valid.
  static void deliver(std::uint64_t now, std::vector<InFlight>& q, Side& to) {
    std::stable_sort(q.begin(), q.end(),
                     [](const InFlight& a, const InFlight& b) { return a.due < b.due; });
    std::size_t k = 0;
    for (; k < q.size() && q[k].due <= now; ++k) to.receive(now, q[k]);
    q.erase(q.begin(), q.begin() + k);
  }

  // Runs ticks of 20 ms until (not including) the time `until`.
  void run(std::uint64_t until) {
    // With no delay, offer and answer cross in one tick because the callee's queue is emptied
    // first. At 0 the caller offers and rekeys; at 20 it pings, the callee completes and replies,
    // and the caller completes. A packet due between ticks waits for the next one.
    for (; now < until; now += 20) {
      caller.tick(now);
      callee.tick(now);
      deliver(now, to_callee, callee);
      deliver(now, to_caller, caller);
    }
  }

  // Both sessions' current keys agree in both directions.
  void expect_keys_agree() {
    // This also passes while both ends still use the handshake keys, so tests that must prove the
    // switch add opens_under_handshake_keys.
    std::uint8_t type, body[64], packet[64];
    std::size_t n;
    const std::uint8_t hello[4] = {1, 2, 3, 4};
    std::size_t len = caller.session.seal(5, hello, 4, packet, sizeof packet);
    EXPECT_TRUE(callee.session.open(packet, len, &type, body, sizeof body, &n));
    len = callee.session.seal(5, hello, 4, packet, sizeof packet);
    EXPECT_TRUE(caller.session.open(packet, len, &type, body, sizeof body, &n));
  }
};

// Whether a packet sealed now by `from` still opens under the handshake keys.
bool opens_under_handshake_keys(Session& from, Role receiver) {
  // receiver must be the role opposite to that of from, as keys differ by direction. This fresh
  // session knows nothing of upgraded keys.
  Session old;
  crypto::SessionKeys keys;
  make_keys(receiver, keys);
  EXPECT_TRUE(old.init(keys));
  std::uint8_t type, body[16], packet[16];
  std::size_t n;
  std::size_t len = from.seal(5, nullptr, 0, packet, sizeof packet);
  return old.open(packet, len, &type, body, sizeof body, &n);
}

TEST(PqUpgrade, UpgradeWithSpeechAndVideoReorderedAcrossTheSwitch) {
  Call call(true, true, true);
  // The fixed seed makes each run repeat the same delays. A packet sent at 0 and delayed 70 ms
  // arrives at tick 80, behind undelayed ones sent at 20, 40 and 60.
  std::mt19937 rng(42);
  // Every packet is delayed 0 to 70 ms, so packets overtake each other
  // around both switches.
  auto jitter = [&rng](PacketType) -> std::uint64_t { return rng() % 71; };
  call.caller.delay = call.callee.delay = jitter;
  call.caller.speaking = call.callee.speaking = true;
  call.run(3000);
  EXPECT_EQ(call.caller.pq.state(), State::Complete);
  EXPECT_EQ(call.callee.pq.state(), State::Complete);
  EXPECT_EQ(call.caller.pq.offers_sent(), 1);
  EXPECT_FALSE(call.caller.pq.has_seed());
  call.caller.speaking = call.callee.speaking = false;
  call.caller.sending_video = call.callee.sending_video = false;
  call.run(3200);  // let the last packets land
  // No speech or video packet was lost to the switch.
  EXPECT_EQ(call.callee.voice_opened, call.caller.voice_sent);
  EXPECT_EQ(call.caller.voice_opened, call.callee.voice_sent);
  EXPECT_EQ(call.callee.video_opened, call.caller.video_sent);
  EXPECT_EQ(call.caller.video_opened, call.callee.video_sent);
  call.expect_keys_agree();
  EXPECT_FALSE(opens_under_handshake_keys(call.caller.session, Role::kCallee));
  EXPECT_FALSE(opens_under_handshake_keys(call.callee.session, Role::kCaller));
}

TEST(PqUpgrade, CompletesWithoutSpeechThroughConfirmations) {
  Call call(true, true);
  call.run(200);
  EXPECT_EQ(call.caller.pq.state(), State::Complete);
  EXPECT_EQ(call.callee.pq.state(), State::Complete);
  EXPECT_GE(call.caller.pings_sent, 1);
  call.expect_keys_agree();
  EXPECT_FALSE(opens_under_handshake_keys(call.caller.session, Role::kCallee));
}

TEST(PqUpgrade, CalleeWithUpgradeOffGetsEightOffersThenNone) {
  Call call(true, false);
  std::vector<std::uint64_t> offers;
  call.caller.delay = [&](PacketType t) -> std::uint64_t {
    if (t == PacketType::PqOffer) offers.push_back(call.now);
    return 0;
  };
  call.caller.speaking = call.callee.speaking = true;
  // The last tick here is 7960, less than 1000 ms after the eighth offer at 7000, so the caller is
  // still waiting for an answer.
  call.run(7980);
  EXPECT_EQ(call.caller.pq.state(), State::Offering);
  call.run(20000);
  EXPECT_EQ(offers, (std::vector<std::uint64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}));
  EXPECT_EQ(call.caller.pq.state(), State::GaveUp);
  EXPECT_EQ(call.callee.pq.state(), State::Off);
  EXPECT_EQ(call.callee.answers_sent, 0);
  // The call goes on under the handshake keys.
  EXPECT_EQ(call.callee.voice_opened, call.caller.voice_sent);
  EXPECT_TRUE(opens_under_handshake_keys(call.caller.session, Role::kCallee));
}

TEST(PqUpgrade, OffOnBothSidesSendsNothing) {
  Call call(false, false);
  int offers = 0;
  call.caller.delay = [&](PacketType t) -> std::uint64_t {
    offers += t == PacketType::PqOffer;
    return 0;
  };
  call.run(10000);
  EXPECT_EQ(offers, 0);
  EXPECT_EQ(call.caller.pq.state(), State::Off);
  EXPECT_NE(call.callee.pq.state(), State::Complete);
}

TEST(PqUpgrade, LostAnswerIsRepeatedWithTheSameCiphertext) {
  Call call(true, true);
  int answers = 0;
  call.callee.delay = [&](PacketType t) -> std::uint64_t {
    // The && keeps the count to answers alone. The one sent at 0 is dropped, and the offer
    // repeated at 1000 brings the second.
    if (t == PacketType::PqAnswer && answers++ == 0) return ~0ull;  // first answer lost
    return 0;
  };
  call.caller.speaking = call.callee.speaking = true;
  call.run(2000);
  ASSERT_EQ(call.callee.answers.size(), 2u);
  // The callee took its new keys with the first answer, so a different second ciphertext would
  // lead the caller to other keys.
  EXPECT_EQ(call.callee.answers[0], call.callee.answers[1]);
  EXPECT_EQ(call.caller.pq.offers_sent(), 2);
  EXPECT_EQ(call.caller.pq.state(), State::Complete);
  EXPECT_EQ(call.callee.pq.state(), State::Complete);
  call.expect_keys_agree();
}

TEST(PqUpgrade, AnswerAfterGivingUpStillCompletes) {
  Call call(true, true);
  call.callee.delay = [](PacketType t) -> std::uint64_t {
    return t == PacketType::PqAnswer ? 9000 : 0;  // every answer arrives after 9 s
  };
  call.run(8500);
  EXPECT_EQ(call.caller.pq.state(), State::GaveUp);
  EXPECT_EQ(call.callee.pq.state(), State::Answered);
  // The answer to the offer at 0 lands at 9000, and the ping at 9020 completes both ends. This
  // needs the caller to keep its seed after giving up.
  call.run(9500);
  EXPECT_EQ(call.caller.pq.state(), State::Complete);
  EXPECT_EQ(call.callee.pq.state(), State::Complete);
  call.expect_keys_agree();
}

TEST(PqUpgrade, RefusedOffersAndAnswers) {
  Side caller(Role::kCaller), callee(Role::kCallee);
  caller.pq.begin(Role::kCaller, true, 0);
  callee.pq.begin(Role::kCallee, true, 0);
  Bytes offer(PqUpgrade::kOfferSize + 1), answer(PqUpgrade::kAnswerSize + 1);
  // A call refused for lack of room must not use up the offer: the next call, at the same time,
  // still yields it.
  ASSERT_EQ(caller.pq.next_offer(0, offer.data(), PqUpgrade::kOfferSize - 1), 0u);  // no room
  ASSERT_EQ(caller.pq.next_offer(0, offer.data(), offer.size()), PqUpgrade::kOfferSize);
  EXPECT_EQ(caller.pq.next_offer(999, offer.data(), offer.size()), 0u);  // not due yet

  // Wrong sizes, no room for the answer, and an offer sent to a caller.
  EXPECT_EQ(
      callee.pq.on_offer(offer.data(), 1183, callee.session, nullptr, answer.data(), answer.size()),
      0u);
  EXPECT_EQ(
      callee.pq.on_offer(offer.data(), 1185, callee.session, nullptr, answer.data(), answer.size()),
      0u);
  EXPECT_EQ(callee.pq.on_offer(offer.data(), 1184, callee.session, nullptr, answer.data(), 1087),
            0u);
  EXPECT_EQ(
      caller.pq.on_offer(offer.data(), 1184, caller.session, nullptr, answer.data(), answer.size()),
      0u);
  EXPECT_EQ(callee.pq.state(), State::AwaitingOffer);

  ASSERT_EQ(
      callee.pq.on_offer(offer.data(), 1184, callee.session, nullptr, answer.data(), answer.size()),
      PqUpgrade::kAnswerSize);
  EXPECT_EQ(callee.pq.state(), State::Answered);
  // The callee keeps the old keys beside the new ones, since the caller goes on sending under them
  // until the answer arrives.
  EXPECT_TRUE(callee.session.has_previous());
  // A different second offer is not answered.
  Bytes other = offer;
  // One flipped bit at the right size makes the refusal rest on content. An identical repeat is
  // answered again, as the lost-answer test shows.
  other[0] ^= 1;
  EXPECT_EQ(
      callee.pq.on_offer(other.data(), 1184, callee.session, nullptr, answer.data(), answer.size()),
      0u);

  caller.pq.on_answer(answer.data(), 1089, caller.session, nullptr);
  caller.pq.on_answer(answer.data(), 1087, caller.session, nullptr);
  // Wrong-sized answers must not cost the caller its seed, or the good answer that follows could
  // not be used.
  EXPECT_EQ(caller.pq.state(), State::Offering);
  EXPECT_TRUE(caller.pq.has_seed());
  caller.pq.on_answer(answer.data(), 1088, caller.session, nullptr);
  EXPECT_EQ(caller.pq.state(), State::Rekeyed);
  EXPECT_FALSE(caller.pq.has_seed());
  // A second answer after the switch is ignored.
  caller.pq.on_answer(answer.data(), 1088, caller.session, nullptr);
  EXPECT_EQ(caller.pq.state(), State::Rekeyed);
}

TEST(PqUpgrade, StateNames) {
  EXPECT_STREQ(state_name(State::Off), "Off");
  EXPECT_STREQ(state_name(State::AwaitingOffer), "AwaitingOffer");
  EXPECT_STREQ(state_name(State::Complete), "Complete");
}

}  // namespace
}  // namespace qn::call
