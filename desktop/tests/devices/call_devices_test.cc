// A call between two processes through real audio devices: each call end
// has its own microphone and speaker, null sinks of a PipeWire of the
// test's own. The test plays speech into each microphone's sink and records
// each speaker's monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/media/audio.h"
#include "desktop/media/testing/call_end_process.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/testing/speech_lab.h"
#include "engine/call/testing/call_lab.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::media {
namespace {

using qn::call::testing::Samples;
using testing::Ear;
using testing::heard_as_said;
using testing::Mouth;
using testing::PipewireLab;
using testing::rms;

// Each end runs the call test program.
class CallEnd : public testing::CallEndProcess {
 public:
  CallEnd(const std::vector<std::string>& args, const std::string& sink, const std::string& source)
      : CallEndProcess(OSTRELID_CALL_END, args, sink, source) {}
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool wait_answer(CallEnd& end, const std::string& line, const std::string& want, int ms) {
  return qn::net::testing::wait_for([&] { return end.ask(line) == want; }, ms);
}

TEST(CallDevices, SpeechBothWaysMuteRestartAndDataSaver) {
  PipewireLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error() << lab.logs();
  for (const char* sink : {"a_mic", "a_spk", "b_mic", "b_spk"}) ASSERT_TRUE(lab.add_sink(sink));
  const Samples speech = qn::call::testing::speech_16k();
  const Samples other = qn::call::testing::other_speech_16k();
  ASSERT_GT(speech.size(), 16000u);
  ASSERT_GT(other.size(), 16000u);

  Ear a_ear("a_spk_monitor"), b_ear("b_spk_monitor");
  Mouth a_mouth("a_mic", speech, 0), b_mouth("b_mic", other, 0);

  const auto port = qn::net::testing::free_udp_port();
  const std::string route = "host 127.0.0.1:" + std::to_string(port) + " -> host 127.0.0.1:1";
  CallEnd b({"answer", std::to_string(port), route}, "b_spk", "b_mic.monitor");
  sleep_ms(100);  // the answering end listens first
  CallEnd a({"dial", "127.0.0.1", std::to_string(port), route}, "a_spk", "a_mic.monitor");
  ASSERT_EQ(a.next_line(), "started");
  ASSERT_EQ(b.next_line(), "started");

  // Both climb to wide audio once the speech has run clean for a while.
  ASSERT_TRUE(wait_answer(a, "mode", "send wide receive wide", 20000)) << a.ask("mode");
  ASSERT_TRUE(wait_answer(b, "mode", "send wide receive wide", 20000)) << b.ask("mode");
  const std::size_t wide_a = a_mouth.said_count(), wide_b = b_mouth.said_count();
  sleep_ms(5000);
  // A's speech at B's speaker and B's at A's: aligned, clearly the speech.
  const auto to_b = heard_as_said(a_mouth.said(), b_ear.heard(), wide_a);
  const auto to_a = heard_as_said(b_mouth.said(), a_ear.heard(), wide_b);
  std::printf("A to B: lag %lld samples, %.1f dB; B to A: lag %lld samples, %.1f dB\n",
              static_cast<long long>(to_b.lag), to_b.snr_db, static_cast<long long>(to_a.lag),
              to_a.snr_db);
  EXPECT_GT(to_b.snr_db, 4.0);
  EXPECT_GT(to_a.snr_db, 4.0);
  const double speaking = rms(b_ear.heard(), b_ear.size() - 64000, b_ear.size());

  // Muted, B's speaker falls silent from the next frames on.
  ASSERT_EQ(a.ask("mute"), "ok");
  const std::size_t muted_at = b_ear.size();
  sleep_ms(2500);  // what was under way when the mute came has played by then
  const double muted = rms(b_ear.heard(), muted_at + 24000, muted_at + 40000);
  EXPECT_LT(muted, speaking / 30) << muted << " against " << speaking;

  // The stall path restarts A's device audio, which unmutes it. B is muted
  // meanwhile, so only A's speech is measured. Measured from a second after
  // the new session plays, over four seconds.
  ASSERT_EQ(b.ask("mute"), "ok");
  ASSERT_EQ(a.ask("restart"), "started");
  const std::size_t restart_said = a_mouth.said_count();
  const std::size_t restarted_at = b_ear.size();
  sleep_ms(5000);
  EXPECT_GT(rms(b_ear.heard(), restarted_at + 16000, b_ear.size()), speaking / 3);
  const auto again = heard_as_said(a_mouth.said(), b_ear.heard(), restart_said + 16000);
  EXPECT_GT(again.snr_db, 4.0) << "lag " << again.lag;
  ASSERT_EQ(b.ask("unmute"), "ok");

  // Data saver at start: the label says so and A falls back to narrow.
  ASSERT_EQ(a.ask("saver on"), "ok");
  ASSERT_EQ(a.ask("restart"), "started");
  EXPECT_EQ(a.ask("quality"), R"({"choice":"data_saver","label":"saving_data"})");
  EXPECT_TRUE(qn::net::testing::wait_for(
      [&] { return a.ask("mode").rfind("send narrow", 0) == 0; }, 5000));

  EXPECT_EQ(a.ask("hangup"), "bye");
  EXPECT_EQ(b.ask("hangup"), "bye");
}

}  // namespace
}  // namespace ostrelid::media
