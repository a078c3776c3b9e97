// Sending more than text and acting on lines, end to end through one
// program's window: the composer's choosers, drops and pastes, the line
// tools and the conversation's dialogs, against a peer made of the test chat
// stack on the loopback rendezvous server.
#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/rendezvous/deployment.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/e2e/window_reads.h"
#include "desktop/media/testing/pipewire_lab.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::entry;
using chat::messenger::testing::test_server;
using nlohmann::json;

constexpr int kSlow = 30000;
const char* kComposer = ".thread form.composer textarea";
const char* kFileName = ".thread .lines button.file .name";
const char* kDialog = "//div[@role='dialog']";

void write_file(const std::string& path, std::size_t size, char fill = 'x') {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

class ComposeEndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    server = test_server();
    const std::string deployment =
        deployment_file(desktop->root(), server->base_url(), server->pin());
    Env extra = extra_env();
    extra["LANGUAGE"] = "en";
    extra["OSTRELID_DEPLOYMENT"] = deployment;
    program = std::make_unique<Program>(*desktop, "one", extra);
    ASSERT_TRUE(program->ready());
    before_start();
    peer = ChatStack::open(rt, desktop->root() + "/peer", {.servers = {entry(*server)}});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(program->start(OSTRELID_BINARY, kSlow)) << program->log();
    auto fp = qn::identity::Fingerprint::from_hex(program->key());
    ASSERT_TRUE(fp);
    me = *fp;
    ASSERT_EQ(page().post("add_contact", {{"link", peer->hex()}, {"name", "Pe"}})["status"], 200);
    ASSERT_TRUE(wait_until([&] { return rt.block_on(peer->registered()); }));
  }
  void TearDown() override {
    program.reset();
    peer.reset();
  }

  virtual Env extra_env() const { return {}; }
  virtual void before_start() {}
  WebDriver& page() { return program->page(); }

  // open_conversation goes to the contact's conversation as a person does:
  // the people tab, then the contact's row.
  void open_conversation(const std::string& name = "Pe") {
    ASSERT_TRUE(press(page(), "#tab-people"));
    ASSERT_TRUE(press(page(), ".people li.row[aria-label=" + name + "] .row-main"));
    ASSERT_TRUE(wait_shown(page(), kComposer));
  }

  // The peer's copy of the conversation, by kind, once count have arrived.
  bool peer_has(chat::Kind kind, std::size_t count, const std::string& text = "") {
    return wait_until([&] {
      std::size_t n = 0;
      for (const auto& l : peer->lines(me)) {
        if (l.kind == kind && (text.empty() || l.text == text)) ++n;
      }
      return n >= count;
    });
  }
  std::string peer_lines() {
    std::string out;
    for (const auto& l : peer->lines(me)) {
      out += std::string(chat::word(l.kind)) + " " + l.text + "\n";
    }
    return out;
  }
  json alert() { return shown_text(page(), ".thread .alert"); }
  // photos_shown: the conversation shows count photo lines, drawn or on
  // their way.
  bool photos_shown(int count, int ms = kSlow) {
    return page().wait_script(
        "document.querySelectorAll('.thread .lines :is(button.photo, "
        "p.placeholder)').length === " +
            std::to_string(count),
        ms);
  }
  bool send(const std::string& text) {
    return rt.block_on(peer->messenger().send_text_as(me, text, false)).ok();
  }

  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  runtime::Runtime rt{4};
  std::unique_ptr<ChatStack> peer;
  std::unique_ptr<Program> program;
  qn::identity::Fingerprint me;
};

// With WebKit's stand-in camera, which the program allows only under
// automation with the test variable.
class ComposeWithCamera : public ComposeEndToEnd {
 protected:
  Env extra_env() const override { return {{"OSTRELID_TEST_MOCK_CAMERA", "1"}}; }
};

TEST_F(ComposeWithCamera, TakeAPhotoSendsAPhotoLine) {
  open_conversation();
  ASSERT_TRUE(press(page(), ".thread form.composer button[aria-label='Send a photo']"));
  ASSERT_TRUE(press_button(page(), "Take a photo", kDialog));
  // The button waits for the camera to play.
  ASSERT_TRUE(
      page().wait_script("document.querySelector('.dialog video.live') && "
                         "!document.querySelector('.dialog .btn-primary').disabled",
                         kSlow))
      << shown_text(page(), ".dialog").dump();
  ASSERT_TRUE(page().click(".dialog .btn-primary"));
  EXPECT_TRUE(photos_shown(1)) << shown_text(page(), ".thread .lines").dump();
  EXPECT_TRUE(page().wait_script("!document.querySelector('.dialog')", 5000));
  EXPECT_EQ(alert(), nullptr) << alert().dump();
}

// Without it there is no camera: the dialog says so and offers only Cancel.
TEST_F(ComposeEndToEnd, WithoutACameraTheDialogSaysSo) {
  open_conversation();
  ASSERT_TRUE(press(page(), ".thread form.composer button[aria-label='Send a photo']"));
  ASSERT_TRUE(press_button(page(), "Take a photo", kDialog));
  EXPECT_TRUE(
      wait_shown(page(), ".dialog .alert", "This device has no camera to scan with.", 10000))
      << shown_text(page(), ".dialog").dump();
  EXPECT_EQ(page().script("return document.querySelectorAll('.dialog .actions button').length"), 1);
  ASSERT_TRUE(press_button(page(), "Cancel", kDialog));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.dialog')", 5000));
}

TEST_F(ComposeEndToEnd, ChoosersDropsAndPastesSendWhatTheyCarry) {
  open_conversation();
  const std::string dir = desktop->root() + "/files";
  fs::create_directories(dir);
  for (const char* name : {"one.jpg", "two.png", "picture.jpg"}) {
    ASSERT_EQ(
        std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " +
                     dir + "/" + name)
                        .c_str()),
        0);
  }
  write_file(dir + "/notes.txt", 1200);

  // Two photos from the photo chooser, a text and a picture from the file
  // chooser: the picture picked as a file goes as a file.
  ASSERT_TRUE(
      page().type(".thread input[data-chooser=photo]", dir + "/one.jpg\n" + dir + "/two.png"));
  EXPECT_TRUE(photos_shown(2)) << shown_text(page(), ".thread .lines").dump();
  ASSERT_TRUE(
      page().type(".thread input[data-chooser=file]", dir + "/notes.txt\n" + dir + "/picture.jpg"));
  EXPECT_TRUE(wait_shown(page(), kFileName, "notes.txt"));
  EXPECT_TRUE(wait_shown(page(), kFileName, "picture.jpg"));
  EXPECT_FALSE(photos_shown(3, 500));
  EXPECT_EQ(alert(), nullptr) << alert().dump();

  // A drag of files shows the overlay; the drop sends them.
  const auto drag = [&](const std::string& type, const std::string& name) {
    page().script(
        "const dt = new DataTransfer();"
        "dt.items.add(new File(['dropped words'], " +
        json(name).dump() +
        ", {type: 'text/plain'}));"
        "document.querySelector('.thread').dispatchEvent("
        "new DragEvent(" +
        json(type).dump() + ", {bubbles: true, cancelable: true, dataTransfer: dt}));");
  };
  drag("dragenter", "dropped.txt");
  EXPECT_TRUE(wait_shown(page(), ".thread .drop", "Drop to send", 5000));
  drag("drop", "dropped.txt");
  EXPECT_TRUE(page().wait_script("!document.querySelector('.thread .drop')", 5000));
  EXPECT_TRUE(wait_shown(page(), kFileName, "dropped.txt"));

  // A picture pasted into the field goes as a photo, whatever its name's case.
  page().script(
      "const bytes = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUl"
      "EQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), c => c.charCodeAt(0));"
      "const dt = new DataTransfer();"
      "dt.items.add(new File([bytes], 'photo.PNG', {type: 'image/png'}));"
      "const e = new Event('paste', {bubbles: true, cancelable: true});"
      "Object.defineProperty(e, 'clipboardData', {value: dt});"
      "document.querySelector('" +
      std::string(kComposer) + "').dispatchEvent(e);");
  EXPECT_TRUE(photos_shown(3)) << shown_text(page(), ".thread .lines").dump();
  EXPECT_FALSE(wait_shown(page(), kFileName, "photo.PNG", 500));

  // Over the limit by one byte: refused before reading, naming the limit.
  write_file(dir + "/big.bin", 25'600'001);
  ASSERT_TRUE(page().type(".thread input[data-chooser=file]", dir + "/big.bin"));
  EXPECT_TRUE(wait_shown(page(), ".thread .alert", "25.6 MB", 10000)) << alert().dump();
  EXPECT_FALSE(wait_shown(page(), kFileName, "big.bin", 1500));

  // Files over 1 MB go phone to phone only, and the notice says so: at
  // 1,000,000 bytes no notice, one byte more and it shows.
  const std::string notice = "Files over 1 MB travel phone to phone only";
  write_file(dir + "/exact.bin", 1'000'000);
  ASSERT_TRUE(page().type(".thread input[data-chooser=file]", dir + "/exact.bin"));
  ASSERT_TRUE(wait_shown(page(), kFileName, "exact.bin"));
  EXPECT_FALSE(wait_shown(page(), ".thread .toast", notice, 500))
      << shown_text(page(), ".thread .toast").dump();
  write_file(dir + "/over.bin", 1'000'001);
  ASSERT_TRUE(page().type(".thread input[data-chooser=file]", dir + "/over.bin"));
  EXPECT_TRUE(wait_shown(page(), ".thread .toast", notice, 10000))
      << shown_text(page(), ".thread .toast").dump();
  ASSERT_TRUE(wait_shown(page(), kFileName, "over.bin"));

  // The peer has no direct link, so it waits; "Resume now" asks again.
  count_commands(page());
  const std::string over =
      "[...document.querySelectorAll('.thread .line.mine')].find(l => "
      "l.querySelector('button.file .name')?.textContent === 'over.bin')";
  ASSERT_TRUE(
      page().wait_script(over + "?.querySelector(\"button[aria-label='Resume now']\")", kSlow))
      << shown_text(page(), ".thread .lines").dump();
  page().script(over + ".setAttribute('data-over', '')");
  ASSERT_TRUE(page().click(".thread .line[data-over] button[aria-label='Resume now']"));
  EXPECT_TRUE(wait_until([&] { return asked(page(), "chat_retry") == 1; }, 5000))
      << asked(page(), "chat_retry");

  // An empty file first among three: its failure stays shown after the two
  // that follow have gone.
  write_file(dir + "/empty.txt", 0);
  write_file(dir + "/after-1.txt", 10);
  write_file(dir + "/after-2.txt", 10);
  ASSERT_TRUE(page().type(".thread input[data-chooser=file]",
                          dir + "/empty.txt\n" + dir + "/after-1.txt\n" + dir + "/after-2.txt"));
  EXPECT_TRUE(wait_shown(page(), kFileName, "after-2.txt"));
  EXPECT_TRUE(alert().is_string() && !alert().get<std::string>().empty()) << alert().dump();

  // With the server gone a text stays unsent: "Try again" asks again.
  server.reset();
  ASSERT_TRUE(page().type(kComposer, "into the void"));
  ASSERT_TRUE(press(page(), ".thread form.composer button.send"));
  ASSERT_TRUE(press(page(), ".thread .line.mine:has(.text) button[aria-label='Try again']", kSlow))
      << shown_text(page(), ".thread .lines").dump();
  EXPECT_TRUE(wait_until([&] { return asked(page(), "chat_retry") == 2; }, 5000))
      << asked(page(), "chat_retry");
}

TEST_F(ComposeEndToEnd, LineToolsAndTheConversationsDialogs) {
  ASSERT_TRUE(send("from the peer"));
  open_conversation();
  ASSERT_TRUE(wait_shown(page(), ".thread .line:not(.mine) .text", "from the peer"));

  // The peer's text: copy puts it on the X clipboard; delete offers "for me"
  // alone.
  ASSERT_TRUE(page().click(".thread .line:not(.mine) button[aria-label=Copy]"));
  const std::string clipboard =
      "DISPLAY=" + program->env().at("DISPLAY") + " timeout 5 xclip -o -selection clipboard";
  EXPECT_TRUE(wait_until([&] { return output_of(clipboard) == "from the peer"; }, 5000))
      << output_of(clipboard);
  ASSERT_TRUE(page().click(".thread .line:not(.mine) button[aria-label=Delete]"));
  ASSERT_TRUE(wait_shown(page(), ".dialog .actions", "Delete for me"));
  EXPECT_FALSE(wait_shown(page(), ".dialog .actions", "Delete for both", 300));
  ASSERT_TRUE(press_button(page(), "Cancel", kDialog));

  // My text, once the peer has it, goes for both.
  ASSERT_TRUE(page().type(kComposer, "mine to go"));
  ASSERT_TRUE(press(page(), ".thread form.composer button.send"));
  ASSERT_TRUE(peer_has(chat::Kind::kText, 1, "mine to go")) << peer_lines();
  ASSERT_TRUE(page().click(".thread .line.mine button[aria-label=Delete]"));
  ASSERT_TRUE(press_button(page(), "Delete for both", kDialog));
  EXPECT_TRUE(
      page().wait_script("![...document.querySelectorAll('.thread .line .text')].some(e => "
                         "e.textContent === 'mine to go')",
                         10000));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& l : peer->lines(me)) {
      if (l.text == "mine to go") return false;
    }
    return true;
  })) << peer_lines();

  // Disappearing messages from the header menu: 5 minutes, the badge and
  // the note here, the timer line on the peer's side.
  ASSERT_TRUE(press(page(), ".thread .head button[aria-label='More options']"));
  ASSERT_TRUE(press_button(page(), "Disappearing messages"));
  ASSERT_TRUE(press(page(), ".dialog input[type=radio][value='300']"));
  ASSERT_TRUE(press_button(page(), "Set", kDialog));
  EXPECT_TRUE(wait_shown(page(), ".thread .timer-badge", "5", 10000))
      << shown_text(page(), ".thread .head").dump();
  EXPECT_TRUE(wait_shown(page(), ".thread .lines .note",
                         "You set disappearing messages to 5 minutes", 10000))
      << shown_text(page(), ".thread .lines").dump();
  EXPECT_TRUE(peer_has(chat::Kind::kTimer, 1)) << peer_lines();

  // Block closes the view; reopened from the chats tab it shows the blocked
  // panel, whose Unblock brings the composer back.
  ASSERT_TRUE(press(page(), ".thread .head button[aria-label='More options']"));
  ASSERT_TRUE(press_button(page(), "Block", "//div[@role='menu']"));
  ASSERT_TRUE(press_button(page(), "Block", kDialog));
  ASSERT_TRUE(page().wait_script("!document.querySelector('.thread')", 10000));
  ASSERT_TRUE(press(page(), "#tab-chats"));
  ASSERT_TRUE(press(page(), ".chat-list .row-main"));
  ASSERT_TRUE(wait_shown(page(), ".thread .panel", "You blocked this person"));
  ASSERT_TRUE(press_button(page(), "Unblock", "//div[contains(@class,'panel')]"));
  ASSERT_TRUE(wait_shown(page(), kComposer, "", 10000));

  // Report and block: the stand-in mail opener gets a message to the abuse
  // address about this person's code, and the view closes.
  ASSERT_TRUE(press(page(), ".thread .head button[aria-label='More options']"));
  ASSERT_TRUE(press_button(page(), "Report and block", "//div[@role='menu']"));
  ASSERT_TRUE(press_button(page(), "Report and block", kDialog));
  const std::string bin = program->home() + "/bin";
  ASSERT_TRUE(wait_until([&] { return fs::exists(bin + "/recorded.done"); }, 10000));
  std::ifstream in(bin + "/recorded.part");
  const std::string recorded((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_NE(recorded.find("mailto:" + std::string(rendezvous::kAbuseAddress) + "?"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find(peer->fingerprint().display()), std::string::npos) << recorded;
  EXPECT_TRUE(page().wait_script("!document.querySelector('.thread')", 10000));
  bool blocked = false;
  const json contacts = page().post("contacts");
  for (const auto& c : contacts["body"]) {
    blocked = blocked || (c.value("key", "") == peer->hex() && c.value("blocked", false));
  }
  EXPECT_TRUE(blocked) << contacts.dump();
}

TEST_F(ComposeEndToEnd, ForwardOffersContactsUpToFiveAndMarksTheCopy) {
  // Qu's conversation holds the text; Bl is blocked; five more contacts.
  const auto add = [&](char fill, const std::string& name) {
    return page().post("add_contact",
                       {{"link", std::string(64, fill)}, {"name", name}})["status"] == 200;
  };
  ASSERT_TRUE(add('d', "Qu") && add('e', "Bl"));
  for (char c = '1'; c <= '5'; ++c) ASSERT_TRUE(add(c, std::string("C") + c));
  ASSERT_EQ(page().post("block", {{"key", std::string(64, 'e')}})["status"], 200);
  open_conversation("Qu");
  ASSERT_TRUE(page().type(kComposer, "pass it on"));
  ASSERT_TRUE(press(page(), ".thread form.composer button.send"));
  ASSERT_TRUE(press(page(), ".thread .line.mine button[aria-label=Forward]"));

  // Offered: the peer and the five, neither Qu nor the blocked Bl.
  const char* names = ".dialog .targets .name";
  ASSERT_TRUE(page().wait_script(
      "document.querySelectorAll('" + std::string(names) + "').length > 0", kSlow));
  const json offered = page().script("return [...document.querySelectorAll('" + std::string(names) +
                                     "')].map(e => e.textContent).sort()");
  EXPECT_EQ(offered, json({"C1", "C2", "C3", "C4", "C5", "Pe"}));
  // A sixth choice is refused with the limit text.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(page().click(".dialog .targets li:nth-child(" + std::to_string(i) + ") button"));
  }
  EXPECT_TRUE(wait_shown(page(), ".dialog .alert", "", 5000));
  EXPECT_EQ(page().script("return document.querySelectorAll('.dialog .targets "
                          "[aria-checked=true]').length"),
            5);
  ASSERT_TRUE(press_button(page(), "Cancel", kDialog));

  // Found by the search field and sent: the peer's copy is marked forwarded.
  ASSERT_TRUE(press(page(), ".thread .line.mine button[aria-label=Forward]"));
  ASSERT_TRUE(wait_shown(page(), ".dialog input.field"));
  ASSERT_TRUE(page().type(".dialog input.field", "pe"));
  ASSERT_TRUE(page().wait_script(
      "document.querySelectorAll('" + std::string(names) + "').length === 1", 5000));
  ASSERT_TRUE(page().click(".dialog .targets button.target"));
  ASSERT_TRUE(press(page(), ".dialog .actions .btn-primary:not([disabled])"));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.dialog')", 10000));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& l : peer->lines(me)) {
      if (l.text == "pass it on" && l.forwarded) return true;
    }
    return false;
  })) << peer_lines();
}

TEST_F(ComposeEndToEnd, PeersTimerLocationAndThePersonDialog) {
  // The peer writes and sets two hours: the badge shows it and the timer
  // dialog offers it beside the standard choices.
  ASSERT_TRUE(send("hello there"));
  ASSERT_TRUE(rt.block_on(peer->messenger().set_timer(me, 7200)).ok());
  open_conversation();
  EXPECT_TRUE(wait_shown(page(), ".thread .timer-badge", "2 hours", kSlow))
      << shown_text(page(), ".thread .head").dump();
  ASSERT_TRUE(press(page(), ".thread .head button[aria-label='More options']"));
  ASSERT_TRUE(press_button(page(), "Disappearing messages"));
  EXPECT_TRUE(page().wait_script(
      "document.querySelector(\".dialog input[type=radio][value='7200']\")?.checked === true",
      5000))
      << shown_text(page(), ".dialog").dump();
  ASSERT_TRUE(press_button(page(), "Cancel", kDialog));

  // No location can be found here: the alert says so and the dialog closes.
  ASSERT_TRUE(press(page(), ".thread form.composer button[aria-label='Send a photo']"));
  // The search says so while it runs, however soon it fails.
  page().script(
      "window.__finding = false; new MutationObserver(() => { window.__finding ||= "
      "!!document.querySelector('.dialog')?.textContent.includes('Finding you\u2026'); })"
      ".observe(document.body, {subtree: true, childList: true, characterData: true});");
  ASSERT_TRUE(press_button(page(), "Share my location", kDialog));
  EXPECT_TRUE(wait_shown(page(), ".thread .alert", "your location could not be found", kSlow))
      << alert().dump();
  EXPECT_EQ(page().script("return window.__finding"), true);
  EXPECT_TRUE(page().wait_script("!document.querySelector('.dialog')", 5000));

  // The person dialog from the people tab's row: the code and the link go
  // to the X clipboard.
  ASSERT_TRUE(press(page(), "#tab-people"));
  ASSERT_TRUE(press(page(), ".people li.row[aria-label=Pe] .tool"));
  ASSERT_TRUE(wait_shown(page(), ".dialog .address .code", "-"));
  const std::string clipboard =
      "DISPLAY=" + program->env().at("DISPLAY") + " timeout 5 xclip -o -selection clipboard";
  const std::string code = shown_text(page(), ".dialog .address .code").get<std::string>();
  ASSERT_TRUE(press_button(page(), "Copy their code", kDialog));
  EXPECT_TRUE(wait_until([&] { return output_of(clipboard) == code; }, 5000))
      << output_of(clipboard);
  auto parsed = qn::identity::Fingerprint::parse(code);
  EXPECT_TRUE(parsed && *parsed == peer->fingerprint()) << code;
  ASSERT_TRUE(press_button(page(), "Copy their link", kDialog));
  EXPECT_TRUE(wait_until([&] { return output_of(clipboard) == peer->fingerprint().uri(); }, 5000))
      << output_of(clipboard);

  // Delete everything: the contact and the conversation go.
  ASSERT_TRUE(press_button(page(), "Delete contact", kDialog));
  ASSERT_TRUE(press_button(page(), "Delete everything", kDialog));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.dialog')", 10000));
  EXPECT_TRUE(
      page().wait_script("!document.querySelector('.people li.row[aria-label=Pe]')", 10000));
  ASSERT_TRUE(press(page(), "#tab-chats"));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.chat-list .row')", 10000))
      << shown_text(page(), ".chat-list").dump();

  // The people tab's scan button opens the scanner, which finds no camera.
  ASSERT_TRUE(press(page(), "#tab-people"));
  ASSERT_TRUE(press(page(), ".people .add-head"));
  ASSERT_TRUE(press_button(page(), "Scan their QR code"));
  EXPECT_TRUE(
      wait_shown(page(), ".dialog .alert", "This device has no camera to scan with.", 10000))
      << shown_text(page(), ".dialog").dump();
}

// With a headless sound server, so that the microphone opens.
class ComposeWithSound : public ComposeEndToEnd {
 protected:
  static void SetUpTestSuite() {
    ComposeEndToEnd::SetUpTestSuite();
    sound = new media::testing::PipewireLab();
  }
  static void TearDownTestSuite() {
    delete sound;
    sound = nullptr;
    ComposeEndToEnd::TearDownTestSuite();
  }
  Env extra_env() const override { return {{"PULSE_SERVER", sound->pulse_server()}}; }
  void before_start() override {
    ASSERT_TRUE(sound->ok()) << sound->error() << sound->logs();
    std::ofstream(program->home() + "/.asoundrc") << "pcm.!default pulse\nctl.!default pulse\n";
  }
  // pointer runs mouse actions; keys runs keyboard actions.
  bool pointer(const json& steps) {
    return page().perform(json::array({{{"type", "pointer"},
                                        {"id", "mouse"},
                                        {"parameters", {{"pointerType", "mouse"}}},
                                        {"actions", steps}}}));
  }
  bool keys(const json& steps) {
    return page().perform(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}));
  }
  bool recording() { return page().post("voice_recording")["body"] == true; }

  inline static media::testing::PipewireLab* sound = nullptr;
};

TEST_F(ComposeWithSound, TheMicrophoneButtonHoldsTapsTakesSpaceAndCancelsOnTab) {
  open_conversation();
  const std::string mic = ".thread form.composer button.mic";
  const json down = {{"type", "pointerDown"}, {"button", 0}};
  const json up = {{"type", "pointerUp"}, {"button", 0}};
  const json to_mic = {{"type", "pointerMove"},
                       {"duration", 0},
                       {"origin", {{kElementKey, page().find(mic)}}},
                       {"x", 0},
                       {"y", 0}};

  // Held: the strip counts the seconds; released, this edition records
  // nothing and says so.
  ASSERT_TRUE(pointer({to_mic, down}));
  EXPECT_TRUE(wait_shown(page(), ".thread .strip .clock", "0:01", 10000))
      << shown_text(page(), ".thread form.composer").dump() << alert().dump();
  EXPECT_TRUE(recording());
  ASSERT_TRUE(pointer({to_mic, up}));
  EXPECT_TRUE(
      wait_shown(page(), ".thread .alert", "The voice message could not be recorded", 10000))
      << alert().dump();
  EXPECT_FALSE(recording());

  // A tap is no recording: the hint says to hold.
  ASSERT_TRUE(pointer({to_mic, down, up}));
  EXPECT_TRUE(wait_shown(page(), ".thread .alert", "Hold to record, release to send", 10000))
      << alert().dump();
  EXPECT_FALSE(recording());

  // Space on the focused button records until it comes up.
  ASSERT_TRUE(page().click(kComposer));
  ASSERT_TRUE(
      keys({{{"type", "keyDown"}, {"value", "\uE004"}}, {{"type", "keyUp"}, {"value", "\uE004"}}}));
  ASSERT_EQ(page().script("return document.activeElement.matches('" + mic + "')"), true);
  ASSERT_TRUE(keys({{{"type", "keyDown"}, {"value", " "}}}));
  EXPECT_TRUE(wait_shown(page(), ".thread .strip .clock", "0:0", 10000));
  EXPECT_TRUE(wait_until([&] { return recording(); }, 5000));
  ASSERT_TRUE(keys({{{"type", "keyUp"}, {"value", " "}}}));
  EXPECT_TRUE(wait_until([&] { return !recording(); }, 5000));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.thread .strip')", 5000));

  // Tab away mid-recording: the key-up would land elsewhere, so it is
  // cancelled at once, silently.
  ASSERT_EQ(page().script("return document.activeElement.matches('" + mic + "')"), true);
  ASSERT_TRUE(keys({{{"type", "keyDown"}, {"value", " "}}}));
  ASSERT_TRUE(wait_until([&] { return recording(); }, 5000));
  ASSERT_TRUE(
      keys({{{"type", "keyDown"}, {"value", "\uE004"}}, {{"type", "keyUp"}, {"value", "\uE004"}}}));
  EXPECT_TRUE(wait_until([&] { return !recording(); }, 5000));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.thread .strip')", 5000));
  ASSERT_TRUE(keys({{{"type", "keyUp"}, {"value", " "}}}));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.thread .lines .voice')", 1000));

  // slide_away holds the button, moves by dx from where it went down and
  // releases: far enough toward the start edge it is cancelled, silently.
  // at: a move onto css as it is now (views come and go below).
  const auto at = [&](const std::string& css) {
    return json{{"type", "pointerMove"},
                {"duration", 0},
                {"origin", {{kElementKey, page().find(css)}}},
                {"x", 0},
                {"y", 0}};
  };
  const auto slide_away = [&](int dx) {
    ASSERT_TRUE(pointer({at(mic), down}));
    ASSERT_TRUE(wait_until([&] { return recording(); }, 10000)) << alert().dump();
    ASSERT_TRUE(pointer(
        {{{"type", "pointerMove"}, {"duration", 100}, {"origin", "pointer"}, {"x", dx}, {"y", 0}},
         up}));
    EXPECT_TRUE(wait_until([&] { return !recording(); }, 5000));
    EXPECT_TRUE(page().wait_script("!document.querySelector('.thread .strip')", 5000));
    EXPECT_FALSE(wait_shown(page(), ".thread .alert", "", 1000)) << alert().dump();
    EXPECT_TRUE(page().wait_script("!document.querySelector('.thread .lines .voice')", 100));
  };
  slide_away(-110);

  // Leaving the conversation mid-recording, the button still held: the
  // view that would have heard the release is gone, so it cancels.
  ASSERT_EQ(page().post("add_contact", {{"link", std::string(64, 'd')}, {"name", "Ot"}})["status"],
            200);
  ASSERT_TRUE(pointer({to_mic, down}));
  ASSERT_TRUE(wait_until([&] { return recording(); }, 10000)) << alert().dump();
  page().script("document.querySelector('#tab-people').click()");
  ASSERT_TRUE(wait_shown(page(), ".people li.row[aria-label=Ot] .row-main"));
  page().script("document.querySelector('.people li.row[aria-label=Ot] .row-main').click()");
  ASSERT_TRUE(wait_shown(page(), ".thread[aria-label=Ot]"));
  EXPECT_TRUE(wait_until([&] { return !recording(); }, 5000));
  ASSERT_TRUE(pointer({at(kComposer), up}));

  // In Arabic the start edge is on the right: the same slide mirrored
  // cancels.
  page().script("localStorage.setItem('language', 'ar'); location.reload();");
  ASSERT_TRUE(page().wait_script(
      "document.documentElement.dir === 'rtl' && document.querySelector('main.app #tab-chats')",
      kSlow));
  open_conversation();
  slide_away(110);
}

// With no mail opener anywhere on the program's PATH.
class ComposeWithoutOpener : public ComposeEndToEnd {
 protected:
  Env extra_env() const override {
    fs::create_directories(desktop->root() + "/no-opener");
    return {{"PATH", desktop->root() + "/no-opener"}};
  }
  void before_start() override { fs::remove(program->home() + "/bin/xdg-open"); }
};

TEST_F(ComposeWithoutOpener, ARequestIsAcceptedAndAReportWithoutMailStillBlocks) {
  // A stranger writes: the request panel, and the stranger is not told it
  // arrived until Accept, which brings the composer at once.
  auto stranger = ChatStack::open(rt, desktop->root() + "/stranger", {.servers = {entry(*server)}});
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(wait_until([&] { return rt.block_on(stranger->registered()); }));
  ASSERT_TRUE(rt.block_on(stranger->messenger().send_text_as(me, "may I", false)).ok());
  ASSERT_TRUE(press(page(), "#tab-chats"));
  ASSERT_TRUE(press(page(), ".chat-list .row-main", kSlow));
  ASSERT_TRUE(wait_shown(page(), ".thread .panel", "Not in your contacts"))
      << shown_text(page(), ".thread").dump();
  ASSERT_TRUE(wait_shown(page(), ".thread .line:not(.mine) .text", "may I"));
  const auto delivered = [&] {
    for (const auto& l : stranger->lines(me)) {
      if (l.text == "may I") return l.status == chat::Status::kDelivered;
    }
    return false;
  };
  EXPECT_FALSE(delivered());
  ASSERT_TRUE(press_button(page(), "Accept", "//form[contains(@class,'panel')]"));
  EXPECT_TRUE(wait_shown(page(), kComposer, "", 2000));
  EXPECT_TRUE(wait_until(delivered)) << [&] {
    std::string out;
    for (const auto& l : stranger->lines(me))
      out += l.text + " " + std::string(chat::word(l.status)) + "\n";
    return out;
  }();

  // Report and block with no mail program: the text names the address to
  // write to, and the person is blocked all the same.
  open_conversation();
  ASSERT_TRUE(press(page(), ".thread .head button[aria-label='More options']"));
  ASSERT_TRUE(press_button(page(), "Report and block", "//div[@role='menu']"));
  ASSERT_TRUE(press_button(page(), "Report and block", kDialog));
  EXPECT_TRUE(wait_shown(page(), ".thread .alert", "No mail program was found", 10000))
      << alert().dump();
  EXPECT_NE(alert().dump().find(rendezvous::kAbuseAddress), std::string::npos) << alert().dump();
  bool blocked = false;
  ASSERT_TRUE(wait_until(
      [&] {
        const json contacts = page().post("contacts");
        for (const auto& c : contacts["body"]) {
          blocked = blocked || (c.value("key", "") == peer->hex() && c.value("blocked", false));
        }
        return blocked;
      },
      10000))
      << page().post("contacts").dump();
  stranger.reset();
}

// The calls tab by clicks: the waiting screen, and calls given up listed as
// dialed, removed by the more button and by a right click.
TEST_F(ComposeEndToEnd, CallsTabWaitsListsAndRemoves) {
  ASSERT_TRUE(press(page(), "#tab-calls"));
  ASSERT_TRUE(press(page(), ".call-log button.ready"));
  ASSERT_TRUE(wait_shown(page(), ".call.waiting", "Waiting for a call", 10000))
      << shown_text(page(), "body").dump();
  ASSERT_TRUE(press(page(), ".call.waiting button[aria-label=Cancel]"));
  EXPECT_TRUE(page().wait_script("!document.querySelector('.call')", 10000));

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(press(page(), "#tab-people"));
    ASSERT_TRUE(press(page(), ".people li.row[aria-label=Pe] .call-btn"));
    ASSERT_TRUE(press(page(), ".call button.round.end[aria-label='End call']"));
    ASSERT_TRUE(page().wait_script("!document.querySelector('.call')", 15000))
        << shown_text(page(), ".call").dump();
  }
  ASSERT_TRUE(press(page(), "#tab-calls"));
  ASSERT_TRUE(press(page(), ".call-log .pill:nth-child(3)"));
  const auto rows = [&](int n) {
    return page().wait_script(
        "document.querySelectorAll('.call-log .rows .row').length === " + std::to_string(n), 15000);
  };
  ASSERT_TRUE(rows(2)) << shown_text(page(), ".call-log").dump();

  ASSERT_TRUE(page().click(".call-log .rows .row .tool"));
  ASSERT_TRUE(press_button(page(), "Remove", kDialog));
  EXPECT_TRUE(rows(1)) << shown_text(page(), ".call-log").dump();
  ASSERT_TRUE(page().perform(
      json::array({{{"type", "pointer"},
                    {"id", "mouse"},
                    {"parameters", {{"pointerType", "mouse"}}},
                    {"actions",
                     {{{"type", "pointerMove"},
                       {"duration", 0},
                       {"origin", {{kElementKey, page().find(".call-log .rows .row .row-title")}}},
                       {"x", 0},
                       {"y", 0}},
                      {{"type", "pointerDown"}, {"button", 2}},
                      {{"type", "pointerUp"}, {"button", 2}}}}}})));
  ASSERT_TRUE(press_button(page(), "Remove", kDialog));
  EXPECT_TRUE(rows(0)) << shown_text(page(), ".call-log").dump();
  EXPECT_TRUE(wait_shown(page(), ".call-log", "No dialed calls", 5000));
  EXPECT_EQ(page().post("call_log")["body"], json::array());
}

// A voice message plays in the window: the sound comes from a blob address
// made of the stored file's bytes, which the page's policy must let through.
// (The bytes are a WAV; the player goes by what they are, not by the name.)
TEST_F(ComposeWithSound, AVoiceMessagePlaysFromItsLine) {
  constexpr std::uint32_t kRate = 16000, kSamples = 2 * kRate;
  std::vector<std::uint8_t> wav;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto tag = [&](const char* t) { wav.insert(wav.end(), t, t + 4); };
  tag("RIFF");
  put(36 + kSamples * 2, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(kSamples * 2, 4);
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(i * 0.2))), 2);
  }
  const json sent = page().post_bytes("chat_send_file", wav,
                                      {{"x-key", peer->hex()}, {"x-name", "voice-20260301-120000.m4a"}});
  ASSERT_EQ(sent["status"], 200) << sent.dump();
  open_conversation();
  const std::string voice = ".thread .lines .voice";
  ASSERT_TRUE(page().wait_script("document.querySelector('" + voice + " audio')", kSlow))
      << shown_text(page(), ".thread .lines").dump();
  ASSERT_TRUE(press(page(), voice + " button[aria-label=Play]"));
  EXPECT_TRUE(page().wait_script("(() => { const a = document.querySelector('" + voice +
                                     " audio'); return a && !a.paused && a.currentTime > 0.3; })()",
                                 10000))
      << page().script("const a = document.querySelector('" + voice +
                       " audio'); return a ? [a.paused, a.currentTime, a.error && a.error.code] : null;")
             .dump()
      << alert().dump();
  EXPECT_TRUE(page().wait_script("document.querySelector('" + voice + " button[aria-label=Pause]')", 5000));
  EXPECT_EQ(alert(), nullptr) << alert().dump();
}

}  // namespace
}  // namespace ostrelid::e2e
