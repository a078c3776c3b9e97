// The call C interface: two engines dial and answer over UDP on loopback,
// talk, text and hang up; and the interface's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/call/testing/call_lab.h"
#include "engine/call/testing/loopback_call.h"
#include "engine/call/tests/handshake_support.h"
#include "engine/qn_api/qn_api.h"

namespace qn::call {
namespace {

using testing::AudioSide;
using testing::RealTimePump;
using testing::Samples;

using net::testing::wait_for;
using testing::LoopbackCall;
using testing::new_identity;

// A negative status becomes "(error)". Two failing calls would then compare equal, so the first
// test also counts three spaces, which that text lacks.
std::string words(const qn_call* call) {
  char buffer[128];
  int32_t n = qn_call_verification_words(call, buffer, sizeof buffer);
  return n >= 0 ? std::string(buffer) : "(error)";
}

TEST(CallApi, DialAnswerTalkTextAndHangUp) {
  LoopbackCall lc;
  lc.run();
  // State 3 must be reached on both sides first: the words and fingerprints come out of the
  // handshake, and a call not yet run gives empty words and -8 for the fingerprint.
  ASSERT_TRUE(lc.both(3, 10000));

  // Same words on both screens, each side proved the other.
  const std::string w = words(lc.call[0]);
  EXPECT_EQ(w, words(lc.call[1]));
  // Three spaces mean four words.
  EXPECT_EQ(std::count(w.begin(), w.end(), ' '), 3);
  std::uint8_t peer[2][32];
  // Each call gives the fingerprint of the other side. The two sides hold different identities, so
  // equal values would mean that one of them reported the wrong key.
  ASSERT_EQ(qn_call_peer_fingerprint(lc.call[0], peer[0]), 0);
  ASSERT_EQ(qn_call_peer_fingerprint(lc.call[1], peer[1]), 0);
  EXPECT_NE(std::memcmp(peer[0], peer[1], 32), 0);

  // Speech both ways, narrowband (wideband not allowed), for 3 s.
  Samples speech = testing::speech_16k();
  ASSERT_FALSE(speech.empty());
  std::vector<std::unique_ptr<AudioSide>> audio;
  for (qn_call* c : lc.call) {
    qn_call_set_wide_audio(c, 1);
    // With high not allowed the call stays in mode 0, which the send and receive mode checks
    // further down expect, and which makes the narrowband codec chain the right yardstick.
    qn_call_set_high_allowed(c, 0);
    // The lambdas copy the handle c, since the loop variable is gone by the time the pump calls
    // them.
    audio.push_back(std::make_unique<AudioSide>(
        speech, [c](const std::int16_t* f) { qn_call_submit_capture_wide(c, f); },
        [c](std::int16_t* f) { return qn_call_fill_playback_wide(c, f) == 1; }));
  }

  // A 928-byte text and a short one each way while speech flows.
  std::string long_text(928, 'x');
  std::uint64_t ids[2][2] = {};
  for (int s = 0; s < 2; ++s) {
    ASSERT_EQ(qn_call_send_text(lc.call[s], long_text.c_str(), &ids[s][0]), 0);
    ASSERT_EQ(qn_call_send_text(lc.call[s], "héllo", &ids[s][1]), 0);
    EXPECT_NE(ids[s][0], 0u);
    EXPECT_NE(ids[s][0], ids[s][1]);
  }
  {
    // The pump lives in this block alone, so it is destroyed before the recorded samples are
    // compared.
    RealTimePump pump({audio[0].get(), audio[1].get()});
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(qn_call_text_delivered(lc.call[s], ids[s][0]), 1);
    EXPECT_EQ(qn_call_text_delivered(lc.call[s], ids[s][1]), 1);
    char small[512], exact[928];
    EXPECT_EQ(qn_call_next_text(lc.call[s], small, sizeof small), -1);  // stays queued
    // The result is the text's full length, 928, but the terminator takes one of the 928 bytes, so
    // 927 characters arrive. The cut text still counts as read: the next call returns the second
    // one.
    EXPECT_EQ(qn_call_next_text(lc.call[s], exact, sizeof exact), 928);
    EXPECT_EQ(std::string(exact), std::string(927, 'x'));
    char whole[929];
    // Lengths are in bytes, not characters: é takes two in UTF-8, so the five letters give 6.
    EXPECT_EQ(qn_call_next_text(lc.call[s], whole, sizeof whole), 6);
    EXPECT_STREQ(whole, "héllo");
    // An empty queue gives -1, the same status as a buffer that is too small.
    EXPECT_EQ(qn_call_next_text(lc.call[s], whole, sizeof whole), -1);
    EXPECT_EQ(qn_call_next_failed_text(lc.call[s]), 0u);
    // Three seconds hold 150 frames of 320 samples at 16 kHz, so a bound of 100 leaves room for a
    // slow machine.
    EXPECT_GT(qn_call_packets_sent(lc.call[s]), 100);
    EXPECT_GT(qn_call_packets_received(lc.call[s]), 100);
    EXPECT_EQ(qn_call_send_mode(lc.call[s]), 0);
    EXPECT_EQ(qn_call_receive_mode(lc.call[s]), 0);
  }

  // Each side's decoded speech, lined up with what the other said, against
  // the codecs alone over the same input. Half-second windows are lined up
  // one by one: a late device period can shift the delay by a frame, and a
  // starved thread on a loaded machine makes frames late, so one undisturbed
  // window must match; the virtual-clock tests hold the whole stretch to it.
  for (int s = 0; s < 2; ++s) {
    Samples said = audio[s]->captured();
    Samples heard = audio[1 - s]->played();
    Samples alone = testing::narrow_chain(said);
    auto codec = testing::align(said, alone, 16000, 400);
    int close = 0;
    // At 16 kHz this skips the first second and gives four windows, starting at samples 16000,
    // 24000, 32000 and 40000; the last ends at 48000, which is 3 s.
    for (std::size_t from = 16000; from + 8000 <= 48000; from += 8000) {
      auto a = testing::align(said, heard, from, 8000, 8000);
      double call_snr = testing::snr_db(said, heard, a.lag, from, from + 8000);
      // The codecs' delay is found once and kept for all windows, while the call's delay is found
      // anew for each.
      double codec_snr = testing::snr_db(said, alone, codec.lag, from, from + 8000);
      std::printf(
          "side %d -> %d, %.1f s: SNR %.2f dB (codecs alone %.2f dB), delay %.1f ms "
          "(codecs alone %.1f ms)\n",
          s, 1 - s, from / 16000.0, call_snr, codec_snr, a.lag / 16.0, codec.lag / 16.0);
      // A window counts when the call loses less than 1 dB against the codecs: if they reach 10
      // dB, 9.2 passes and 8.9 does not.
      if (call_snr > codec_snr - 1.0) ++close;
    }
    std::printf("side %d concealed %d frames\n", 1 - s, qn_call_frames_concealed(lc.call[1 - s]));
    EXPECT_GE(close, 1);
  }

  // One side hangs up, yet both must end in state 4, so the goodbye has to reach the peer and end
  // its run too.
  qn_call_hangup(lc.call[0]);
  lc.join();
  for (qn_call* c : lc.call) {
    EXPECT_EQ(qn_call_get_state(c), 4);
    // The final values stay readable.
    EXPECT_GT(qn_call_packets_received(c), 0);
    EXPECT_EQ(words(c), words(lc.call[0]));
  }
}

TEST(CallApi, AbandonFailsAtOnce) {
  LoopbackCall lc;
  lc.run();
  ASSERT_TRUE(lc.both(3, 10000));
  // The clock starts before the abandon, so the 200 ms cover both that call and the end of its run
  // thread.
  auto t0 = std::chrono::steady_clock::now();
  qn_call_abandon(lc.call[0]);
  lc.thread[0].join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // State 5 marks a call that failed or was cut off, against 4 for one ended by a hangup after it
  // connected.
  EXPECT_EQ(qn_call_get_state(lc.call[0]), 5);
  EXPECT_EQ(qn_call_get_state(lc.call[1]), 3);  // no goodbye reached it
}

TEST(CallApi, HangupDuringTheHandshakeFails) {
  qn_identity* id = new_identity();
  qn_call* call = nullptr;
  ASSERT_EQ(qn_call_answer_ex(id, testing::free_udp_port(), 0, &call), 0);
  // The identity is freed before the call runs, so the call must not need the caller's handle
  // after it is made.
  qn_identity_free(id);
  std::thread t([call] { qn_call_run(call); });
  // Nobody dials this port, so the call stays in state 2. Waiting for that state makes sure the
  // hangup lands during the handshake and not before the thread has started.
  ASSERT_TRUE(wait_for([&] { return qn_call_get_state(call) == 2; }, 2000));
  qn_call_hangup(call);
  // The run thread uses the call until it returns, so the join must come before the free.
  t.join();
  EXPECT_EQ(qn_call_get_state(call), 5);
  qn_call_free(call);
}

TEST(CallApi, MakingCallsRefusesBadArgumentsAndLeavesTheHandleNull) {
  qn_identity* id = new_identity();
  // This pointer is never followed; it is a recognisable non-null value that shows whether a
  // function wrote to out.
  qn_call* sentinel = reinterpret_cast<qn_call*>(0x1);
  qn_call* out = sentinel;
  EXPECT_EQ(qn_call_dial(nullptr, "127.0.0.1", 1, nullptr, &out), -1);
  EXPECT_EQ(qn_call_dial(id, nullptr, 1, nullptr, &out), -1);
  EXPECT_EQ(out, sentinel);  // untouched when required arguments are missing
  EXPECT_EQ(qn_call_dial(id, "127.0.0.1", 1, nullptr, nullptr), -1);
  EXPECT_EQ(qn_call_answer_ex(nullptr, 1, 0, &out), -1);
  EXPECT_EQ(qn_call_answer(id, 1, nullptr), -1);
  EXPECT_EQ(out, sentinel);
  // The arguments are complete here, so the failure comes later, from looking up a name under
  // .invalid, a domain reserved never to exist. By then out has been set to null.
  EXPECT_EQ(qn_call_dial(id, "no-such-host.invalid", 9, nullptr, &out), -5);
  EXPECT_EQ(out, nullptr);
  qn_identity_free(id);
}

TEST(CallApi, NullHandlesAnswerWithTheirDefaults) {
  std::int16_t frame[320];
  std::uint8_t fp[32], buffer[16];
  char text[1024];
  // Starting at 7 makes it visible that a refused send writes 0 to the id.
  std::uint64_t id = 7;
  qn_call_run(nullptr);
  qn_call_hangup(nullptr);
  qn_call_abandon(nullptr);
  qn_call_free(nullptr);
  qn_call_set_wide_audio(nullptr, 1);
  qn_call_submit_capture_wide(nullptr, frame);
  qn_call_video_set_capable(nullptr, 1);
  EXPECT_EQ(qn_call_get_state(nullptr), 5);
  EXPECT_EQ(qn_call_verification_words(nullptr, text, sizeof text), -1);
  EXPECT_EQ(qn_call_peer_fingerprint(nullptr, fp), -1);
  EXPECT_EQ(qn_call_fill_playback_wide(nullptr, frame), 0);
  EXPECT_EQ(qn_call_send_text(nullptr, "x", &id), -1);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(qn_call_next_text(nullptr, text, sizeof text), -1);
  EXPECT_EQ(qn_call_video_answer_share(nullptr, 1), -1);
  // The size given is above the 524288 bytes that the next test finds sufficient, so the -1 comes
  // from the null handle. Nothing may be written, as the buffer really has 16 bytes.
  EXPECT_EQ(qn_call_video_next(nullptr, buffer, 1 << 20, nullptr), -1);
  const std::function<int32_t(const qn_call*)> zero_getters[] = {
      qn_call_send_mode,        qn_call_receive_mode,     qn_call_packets_sent,
      qn_call_packets_received, qn_call_frames_concealed, qn_call_post_quantum,
      qn_call_video_peer,       qn_call_video_active,     qn_call_video_peer_sending,
      qn_call_video_share,      qn_call_video_peer_share};
  for (const auto& get : zero_getters) EXPECT_EQ(get(nullptr), 0);
  EXPECT_EQ(qn_call_text_delivered(nullptr, 1), 0);
  EXPECT_EQ(qn_call_next_failed_text(nullptr), 0u);
}

TEST(CallApi, BuffersAtTheLimitsOnACallNotYetRun) {
  qn_identity* id = new_identity();
  qn_call* call = nullptr;
  ASSERT_EQ(qn_call_answer(id, testing::free_udp_port(), &call), 0);
  qn_identity_free(id);

  char text[1024];
  EXPECT_EQ(qn_call_verification_words(call, text, sizeof text), 0);  // empty before the handshake
  std::uint8_t fp[32];
  EXPECT_EQ(qn_call_peer_fingerprint(call, fp), -8);
  // A null output is a bad argument, -1, even though the fingerprint is not available yet either,
  // which would be -8.
  EXPECT_EQ(qn_call_peer_fingerprint(call, nullptr), -1);

  // The limit is 928 bytes of valid UTF-8, and empty is refused. The two byte strings are a lead
  // byte without its continuation and an encoded surrogate, U+D800.
  struct TextCase {
    std::string text;
    int32_t status;
  } cases[] = {
      {"", -1},
      {std::string(929, 'a'), -1},
      {"\xc3\x28", -1},
      {"\xed\xa0\x80", -1},
      {std::string(928, 'a'), 0},
      {"ok", 0},
  };
  for (const auto& c : cases) {
    // 99 is neither result: a refusal must overwrite it with 0, and the check below needs a
    // nonzero id exactly when the status is 0.
    std::uint64_t id_out = 99;
    EXPECT_EQ(qn_call_send_text(call, c.text.c_str(), &id_out), c.status) << c.text.size();
    EXPECT_EQ(id_out != 0, c.status == 0);
  }
  EXPECT_EQ(qn_call_send_text(call, "no id wanted", nullptr), 0);
  EXPECT_EQ(qn_call_next_text(call, text, 927), -1);
  EXPECT_EQ(qn_call_next_text(call, text, 928), -1);  // nothing received
  EXPECT_EQ(qn_call_next_text(call, nullptr, 1024), -1);

  std::vector<std::uint8_t> video(524288);
  std::uint8_t record[16];
  // The buffer must hold at least 524288 bytes even when nothing is waiting: one byte less is an
  // error, while the exact size gives 0 for no data.
  EXPECT_EQ(qn_call_video_next(call, video.data(), 524287, record), -1);
  EXPECT_EQ(qn_call_video_next(call, nullptr, 524288, record), -1);
  EXPECT_EQ(qn_call_video_next(call, video.data(), 524288, record), 0);
  EXPECT_EQ(qn_call_video_answer_share(call, 1), -8);

  std::int16_t out[320];
  // Filling with 5 first shows that a fill returning 0 still writes silence over all 320 samples.
  std::fill(std::begin(out), std::end(out), 5);
  EXPECT_EQ(qn_call_fill_playback_wide(call, out), 0);
  EXPECT_EQ(std::count(std::begin(out), std::end(out), 0), 320);
  EXPECT_EQ(qn_call_fill_playback_wide(call, nullptr), 0);
  qn_call_submit_capture_wide(call, nullptr);
  // None of the calls above may move the state on; it stays 1 until the call is run.
  EXPECT_EQ(qn_call_get_state(call), 1);
  qn_call_free(call);  // never run: no thread to wait for
}

}  // namespace
}  // namespace qn::call
