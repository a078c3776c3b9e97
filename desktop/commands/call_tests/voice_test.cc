// Voice recording: the recorder's states and refusals on an injected clock,
// the sending path with an encoder fake over a real chat stack, and real
// microphones: a PipeWire one, ALSA's null device (no frames) and an
// unpaced ALSA file source for the ten-minute cap.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/conversations/tests/fixture.h"
#include "core/rendezvous/testing/rendezvous_server.h"
#include "desktop/calls.h"
#include "desktop/commands/call_tests/device_call.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/tests/call_pair.h"
#include "desktop/voice.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::voice {
namespace {

using media::testing::fake;
using media::testing::FakeHost;
using qn::net::testing::wait_for;
using ojson = nlohmann::ordered_json;

constexpr char kName[] = "voice-20261218-093015.m4a";

// A clock the test moves.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>();
  void advance(int ms) { *at += std::chrono::milliseconds(ms); }
  Clock clock() const {
    return [at = at] { return *at; };
  }
};

// A host that counts how often a microphone was asked for.
struct CountingHost final : media::device::Host {
  FakeHost inner;
  std::atomic<int> asked{0};
  media::device::Result<std::vector<media::device::DevicePtr>> devices() override {
    return inner.devices();
  }
  media::device::DevicePtr default_input_device() override {
    ++asked;
    return inner.default_input_device();
  }
  media::device::DevicePtr default_output_device() override {
    return inner.default_output_device();
  }
};

struct Bench {
  CountingHost host;
  ManualClock clock;
  std::shared_ptr<Recorder> recorder;
  explicit Bench(bool in_call = false, std::shared_ptr<Encoder> encoder = nullptr) {
    host.inner.default_in = fake("mic", true, false);
    host.inner.default_out = fake("spk", false, true);
    RecorderOptions options;
    options.audio.host = &host;
    options.now = clock.clock();
    options.call_up = [in_call] { return in_call; };
    options.encoder = std::move(encoder);
    recorder = std::make_shared<Recorder>(options);
  }
  // stop: the answer as the page reads it, "null" or the failure record.
  std::string stop(runtime::Runtime& rt, bool cancel, const std::string& name,
                   ObtainConversations conversations = nullptr) {
    if (!conversations) {
      conversations = []() -> runtime::Task<ConversationsOrFailure> {
        co_return qn::fail(conversations::ChatFailure::unavailable("no stack"));
      };
    }
    auto out = rt.block_on(voice_stop(recorder, rt, std::string(64, 'a'), name, cancel,
                                      std::move(conversations)));
    return out.ok() ? out.value().dump() : out.error().json().dump();
  }
};

TEST(Voice, OnlyTheExactShapeIsAVoiceName) {
  const struct {
    std::string name;
    bool ok;
  } rows[] = {
      {kName, true},
      {"voice-00000000-000000.m4a", true},
      {"Voice-20261218-093015.m4a", false},
      {"voice-2026121-8093015.m4a", false},  // the dash one place earlier
      {"voice-20261218-093015.mp4", false},
      {"voice-20261218-093015.m4a ", false},
      {"voice-20261218-09301.m4a", false},
      {"voice-2026121a-093015.m4a", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_voice_name(row.name), row.ok) << row.name;
}

TEST(Voice, RecorderStatesAndRefusals) {
  runtime::Runtime rt(2);
  Bench b;
  // Nothing running: null whatever the arguments.
  EXPECT_EQ(b.stop(rt, false, "bad"), "null");
  EXPECT_EQ(b.stop(rt, true, kName), "null");

  // A second start keeps the first recording and its start time.
  ASSERT_TRUE(b.recorder->start().ok());
  EXPECT_TRUE(b.recorder->recording());
  b.clock.advance(500);
  ASSERT_TRUE(b.recorder->start().ok());
  EXPECT_EQ(b.host.asked.load(), 1) << "the devices opened once";
  b.clock.advance(300);
  EXPECT_EQ(b.stop(rt, false, kName),
            R"({"kind":"Failed","detail":"nothing was recorded"})");
  EXPECT_FALSE(b.recorder->recording());

  const struct {
    int ms;
    bool cancel;
    std::string name;
    std::string want;
  } rows[] = {
      {100, true, kName, "null"},
      {799, false, kName, R"({"kind":"TooShort"})"},
      {800, false, "Voice-20261218-093015.m4a",
       R"({"kind":"Failed","detail":"not a voice message's name"})"},
      {800, false, "voice-20261218-093015.mp4",
       R"({"kind":"Failed","detail":"not a voice message's name"})"},
      {800, false, kName, R"({"kind":"Failed","detail":"nothing was recorded"})"},
      {5000, true, "bad", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ms);
    ASSERT_TRUE(b.recorder->start().ok());
    b.clock.advance(row.ms);
    EXPECT_EQ(b.stop(rt, row.cancel, row.name), row.want);
    EXPECT_FALSE(b.recorder->recording());
  }

  // A microphone that cannot open: Failed with its text, nothing running.
  b.host.inner.default_in = nullptr;
  auto refused = b.recorder->start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().json().dump(), R"({"kind":"Failed","detail":"no microphone"})");
  EXPECT_FALSE(b.recorder->recording());
}

// During a real engine call with device audio: refused before any device
// is sought; a recording already running would stay.
TEST(Voice, ARunningCallRefusesAndOpensNoDevice) {
  ostrelid::testing::DeviceCall call;
  ASSERT_TRUE(call.start("host 127.0.0.1:1 -> host 127.0.0.1:2"));

  CountingHost host;
  host.inner.default_in = fake("mic", true, false);
  host.inner.default_out = fake("spk", false, true);
  RecorderOptions options;
  options.audio.host = &host;
  Recorder recorder(options);  // the device audio's own call_up
  auto refused = recorder.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().json().dump(), R"({"kind":"InCall"})");
  EXPECT_EQ(host.asked.load(), 0);
  EXPECT_FALSE(recorder.recording());
}

// An encoder fake writes a file; the recording is sent as that file and
// answers its line. The temporary file is gone afterwards.
class FakeEncoder final : public Encoder {
 public:
  qn::Result<void, VoiceNoteError> encode(std::span<const std::int16_t> samples,
                                          const std::filesystem::path& path) override {
    paths.push_back(path);
    if (fail) return qn::fail(VoiceNoteError{VoiceNoteError::Kind::Encoder, "bad rate"});
    std::ofstream(path, std::ios::binary) << "m4a:" << samples.size();
    return {};
  }
  bool fail = false;
  std::vector<std::filesystem::path> paths;
};

TEST(Voice, WithAnEncoderTheRecordingIsSentAsAFile) {
  auto server = chat::messenger::testing::test_server();
  qn::net::testing::TempDir dir;
  runtime::Runtime rt(3);
  conversations::testing::OneStack me(rt, dir.path(), *server);
  const std::string peer(64, 'a');
  me.befriend(peer);
  auto encoder = std::make_shared<FakeEncoder>();
  Bench b(false, encoder);
  auto facade = me.conversations;
  ObtainConversations obtain = [facade]() -> runtime::Task<ConversationsOrFailure> {
    co_return facade;
  };

  ASSERT_TRUE(b.recorder->start().ok());
  b.clock.advance(1000);
  const auto sent = ojson::parse(b.stop(rt, false, kName, obtain));
  EXPECT_EQ(sent["kind"], "FILE") << sent.dump();
  EXPECT_EQ(sent["text"], kName);
  EXPECT_EQ(sent["mine"], true);
  const auto transfers = me.outgoing->transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].peer, peer);
  EXPECT_EQ(transfers[0].size, std::string("m4a:0").size());
  EXPECT_EQ(transfers[0].name, kName);
  ASSERT_EQ(encoder->paths.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(encoder->paths[0]));
  EXPECT_EQ(encoder->paths[0].filename().string().rfind("ostrelid-voice-", 0), 0u);

  // The chat service's refusals come back as Chat records.
  ASSERT_TRUE(b.recorder->start().ok());
  b.clock.advance(1000);
  EXPECT_EQ(b.stop(rt, false, kName),
            R"({"kind":"Chat","detail":{"kind":"Unavailable","detail":"no stack"}})");
  me.stack->session().remove_contact(peer);
  ASSERT_TRUE(b.recorder->start().ok());
  b.clock.advance(1000);
  EXPECT_EQ(b.stop(rt, false, kName, obtain), R"({"kind":"Chat","detail":{"kind":"NotAContact"}})");
  // An encoder failure is Failed with its text; its file is removed too.
  encoder->fail = true;
  ASSERT_TRUE(b.recorder->start().ok());
  b.clock.advance(1000);
  EXPECT_EQ(b.stop(rt, false, kName, obtain),
            R"({"kind":"Failed","detail":"the AAC encoder failed: bad rate"})");
  EXPECT_FALSE(std::filesystem::exists(encoder->paths.back()));
  EXPECT_EQ(me.outgoing->transfers().size(), 1u);
}

// One second from a microphone that really delivers speech-rate frames.
TEST(Voice, ARealMicrophoneRecordsButThisEditionCannotEncode) {
  media::testing::PipewireLab lab;
  ASSERT_TRUE(lab.ok()) << lab.error() << lab.logs();
  runtime::Runtime rt(2);
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(recorder->start().ok());
  ASSERT_TRUE(wait_for([&] { return recorder->frames_seen() >= 50; }, 10000));
  auto out = rt.block_on(voice_stop(recorder, rt, std::string(64, 'a'), kName, false,
                                    []() -> runtime::Task<ConversationsOrFailure> {
                                      co_return qn::fail(conversations::ChatFailure::empty());
                                    }));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().json().dump(),
            R"({"kind":"Failed","detail":"voice notes are not recorded on this platform yet"})");
}

// ALSA devices of the test's own, through HOME's .asoundrc, read before
// this process first opens ALSA.
void alsa_default(const qn::net::testing::TempDir& home, const std::string& capture) {
  std::ofstream(home.path() + "/.asoundrc")
      << "pcm.!default { type asym playback.pcm \"null\" capture.pcm " << capture << " }\n";
  setenv("HOME", home.path().c_str(), 1);
}

TEST(Voice, AMicrophoneThatDeliversNothing) {
  // Devices whose streams never call back: ALSA's null capture sometimes
  // hands out a block, sometimes none.
  media::testing::FakeHost host;
  host.default_in = media::testing::fake("in", true, false);
  host.default_out = media::testing::fake("out", false, true);
  runtime::Runtime rt(2);
  ManualClock clock;
  RecorderOptions options;
  options.now = clock.clock();
  options.audio.host = &host;
  auto recorder = std::make_shared<Recorder>(options);
  ASSERT_TRUE(recorder->start().ok());
  clock.advance(1000);
  auto out = rt.block_on(voice_stop(recorder, rt, std::string(64, 'a'), kName, false,
                                    []() -> runtime::Task<ConversationsOrFailure> {
                                      co_return qn::fail(conversations::ChatFailure::empty());
                                    }));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().json().dump(), R"({"kind":"Failed","detail":"nothing was recorded"})");
}

// An unpaced file source delivers ten minutes in moments; the store stops
// at exactly 300 s and the session goes on capturing.
TEST(Voice, TenMinutesStoreExactlyFiveMinutesOfSamples) {
  qn::net::testing::TempDir home;
  alsa_default(home,
               "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"/dev/zero\" "
               "format \"raw\" }");
  ManualClock clock;
  RecorderOptions options;
  options.now = clock.clock();
  // The cap is the point here, not the echo: a canceller that passes through
  // keeps ten minutes of frames quick under the sanitizers.
  struct PassThrough final : media::echo::EchoCanceller {
    void render(std::span<const std::int16_t>) override {}
    void capture(std::span<std::int16_t>) override {}
  };
  options.audio.canceller = [] { return std::make_unique<PassThrough>(); };
  auto recorder = std::make_shared<Recorder>(options);
  ASSERT_TRUE(recorder->start().ok());
  // Ten minutes of 20 ms frames.
  ASSERT_TRUE(wait_for([&] { return recorder->frames_seen() >= 30000; }, 60000))
      << recorder->frames_seen();
  clock.advance(600000);
  const auto stopped = recorder->stop(false, kName);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::int16_t>>(stopped));
  EXPECT_EQ(std::get<std::vector<std::int16_t>>(stopped).size(), kMaxSamples);
}

}  // namespace
}  // namespace ostrelid::voice
