// The call-sounds thread on a virtual clock and a device layer the test pulls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/settings/store.h"
#include "desktop/commands/ringtone.h"
#include "desktop/commands/settings.h"
#include "desktop/crash.h"
#include "desktop/sounds.h"
#include "desktop/tests/app_stub.h"
#include "desktop/tests/sound_host.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::sounds {
namespace {

namespace tones = media::tones;
using testing::wait_until;
using View = calls::CallView;

// Drives the call-sounds thread with call views and direct commands, then checks which clip it
// opened, how loud, on which output and when the stream went. Commands are handled on another
// thread, so a test counts in sent the ones it caused and calls settle before it looks at the
// host. Clips are compared with the same tones made at 48000, the rate the test device reports.
// Preview deadlines run on the virtual clock, while the waiting itself is in real time.
const std::string kPeer = "ab12";
View idle() { return View{View::Idle{}}; }
View ringing() { return View{View::Ringing{kPeer}}; }
View calling(const char* progress) { return View{View::Calling{kPeer, progress}}; }
View connecting() { return View{View::Connecting{kPeer}}; }
View active() { return View{View::Active{kPeer, "w", "direct", 0, true, ""}}; }
View ended(const char* why) { return View{View::Ended{kPeer, why}}; }

// A WAV of a sine: 16-bit mono.
std::string wav(double seconds, std::uint32_t rate = 8000, double amplitude = 0.5) {
  const auto n = static_cast<std::uint32_t>(seconds * rate);
  std::string out = "RIFF";
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus two bytes
  // a sample. One second at 8000 gives 36 + 16000 = 16036.
  u32(36 + n * 2);
  out += "WAVEfmt ";
  // Format chunk: 16 bytes long, PCM, one channel, sample rate, bytes per second, bytes per frame,
  // bits per sample. The comma operator keeps these writes in order.
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out += "data";
  u32(n * 2);
  // Each sample goes through int16 before uint16, so negative values keep their two's complement
  // bits: -1 is written as 0xFFFF.
  for (std::uint32_t i = 0; i < n; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
        std::lround(amplitude * 32767 * std::sin(2 * M_PI * 440 * i / rate)))));
  return out;
}

class Sounds : public ::testing::Test {
 protected:
  // Starts the thread with these settings (a JSON object's members).
  void start(const std::string& settings = "") {
    // The old thread must be gone before the list is cleared and app_ replaced, as a test may call
    // start several times.
    stop();
    host_.played.clear();
    app_ = std::make_unique<testing::AppStub>();
    app_->dir = dir_.path();
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before open_file reads it.
    std::ofstream(dir_.path() + "/settings.json") << "{" << settings << "}";
    app_->registry.manage(std::make_shared<commands::SettingsState>(
        settings::SettingsStore::open_file(dir_.path(), "app.ostrelid.test")));
    auto started = CallSounds::start(*app_, Options{&clock_, &host_});
    ASSERT_TRUE(started);
    sounds_ = std::move(started).value();
    app_->registry.manage(sounds_);
  }
  void stop() {
    sounds_.reset();
    app_.reset();  // the registry's reference goes last: the thread ends here
  }
  void TearDown() override { stop(); }

  // Waits until the thread has handled every command sent so far.
  void settle(std::uint64_t sent) {
    // A failed ASSERT here leaves only settle, not the test that called it. The count is per
    // thread, so after each start a test counts from zero again.
    ASSERT_TRUE(wait_until([&] { return sounds_->served() >= sent; }));
  }
  bool alive(std::size_t i) { return host_.at(i)->alive->load(); }
  // Stream i plays clip at volume's squared gain.
  void expect_plays(std::size_t i, const tones::Clip& clip, unsigned volume,
                    const char* what) {
    // At most 9600 samples are compared, 0.2 s at 48000. Pulling moves the stream on, so the
    // comparison fits the clip's start only on the first pull.
    const auto got = host_.pull(i, std::min<std::size_t>(clip.samples.size(), 9600));
    // Volume is capped at 100 and then squared: 80 gives a gain of 0.64, 40 gives 0.16, and 150
    // gives 1.
    const double v = std::min(volume, 100u) / 100.0;
    // Only the largest deviation is kept, so a wrong clip gives one failure and not thousands.
    double worst = 0;
    for (std::size_t k = 0; k < got.size(); ++k)
      worst = std::max(worst, std::fabs(got[k] - clip.samples[k] * v * v));
    EXPECT_LT(worst, 1e-6) << what;
  }
  void write_ringtone(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir_.path() + "/ringtone");
    std::ofstream(dir_.path() + "/ringtone/" + name, std::ios::binary) << bytes;
  }

  testing::TestDir dir_;
  // Clock and host are declared before app_ and sounds_ and so are destroyed after them; the
  // thread was given pointers to both.
  qn::net::VirtualClock clock_;
  testing::SoundHost host_;
  std::unique_ptr<testing::AppStub> app_;
  std::shared_ptr<CallSounds> sounds_;
};

TEST_F(Sounds, CuesOfACallPlayStopAndKeep) {
  start();
  const auto settings = settings::Settings::defaults();
  auto view = [&](const View& v) { sounds_->on_view(v, settings); };
  std::uint64_t sent = 0;
  // An incoming call rings; a second ringing view keeps the ring.
  view(ringing()), ++sent;
  // Not counted in sent, as a repeated view is expected to send nothing; counting it would leave
  // settle waiting until it times out.
  view(ringing());
  view(connecting()), ++sent;
  settle(sent);
  ASSERT_EQ(host_.count(), 1u);
  // The ring is already stopped here, but its record still has the callback, so its samples can be
  // checked afterwards.
  expect_plays(0, tones::ringtone(tones::Tone::Classic, 48000), 80, "ring");
  EXPECT_FALSE(alive(0));

  // An outgoing call: silent while calling, ringback while the peer rings,
  // silent on connecting, the end tone after an active call.
  view(calling("calling")), ++sent;
  settle(sent);
  EXPECT_EQ(host_.count(), 1u);
  EXPECT_FALSE(sounds_->quiet());
  view(calling("ringing")), ++sent;
  view(calling("ringing"));
  settle(sent);
  ASSERT_EQ(host_.count(), 2u);
  expect_plays(1, tones::ringback(48000), 100, "ringback");
  view(connecting()), ++sent;
  view(active()), ++sent;
  view(ended("Call ended")), ++sent;
  settle(sent);
  EXPECT_FALSE(alive(1));
  // Streams so far: 0 the ring, 1 the ringback, 2 the end tone.
  ASSERT_EQ(host_.count(), 3u);
  EXPECT_TRUE(sounds_->quiet());
  expect_plays(2, tones::ended(48000), 100, "end tone");
  view(idle());  // after ended: nothing to stop
  // An offer that is missed rings, then stops.
  view(ringing()), ++sent;
  view(ended("Missed call")), ++sent;
  settle(sent);
  ASSERT_EQ(host_.count(), 4u);
  EXPECT_FALSE(alive(3));
  // "They were busy": the failure tone, which ends by itself.
  view(calling("calling")), ++sent;
  view(calling("ringing")), ++sent;
  view(ended("They were busy")), ++sent;
  settle(sent);
  // The missed ring was stream 3 and added no tone after it; the second ringback is 4 and the
  // failure tone 5.
  ASSERT_EQ(host_.count(), 6u);
  const auto b = tones::busy(48000);
  expect_plays(5, b, 100, "busy");
  // expect_plays has already taken the start of the clip, so another full length is sure to run
  // past its end.
  host_.pull(5, b.samples.size());  // past its end
  // The thread notices the finished clip in its own time, hence a wait and not a direct check.
  EXPECT_TRUE(wait_until([&] { return !alive(5); }));
}

TEST_F(Sounds, PreviewsEndAfterTwelveSecondsOrWhenStopped) {
  start();
  std::uint64_t sent = 0;
  sounds_->send(Tag::Preview, Sound::Ringback), ++sent;
  settle(sent);
  ASSERT_EQ(host_.count(), 1u);
  // Short of its deadline the preview plays on (the thread looks at the
  // virtual clock every few real milliseconds).
  clock_.advance(kPreviewMs - 1);
  // Real time for the thread to look at the clock several times; without it, a preview ending too
  // early could go unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(alive(0));
  sounds_->send(Tag::Stop), ++sent;
  settle(sent);
  EXPECT_FALSE(alive(0));

  sounds_->send(Tag::Preview, Sound::Ringback), ++sent;
  // The preview must have begun before the clock moves, or its deadline would be reckoned from the
  // later time and never be reached.
  settle(sent);
  ASSERT_EQ(host_.count(), 2u);
  EXPECT_TRUE(alive(1));
  // Exactly kPreviewMs is enough: the deadline itself already ends the preview, where one
  // millisecond less did not.
  clock_.advance(kPreviewMs);
  EXPECT_TRUE(wait_until([&] { return !alive(1); }));

  // StopPreview ends a preview at once.
  sounds_->send(Tag::Preview, Sound::Ended), ++sent;
  sounds_->send(Tag::StopPreview), ++sent;
  settle(sent);
  ASSERT_EQ(host_.count(), 3u);
  EXPECT_FALSE(alive(2));

  // A ring that replaced a preview survives StopPreview and the deadline.
  sounds_->send(Tag::Preview, Sound::Ringback), ++sent;
  sounds_->on_view(ringing(), settings::Settings::defaults()), ++sent;
  sounds_->send(Tag::StopPreview), ++sent;
  settle(sent);
  // The replaced ringback is stream 3 and the ring stream 4.
  ASSERT_EQ(host_.count(), 5u);
  EXPECT_FALSE(alive(3));
  clock_.advance(kPreviewMs * 2);
  // Besides trying the ring again, this gives settle a command that can only be served after the
  // clock has moved.
  sounds_->send(Tag::StopPreview), ++sent;
  settle(sent);
  EXPECT_TRUE(alive(4));
  expect_plays(4, tones::ringtone(tones::Tone::Classic, 48000), 80, "ring");
}

TEST_F(Sounds, TheRingFollowsTheSettings) {
  struct Row {
    std::string settings;
    tones::Tone tone;
    unsigned volume;
  };
  // A music file where each bad name would reach, were it followed.
  std::ofstream(dir_.path() + "/x.wav", std::ios::binary) << wav(1);
  // A playable file at a/b.wav makes that row prove that the name is refused, not just that
  // nothing was found.
  std::filesystem::create_directories(dir_.path() + "/ringtone/a");
  std::ofstream(dir_.path() + "/ringtone/a/b.wav", std::ios::binary) << wav(1);
  // Without ringVolume the ring plays at 80. An unknown tone such as "Pulse", capital included,
  // falls back to Classic but keeps its volume of 40, and a custom name that cannot be used also
  // gives Classic.
  const Row rows[] = {
      {R"("ringtone": "custom", "ringtoneFile": "gone.wav")", tones::Tone::Classic, 80},
      {R"("ringtone": "chime", "ringtoneFile": "song.wav")", tones::Tone::Chime, 80},
      {R"("ringtone": "bell", "ringVolume": 150)", tones::Tone::Bell, 100},
      {R"("ringtone": "Pulse", "ringVolume": 40)", tones::Tone::Classic, 40},
      {R"("ringtone": "custom", "ringtoneFile": "../x.wav")", tones::Tone::Classic, 80},
      {R"("ringtone": "custom", "ringtoneFile": "/etc/hostname")", tones::Tone::Classic, 80},
      {R"("ringtone": "custom", "ringtoneFile": "a/b.wav")", tones::Tone::Classic, 80},
      {R"("ringtone": "custom", "ringtoneFile": ".")", tones::Tone::Classic, 80},
      {R"("ringtone": "custom", "ringtoneFile": "")", tones::Tone::Classic, 80},
      {R"("ringtone": "custom", "ringtoneFile": "link.wav")", tones::Tone::Classic, 80},
  };
  // The file exists, so the chime row shows that ringtoneFile counts only when ringtone is
  // "custom".
  write_ringtone("song.wav", wav(1));
  // The link leads to a playable file, so hearing Classic shows that links are not followed.
  std::filesystem::create_symlink(dir_.path() + "/x.wav", dir_.path() + "/ringtone/link.wav");
  for (const auto& row : rows) {
    // A new thread for each row: settings.json is overwritten, and the stream list and the count
    // of served commands begin anew.
    start(row.settings);
    sounds_->send(Tag::Play, Sound::Ring);
    settle(1);
    ASSERT_EQ(host_.count(), 1u) << row.settings;
    expect_plays(0, tones::ringtone(row.tone, 48000), row.volume, row.settings.c_str());
  }
}

TEST_F(Sounds, AKeptFileRingsOnTheChosenOutputRampingUp) {
  write_ringtone("song.wav", wav(1));
  start(R"("ringtone": "custom", "ringtoneFile": "song.wav", "ringOutput": "Headset",
           "ringVolume": 100, "ringLouder": true, "speaker": "Nowhere")");
  sounds_->send(Tag::Play, Sound::Ring);
  sounds_->send(Tag::Play, Sound::Ringback);
  settle(2);
  ASSERT_EQ(host_.count(), 2u);
  EXPECT_EQ(host_.at(0)->device, "Headset");
  EXPECT_EQ(host_.at(1)->device, "default");  // a missing name plays on the default
  // The file is at 8000 and the device at 48000, so the expected samples come from the same
  // decoder at the device's rate.
  const auto music = tones::decode_music(dir_.path() + "/ringtone/song.wav", 48000);
  ASSERT_TRUE(music);
  // 4800 samples are the first 0.1 s. Volume 100 has a gain of 1, so the factor 0.25 below comes
  // from the ramp alone.
  const auto got = host_.pull(0, 4800);
  for (std::size_t k : {100u, 2000u, 4799u})
    EXPECT_NEAR(got[k], music->samples[k] * 0.25, 1e-3) << k;
}

TEST_F(Sounds, WithoutASpeakerEachSoundIsOneCrashLogLine) {
  // The log location is set before the thread starts, so its first failure already lands in this
  // directory.
  crash::install(dir_.path(), "test");
  host_.no_speaker = true;
  start();
  sounds_->send(Tag::Play, Sound::Ring);
  // A sound that could not play still counts as served, and the thread goes on to take the next
  // command.
  settle(1);
  EXPECT_EQ(host_.count(), 0u);
  auto last = crash::last(dir_.path()).value_or("");
  EXPECT_TRUE(last.ends_with(" call sound Ring did not play: no speaker")) << last;
  sounds_->send(Tag::Preview, Sound::Busy);
  settle(2);
  last = crash::last(dir_.path()).value_or("");
  EXPECT_TRUE(last.ends_with(" call sound Busy did not play: no speaker")) << last;
  std::ifstream log(dir_.path() + "/logs/crash.log");
  std::string line;
  // A note is followed by an empty line, so only lines with text are counted.
  int lines = 0;
  while (std::getline(log, line)) lines += !line.empty();
  EXPECT_EQ(lines, 2);
}

TEST_F(Sounds, PreviewCommandsOnlyWhileNoCallGoesOn) {
  start();
  auto preview = [&](const char* which) {
    std::optional<commands::Answer> answer;
    // The callback writes to a local through a reference, so the command has to answer before it
    // returns; otherwise the optional comes back empty.
    commands::sound_preview(*app_, which, [&](commands::Answer a) { answer = a; });
    return answer;
  };
  for (const char* bad : {"Ring", "tone", ""}) {
    const auto a = preview(bad);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, commands::Answer::Kind::Failure);
    EXPECT_EQ(a->json, "null");
  }
  // "busy" while idle plays once.
  auto a = preview("busy");
  EXPECT_EQ(a->kind, commands::Answer::Kind::Json);
  settle(1);
  // One stream in all shows that the three refused names opened nothing.
  ASSERT_EQ(host_.count(), 1u);
  expect_plays(0, tones::busy(48000), 100, "busy preview");
  // While ringing: refused, and the ring goes on.
  sounds_->on_view(ringing(), settings::Settings::defaults());
  settle(2);
  a = preview("ring");
  EXPECT_EQ(a->kind, commands::Answer::Kind::Failure);
  commands::sound_preview_stop(*app_, [](commands::Answer) {});
  // The busy preview, the ring and the stop make three; the refused preview sent no command.
  settle(3);
  ASSERT_EQ(host_.count(), 2u);
  EXPECT_TRUE(alive(1));
}

}  // namespace
}  // namespace ostrelid::sounds
