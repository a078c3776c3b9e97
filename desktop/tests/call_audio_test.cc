// Device audio for calls over real engine calls on loopback, with devices
// that open but play nothing: the running call's record, its quality label
// and whether it is up. Speech through real devices is the two-process test.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "desktop/calls.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/media/video_session.h"
#include "desktop/tests/call_pair.h"

namespace ostrelid::calls {
namespace {

using media::testing::fake;
using media::testing::FakeHost;
using qn::net::testing::wait_for;
using ostrelid::testing::CallPair;

constexpr char kDirect[] = "host 127.0.0.1:40000 -> host 127.0.0.1:40001";

struct WorkingDevices {
  FakeHost host;
  WorkingDevices() {
    host.default_in = fake("mic", true, false);
    host.default_out = fake("spk", false, true);
  }
  DeviceAudio audio() {
    media::audio::Options options;
    options.host = &host;
    return DeviceAudio(options);
  }
};

// Feeds one call's capture with a tone and drains its playback, in real time.
class Pump {
 public:
  explicit Pump(std::shared_ptr<qn::call::Call> call) : call_(std::move(call)) {
    thread_ = std::thread([this] {
      std::array<std::int16_t, qn::call::kWideFrameSamples> frame{};
      std::size_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        for (std::size_t i = 0; i < frame.size(); ++i, ++n)
          frame[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * n / 16000));
        call_->submit_capture_wide(frame);
        (void)call_->fill_playback_wide(frame);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Pump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::shared_ptr<qn::call::Call> call_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string label() {
  const auto q = quality_now();
  return q ? std::string(q->choice) + "/" + q->label : "null";
}

TEST(DeviceAudio, HighQualityIsForbiddenByAnyRelayInTheRouteOrByTheDataSaver) {
  struct Row {
    const char* route;
    bool data_saver;
    bool allowed;
  } rows[] = {
      {kDirect, false, true},
      {kDirect, true, false},
      {"relay 10.0.0.1:3478 -> host 127.0.0.1:1", false, false},
      {"host 127.0.0.1:1 -> host relayed.example:2", false, false},  // inside another word
      {"host 127.0.0.1:1 -> srflx 1.2.3.4:5 relay", false, false},   // later in a hop
      {"host 127.0.0.1:1 -> host 127.0.0.1:2 Relay", false, true},   // case counts
      {"", false, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(high_allowed(row.route, row.data_saver), row.allowed) << row.route;
}

// The label follows the route and the engine's modes; the record outlives
// nothing: once the call is released the answer is null again.
TEST(DeviceAudio, QualityAndCallUpFollowTheRunningCall) {
  EXPECT_EQ(label(), "null");
  EXPECT_FALSE(call_up());
  EXPECT_EQ(quality_json(quality_now()), nullptr);

  WorkingDevices devices;
  auto audio = devices.audio();
  {
    CallPair pair;
    EXPECT_EQ(pair.a->state(), qn::call::CallState::Started);
    // Only the peer talks and allows wide audio back: it climbs to wide, we
    // stay narrow.
    auto handle = audio.start(pair.a, kDirect);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_TRUE(call_up()) << "up from the moment start ran";
    pair.b->set_wide_audio(true);
    pair.b->set_high_allowed(true);
    pair.start();
    ASSERT_TRUE(pair.in_call());
    EXPECT_TRUE(call_up());
    EXPECT_EQ(label(), "auto_hd/standard");
    Pump peer(pair.b);
    ASSERT_TRUE(wait_for([&] { return pair.a->receive_mode(); }, 15000));
    EXPECT_FALSE(pair.a->send_mode());
    EXPECT_EQ(label(), "auto_hd/hd");
    // A relayed route keeps its label while wide audio flows.
    {
      std::lock_guard lock(CURRENT().mutex);
      CURRENT().record->route = "relay 10.0.0.1:3478 -> host 127.0.0.1:40001";
    }
    EXPECT_EQ(label(), "auto_hd/server_call");
    EXPECT_EQ(quality_json(quality_now()).dump(), R"({"choice":"auto_hd","label":"server_call"})");
    // A relay word later in a hop is not a relayed route.
    {
      std::lock_guard lock(CURRENT().mutex);
      CURRENT().record->route = "host 127.0.0.1:1 relay -> host 127.0.0.1:40001";
    }
    EXPECT_EQ(label(), "auto_hd/hd");
    pair.a->hangup();
    ASSERT_TRUE(wait_for([&] { return pair.a->state() == qn::call::CallState::Ended; }, 5000));
    EXPECT_FALSE(call_up());
    EXPECT_NE(label(), "null") << "ended but not yet released";
  }
  EXPECT_EQ(label(), "null");
  EXPECT_FALSE(call_up());
}

TEST(DeviceAudio, NeitherSideWideIsStandardAndDataSaverSavesData) {
  WorkingDevices devices;
  auto audio = devices.audio();
  CallPair pair;
  // A relay inside a word forbids wide audio here, so the peer cannot send it
  // either, yet the route is not relayed.
  auto handle = audio.start(pair.a, "host 127.0.0.1:1 -> host relayed.example:2");
  ASSERT_TRUE(handle);
  pair.b->set_wide_audio(true);
  pair.b->set_high_allowed(true);
  pair.start();
  ASSERT_TRUE(pair.in_call());
  Pump peer(pair.b);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past the engine's first climb
  EXPECT_FALSE(pair.a->send_mode());
  EXPECT_FALSE(pair.a->receive_mode());
  EXPECT_EQ(label(), "auto_hd/standard");

  DATA_SAVER.store(true);
  EXPECT_EQ(label(), "auto_hd/standard") << "the record keeps the value of its start";
  MUTED.store(true);
  auto again = audio.start(pair.a, kDirect);
  ASSERT_TRUE(again);
  EXPECT_FALSE(MUTED.load()) << "every start unmutes";
  EXPECT_EQ(quality_json(quality_now()).dump(), R"({"choice":"data_saver","label":"saving_data"})");
  DATA_SAVER.store(false);
}

TEST(DeviceAudio, AFailingMicrophoneStartsNoVideoButNamesTheCall) {
  FakeHost host;
  host.default_out = fake("spk", false, true);
  media::audio::Options options;
  options.host = &host;
  DeviceAudio audio(options);
  EXPECT_TRUE(audio.drives_capture());
  CallPair pair;
  MUTED.store(true);
  auto started = audio.start(pair.a, kDirect);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no microphone");
  EXPECT_FALSE(MUTED.load());
  EXPECT_EQ(media::video::current(), nullptr);
  {
    std::lock_guard lock(CURRENT().mutex);
    ASSERT_TRUE(CURRENT().record);
    EXPECT_EQ(CURRENT().record->call.lock(), pair.a);
    EXPECT_EQ(CURRENT().record->route, kDirect);
  }
  EXPECT_EQ(label(), "auto_hd/standard");
  EXPECT_TRUE(call_up());
}

}  // namespace
}  // namespace ostrelid::calls
