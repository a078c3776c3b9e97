// The video commands on this build, which captures no video: the running
// call's session over a real engine call, the camera controls, and the
// router's refusals of bad arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "desktop/media/video_session.h"
#include "desktop/tests/call_pair.h"
#include "desktop/tests/test_dir.h"
#include "desktop/test_video.h"
#include "desktop/video.h"

namespace ostrelid::video {
namespace {

using nlohmann::json;
using ostrelid::testing::CallPair;
using ostrelid::testing::command;
using qn::net::testing::wait_for;

// The route text handed to each Session::start in these tests; no expectation reads it back.
constexpr char kDirect[] = "host 127.0.0.1:40000 -> host 127.0.0.1:40001";

// A minimal app handle: it has no data directory, ignores exit, and remembers each channel it
// makes by id, so a test can pull from the very channel a command was given.
class App final : public commands::AppHandle {
 public:
  std::optional<std::string> data_dir(std::string&) override { return std::nullopt; }
  commands::States& states() override { return registry; }
  std::shared_ptr<commands::Channel> channel(std::uint64_t id) override {
    // Asking for an id again makes a fresh channel and replaces the remembered one, so the tests
    // give each attached channel its own id.
    return channels[id] = std::make_shared<commands::Channel>(4, nullptr);
  }
  void exit(int) override {}
  commands::States registry;
  std::map<std::uint64_t, std::shared_ptr<commands::Channel>> channels;
};

// Copies the whole lens into JSON so that it can be compared in one go. The lens belongs to the
// process, not to an App, so a new App does not reset it and the counts expected below start from
// an untouched lens.
json lens_now() {
  return media::video::lens_state().with([](const media::video::Lens& l) {
    return json{{"focus", l.focus ? json(*l.focus) : json(nullptr)}, {"zoom", l.zoom},
                {"x", l.point_x}, {"y", l.point_y}, {"switches", l.switches}, {"taps", l.taps}};
  });
}

TEST(VideoCommands, WithoutACallTheSessionCommandsRefuse) {
  App app;
  // Asking for the state without a call is no error: the answer is null, unlike the two commands
  // below.
  EXPECT_EQ(command(app, "video_state").json(), nullptr);
  for (const char* name : {"video_answer", "video_camera"}) {
    // One argument object serves both commands. Getting "no call" back shows that the key a
    // command does not use raises no argument error.
    const auto out = command(app, name, {{"accept", true}, {"on", true}});
    ASSERT_TRUE(out.known) << name;
    EXPECT_TRUE(out.failed()) << name;
    EXPECT_EQ(out.json(), "no call") << name;
  }
}

TEST(VideoCommands, ARealCallOnThisBuildHidesTheCameraButton) {
  // The expected state below holds only where video is not possible, so the test stops here on a
  // build that has it.
  ASSERT_FALSE(media::video::capable());
  App app;
  CallPair pair;
  pair.start();
  ASSERT_TRUE(pair.in_call());
  // The commands find their session through current(), so the guard must stay alive for the rest
  // of the test.
  media::video::Guard guard(media::video::Session::start(pair.a, kDirect, false));
  ASSERT_NE(media::video::current(), nullptr);
  EXPECT_FALSE(media::video::current()->has_receiver()) << "no receive thread without video";

  // Switching the camera on reports success even here, because set_camera has no result to pass
  // on; the state that follows still says the camera is off.
  const auto on = command(app, "video_camera", {{"on", true}});
  EXPECT_FALSE(on.failed());
  EXPECT_EQ(on.json(), nullptr);
  const auto state = command(app, "video_state");
  // Compares the raw text, which also pins the order of the keys and the written form of the zoom,
  // 1.0 rather than 1.
  EXPECT_EQ(state.answer.json,
            R"({"button":"hidden","camera":false,"share":"off","peerShare":"none",)"
            R"("peerSending":false,"active":false,"askPerson":false,"waiting":false,"cameras":0,)"
            R"("zoom":1.0,"zoomLabel":"1×","focus":null})");

  // Nothing is pending from the peer: the engine's refusal, as text.
  const auto answer = command(app, "video_answer", {{"accept", true}});
  EXPECT_TRUE(answer.failed());
  EXPECT_EQ(answer.json(), "not valid in this state");
  // The peer hears that this side cannot do video.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(pair.b->video_peer(), 0u);
}

TEST(VideoCommands, CameraControlsKeepTheirValuesWithoutACall) {
  App app;
  // Runs a command that must succeed and returns its answer: null for the focus and switch
  // commands, the resulting zoom for the zoom commands.
  auto run = [&](const std::string& name, const json& args = json::object()) {
    const auto out = command(app, name, args);
    EXPECT_FALSE(out.failed()) << name << " " << out.answer.json;
    return out.json();
  };
  // Both coordinates lie outside 0 to 1, so 1.7 is stored as 1.0 and -0.2 as 0.0, and the tap
  // still counts.
  EXPECT_EQ(run("video_focus_at", {{"x", 1.7}, {"y", -0.2}}), nullptr);
  EXPECT_EQ(lens_now()["x"], 1.0);
  EXPECT_EQ(lens_now()["y"], 0.0);
  EXPECT_EQ(lens_now()["taps"], 1);
  EXPECT_EQ(run("video_focus", {{"value", 42}}), nullptr);
  EXPECT_EQ(lens_now()["focus"], 42);
  EXPECT_EQ(run("video_focus", {{"value", nullptr}}), nullptr);
  EXPECT_EQ(lens_now()["focus"], nullptr);
  // A missing value is the same: automatic focus.
  EXPECT_EQ(run("video_focus", {{"value", 7}}), nullptr);
  EXPECT_EQ(run("video_focus"), nullptr);
  EXPECT_EQ(lens_now()["focus"], nullptr);
  EXPECT_EQ(run("video_switch_camera"), nullptr);
  EXPECT_EQ(lens_now()["switches"], 1);

  // Zero notches change nothing, which makes this a way to read the current zoom.
  EXPECT_EQ(run("video_zoom_wheel", {{"notches", 0}}), 1.0);
  EXPECT_EQ(run("video_zoom_wheel", {{"notches", 1}}), 1.1) << "the float's own shortest text";
  // A huge count stops at the upper limit, and the zero notches after it show that 4.0 was stored,
  // not just answered.
  EXPECT_EQ(run("video_zoom_wheel", {{"notches", 1e9}}), 4.0);
  EXPECT_EQ(run("video_zoom_wheel", {{"notches", 0}}), 4.0);
  EXPECT_EQ(lens_now()["x"], 1.0) << "the wheel does not recentre";
  // From 4.0 the step wraps round to 1.0, and arriving there moves the point from the tapped (1.0,
  // 0.0) back to the centre.
  EXPECT_EQ(run("video_zoom_step"), 1.0);
  EXPECT_EQ(lens_now()["x"], 0.5);
  EXPECT_EQ(lens_now()["y"], 0.5);
  EXPECT_EQ(run("video_zoom_step"), 2.0);
  // Downwards the zoom stops at 1.0, and further negative notches leave it there.
  EXPECT_EQ(run("video_zoom_wheel", {{"notches", -1e300}}), 1.0);
  EXPECT_EQ(run("video_zoom_wheel", {{"notches", -3}}), 1.0);
}

TEST(VideoCommands, BadArgumentsGetTheArgumentErrorAndChangeNothing) {
  App app;
  // The whole lens is kept for the comparison at the end, so a refused command that altered even a
  // counter would show.
  const json before = lens_now();
  // One bad call and its exact error text. The rows tell a wrong type from a wrong value: 1.5 is
  // not an integer at all, while 4294967296, which is 2 to the power 32, is one that does not fit.
  // A null is refused for notches although video_focus accepts it.
  struct Row {
    const char* name;
    json args;
    const char* error;
  } rows[] = {
      {"video_answer", json::object(),
       "invalid args `accept` for command `video_answer`: command video_answer missing required "
       "key accept"},
      {"video_camera", {{"on", "yes"}},
       "invalid args `on` for command `video_camera`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"video_focus", {{"value", 1.5}},
       "invalid args `value` for command `video_focus`: invalid type: floating point `1.5`, "
       "expected i32"},
      {"video_focus", {{"value", 4294967296LL}},
       "invalid args `value` for command `video_focus`: invalid value: integer `4294967296`, "
       "expected i32"},
      {"video_focus_at", {{"x", 0.2}},
       "invalid args `y` for command `video_focus_at`: command video_focus_at missing required "
       "key y"},
      {"video_focus_at", {{"x", "0.2"}, {"y", 0.1}},
       "invalid args `x` for command `video_focus_at`: invalid type: string \"0.2\", expected f64"},
      {"video_zoom_wheel", {{"notches", nullptr}},
       "invalid args `notches` for command `video_zoom_wheel`: invalid type: null, expected f64"},
      {"video_attach", {{"remote", {{"__ostrelidChannel", 1}}}},
       "invalid args `local` for command `video_attach`: command video_attach missing required "
       "key local"},
      {"video_attach", {{"remote", 3}, {"local", {{"__ostrelidChannel", 2}}}},
       "invalid args `remote` for command `video_attach`: invalid type: integer `3`, expected a "
       "channel reference"},
  };
  for (const auto& row : rows) {
    const auto out = command(app, row.name, row.args);
    ASSERT_TRUE(out.known) << row.name;
    EXPECT_TRUE(out.failed()) << row.name;
    EXPECT_EQ(out.json(), row.error) << row.name;
  }
  EXPECT_EQ(lens_now(), before);
  // The attached pair is never cleared once set, so in a shared process this must run before the
  // tests that attach channels.
  EXPECT_FALSE(screens());
}

TEST(VideoCommands, AttachReplacesTheChannelsAndEndsThePreviousOnes) {
  App app;
  // An object with this one key is a channel reference; the id in it is what App::channel
  // receives.
  const json first = {{"remote", {{"__ostrelidChannel", 1}}}, {"local", {{"__ostrelidChannel", 2}}}};
  EXPECT_EQ(command(app, "video_attach", first).json(), nullptr);
  auto held = screens();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->remote, app.channels[1]);
  const json second = {{"remote", {{"__ostrelidChannel", 3}}}, {"local", {{"__ostrelidChannel", 4}}}};
  EXPECT_EQ(command(app, "video_attach", second).json(), nullptr);
  EXPECT_EQ(screens()->local, app.channels[4]);
  // The replaced pair reports its end, while the new one is merely empty: still open, with nothing
  // queued.
  EXPECT_EQ(app.channels[1]->pull().kind, commands::Channel::Pulled::Kind::End);
  EXPECT_EQ(app.channels[2]->pull().kind, commands::Channel::Pulled::Kind::End);
  EXPECT_EQ(app.channels[3]->pull().kind, commands::Channel::Pulled::Kind::Empty);
}

// The stand-in of automated runs: the file's state during a call only, and
// test cards in both channels, the local one turned and mirrored.
TEST(VideoCommands, TheTestStandInAnswersTheFileAndStreamsCards) {
  ostrelid::testing::TestDir dir;
  const std::string file = dir.path() + "/video.json";
  // The turns and mirror keys shape the local card only; they do not appear in the state answered
  // below.
  std::ofstream(file) << R"({"button":"on","camera":true,"peerSending":true,"turns":5,"mirror":true})";
  ASSERT_EQ(setenv("OSTRELID_TEST_VIDEO", file.c_str(), 1), 0);
  App app;
  // The variable is set and a call is up, yet with the switch off the session's own state must
  // answer.
  test_video::enable(false);
  CallPair pair;
  pair.start();
  ASSERT_TRUE(pair.in_call());
  media::video::Guard guard(media::video::Session::start(pair.a, kDirect, false));
  EXPECT_EQ(command(app, "video_state").json()["button"], "hidden") << "honoured only when automated";

  test_video::enable(true);
  EXPECT_EQ(command(app, "video_state").answer.json, R"({"button":"on","camera":true,"peerSending":true})");
  const json attach = {{"remote", {{"__ostrelidChannel", 11}}}, {"local", {{"__ostrelidChannel", 12}}}};
  EXPECT_EQ(command(app, "video_attach", attach).json(), nullptr);
  // The cards arrive from elsewhere in their own time, so this pulls until a message comes. If
  // none does, the size checks below end the test before any byte is indexed.
  auto pulled = [&](std::uint64_t id) {
    commands::Channel::Pulled out;
    EXPECT_TRUE(wait_for([&] {
      out = app.channels[id]->pull();
      return out.kind == commands::Channel::Pulled::Kind::Message;
    }, 5000));
    return out.message.body;
  };
  const auto remote = pulled(11);
  // A 20-byte header, then one brightness byte per pixel and half as many again for colour: 20 +
  // 460800 bytes here.
  ASSERT_EQ(remote.size(), 20u + 640 * 480 * 3 / 2);
  // The width is stored low byte first: 640 is 128 + 2 * 256.
  EXPECT_EQ(remote[0] | remote[1] << 8, 640);
  EXPECT_EQ(remote[16], 0);
  EXPECT_EQ(remote[20], 235) << "the white marker at the top left";
  // Skips the header and 200 full rows, then reads column 100.
  EXPECT_EQ(remote[20 + 200 * 640 + 100], 210) << "the second (yellow) bar";
  const auto local = pulled(12);
  ASSERT_EQ(local.size(), 20u + 320 * 240 * 3 / 2);
  // Byte 16 carries the turns and byte 17 the mirroring: 5 in the file becomes 5 & 3 = 1. The
  // remote card above stays at 0.
  EXPECT_EQ(local[16], 1) << "turns keep their low two bits";
  EXPECT_EQ(local[17], 1);

  // A bad file falls back to the session's own state.
  std::ofstream(file) << "[1,";
  EXPECT_EQ(command(app, "video_state").json()["button"], "hidden");
  // The switch and the variable outlive the test, so both are put back; switching off also ends
  // the card stream, whose check asks for the path.
  test_video::enable(false);
  unsetenv("OSTRELID_TEST_VIDEO");
}

// A late drop of an old call's guard leaves the newer call's session.
TEST(VideoCommands, DroppingAnOldGuardKeepsTheNewerSession) {
  CallPair first, second;
  // Held by pointer so that it can be dropped first; plain locals would go in reverse order, the
  // newer guard before the older.
  auto old_guard = std::make_unique<media::video::Guard>(
      media::video::Session::start(first.a, kDirect, false));
  auto old_session = media::video::current();
  media::video::Guard new_guard(media::video::Session::start(second.a, kDirect, false));
  // The newer session is already the current one while the older guard still lives.
  auto new_session = media::video::current();
  EXPECT_NE(old_session, new_session);
  old_guard.reset();
  EXPECT_EQ(media::video::current(), new_session);
}

}  // namespace
}  // namespace ostrelid::video
