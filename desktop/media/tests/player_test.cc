// The tone player on a real sound server: PipeWire's null sink as the
// speaker, heard on its monitor.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/media/tones.h"

namespace ostrelid::media::tones {
namespace {

using testing::LabStream;
using testing::PipewireLab;

// What the speaker's monitor hears (its left channel), from any thread.
struct Heard {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  double rms_of_last(std::size_t n) {
    std::lock_guard lock(mutex);
    n = std::min(n, samples.size());
    double e = 0;
    for (std::size_t i = samples.size() - n; i < samples.size(); ++i) e += double(samples[i]) * samples[i];
    return n ? std::sqrt(e / n) / 32768 : 0;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A looping sine of the given amplitude at the output's rate.
ClipFactory sine(float amplitude, bool looping = true, double seconds = 1.0) {
  return [=](std::uint32_t rate) -> Result<Clip> {
    Clip clip{{}, rate, looping};
    const auto n = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < n; ++i)
      clip.samples.push_back(amplitude * static_cast<float>(std::sin(2 * M_PI * 500 * double(i) / rate)));
    return clip;
  };
}

class PlayerOnPipewire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab_.ok()) << lab_.error() << lab_.logs();
    std::string error;
    recorder_ = LabStream::record(
        "lab_spk_monitor",
        [this](std::span<const std::int16_t> s) {
          std::lock_guard lock(heard_.mutex);
          for (std::size_t i = 0; i < s.size(); i += 2) heard_.samples.push_back(s[i]);
        },
        &error, 2);
    ASSERT_TRUE(recorder_) << error;
  }
  // Waits until the monitor's last quarter second holds the level expected.
  bool hears(double rms) {
    return eventually([&] { return std::fabs(heard_.rms_of_last(12000) - rms) < rms * 0.06; });
  }

  PipewireLab lab_;
  Heard heard_;
  std::unique_ptr<LabStream> recorder_;
};

TEST_F(PlayerOnPipewire, PlaysAtItsVolumeOnTheDefaultWhenTheNamedOutputIsMissing) {
  const float amplitude = 0.8f;
  auto player = Player::start(sine(amplitude), std::string("Speaker that was unplugged"), 50, false);
  ASSERT_TRUE(player) << player.error();
  // Volume 50: a quarter of the amplitude.
  EXPECT_TRUE(hears(amplitude * 0.25 / std::sqrt(2))) << heard_.rms_of_last(12000);
  EXPECT_FALSE(player->ended());
}

TEST_F(PlayerOnPipewire, AClipThatDoesNotLoopEndsItsThread) {
  const std::size_t before = testing::thread_count();
  auto player = Player::start(sine(0.5f, false, 0.3), std::nullopt, 100, false);
  ASSERT_TRUE(player) << player.error();
  EXPECT_TRUE(eventually([&] { return player->ended(); }));
  // The sound thread and the stream's own are gone before the Player is.
  EXPECT_TRUE(eventually([&] { return testing::thread_count() <= before; }))
      << testing::thread_count() << " threads, " << before << " before";
}

TEST(Player, WithoutAnOutputDeviceFailsNoSpeaker) {
  testing::FakeHost host;
  auto player = Player::start(host, sine(0.5f), std::nullopt, 100, false);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error(), "no speaker");
  // A factory that fails gives its own text.
  host.default_out = testing::fake("out", false, true);
  auto failed = Player::start(
      host, [](std::uint32_t) -> Result<Clip> { return qn::fail(std::string("no clip")); },
      std::nullopt, 100, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no clip");
}

// A sound thread that cannot be made is the start's failure, not the
// process's end: here every new thread asks for a stack no memory holds.
TEST(Player, AThreadThatCannotStartIsTheStartsFailure) {
  testing::FakeHost host;
  host.default_out = testing::fake("out", false, true);
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 62), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto player = Player::start(host, sine(0.5f), std::nullopt, 100, false);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error(), "the sound thread ended");
  // Threads come again once stacks fit.
  EXPECT_TRUE(Player::start(host, sine(0.5f), std::nullopt, 100, false));
}

}  // namespace
}  // namespace ostrelid::media::tones
