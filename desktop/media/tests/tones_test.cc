// Built-in tones, music decoding and the cursor, without a sound device.
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "desktop/media/tones.h"
#include "engine/net/testing/server_process.h"

namespace ostrelid::media::tones {
namespace {

namespace fs = std::filesystem;

// sample_count multiplies in float and truncates, and busy's sizes pin that down: 2.1f is a little
// under 2.1, and times 48000 the nearest float is 100799.992, so 100799 samples come out, while at
// 16000 the product rounds up to 33600. Rate 0 gives an empty clip, not a failure.
TEST(Tones, LengthsFollowSinglePrecision) {
  struct Row {
    const char* what;
    Clip clip;
    std::size_t size;
    bool looping;
  };
  const Row rows[] = {
      {"ringback 48k", ringback(48000), 240000, true},
      {"ended 48k", ended(48000), 24000, false},
      {"busy 16k", busy(16000), 33600, false},
      {"busy 48k", busy(48000), 100799, false},
      {"classic 48k", ringtone(Tone::Classic, 48000), 144000, true},
      {"pulse 48k", ringtone(Tone::Pulse, 48000), 120000, true},
      {"rate 0", ringtone(Tone::Chime, 0), 0, true},
      {"busy rate 0", busy(0), 0, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.clip.samples.size(), row.size) << row.what;
    EXPECT_EQ(row.clip.looping, row.looping) << row.what;
  }
  // The ringback's tone is its first second; silence after.
  const auto rb = ringback(48000);
  float tail = 0, head = 0;
  for (std::size_t i = 0; i < rb.samples.size(); ++i)
    (i < 48000 ? head : tail) = std::max(i < 48000 ? head : tail, std::fabs(rb.samples[i]));
  EXPECT_GT(head, 0.3f);
  EXPECT_EQ(tail, 0.0f);
}

TEST(Tones, EveryToneStartsSilentLastsTheSameAtEachRateAndStaysInRange) {
  for (auto tone : {Tone::Classic, Tone::Chime, Tone::Pulse, Tone::Marimba, Tone::Bell}) {
    const auto a = ringtone(tone, 44100), b = ringtone(tone, 48000);
    EXPECT_NEAR(double(a.samples.size()) / 44100, double(b.samples.size()) / 48000, 1e-4);
    EXPECT_EQ(b.samples.front(), 0.0f);
    float peak = 0;
    for (float s : b.samples) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.1f);
    EXPECT_LT(peak, 1.0f);  // the clamp only guards the sum
  }
  // Each note's first sample is 0: the classic's second note at 0.45 s.
  const auto classic = ringtone(Tone::Classic, 48000);
  EXPECT_EQ(classic.samples[sample_count(0.45f, 48000)], 0.0f);
  EXPECT_NE(classic.samples[sample_count(0.45f, 48000) + 100], 0.0f);
  // And its last sample is at most 1/(0.02 rate) of full level.
  const auto end = sample_count(0.4f, 48000) - 1;
  // The fall counts the samples left, so the last one still has 1/960 of the gain at 48000: 0.6 /
  // 960 = 0.000625. The small extra allows for rounding to float.
  EXPECT_LE(std::fabs(classic.samples[end]), 0.6f / (0.02f * 48000) + 1e-6f);
}

TEST(Tones, FromIdMatchesOnlyExactIdentifiers) {
  EXPECT_EQ(tone_from_id("classic"), Tone::Classic);
  EXPECT_EQ(tone_from_id("chime"), Tone::Chime);
  EXPECT_EQ(tone_from_id("pulse"), Tone::Pulse);
  EXPECT_EQ(tone_from_id("marimba"), Tone::Marimba);
  EXPECT_EQ(tone_from_id("bell"), Tone::Bell);
  for (const char* bad : {"Classic", "chime ", "", "custom", "BELL"})
    EXPECT_FALSE(tone_from_id(bad)) << bad;
}

TEST(Tones, ResampleStaysWithinTheExpectedLength) {
  const std::vector<float> thousand(1000, 0.25f);
  auto down = resample(thousand, 48000, 16000);
  ASSERT_TRUE(down) << down.error();
  // At most 1000 * 16000 / 48000 = 333 samples: the zeros that flush the resampler must not show
  // up in the result. The lower bounds leave room for what its delay may still hold back.
  EXPECT_LE(down->size(), 333u);
  EXPECT_GE(down->size(), 300u);
  const std::vector<float> ones(3000 / 3, 0.25f);
  auto up = resample(ones, 16000, 48000);
  ASSERT_TRUE(up);
  EXPECT_LE(up->size(), 3000u);
  EXPECT_GE(up->size(), 2900u);
  auto same = resample(thousand, 8000, 8000);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, thousand);
}

// The music files of the committed script, made once per run.
class Music : public ::testing::Test {
 protected:
  // Runs once, before the first test that needs the files. A failed script is only noted here and
  // then fails each test in SetUp. The tests share the directory, so a file one of them writes
  // stays there for the others.
  static void SetUpTestSuite() {
    dir_ = new qn::net::testing::TempDir();
    const std::string script = OSTRELID_MUSIC_SCRIPT;
    made_ = std::system((script + " " + dir_->path() + " 2>/dev/null").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "the music script failed"; }
  static std::string file(const std::string& name) { return dir_->path() + "/" + name; }
  static void write(const std::string& name, const std::string& text) {
    std::ofstream(file(name), std::ios::binary) << text;
  }

  static qn::net::testing::TempDir* dir_;
  static bool made_;
};
qn::net::testing::TempDir* Music::dir_ = nullptr;
bool Music::made_ = false;

// Gives 0 for an empty clip. NaN goes unnoticed: std::max keeps its first argument when the
// comparison is false, so a test that cares must look for NaN itself.
float peak_of(const Clip& clip) {
  float peak = 0;
  for (float s : clip.samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

TEST_F(Music, EveryAcceptedKindGivesALoopingClipAtTheOutputRate) {
  for (const char* name : {"tone.wav", "tone.mp3", "tone.flac", "tone.ogg", "tone.aac",
                           "tone.m4a"}) {
    auto clip = decode_music(file(name), 48000);
    ASSERT_TRUE(clip) << name << ": " << clip.error().text;
    EXPECT_TRUE(clip->looping) << name;
    EXPECT_EQ(clip->rate, 48000u) << name;
    // Two seconds, give or take the codecs' padding.
    EXPECT_NEAR(double(clip->samples.size()) / 48000, 2.0, 0.1) << name;
    // A sine's RMS is its peak over the square root of two, here 0.5 to 0.354: the level must come
    // through unchanged whatever the format.
    double energy = 0;
    for (float v : clip->samples) energy += double(v) * v;
    EXPECT_NEAR(std::sqrt(energy / clip->samples.size()), 0.5 / std::sqrt(2), 0.05) << name;
  }
}

TEST_F(Music, LengthChannelsAndPeaks) {
  auto shorter = decode_music(file("short.wav"), 48000);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind, ToneError::Kind::TooShort);

  auto longer = decode_music(file("long.flac"), 48000);
  ASSERT_TRUE(longer) << longer.error().text;
  EXPECT_EQ(longer->samples.size(), 60u * 48000);

  auto cancel = decode_music(file("cancel.wav"), 48000);
  ASSERT_TRUE(cancel);
  EXPECT_LT(peak_of(*cancel), 1e-3f);

  auto surround = decode_music(file("surround.wav"), 16000);
  ASSERT_TRUE(surround);
  // 0.1 is what the average of six channels gives when one alone carries 0.6; a plain sum would
  // give 0.6.
  EXPECT_NEAR(peak_of(*surround), 0.6 / 6, 0.01);

  auto half = decode_music(file("tone.wav"), 44100);  // a peak of 0.5 stays
  ASSERT_TRUE(half);
  EXPECT_NEAR(peak_of(*half), 0.5, 0.001);

  auto loud = decode_music(file("loud.wav"), 16000);
  ASSERT_TRUE(loud);
  EXPECT_EQ(peak_of(*loud), 1.0f);

  {  // NaN and infinity in a float file become silence, not the peak.
    std::ifstream in(file("loud.wav"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    const float odd[] = {NAN, INFINITY, -INFINITY};
    // 8 skips the chunk's tag and size; 400 more is a whole number of 4-byte floats, so the three
    // odd values replace samples 100 to 102 and the header stays true.
    std::memcpy(bytes.data() + data + 8 + 400, odd, sizeof odd);
    write("odd.wav", bytes);
  }
  auto odd = decode_music(file("odd.wav"), 16000);
  ASSERT_TRUE(odd);
  for (float s : odd->samples) ASSERT_TRUE(std::isfinite(s));
  EXPECT_EQ(peak_of(*odd), 1.0f);
}

// float_wav: a mono 32-bit float WAV of the samples at the rate.
std::string float_wav(std::uint32_t rate, const std::vector<float>& samples) {
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  // 36 is the header behind the first 8 bytes: 4 for WAVE, 24 for the fmt chunk, 8 for the data
  // chunk's tag and size. Format 3 is float.
  return "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(3) + u16(1) + u32(rate) +
         u32(rate * 4) + u16(4) + u16(32) + "data" + u32(bytes) +
         std::string(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A run of the largest floats, upsampled, overflowed into infinity and came
// out as NaN after the scaling to the peak.
TEST(MusicBytes, ARunOfTheLargestFloatsIsScaledDownWithTheRest) {
  std::vector<float> samples(1000, 0.25f);
  for (int i = 100; i < 140; ++i) samples[i] = FLT_MAX;
  const std::string wav = float_wav(1000, samples);
  auto clip = decode_music_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()), "wav", 16000);
  ASSERT_TRUE(clip);
  // Written with <= so that NaN fails as well, which peak_of below would miss.
  for (float s : clip->samples) ASSERT_TRUE(std::fabs(s) <= 1.0f) << s;
  EXPECT_EQ(peak_of(*clip), 1.0f);
}

TEST_F(Music, HostileInputNeverOpensAnythingElseNorGrowsPastAMinuteAtTheTopRate) {
  // A loopback listener that no decode may reach.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept, so one made during a
  // decode is still waiting when the test looks at its end.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.mp3";

  // tone.wav decodes well by itself, so following the list's local entry could yield a clip, and
  // the row would fail even if the URL was left alone.
  write("playlist.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" + url + "\n#EXTINF:2,\n" +
                            file("tone.wav") + "\n#EXT-X-ENDLIST\n");
  write("concat.mp3", "ffconcat version 1.0\nfile '" + file("tone.wav") + "'\nfile '" + url + "'\n");
  write("remote.mp3", "ffconcat version 1.0\nfile '" + url + "'\n");
  {  // A WAV header that claims 2,000,000,000 Hz.
    std::ifstream in(file("tone.wav"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Twice the rate, as for 16-bit mono; 4,000,000,000 still fits in 32 bits. Offsets 24 and 28
    // are the rate and byte rate of a plain WAV header.
    const std::uint32_t rate = 2000000000u, byte_rate = rate * 2;
    std::memcpy(bytes.data() + 24, &rate, 4);
    std::memcpy(bytes.data() + 28, &byte_rate, 4);
    write("fast.wav", bytes);
  }
  // The target is a good file, so the Io error expected below has to come from the link itself.
  fs::create_symlink(file("tone.wav"), file("link.wav"));

  struct Row {
    const char* name;
    ToneError::Kind kind;
  };
  const Row rows[] = {
      {"empty.mp3", ToneError::Kind::Decode},  {"truncated.mp3", ToneError::Kind::TooShort},
      {"text.mp3", ToneError::Kind::Decode},   {"playlist.mp3", ToneError::Kind::Decode},
      {"concat.mp3", ToneError::Kind::Decode}, {"remote.mp3", ToneError::Kind::Decode},
      {"fast.wav", ToneError::Kind::Decode},   {"wide.flac", ToneError::Kind::Decode},
      {"link.wav", ToneError::Kind::Io},       {"missing.mp3", ToneError::Kind::Io},
  };
  // Widened before the multiplication. The limit holds for failed decodes too: one that grew past
  // it and only then gave an error would still be caught.
  const std::uint64_t ceiling = std::uint64_t(kMusicSeconds) * kMaxMusicRate;
  for (const auto& row : rows) {
    std::uint64_t most = 0;
    auto clip = decode_music(file(row.name), 48000, &most);
    EXPECT_FALSE(clip) << row.name;
    if (!clip) {
      EXPECT_EQ(int(clip.error().kind), int(row.kind)) << row.name << ": " << clip.error().text;
    }
    EXPECT_LE(most, ceiling) << row.name;
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a decode connected to loopback";
  ::close(listener);
}

TEST(Cursor, VolumeRampLoopingAndEnd) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t rate = 100;
  // Volume 50 plays at a quarter, 200 as 100.
  for (auto [volume, level] : {std::pair{50, 0.25f}, {200, 1.0f}, {100, 1.0f}, {0, 0.0f}}) {
    // The level is the square of volume / 100: 0.5 * 0.5 = 0.25. The min keeps the value within
    // what the 8-bit cast can hold.
    Cursor c(Clip{{0.8f}, rate, true}, flag, false, std::uint8_t(std::min(volume, 255)), 1);
    EXPECT_FLOAT_EQ(c.next(), 0.8f * level) << volume;
  }
  // The ramp follows the samples played, across repetitions of a short clip.
  Cursor ramp(Clip{{1.0f, 1.0f, 1.0f, 1.0f}, rate, true}, flag, true, 100, 1);
  std::vector<float> out;
  for (int i = 0; i < 25 * int(rate); ++i) out.push_back(ramp.next());
  EXPECT_FLOAT_EQ(out[0], 0.25f);
  // Linear from 0.25 to 1 over 20 s, then flat: after 10 s, 0.25 + 0.75 / 2 = 0.625. The 4-sample
  // clip has then been repeated 250 times.
  EXPECT_FLOAT_EQ(out[10 * rate], 0.625f);
  EXPECT_FLOAT_EQ(out[20 * rate], 1.0f);
  EXPECT_FLOAT_EQ(out[24 * rate], 1.0f);
  EXPECT_FALSE(flag->load());
  // Gapless looping: a clip of 1,2,3 repeats without a zero between.
  Cursor loop(Clip{{0.1f, 0.2f, 0.3f}, rate, true}, flag, false, 100, 1);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(loop.next(), 0.1f * float(i % 3 + 1));
  EXPECT_FALSE(flag->load());
  // A one-shot clip plays once, then silence and the stop flag.
  Cursor once(Clip{{0.5f, 0.5f}, rate, false}, flag, false, 100, 1);
  EXPECT_FLOAT_EQ(once.next(), 0.5f);
  EXPECT_FLOAT_EQ(once.next(), 0.5f);
  // The flag comes with the first call past the end, not with the last sample, so whoever stops on
  // it does not lose that sample.
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(once.next(), 0.0f);
  EXPECT_TRUE(flag->load());
  // An empty clip ends at once, looping or not.
  for (bool looping : {true, false}) {
    // The shared flag was already set by the cursor above, so each empty clip needs its own.
    auto f = std::make_shared<std::atomic<bool>>(false);
    Cursor empty(Clip{{}, rate, looping}, f, false, 100, 1);
    EXPECT_EQ(empty.next(), 0.0f);
    EXPECT_TRUE(f->load()) << looping;
  }
}

TEST(Cursor, FillWritesEveryChannelInEachFormat) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Cursor a(Clip{{0.5f, -1.0f}, 10, true}, flag, false, 100, 2);
  float f[4];
  // The count is in samples over all channels, not frames: 4 samples at two channels take two from
  // the clip.
  fill(a, device::SampleFormat::F32, f, 4);
  EXPECT_EQ((std::vector<float>(f, f + 4)), (std::vector<float>{0.5f, 0.5f, -1.0f, -1.0f}));
  Cursor b(Clip{{0.5f, -1.0f}, 10, true}, flag, false, 100, 2);
  std::int16_t s[3];  // a short last frame
  fill(b, device::SampleFormat::I16, s, 3);
  // 0.5 * 32767 = 16383.5 is cut to 16383, and -1 gives -32767, so both signs have the same reach.
  EXPECT_EQ((std::vector<std::int16_t>(s, s + 3)), (std::vector<std::int16_t>{16383, 16383, -32767}));
  Cursor c(Clip{{-1.0f, 1.0f}, 10, true}, flag, false, 100, 1);
  std::uint16_t u[2];
  fill(c, device::SampleFormat::U16, u, 2);
  // The unsigned range is used whole: -1 becomes 0 and 1 becomes 65535.
  EXPECT_EQ(u[0], 0);
  EXPECT_EQ(u[1], 65535);
}

}  // namespace
}  // namespace ostrelid::media::tones
