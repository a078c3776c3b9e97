// Two VoiceCalls in one process over a simulated link on a virtual clock:
// a long call with quality switching, the upgrade and texts, and the ways a
// call ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/call/testing/call_lab.h"
#include "engine/call/voice_call.h"
#include "engine/crypto/rsa.h"
#include "engine/id/fingerprint.h"

namespace qn::call {
namespace {

using testing::Samples;
using testing::VirtualCallPair;

// Keys made once per process; 1024 bits keeps the sanitizer build quick.
const crypto::RsaPrivateKey& lab_key(int which) {
  static crypto::RsaPrivateKey keys[2];
  static bool made = crypto::rsa_generate(1024, keys[0]) && crypto::rsa_generate(1024, keys[1]);
  EXPECT_TRUE(made);
  return keys[which];
}

VirtualCallPair::Options speaking(std::uint64_t seed) {
  VirtualCallPair::Options o;
  o.seed = seed;
  o.speech[0] = testing::speech_16k();
  o.speech[1] = testing::speech_16k();
  EXPECT_FALSE(o.speech[0].empty());
  return o;
}

// Samples the calls' modes and states on the link's clock.
struct Trace {
  std::vector<int> send_mode[2];
};

void trace(VirtualCallPair& pair, Trace& t, std::uint64_t every_ms = 100) {
  pair.link().every(pair.start_ms(), every_ms, [&pair, &t] {
    for (int s = 0; s < 2; ++s) {
      t.send_mode[s].push_back(pair.call(s).send_mode());
    }
  });
}

TEST(VoiceCall, ThirtySecondsClimbToWidebandFallBackUnderLossUpgradeAndTexts) {
  VirtualCallPair pair(lab_key(0), lab_key(1), speaking(7));
  Trace t;
  trace(pair, t);
  std::uint64_t ids[2][3] = {};
  pair.link().at(pair.at(2000), [&] {
    for (int s = 0; s < 2; ++s) {
      for (int i = 0; i < 3; ++i) {
        ids[s][i] =
            pair.call(s).send_text("side " + std::to_string(s) + " text " + std::to_string(i));
      }
    }
  });
  // Clean for 15 s, then 5 % loss both ways.
  pair.link().at(pair.at(15000), [&] {
    pair.link().set_loss(0, 0.05);
    pair.link().set_loss(1, 0.05);
  });
  pair.link().at(pair.at(30000), [&] { pair.call(0).hangup(); });
  pair.run();

  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(pair.call(s).state(), CallState::Ended) << pair.call(s).error_text();
    EXPECT_TRUE(pair.call(s).post_quantum());
    // Sample k is at k * 100 ms: wideband by 10 s, narrowband again by 29 s.
    ASSERT_GT(t.send_mode[s].size(), 290u);
    EXPECT_EQ(t.send_mode[s][100], 1);
    EXPECT_EQ(t.send_mode[s][290], 0);
    std::vector<std::string> got;
    TextMessage m;
    while (pair.call(s).next_text(&m)) got.push_back(m.text);
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i)
      want.push_back("side " + std::to_string(1 - s) + " text " + std::to_string(i));
    EXPECT_EQ(got, want);
    for (std::uint64_t id : ids[s]) EXPECT_TRUE(pair.call(s).text_delivered(id));
  }
  // When wideband began, and the speech quality of the clean stretch.
  for (int s = 0; s < 2; ++s) {
    std::size_t first_wide = 0;
    while (first_wide < t.send_mode[s].size() && t.send_mode[s][first_wide] == 0) ++first_wide;
    std::printf(
        "side %d: wideband from %.1f s; sent %u, received %u, concealed %u, lost on link %llu of "
        "%llu\n",
        s, first_wide / 10.0, pair.call(s).counters().packets_sent,
        pair.call(s).counters().packets_received, pair.call(s).counters().frames_concealed,
        static_cast<unsigned long long>(pair.link().lost(s)),
        static_cast<unsigned long long>(pair.link().sent(s)));
  }
  Samples said = pair.audio(0).captured();
  Samples heard = pair.audio(1).played();
  {
    // 1.5 s to 4.5 s: narrowband, before the climb.
    Samples alone = testing::narrow_chain(said);
    auto codec = testing::align(said, alone, 24000, 400);
    auto a = testing::align(said, heard, 24000, 16000);
    double call_snr = testing::snr_db(said, heard, a.lag, 24000, 72000);
    double codec_snr = testing::snr_db(said, alone, codec.lag, 24000, 72000);
    std::printf("narrowband: call SNR %.2f dB at lag %lld samples; codecs alone %.2f dB at %lld\n",
                call_snr, static_cast<long long>(a.lag), codec_snr,
                static_cast<long long>(codec.lag));
    EXPECT_GT(call_snr, codec_snr - 1.0);
  }
  // 8 s to 14 s: wideband on a clean link.
  const std::size_t from = 8 * 16000, to = 14 * 16000;
  auto a = testing::align(said, heard, from, 16000);
  double call_snr = testing::snr_db(said, heard, a.lag, from, to);
  Samples alone = testing::wide_chain(testing::speech_16k());
  auto b = testing::align(testing::speech_16k(), alone, 0, 400);
  std::printf("wideband: call SNR %.2f dB at lag %lld samples; G.722 alone %.2f dB at %lld\n",
              call_snr, static_cast<long long>(a.lag), b.snr_db, static_cast<long long>(b.lag));
  EXPECT_GT(call_snr, b.snr_db - 1.0);
}

TEST(VoiceCall, HangupEndsBothSidesAfterOneByeExchange) {
  VirtualCallPair pair(lab_key(0), lab_key(1), speaking(3));
  Trace t;
  trace(pair, t, 20);
  pair.link().at(pair.at(3000), [&] { pair.call(1).hangup(); });
  pair.run();
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(pair.call(s).state(), CallState::Ended) << pair.call(s).error_text();
    EXPECT_EQ(pair.call(s).error_text(), "");
    // Both leave within a few ticks of the hang-up.
    EXPECT_LT(pair.ended_at(s), pair.at(3200));
  }
  std::uint8_t fp[32];
  ASSERT_TRUE(pair.call(0).peer_fingerprint(fp));
  EXPECT_EQ(id::Fingerprint(fp), id::fingerprint_of(lab_key(1).public_key()));
  EXPECT_EQ(pair.call(0).verification_words(), pair.call(1).verification_words());
  EXPECT_EQ(pair.call(0).state_value(), 4);
}

TEST(VoiceCall, HangupTowardAnUnreachablePeerLeavesAfterTheGoodbyeLimit) {
  VirtualCallPair pair(lab_key(0), lab_key(1), speaking(4));
  Trace t;
  trace(pair, t, 20);
  std::uint64_t hung_up = pair.at(3000);
  pair.link().at(hung_up - 500, [&] { pair.link().set_loss(1, 1.0); });
  pair.link().at(hung_up, [&] { pair.call(0).hangup(); });
  pair.run();
  EXPECT_EQ(pair.call(0).state(), CallState::Ended) << pair.call(0).error_text();
  EXPECT_GT(pair.ended_at(0), hung_up + 1500);
  EXPECT_LT(pair.ended_at(0), hung_up + 1600);
  // The far side heard the Bye and ended too.
  EXPECT_EQ(pair.call(1).state(), CallState::Ended) << pair.call(1).error_text();
}

TEST(VoiceCall, AbandonFailsAtOnceWithoutGoodbyeAndThePeerTimesOut) {
  VirtualCallPair pair(lab_key(0), lab_key(1), speaking(5));
  Trace t;
  trace(pair, t, 20);
  std::uint64_t when = pair.at(2000);
  pair.link().at(when, [&] { pair.call(0).abandon(); });
  pair.run();
  EXPECT_EQ(pair.call(0).state(), CallState::Failed);
  EXPECT_EQ(pair.call(0).error_text(), "the call was abandoned: the network moved underneath it");
  EXPECT_LE(pair.ended_at(0), when + 40);
  // No Bye reached the peer: it notices only by silence.
  EXPECT_EQ(pair.call(1).state(), CallState::Failed);
  EXPECT_EQ(pair.call(1).error_text(), "the connection was lost: nothing arrived for 10 seconds");
  // Ten seconds after the last packet, which left at most a tick before.
  EXPECT_GT(pair.ended_at(1), when + 10000 - 20);
  EXPECT_LT(pair.ended_at(1), when + 10000 + 40);
}

TEST(VoiceCall, LostTimeoutFailsASilentCallWithWholeSecondsInTheText) {
  auto options = speaking(6);
  options.caller.lost_timeout_ms = 2500;
  options.callee.lost_timeout_ms = 500;  // raised to 1000
  VirtualCallPair pair(lab_key(0), lab_key(1), std::move(options));
  Trace t;
  trace(pair, t, 20);
  std::uint64_t cut = pair.at(2000);
  pair.link().at(cut, [&] {
    pair.link().set_loss(0, 1.0);
    pair.link().set_loss(1, 1.0);
  });
  pair.run();
  EXPECT_EQ(pair.call(0).state(), CallState::Failed);
  EXPECT_EQ(pair.call(0).error_text(), "the connection was lost: nothing arrived for 2 seconds");
  EXPECT_GT(pair.ended_at(0), cut + 2500 - 20);  // the last packet left at most a tick before
  EXPECT_LT(pair.ended_at(0), cut + 2500 + 40);
  EXPECT_EQ(pair.call(1).error_text(), "the connection was lost: nothing arrived for 1 seconds");
}

TEST(VoiceCall, VideoControlNegotiatesAShareAcrossTheUpgrade) {
  VirtualCallPair pair(lab_key(0), lab_key(1), speaking(8));
  struct Seen {
    std::uint8_t share = 0, peer_share = 0, peer_flags = 0;
    bool active = false;
  } at_ask, at_answer, late;
  pair.link().at(pair.start_ms(), [&] {
    for (int s = 0; s < 2; ++s) {
      pair.call(s).set_video_capable(true);
      pair.call(s).set_video_allowed(true);
    }
    pair.call(0).set_video_sending(true);
  });
  auto look = [&pair](Seen& seen) {
    seen = {pair.call(0).video_share(), pair.call(1).video_peer_share(), pair.call(1).video_peer(),
            pair.call(0).video_active()};
  };
  pair.link().at(pair.at(2000), [&] {
    look(at_ask);
    EXPECT_TRUE(pair.call(1).answer_video_share(true));
    EXPECT_FALSE(pair.call(1).answer_video_share(true));  // nothing pending any more
  });
  pair.link().at(pair.at(3000), [&] { look(at_answer); });
  pair.link().at(pair.at(8000), [&] { look(late); });
  pair.link().at(pair.at(8500), [&] { pair.call(0).hangup(); });
  pair.run();

  EXPECT_EQ(at_ask.share, 2);       // asked, and the ask acknowledged
  EXPECT_EQ(at_ask.peer_share, 1);  // the peer sees the request
  EXPECT_EQ(at_answer.share, 3);    // accepted
  EXPECT_EQ(at_answer.peer_share, 2);
  EXPECT_TRUE(at_answer.active);
  // Long after the upgrade rekeyed the video session, control still flows.
  EXPECT_TRUE(pair.call(0).post_quantum());
  EXPECT_TRUE(late.active);
  EXPECT_EQ(late.peer_flags & 0x0F, 0x0F);  // capable, allowed, sending, present
  // The snapshots are cleared when the call ends.
  EXPECT_FALSE(pair.call(0).video_active());
  EXPECT_EQ(pair.call(0).video_share(), 0);
}

}  // namespace
}  // namespace qn::call
