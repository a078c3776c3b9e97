/*
 * Drives the audio path by hand: sample conversion, resampling, the capture and playback halves
 * that pair() joins around one echo canceller, device lookup, and whole sessions over a fake host.
 * The two halves share a far-end ring: playback.fill puts what it pulled from the source there,
 * and capture.process hands it to the canceller before the near blocks. A logging canceller makes
 * that order visible as a string of R and C. The session tests instead look at error texts and at
 * the process's thread count, and the device choice they depend on outlives a single call, so
 * tests that set it clear it at the end.
 */
#include "desktop/media/audio.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/media/devices.h"
#include "desktop/media/tests/fake_host.h"

namespace ostrelid::media::audio {
namespace {

using testing::fake;
using testing::FakeHost;
using testing::thread_count;
using testing::thread_count_becomes;

// Records the order of render and capture calls; leaves blocks as they are.
struct Log final : echo::EchoCanceller {
  // Shared, because the canceller is moved into the pair and the test still has to read the log
  // afterwards.
  std::shared_ptr<std::string> calls = std::make_shared<std::string>();
  void render(std::span<const std::int16_t> b) override {
    // A fatal assertion returns from this function, so a block of the wrong size leaves no letter
    // in the log and the order check fails as well.
    ASSERT_EQ(b.size(), echo::kBlock);
    *calls += 'R';
  }
  void capture(std::span<std::int16_t> b) override {
    ASSERT_EQ(b.size(), echo::kBlock);
    *calls += 'C';
  }
};

// The sink holds a pointer to this object, so a Frames must stay in place and outlive the process
// call it is passed to.
struct Frames {
  std::vector<std::vector<std::int16_t>> got;
  CaptureSink sink() {
    return [this](std::span<const std::int16_t> f) { got.emplace_back(f.begin(), f.end()); };
  }
};

TEST(ToI16, RoundsHalvesAwayAndClamps) {
  struct Case {
    float in;
    // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. 0.5 * 32767 is
    // 16383.5, which goes away from zero to 16384; 1.5 is past full scale and stops at 32767.
    std::int16_t out;
  } cases[] = {{1.5f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}};
  for (auto c : cases) EXPECT_EQ(to_i16(c.in), c.out) << c.in;
}

TEST(Capture, FramesDownmixesAndRendersWaitingFarBlocksFirst) {
  // 16 kHz mono passes through, framed in exact 320-sample frames.
  {
    auto log = std::make_unique<Log>();
    // Taken before the move below, which leaves log empty.
    auto calls = log->calls;
    auto p = pair(16000, 1, 16000, 1, std::move(log));
    ASSERT_TRUE(p);
    Frames f;
    std::vector<float> in(500);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 1000.0f;
    p->capture.process(in, f.sink());
    // 500 samples hold one frame of 320; the other 180 stay inside the capture half until more
    // input comes.
    ASSERT_EQ(f.got.size(), 1u);
    for (std::size_t i = 0; i < kFrame; ++i) ASSERT_EQ(f.got[0][i], to_i16(in[i])) << i;
    // 180 samples left over plus these 140 make exactly the second frame, so it starts with
    // in[320] and ends with the new 0.25.
    p->capture.process(std::vector<float>(140, 0.25f), f.sink());
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_EQ(f.got[1][0], to_i16(in[320]));
    EXPECT_EQ(f.got[1][319], to_i16(0.25f));
    // With an empty far-end ring every near block is still captured and framed.
    EXPECT_EQ(*calls, "CCCC");
  }
  // Opposite stereo channels give silence, not the left channel.
  {
    auto p = pair(16000, 2, 16000, 1, std::make_unique<Log>());
    Frames f;
    std::vector<float> in;
    // Interleaved pairs: each one averages to (0.5 - 0.5) / 2 = 0, while taking a single channel
    // would give a steady 0.5 or -0.5.
    for (int i = 0; i < 320; ++i) in.insert(in.end(), {0.5f, -0.5f});
    p->capture.process(in, f.sink());
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0], std::vector<std::int16_t>(kFrame, 0));
  }
  // Far-end blocks waiting in the ring are rendered before the next near block.
  {
    auto log = std::make_unique<Log>();
    auto calls = log->calls;
    auto p = pair(16000, 1, 16000, 1, std::move(log));
    // Two source frames are pulled here, and each is two canceller blocks, so four far blocks wait
    // in the ring. The log must show all four R before the first C.
    std::vector<float> out(2 * kFrame);
    p->playback.fill(out, [](std::span<std::int16_t>) {});
    Frames f;
    p->capture.process(std::vector<float>(kFrame, 0.1f), f.sink());
    EXPECT_EQ(*calls, "RRRRCC");
    EXPECT_EQ(f.got.size(), 1u);
  }
}

TEST(Capture, ResamplesToSixteenKilohertz) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t chunk;
  } cases[] = {{48000, 2, 960}, {44100, 1, 441}, {16000, 1, 160}};
  for (auto c : cases) {
    // The chunk is 10 ms counted in interleaved samples: 48000 / 100 * 2 channels = 960, but 441
    // for mono at 44100.
    EXPECT_EQ(read_chunk(c.rate, c.channels), c.chunk) << c.rate;
    auto p = pair(c.rate, c.channels, 16000, 1, std::make_unique<Log>());
    ASSERT_TRUE(p);
    Frames f;
    // One second of input in read-sized chunks gives 50 frames, give or take
    // the resampler's filter.
    std::vector<float> chunk(c.chunk, 0.1f);
    for (std::uint32_t i = 0; i < 100; ++i) p->capture.process(chunk, f.sink());
    EXPECT_GE(f.got.size(), 49u) << c.rate;
    EXPECT_LE(f.got.size(), 50u) << c.rate;
    for (const auto& fr : f.got) ASSERT_EQ(fr.size(), kFrame);
  }
}

TEST(Playback, FillPullsWholeSourceFramesAndKeepsTheRest) {
  auto log = std::make_unique<Log>();
  auto calls = log->calls;
  auto p = pair(16000, 1, 48000, 2, std::move(log));
  ASSERT_TRUE(p);
  int pulls = 0;
  PlaybackSource tone = [&](std::span<std::int16_t> f) {
    ++pulls;
    for (std::size_t i = 0; i < f.size(); ++i)
      f[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
  };
  // 1024 interleaved values are 512 stereo frames. One pull of 320 samples at 16 kHz becomes 960
  // at 48 kHz, so a single pull covers them.
  std::vector<float> out(1024);
  p->playback.fill(out, tone);
  EXPECT_EQ(pulls, 1);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
  // 960 samples per source frame: 448 wait for the next call, which needs no pull.
  std::vector<float> rest(2 * 448);
  p->playback.fill(rest, tone);
  EXPECT_EQ(pulls, 1);
  // One stereo frame is enough to force a pull, since the call before used up the last of the
  // first source frame.
  std::vector<float> more(2);
  p->playback.fill(more, tone);
  EXPECT_EQ(pulls, 2);
  // Both pulled frames reached the far-end ring.
  Frames f;
  p->capture.process(std::vector<float>(kFrame), f.sink());
  EXPECT_EQ(*calls, "RRRRCC");
  // A source that writes nothing still feeds the far-end ring, as silence.
  auto quiet = std::make_unique<Log>();
  auto quiet_calls = quiet->calls;
  auto q = pair(16000, 1, 16000, 1, std::move(quiet));
  // Starts at full scale so that the zeros expected below can only come from fill having
  // overwritten it.
  std::vector<float> played(kFrame, 1.0f);
  q->playback.fill(played, [](std::span<std::int16_t>) {});
  EXPECT_EQ(played, std::vector<float>(kFrame, 0.0f));
  q->capture.process(std::vector<float>(kFrame), f.sink());
  EXPECT_EQ(*quiet_calls, "RRCC");
}

TEST(Resample, PassesEqualRatesAndKeepsTheRatio) {
  auto same = Resample::create(16000, 16000);
  ASSERT_TRUE(same);
  std::vector<float> out;
  same->push(std::vector<float>{0.1f, 0.2f, 0.3f}, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  auto down = Resample::create(44100, 16000);
  ASSERT_TRUE(down);
  out.clear();
  // push appends to out, so the size after the loop is the total: 100 chunks of 441 are one
  // second, near 16000 samples, with 40 allowed either way.
  for (int i = 0; i < 100; ++i) down->push(std::vector<float>(441, 0.0f), out);
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 40.0);
  EXPECT_FALSE(Resample::create(16000, 0));
}

TEST(Devices, ChooseReplacesAllThreeNames) {
  devices::choose("mic", "spk", "cam");
  EXPECT_EQ(devices::microphone(), "mic");
  EXPECT_EQ(devices::speaker(), "spk");
  EXPECT_EQ(devices::camera(), "cam");
  // An empty choice clears the earlier name; it does not mean "leave as it was".
  devices::choose("mic2", std::nullopt, std::nullopt);
  EXPECT_EQ(devices::microphone(), "mic2");
  EXPECT_EQ(devices::speaker(), std::nullopt);
  EXPECT_EQ(devices::camera(), std::nullopt);
  devices::choose(std::nullopt, std::nullopt, std::nullopt);
}

TEST(Devices, LookupIsExactAndListsSkipRepeatsAndUnreadableNames) {
  FakeHost host;
  auto a1 = fake("Mic A", true, false);
  auto a2 = fake("Mic A", true, false);
  host.list = {a1, a2, fake(std::nullopt, true, true), fake("Speaker", false, true),
               fake("Both", true, true), fake("Mic A", true, false)};
  // The first two "Mic A" stand next to each other and give one entry; the one after "Both" is
  // listed again. The device without a readable name is left out.
  EXPECT_EQ(microphones(host), (std::vector<std::string>{"Mic A", "Both", "Mic A"}));
  EXPECT_EQ(speakers(host), (std::vector<std::string>{"Speaker", "Both"}));
  auto all = host.devices();
  // With several devices of the same name the first in the list wins, compared here by pointer.
  EXPECT_EQ(named(all, "Mic A"), a1);
  EXPECT_EQ(named(all, "mic a"), nullptr);
  EXPECT_EQ(named(all, "Mic A "), nullptr);
  EXPECT_EQ(named(all, "Gone"), nullptr);
  // No name asked for is no match, even though the list has a device whose own name is missing.
  EXPECT_EQ(named(all, std::nullopt), nullptr);
  host.fail_list = true;
  EXPECT_EQ(named(host.devices(), "Mic A"), nullptr);
  EXPECT_TRUE(microphones(host).empty());
}

TEST(AudioSession, FailuresLeaveNoThread) {
  // Makes a new device on each call, since the cases change its config and must not affect one
  // another.
  auto in_f32 = [] { return fake("in", true, false); };
  auto out_f32 = [] { return fake("out", false, true); };
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> setup;
    bool no_canceller;
    std::string error;
  } cases[] = {
      {"no microphone", [&](FakeHost& h) { h.default_out = out_f32(); }, false, "no microphone"},
      {"no speaker", [&](FakeHost& h) { h.default_in = in_f32(); }, false, "no speaker"},
      {"unsigned microphone",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_in->config = {16000, 1, device::SampleFormat::U16};
         h.default_out = out_f32();
       },
       false, "the microphone's sample format u16 is not supported"},
      {"unsigned speaker",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_out = out_f32();
         h.default_out->config.format = device::SampleFormat::U16;
       },
       false, "the speaker's sample format u16 is not supported"},
      {"input rate of 0",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_in->config.rate = 0;
         h.default_out = out_f32();
       },
       false, "the microphone reports a sample rate of 0"},
      {"no resampler",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_out = out_f32();
         // Unlike the microphone's zero rate, which has a message of its own, the speaker's shows
         // up as the resampler's error text.
         h.default_out->config.rate = 0;
       },
       false, "Invalid argument."},
      {"no format",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_in->config_error = "the device is busy";
         h.default_out = out_f32();
       },
       false, "the device is busy"},
      {"no canceller",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_out = out_f32();
       },
       true, "the capture thread ended"},
      {"stream fails to start",
       [&](FakeHost& h) {
         h.default_in = in_f32();
         h.default_out = out_f32();
         h.default_out->refuse_play = true;
       },
       false, "the stream refused to start"},
  };
  std::size_t before = thread_count();
  for (auto& c : cases) {
    // The options keep a plain pointer to the host, so it is declared before the session and
    // destroyed after it.
    FakeHost host;
    c.setup(host);
    Options o;
    o.host = &host;
    // The factory itself succeeds but yields a null canceller, and start must still report that as
    // an error to its caller.
    if (c.no_canceller) o.canceller = [] { return std::unique_ptr<echo::EchoCanceller>(); };
    auto s = AudioSession::start([](std::span<const std::int16_t>) {},
                                 [](std::span<std::int16_t>) {}, o);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
    EXPECT_TRUE(thread_count_becomes(before)) << c.what << ": " << thread_count();
  }
}

TEST(AudioSession, VanishedChoiceFallsBackAndStopLeavesNoThread) {
  FakeHost host;
  host.list = {fake("Mic A", true, false), fake("Out", false, true)};
  host.default_in = fake("default", true, false);
  host.default_in->config.format = device::SampleFormat::U16;  // tells the default apart
  host.default_out = fake("default", false, true);
  Options o;
  o.host = &host;
  std::size_t before = thread_count();
  // The default microphone has an unsupported format, so the session below can start only if the
  // chosen "Mic A" is really the one opened.
  devices::choose("Mic A", "Out", std::nullopt);
  {
    auto s = AudioSession::start([](std::span<const std::int16_t>) {},
                                 [](std::span<std::int16_t>) {}, o);
    ASSERT_TRUE(s) << s.error();
    // A running session owns two threads; the closing brace destroys it, and the count must then
    // return to where it began.
    EXPECT_EQ(thread_count(), before + 2);
  }
  EXPECT_TRUE(thread_count_becomes(before)) << thread_count();
  // "Mic B" is not in the list, so the default microphone is taken, and its u16 error is the proof
  // of that.
  devices::choose("Mic B", "Out", std::nullopt);
  auto s = AudioSession::start([](std::span<const std::int16_t>) {},
                               [](std::span<std::int16_t>) {}, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the microphone's sample format u16 is not supported");
  devices::choose(std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace ostrelid::media::audio
