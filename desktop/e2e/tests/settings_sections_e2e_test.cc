// The settings screen's cards that go beyond switches, end to end in one
// program start: blocked people, help, devices, ringtone and music with the
// previews heard on a null sink of a private sound server, the proxy form
// with a write that fails, and the diagnostic report copied to the X
// clipboard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/tests/test_dir.h"
#include "desktop/media/testing/pipewire_lab.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Walks through the settings cards in one long test on one program start, with a private sound
// server, a recorder on its speaker, a keyring and a WebDriver set up beforehand. Page actions go
// through clicks and synthetic events, and their results are read back through the command bridge,
// so what is shown and what is stored are checked apart. The blocks share that one program and its
// record, so their order matters: the report block reloads the page, and the proxy block, which
// ends by spoiling the settings file, comes last.
constexpr int kSlow = 30000;
const char* kHome = "document.querySelector('main.app #tab-chats') !== null";
// The proxy card stands for the whole settings screen: present means open, absent means closed.
const char* kOpen = "document.querySelector('[data-section=proxy]') !== null";

using ostrelid::testing::slurp;


// A JavaScript string literal of text.
std::string quoted(const std::string& text) { return json(text).dump(); }

using media::testing::LabStream;
using media::testing::PipewireLab;
// Both channels are counted, so a rate of 48000, for example, would give 96 values per millisecond
// and 1920 in a 20 ms window.
constexpr std::size_t kPerMs = media::testing::kLabRate * 2 / 1000;  // stereo samples
constexpr double kFloor = 300;  // RMS of 16-bit samples; silence reads 0

// What the speaker's sink plays, recorded from its monitor.
class Ear {
 public:
  // The callback holds a pointer to this object, so an Ear must not move or go away while its
  // stream runs. The lock is there because blocks can arrive while the test is reading.
  bool start(std::string* error) {
    stream_ = LabStream::record(
        "lab_spk_monitor",
        [this](std::span<const std::int16_t> block) {
          std::lock_guard lock(mutex_);
          heard_.insert(heard_.end(), block.begin(), block.end());
        },
        error, 2);
    return stream_ != nullptr;
  }
  // A mark is the number of values recorded so far. The recording only grows, so an old mark keeps
  // pointing at the same moment.
  std::size_t now() {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }
  // The loudest 20 ms between two marks.
  double loudest(std::size_t from, std::size_t to) {
    std::lock_guard lock(mutex_);
    double top = 0;
    // The end is cut to what has been recorded. Only whole windows are measured: a stretch of 50
    // ms gives those at 0 and 20 ms and leaves out the last 10 ms, and a stretch under 20 ms reads
    // 0.
    to = std::min(to, heard_.size());
    for (std::size_t at = from; at + 20 * kPerMs <= to; at += 20 * kPerMs) {
      double sum = 0;
      for (std::size_t i = at; i < at + 20 * kPerMs; ++i) sum += double(heard_[i]) * heard_[i];
      // Root mean square of the window, on the same scale as the samples: a steady value of 300
      // gives 300.
      top = std::max(top, std::sqrt(sum / double(20 * kPerMs)));
    }
    return top;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int16_t> heard_;
  // Declared last so that it is destroyed first, while the buffer and the mutex its callback uses
  // still exist.
  std::unique_ptr<LabStream> stream_;
};

class SettingsSections : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    env = desktop->home("sections", {{"LANGUAGE", "en"}});
    // The program's default sound device is the lab's pulse server, whose
    // default sink is "lab_spk".
    sound = std::make_unique<PipewireLab>();
    // The sound server has to be up before the recorder connects to it and before the program
    // starts, since the program takes its environment only at its start.
    ASSERT_TRUE(sound->ok()) << sound->error() << sound->logs();
    // The socket lies under the runtime directory of the test process itself, not under one named
    // in env.
    env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
    // Sends ALSA's default device to the pulse server as well, so sound opened through ALSA also
    // ends up on the lab's sink.
    std::ofstream(env.at("HOME") + "/.asoundrc") << "pcm.!default pulse\nctl.!default pulse\n";
    std::string error;
    ASSERT_TRUE(ear.start(&error)) << error;
    keyring = e2e::keyring(env, desktop->root() + "/keyring.log");
    ASSERT_TRUE(secrets_owned(env));
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
    // Expected texts for help and ringtone errors are looked up here by key, so rewording them
    // does not break the test.
    english = json::parse(slurp(fs::path(OSTRELID_STRINGS) / "en.json"));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no driver yet.
    if (driver) driver->close();
  }

  json command(const std::string& name, const json& args = json::object()) {
    // Runs inside the page as an asynchronous script, whose last argument is the callback that
    // ends it. A rejected fetch gives a string in place of the object.
    return driver->script(
        "const done = arguments[arguments.length - 1];"
        "fetch('ostrelid-ipc://localhost/" + name + "', {method: 'POST', body: JSON.stringify(" +
            args.dump() +
            "), headers: {'x-ostrelid-payload': 'json'}})"
            ".then(async r => done({status: r.status, body: await r.json()}), e => done(String(e)));",
        true);
  }
  json stored() { return command("settings_get")["body"]; }
  // Waits until the stored record's key holds value.
  bool stores(const std::string& key, const json& value) {
    // Polls for about 10 s, as the page stores a change some time after the event. A key missing
    // from the record reads as null, so it equals a null value.
    for (int i = 0; i < 200; ++i) {
      if (stored()[key] == value) return true;
      usleep(50000);
    }
    return false;
  }
  bool open_settings() {
    // Needs the home page, so it follows a start, a reload or a save that closed the screen.
    return driver->click(".brand button.icon-btn:not(.me)") && driver->wait_script(kOpen, kSlow);
  }
  std::string text(const std::string& css) {
    const json got = driver->script("return document.querySelector(" + quoted(css) + ")?.textContent.trim() ?? null;");
    // A missing element gives "(none)", which shows up in the failure message and stays distinct
    // from an element with empty text.
    return got.is_string() ? got.get<std::string>() : "(none)";
  }
  // Sets a field or select as typing or choosing does.
  void set(const std::string& css, const std::string& value, const std::string& event) {
    // Assigning a value by script fires no event, so the one the page listens for is sent by hand.
    // It bubbles, as a real one does, to reach handlers set on outer elements too.
    driver->script("const e = document.querySelector(" + quoted(css) + "); e.value = " + quoted(value) +
                   "; e.dispatchEvent(new Event(" + quoted(event) + ", {bubbles: true}));");
  }
  // Hands the hidden music field a file of these bytes (or of size zero
  // bytes) as the chooser does.
  void choose_music(const std::string& name, const std::string& bytes, std::size_t zeros = 0) {
    // The bytes travel as a JSON array of numbers, because audio data is not valid UTF-8 and could
    // not be dumped as a string. With zeros set, the bytes are ignored and the page makes the
    // buffer itself, which keeps a huge file out of the script.
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    driver->script("const input = document.querySelector('[data-key=ringtoneFile] input[type=file]');"
                   "const body = " + (zeros ? "new Uint8Array(" + std::to_string(zeros) + ")"
                                            : "new Uint8Array(" + json(data).dump() + ")") +
                   ";"
                   "const list = new DataTransfer(); list.items.add(new File([body], " + quoted(name) + "));"
                   "input.files = list.files; input.dispatchEvent(new Event('change', {bubbles: true}));");
  }
  // Works only after the test has put its counter into the page; a reload discards it.
  int uploads() { return driver->script("return window.__uploads;").get<int>(); }
  std::string clipboard() {
    return output_of("DISPLAY=" + desktop->env().at("DISPLAY") +
                     " timeout 5 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
  }
  fs::path data() const { return fs::path(env.at("XDG_DATA_HOME")) / "app.ostrelid.desktop"; }

  // Destruction runs upwards from the last member: the driver and the keyring go first, then the
  // recorder, and the sound server they played to and listened on goes last.
  std::unique_ptr<PipewireLab> sound;
  Ear ear;
  Env env;
  Child keyring;
  std::unique_ptr<WebDriver> driver;
  json english;
};

TEST_F(SettingsSections, BlockedHelpDevicesSoundsProxyAndReport) {
  // Two blocked by script, one not: the card lists the two in order.
  const std::string ann(64, 'a'), nameless(64, 'b'), kept(64, 'c');
  ASSERT_EQ(command("add_contact", {{"link", ann}, {"name", "Ann"}})["status"], 200);
  ASSERT_EQ(command("add_contact", {{"link", nameless}, {"name", ""}})["status"], 200);
  ASSERT_EQ(command("add_contact", {{"link", kept}, {"name", "Kit"}})["status"], 200);
  // Blocking answers true when it changed something, so this also proves neither key was blocked
  // before.
  for (const auto& key : {ann, nameless}) ASSERT_EQ(command("block", {{"key", key}})["body"], true);
  // Rows follow the answer's order: a name, else the display.
  const json people = command("contacts")["body"];
  std::string titles;
  for (const auto& person : people) {
    // Kit is skipped here, which leaves Ann and the nameless contact. The expected text is built
    // from the answer, for example "Ann|" and the other's display, so the test does not fix an
    // order of its own.
    if (person["blocked"] != true) continue;
    titles += (titles.empty() ? "" : "|") +
              (person["name"] == "" ? person["display"] : person["name"]).get<std::string>();
  }

  ASSERT_TRUE(open_settings());
  EXPECT_EQ(driver->script("return [...document.querySelectorAll('.column > section')]"
                           ".map(s => s.dataset.section).join(' ');"),
            "quality appearance sounds notifications privacy blocked computer help proxy language data");
  {
    SCOPED_TRACE("blocked");
    ASSERT_TRUE(driver->wait_script("document.querySelectorAll('[data-person]').length === 2", kSlow));
    EXPECT_EQ(driver->script("return [...document.querySelectorAll('[data-person] .title')]"
                             ".map(t => t.textContent).join('|');"),
              titles);
    // Each row carries the contact's key, and its button unblocks. Waiting for the count to drop
    // keeps the next click from hitting a list that is about to be redrawn.
    ASSERT_TRUE(driver->click("[data-person='" + ann + "'] button"));
    ASSERT_TRUE(driver->wait_script("document.querySelectorAll('[data-person]').length === 1", kSlow));
    ASSERT_TRUE(driver->click("[data-person='" + nameless + "'] button"));
    ASSERT_TRUE(driver->wait_script("document.querySelector('[data-blocked=none]') !== null", kSlow));
    EXPECT_EQ(text("[data-section=blocked] .title"), "Nobody is blocked");
  }
  {
    SCOPED_TRACE("help");
    ASSERT_TRUE(driver->click("[data-topic=calls] button"));
    ASSERT_TRUE(driver->click("[data-topic=sound] button"));
    // Collects the topics that are expanded. Had the first one stayed open, this would read
    // "calls,sound".
    EXPECT_EQ(driver->script("return [...document.querySelectorAll('[data-topic] button')]"
                             ".filter(b => b.ariaExpanded === 'true').map(b => b.parentNode.dataset.topic).join();"),
              "sound");
    EXPECT_EQ(driver->script("return document.querySelectorAll('.answer').length;"), 1);
    EXPECT_EQ(text("[data-topic=sound] .answer"), english["desktop_help_sound_body"]);
  }
  {
    SCOPED_TRACE("devices");
    const json listed = command("devices_list")["body"];
    // The default comes first, then the microphones in the order the command lists them.
    json expected = json::array({"This computer's default"});
    for (const auto& name : listed["microphones"]) expected.push_back(name);
    EXPECT_EQ(driver->script("return [...document.querySelectorAll('[data-device=microphone] option')]"
                             ".map(o => o.textContent);"),
              expected);
    // The last name is taken next, which needs a list that is not empty.
    ASSERT_FALSE(listed["microphones"].empty()) << listed.dump();
    const std::string last = listed["microphones"].back();
    set("[data-device=microphone] select", last, "change");
    EXPECT_TRUE(stores("microphone", last));
    set("[data-device=microphone] select", "", "change");
    // The default option has an empty value in the page and is stored as null, not as an empty
    // string.
    EXPECT_TRUE(stores("microphone", nullptr));
    // A stored speaker that is not connected stays shown and chosen.
    json record = stored();
    // Stored by command because the page offers no such device to choose. The page must then add
    // the name as a last option, or the select could not show it.
    record["speaker"] = "Gone headset";
    record["ringOutput"] = "Gone headset";
    ASSERT_EQ(command("settings_set", {{"next", record}})["status"], 200);
    for (const char* key : {"speaker", "ringOutput"}) {
      const std::string select = std::string("[data-device=") + key + "] select";
      EXPECT_TRUE(driver->wait_script("document.querySelector(" + quoted(select) + ").value === 'Gone headset'", kSlow))
          << key;
      EXPECT_EQ(text(select + " option:last-child"), "Gone headset") << key;
    }
  }
  {
    SCOPED_TRACE("ringtone and music");
    // Wraps the page's fetch to count uploads and passes each call on unchanged, so the program
    // still answers them.
    driver->script("window.__uploads = 0; const send = window.fetch;"
                   "window.fetch = (url, init) => { if (String(url).endsWith('/ringtone_set')) window.__uploads++;"
                   " return send(url, init); };");
    set("[data-key=ringtone] select", "custom", "change");
    // With no music file yet, "custom" is only shown: the file button asks for one and the stored
    // ringtone must stay as it was.
    EXPECT_EQ(driver->script("return document.querySelector('[data-key=ringtone] select').value;"), "custom");
    EXPECT_EQ(driver->script("return document.querySelector('[data-key=ringtoneFile] .btn').classList.contains('asking');"),
              true);
    // Gives a wrong write time to arrive; without the pause the next check could pass too early.
    usleep(300000);
    EXPECT_EQ(stored()["ringtone"], "classic");
    set("[data-key=ringtone] select", "bell", "change");
    EXPECT_TRUE(stores("ringtone", "bell"));
    EXPECT_EQ(driver->script("return document.querySelector('[data-key=ringtoneFile] .btn').classList.contains('asking');"),
              false);

    {
      SCOPED_TRACE("previews");
      const auto label = [&](const std::string& which) { return text("[data-preview=" + which + "]"); };
      // Heard after a mark, as soon as the sound server passes it on: a
      // loaded run starts a stream later than an idle one.
      const auto heard_after = [&](std::size_t from) {
        // The end of the stretch is read anew on each try, so it grows until a window is loud
        // enough or 10 s have passed.
        return qn::net::testing::wait_for([&] { return ear.loudest(from, ear.now()) > kFloor; }, 10000);
      };
      // Taken before the click, so the very start of the tone falls after the mark.
      std::size_t mark = ear.now();
      ASSERT_TRUE(driver->click("[data-preview=ring]"));
      EXPECT_EQ(label("ring"), "Stop");
      EXPECT_TRUE(heard_after(mark));
      mark = ear.now();
      ASSERT_TRUE(driver->click("[data-preview=ringback]"));
      // Starting one preview ends the other, so the first label is back without a click on it.
      EXPECT_EQ(label("ring"), "Play ringtone");
      EXPECT_EQ(label("ringback"), "Stop");
      // Stopped while its tone sounds (past the ringtone's last 200 ms):
      // silent within 200 ms.
      EXPECT_TRUE(heard_after(mark + 300 * kPerMs));
      ASSERT_TRUE(driver->click("[data-preview=ringback]"));
      mark = ear.now();
      EXPECT_EQ(label("ringback"), "Play ringback");
      usleep(800000);
      // Shows that the tone was sounding just before the stop. Otherwise the silence checked next
      // could be a mere pause in the ringback.
      EXPECT_GT(ear.loudest(mark - 300 * kPerMs, mark), kFloor);
      // The first 200 ms are left out, since sound already handed to the server still plays to its
      // end.
      EXPECT_LT(ear.loudest(mark + 200 * kPerMs, mark + 800 * kPerMs), kFloor);

      // The label returns after 12 s, though the end tone is long over. The
      // page's 12 s begin within the click, so the clock starts before it.
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(driver->click("[data-preview=ended]"));
      EXPECT_EQ(label("ended"), "Stop");
      ASSERT_TRUE(driver->wait_script("document.querySelector('[data-preview=ended]').textContent.trim() === "
                                      "'Play end tone'",
                                      kSlow));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
      // The lower bound leaves 100 ms for timer rounding; the upper one leaves 2 s for the polling
      // and a busy machine.
      EXPECT_GE(took, 11900);
      EXPECT_LT(took, 14000);
    }

    set("[data-key=ringVolume] input", "35", "change");
    // The field's text "35" has to arrive as the number 35; the JSON comparison would not accept a
    // string.
    EXPECT_TRUE(stores("ringVolume", 35));

    const fs::path folder = env.at("HOME");
    // One file of 3 s that is long enough and one of 0.2 s that is not. With only errors logged,
    // ffmpeg prints nothing when it succeeds.
    for (const auto& [name, seconds] : {std::pair{"tone.wav", "3"}, std::pair{"blip.wav", "0.2"}}) {
      ASSERT_EQ(output_of("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
                          std::string(seconds) + " -ar 8000 -ac 1 " + (folder / name).string()),
                "");
    }
    const std::string tone = slurp(folder / "tone.wav");
    // Choosing the same file a second time must upload it again, so the count has to equal the
    // round.
    for (int round = 1; round <= 2; ++round) {
      choose_music("tone.wav", tone);
      ASSERT_TRUE(driver->wait_script("window.__uploads === " + std::to_string(round), kSlow));
      EXPECT_TRUE(driver->wait_script("document.querySelector('[data-key=ringtoneFile] .title').textContent === 'tone.wav'",
                                      kSlow));
    }
    EXPECT_TRUE(stores("ringtone", "custom"));
    EXPECT_EQ(stored()["ringtoneFile"], "tone.wav");
    EXPECT_EQ(driver->script("return document.querySelector('[data-key=ringtone] select').value;"), "custom");

    const auto refused = [&](const std::string& key) {
      return driver->wait_script("document.querySelector('.ringtone-error')?.textContent === " +
                                     quoted(english[key].get<std::string>()),
                                 kSlow);
    };
    // The name promises music but the bytes are words, so a refusal shows that the content is what
    // counts.
    choose_music("notes.mp3", "these are words, not sound\n");
    EXPECT_TRUE(refused("desktop_ringtone_cannot_play"));
    choose_music("blip.wav", slurp(folder / "blip.wav"));
    EXPECT_TRUE(refused("desktop_ringtone_too_short"));
    const int before = uploads();
    // 40 MiB is 41943040 bytes, so this file is one byte over.
    choose_music("film.mp4", "", 41943041);
    EXPECT_TRUE(refused("desktop_ringtone_too_big"));
    // The page turns the big file away itself, without sending it. The 4 uploads before it are
    // tone.wav twice, notes.mp3 and blip.wav, so those two were refused only after being sent.
    EXPECT_EQ(uploads(), before);
    EXPECT_EQ(before, 4);
    // The refusals leave the last good file in place.
    EXPECT_EQ(stored()["ringtoneFile"], "tone.wav");
  }
  {
    SCOPED_TRACE("diagnostic report");
    EXPECT_EQ(driver->script("return document.querySelector('[data-key=diagnostics]');"), nullptr);
    // The mode is kept in the page's storage; the next start of the page
    // reads it.
    driver->script("localStorage.setItem('debugMode', '1'); location.reload();");
    // The old page still shows the settings sections, so asking for none of them makes sure it is
    // the reloaded page that has reached home.
    ASSERT_TRUE(driver->wait_script(std::string("document.querySelector('[data-section]') === null && ") + kHome,
                                    kSlow));
    ASSERT_TRUE(open_settings());
    ASSERT_TRUE(driver->wait_script("document.querySelector('[data-key=diagnostics]') !== null", kSlow));
    // Fetched apart from the one the dialog shows. The two must agree to the letter, so the report
    // may not change between two requests.
    const std::string report = command("diagnostics_report")["body"];
    ASSERT_TRUE(driver->click("[data-key=diagnostics] button"));
    ASSERT_TRUE(driver->wait_script("document.querySelector('.report') !== null", kSlow));
    EXPECT_EQ(driver->script("return document.querySelector('.report').textContent;"), report);
    // Kept in lines, wrapped, and scrolled beyond 320 px.
    EXPECT_EQ(driver->script("const s = getComputedStyle(document.querySelector('.report'));"
                             "return [s.whiteSpace, s.maxHeight, s.overflowY].join();"),
              "pre-wrap,320px,auto");
    ASSERT_TRUE(driver->click(".dialog .copy"));
    EXPECT_TRUE(driver->wait_script("document.querySelector('.dialog .copy').textContent === 'Copied'", kSlow));
    // Read by xclip from outside the program, so the "Copied" label is not taken at its word.
    EXPECT_EQ(clipboard(), report);
    // The dialog must close in two ways, by Escape here and by a click beside it below, so it is
    // opened twice.
    driver->script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
    EXPECT_TRUE(driver->wait_script("document.querySelector('.dialog') === null", kSlow));
    ASSERT_TRUE(driver->click("[data-key=diagnostics] button"));
    ASSERT_TRUE(driver->wait_script("document.querySelector('.dialog') !== null", kSlow));
    driver->script("document.querySelector('.backdrop').click();");
    EXPECT_TRUE(driver->wait_script("document.querySelector('.dialog') === null", kSlow));
  }
  {
    SCOPED_TRACE("proxy");
    // Tells only that the click was made. Whether the record was accepted shows in the screen
    // closing, or staying open.
    const auto save = [&] { return driver->click("[data-section=proxy] .save"); };
    const auto closed = [&] { return driver->wait_script("document.querySelector('[data-section=proxy]') === null", kSlow); };
    // An empty host stores "none", whatever the switch.
    set("[data-section=proxy] input[name=host]", "   ", "input");
    ASSERT_TRUE(save());
    ASSERT_TRUE(closed());
    EXPECT_EQ(stored()["proxy"]["kind"], "none");

    ASSERT_TRUE(open_settings());
    set("[data-section=proxy] input[name=host]", " proxy.lan ", "input");
    // This click turns the switch off: the stored kind below is "http", and the box is unchecked
    // when the screen opens again.
    ASSERT_TRUE(driver->click("[data-key=socks5] input"));
    set("[data-section=proxy] input[name=port]", "8080", "input");
    ASSERT_TRUE(save());
    ASSERT_TRUE(closed());
    // The spaces around the host are gone and the port is a number, not text.
    EXPECT_EQ(stored()["proxy"], json({{"kind", "http"}, {"host", "proxy.lan"}, {"port", 8080},
                                       {"username", ""}, {"password", ""}}));

    ASSERT_TRUE(open_settings());
    EXPECT_EQ(driver->script("return document.querySelector('[data-key=socks5] input').checked;"), false);
    set("[data-section=proxy] input[name=port]", "", "input");
    ASSERT_TRUE(save());
    ASSERT_TRUE(closed());
    // An empty port field is stored as 0.
    EXPECT_EQ(stored()["proxy"]["port"], 0);

    // The field refuses a port out of range: nothing is sent.
    ASSERT_TRUE(open_settings());
    set("[data-section=proxy] input[name=port]", "70000", "input");
    // The click itself succeeds even though the form then refuses 70000, which is above the
    // highest port, 65535.
    ASSERT_TRUE(save());
    // Time for a wrong request to land before the screen and the record are checked.
    usleep(300000);
    EXPECT_EQ(driver->script(std::string("return ") + kOpen + ";"), true);
    EXPECT_EQ(stored()["proxy"]["port"], 0);

    // A write that fails: the screen stays, with the alert and no tick.
    fs::remove(data() / "settings.json");
    // A directory with something in it takes the file's place, so a file can be neither written
    // there nor renamed over it.
    fs::create_directories(data() / "settings.json" / "in the way");
    set("[data-section=proxy] input[name=port]", "3128", "input");
    ASSERT_TRUE(save());
    EXPECT_TRUE(driver->wait_script("document.querySelector('.column > .alert') !== null", kSlow));
    usleep(300000);
    EXPECT_EQ(driver->script(std::string("return ") + kOpen + ";"), true);
    EXPECT_EQ(driver->script("return document.querySelector('[data-section=proxy] .save svg');"), nullptr);
    // The settings file cannot be read now, so this answer comes from the record the program
    // holds, which the failed write must leave unchanged.
    EXPECT_EQ(stored()["proxy"]["port"], 0);
    // A device chosen then springs back to what is stored.
    set("[data-device=microphone] select", "pulse", "change");
    // The stored microphone is null, shown as the empty default option, so that is where the
    // select must return.
    EXPECT_TRUE(driver->wait_script("document.querySelector('[data-device=microphone] select').value === ''", kSlow));
    EXPECT_EQ(stored()["microphone"], nullptr);
    // The directory is not empty, so it takes remove_all to clear it.
    fs::remove_all(data() / "settings.json");
  }
}

}  // namespace
}  // namespace ostrelid::e2e
