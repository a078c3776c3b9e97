// Two people on two programs, end to end through their pages: each program
// with its own HOME, bus and keyring, both on the loopback rendezvous server
// named by a deployment file, both sounding through one headless sound
// server. They add each other, write, read, send a photo and call: once by
// the pages' commands, once by clicks in the windows. Few tests: every start
// of a program pair costs seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/e2e/bus_lab.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/e2e/window_reads.h"
#include "desktop/media/testing/pipewire_lab.h"

namespace ostrelid::e2e {
namespace {

using nlohmann::json;

constexpr int kSlow = 60000;

// The first line of a recorded "chat-change" for key that matches pred.
std::optional<json> changed_line(WebDriver& page, const std::string& key,
                                 const std::function<bool(const json&)>& pred) {
  for (const auto& change : page.events("chat-change")) {
    if (!change.is_object() || change.value("key", "") != key) continue;
    for (const auto& line : change["changed"]) {
      if (pred(line)) return line;
    }
  }
  return std::nullopt;
}

class TwoPrograms : public DesktopTest {
 protected:
  static void SetUpTestSuite() {
    host_network = enter_host_network();
    DesktopTest::SetUpTestSuite();
    sound = new media::testing::PipewireLab();
  }
  static void TearDownTestSuite() {
    delete sound;
    sound = nullptr;
    DesktopTest::TearDownTestSuite();
  }
  void SetUp() override {
    DesktopTest::SetUp();
    ASSERT_TRUE(host_network);
    ASSERT_TRUE(sound->ok()) << sound->error() << sound->logs();
    server = chat::messenger::testing::test_server();
    const std::string deployment =
        deployment_file(desktop->root(), server->base_url(), server->pin());
    const Env extra = {{"LANGUAGE", "en"},
                       {"OSTRELID_DEPLOYMENT", deployment},
                       {"PULSE_SERVER", sound->pulse_server()}};
    Env extra_a = extra, extra_b = extra;
    for (const auto& [k, v] : extra_for("a")) extra_a[k] = v;
    for (const auto& [k, v] : extra_for("b")) extra_b[k] = v;
    a = std::make_unique<Program>(*desktop, "a", extra_a);
    b = std::make_unique<Program>(*desktop, "b", extra_b);
    ASSERT_TRUE(a->ready() && b->ready());
    for (const Program* p : {a.get(), b.get()}) {
      std::ofstream(p->home() + "/.asoundrc") << "pcm.!default pulse\nctl.!default pulse\n";
    }
    ASSERT_TRUE(a->start(OSTRELID_BINARY, kSlow)) << a->log();
    ASSERT_TRUE(b->start(OSTRELID_BINARY, kSlow)) << b->log();
  }
  void TearDown() override {
    b.reset();
    a.reset();
  }
  // extra_for: more environment for one program, by its name.
  virtual Env extra_for(const std::string&) const { return {}; }

  inline static bool host_network = false;
  inline static media::testing::PipewireLab* sound = nullptr;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  std::unique_ptr<Program> a, b;
};

TEST_F(TwoPrograms, TheyAddEachOtherWriteSendAPhotoAndCall) {
  WebDriver& pa = a->page();
  WebDriver& pb = b->page();
  json added_b = pa.post("add_contact", {{"link", b->link()}, {"name", "Bo"}});
  ASSERT_EQ(added_b["status"], 200) << added_b.dump();
  json added_a = pb.post("add_contact", {{"link", a->link()}, {"name", "Al"}});
  ASSERT_EQ(added_a["status"], 200) << added_a.dump();

  // A writes; the line leaves SENT and B's page hears of it as news.
  json sent = pa.post("chat_send", {{"key", b->key()}, {"text", "hi"}});
  ASSERT_EQ(sent["status"], 200) << sent.dump();
  ASSERT_EQ(sent["body"]["lines"].size(), 1u) << sent.dump();
  EXPECT_EQ(sent["body"]["problem"], nullptr);
  json line = sent["body"]["lines"][0];
  EXPECT_EQ(line["status"], "SENT");
  const std::string id = line["id"];
  ASSERT_TRUE(wait_until([&] {
    for (const auto& c : pb.events("chat-change")) {
      if (c.value("key", "") == a->key() && c.value("news", false) && c.value("unread", 0) == 1)
        return true;
    }
    return false;
  })) << json(pb.events("chat-change")).dump() << b->log();
  json heads = pb.post("chat_heads")["body"];
  ASSERT_TRUE(heads.is_array() && !heads.empty()) << heads.dump();
  EXPECT_EQ(heads[0]["key"], a->key());
  EXPECT_EQ(heads[0]["unread"], 1);
  EXPECT_EQ(heads[0]["last"]["text"], "hi");

  // B opens the conversation: unread falls to 0 and A's line turns READ.
  json opened = pb.post("chat_open", {{"key", a->key()}});
  ASSERT_EQ(opened["status"], 200) << opened.dump();
  EXPECT_EQ(pb.post("chat_heads")["body"][0]["unread"], 0);
  EXPECT_TRUE(wait_until([&] {
    return changed_line(pa, b->key(), [&](const json& l) {
             return l["id"] == id && l["status"] == "READ";
           }).has_value();
  })) << json(pa.events("chat-change")).dump();

  // A timer set by A reaches B; A's next text carries it.
  json timer = pa.post("chat_set_timer", {{"key", b->key()}, {"seconds", 3600}});
  ASSERT_EQ(timer["status"], 200) << timer.dump();
  EXPECT_EQ(timer["body"]["timer"], json({{"seconds", 3600}, {"version", 1}})) << timer.dump();
  ASSERT_TRUE(wait_until([&] {
    return pb.post("chat_timer", {{"key", a->key()}})["body"] ==
           json({{"seconds", 3600}, {"version", 1}});
  })) << pb.post("chat_timer", {{"key", a->key()}}).dump();
  json timed = pa.post("chat_send", {{"key", b->key()}, {"text", "gone in an hour"}});
  ASSERT_EQ(timed["body"]["lines"].size(), 1u) << timed.dump();
  EXPECT_EQ(timed["body"]["lines"][0]["ttlSec"], 3600);
  EXPECT_EQ(timed["body"]["lines"][0]["expireAtMs"],
            timed["body"]["lines"][0]["atMs"].get<std::int64_t>() + 3600000);

  // A place reaches B as the wire writes it.
  json place = pa.post("chat_send_location", {{"key", b->key()}, {"lat", 48.8566}, {"lon", 2.3522}});
  ASSERT_EQ(place["status"], 200) << place.dump();
  EXPECT_EQ(place["body"]["lines"][0]["text"], "48.85660,2.35220");
  EXPECT_TRUE(wait_until([&] {
    return changed_line(pb, a->key(), [](const json& l) {
             return l["kind"] == "LOCATION" && l["text"] == "48.85660,2.35220";
           }).has_value();
  })) << json(pb.events("chat-change")).dump();

  // A deletes the first text for everyone: B's page is told its id went.
  EXPECT_EQ(pa.post("chat_delete", {{"key", b->key()}, {"id", id}, {"everyone", true}})["body"],
            true);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& c : pb.events("chat-change")) {
      if (c.value("key", "") == a->key() && c["removed"].is_array()) {
        for (const auto& r : c["removed"]) {
          if (r == id) return true;
        }
      }
    }
    return false;
  })) << json(pb.events("chat-change")).dump();

  // A sends a photo; B's copy arrives whole and equal to what A stored.
  const std::string picture = desktop->root() + "/photo.jpg";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 " +
                         picture)
                            .c_str()),
            0);
  std::ifstream in(picture, std::ios::binary);
  const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  json photo = pa.post_bytes("chat_send_photo", jpeg, {{"x-key", b->key()}});
  ASSERT_EQ(photo["status"], 200) << photo.dump().substr(0, 2000);
  ASSERT_TRUE(photo["body"]["id"].is_string()) << photo.dump();
  const std::string photo_id = photo["body"]["id"];
  EXPECT_EQ(photo["body"]["kind"], "IMAGE");
  std::optional<json> arrived;
  ASSERT_TRUE(wait_until([&] {
    arrived = changed_line(pb, a->key(), [&](const json& l) {
      return l["kind"] == "IMAGE" && l["imagePath"].is_string();
    });
    return arrived.has_value();
  })) << json(pb.events("chat-change")).dump() << b->log();
  json theirs = pb.post("chat_media", {{"key", a->key()}, {"id", (*arrived)["id"]}});
  json mine = pa.post("chat_media", {{"key", b->key()}, {"id", photo_id}});
  ASSERT_EQ(theirs["status"], 200) << theirs.dump().substr(0, 2000);
  ASSERT_EQ(mine["status"], 200) << mine.dump().substr(0, 2000);
  ASSERT_TRUE(theirs["bytes"].is_array());
  EXPECT_GT(theirs["bytes"].size(), 1000u);
  EXPECT_EQ(theirs["bytes"], mine["bytes"]);

  // A calls B; B's view rings, B answers, both talk with the same words.
  json dialed = pa.post("call_dial", {{"key", b->key()}});
  ASSERT_EQ(dialed["status"], 200) << dialed.dump();
  const auto phase_of = [](WebDriver& p) { return p.post("call_view")["body"]; };
  ASSERT_TRUE(wait_until([&] { return phase_of(pb)["phase"] == "ringing"; }))
      << phase_of(pa).dump() << phase_of(pb).dump() << a->log() << b->log();
  EXPECT_EQ(phase_of(pb)["key"], a->key());
  json answered = pb.post("call_answer");
  ASSERT_EQ(answered["status"], 200) << answered.dump();
  // The words show once each side's handshake is through.
  json talking_a, talking_b;
  ASSERT_TRUE(wait_until([&] {
    talking_a = phase_of(pa);
    talking_b = phase_of(pb);
    return talking_a["phase"] == "active" && talking_b["phase"] == "active" &&
           talking_a["words"] != "" && talking_b["words"] != "";
  })) << talking_a.dump() << talking_b.dump() << a->log() << b->log();
  EXPECT_EQ(talking_a["key"], b->key());
  EXPECT_EQ(talking_b["key"], a->key());
  EXPECT_EQ(talking_a["words"], talking_b["words"]);
  // Each program has the sound server's microphone and speaker.
  EXPECT_EQ(talking_a["audioProblem"], "") << talking_a.dump();
  EXPECT_EQ(talking_b["audioProblem"], "") << talking_b.dump();

  // A hangs up: both calls end and each side gets its call line.
  ASSERT_EQ(pa.post("call_hangup")["status"], 200);
  ASSERT_TRUE(wait_until([&] {
    return phase_of(pa)["phase"] != "active" && phase_of(pb)["phase"] != "active";
  })) << phase_of(pa).dump() << phase_of(pb).dump();
  const auto call_line = [](const json& l) { return l["kind"] == "CALL"; };
  EXPECT_TRUE(wait_until([&] { return changed_line(pa, b->key(), call_line).has_value(); }));
  EXPECT_TRUE(wait_until([&] { return changed_line(pb, a->key(), call_line).has_value(); }));

  // A dials again and gives up while B's rings: B's page gets a missed call
  // as news, unread.
  ASSERT_TRUE(wait_until([&] {
    const std::string pa_phase = phase_of(pa)["phase"], pb_phase = phase_of(pb)["phase"];
    return (pa_phase == "idle" || pa_phase == "ended") && (pb_phase == "idle" || pb_phase == "ended");
  }));
  ASSERT_EQ(pa.post("call_dial", {{"key", b->key()}})["status"], 200);
  ASSERT_TRUE(wait_until([&] { return phase_of(pb)["phase"] == "ringing"; })) << phase_of(pb).dump();
  bool rang = false;
  for (const auto& v : pb.events("call-state")) rang = rang || v.value("phase", "") == "ringing";
  EXPECT_TRUE(rang) << json(pb.events("call-state")).dump();
  ASSERT_EQ(pa.post("call_hangup")["status"], 200);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& c : pb.events("chat-change")) {
      if (c.value("key", "") != a->key() || !c.value("news", false)) continue;
      for (const auto& l : c["changed"]) {
        if (l["kind"] == "CALL" && l["text"] == "Missed call") return true;
      }
    }
    return false;
  })) << json(pb.events("chat-change")).dump();

  // To someone the server does not know, the text fails as NotRegistered.
  const std::string stranger(64, 'c');
  ASSERT_EQ(pa.post("add_contact", {{"link", stranger}, {"name", "Cy"}})["status"], 200);
  json lost = pa.post("chat_send", {{"key", stranger}, {"text", "anyone?"}});
  ASSERT_EQ(lost["status"], 200) << lost.dump();
  EXPECT_EQ(lost["body"]["problem"], "NotRegistered");
  EXPECT_EQ(lost["body"]["lines"][0]["status"], "FAILED");

  // While the server refuses every post, A's three texts fail; A stops, the
  // server mends, and the start's resend run delivers them to B.
  server->set_fault("offer", rendezvous::testing::Fault{rendezvous::testing::Fault::Kind::kStatus, 500});
  for (const char* text : {"one", "two", "three"}) {
    json out = pa.post("chat_send", {{"key", b->key()}, {"text", text}});
    ASSERT_EQ(out["status"], 200) << out.dump();
    EXPECT_EQ(out["body"]["lines"][0]["status"], "FAILED") << out.dump();
  }
  ASSERT_TRUE(a->close());
  server->clear_faults();
  ASSERT_TRUE(a->start(OSTRELID_BINARY, kSlow)) << a->log();
  for (const char* text : {"one", "two", "three"}) {
    EXPECT_TRUE(wait_until([&] {
      return changed_line(pb, a->key(), [&](const json& l) { return l["text"] == text; })
          .has_value();
    })) << text << json(pb.events("chat-change")).dump();
  }
  WebDriver& pa2 = a->page();

  // B silences strangers, forgets A and stops; A's offer waits in B's
  // mailbox. At B's next start it rings nowhere and leaves a silenced
  // missed call: the preferences are set before the mailbox is read.
  json record = pb.post("settings_get")["body"];
  record["silenceUnknown"] = true;
  ASSERT_EQ(pb.post("settings_set", {{"next", record}})["status"], 200);
  ASSERT_EQ(pb.post("remove_contact", {{"key", a->key()}})["status"], 200);
  ASSERT_TRUE(b->close());
  const std::size_t waiting = server->queued_for(b->link());
  ASSERT_EQ(pa2.post("call_dial", {{"key", b->key()}})["status"], 200);
  ASSERT_TRUE(wait_until([&] { return server->queued_for(b->link()) > waiting; }))
      << phase_of(pa2).dump();
  ASSERT_TRUE(b->start(OSTRELID_BINARY, kSlow)) << b->log();
  WebDriver& pb2 = b->page();
  std::optional<json> silenced;
  ASSERT_TRUE(wait_until([&] {
    json opened_a = pb2.post("chat_open", {{"key", a->key()}});
    for (const auto& l : opened_a["body"]) {
      if (l["kind"] == "CALL" && l["text"] == "Missed call (silenced)") silenced = l;
    }
    return silenced.has_value();
  })) << pb2.post("chat_open", {{"key", a->key()}}).dump() << b->log();
  EXPECT_NE(phase_of(pb2)["phase"], "ringing");
  for (const auto& v : pb2.events("call-state")) EXPECT_NE(v.value("phase", ""), "ringing");
  pa2.post("call_hangup");
}

// The same meeting as a person does it: every step a click or keystrokes in
// the window, each result read from what the window shows.
TEST_F(TwoPrograms, ThroughTheWindowTheyMeetWriteSendAPhotoAndCall) {
  WebDriver& pa = a->page();
  WebDriver& pb = b->page();

  // B's code as B's own card shows it.
  ASSERT_TRUE(press(pb, ".brand button.icon-btn.me"));
  ASSERT_TRUE(wait_shown(pb, "[data-fact=code]"));
  const json code = shown_text(pb, "[data-fact=code]");
  ASSERT_TRUE(code.is_string() && !code.get<std::string>().empty()) << code.dump();

  // A adds B by that code in the people tab, then opens the conversation.
  ASSERT_TRUE(press(pa, "#tab-people"));
  ASSERT_TRUE(press(pa, ".people .add-head"));
  ASSERT_TRUE(wait_shown(pa, ".people input[name=code]"));
  ASSERT_TRUE(pa.type(".people input[name=code]", code.get<std::string>()));
  ASSERT_TRUE(pa.type(".people input[name=name]", "Bo"));
  ASSERT_TRUE(pa.click(".people .add-body button[type=submit]"));
  ASSERT_TRUE(wait_shown(pa, ".people li.row[aria-label=Bo] .row-title", "Bo"))
      << shown_text(pa, ".people").dump();
  ASSERT_TRUE(pa.click(".people li.row[aria-label=Bo] .row-main"));

  // A writes; B's list shows it as a request, B opens it and accepts.
  const std::string hello = "Hello from the window";
  ASSERT_TRUE(wait_shown(pa, ".thread form.composer textarea"));
  ASSERT_TRUE(pa.type(".thread form.composer textarea", hello));
  ASSERT_TRUE(press(pa, ".thread form.composer button.send"));
  ASSERT_TRUE(wait_shown(pb, ".chat-list .row-main", hello)) << shown_text(pb, "main").dump()
                                                              << b->log();
  ASSERT_TRUE(pb.click(".chat-list .row-main"));
  ASSERT_TRUE(wait_shown(pb, ".thread .lines", hello)) << shown_text(pb, ".thread").dump();
  ASSERT_TRUE(press(pb, ".thread form.panel button[type=submit]"));
  ASSERT_TRUE(wait_shown(pb, ".thread form.composer textarea"));

  // A picks a photo in the composer's chooser; both windows draw it.
  const std::string picture = desktop->root() + "/window-photo.jpg";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 " +
                         picture)
                            .c_str()),
            0);
  ASSERT_TRUE(pa.type(".thread input[data-chooser=photo]", picture));
  const std::string drawn =
      "[...document.querySelectorAll('.thread .lines img')]"
      ".some(i => i.complete && i.naturalWidth === 640 && i.naturalHeight === 480)";
  EXPECT_TRUE(pa.wait_script(drawn, kSlow)) << shown_text(pa, ".thread .lines").dump();
  ASSERT_TRUE(pb.wait_script(drawn, kSlow)) << shown_text(pb, ".thread .lines").dump() << b->log();

  // Another X client takes the input focus from B's window, whose ringing
  // then raises a desktop notification.
  NotificationDaemon notifier(b->env(), "body actions body-markup persistence",
                              desktop->root() + "/b-notes.log");
  ASSERT_TRUE(notifier.ready());
  Child other({"xmessage", "-geometry", "+0+0", "elsewhere"}, b->env(),
              desktop->root() + "/xmessage.log");
  const std::string on_display = "DISPLAY=" + b->env().at("DISPLAY") + " ";
  std::string xid = output_of(on_display + "xdotool search --sync --name '^xmessage$' | head -1");
  xid.erase(xid.find_last_not_of(" \n") + 1);
  ASSERT_EQ(std::system((on_display + "xdotool windowfocus --sync " + xid).c_str()), 0) << xid;
  ASSERT_TRUE(pb.wait_script("!document.hasFocus()", 5000));

  // A presses the call button; B's call screen rings and B answers.
  ASSERT_TRUE(press(pa, ".thread .head button[aria-label=Call]"));
  EXPECT_TRUE(wait_shown(pa, ".call .head .kicker", "Calling"));
  ASSERT_TRUE(wait_shown(pb, ".call .head .kicker", "Incoming call"))
      << shown_text(pb, "body").dump() << b->log();
  ASSERT_TRUE(pb.click(".call button.round.answer"));
  const std::string words = ".call .safety .words";
  for (WebDriver* p : {&pa, &pb}) {
    ASSERT_TRUE(wait_shown(*p, ".call .head .kicker", "Connected"))
        << shown_text(*p, ".call").dump() << a->log() << b->log();
    ASSERT_TRUE(p->wait_script("document.querySelector('" + words + "')?.textContent.trim()", kSlow))
        << shown_text(*p, ".call").dump();
  }
  EXPECT_EQ(shown_text(pa, words), shown_text(pb, words));
  // One notification for the one ringing, however often the view was polled.
  const auto notes = notifier.notes();
  EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{{"Incoming call", "Tap to answer"}}));

  // Mute shows pressed; A's verify is saved in the contact.
  ASSERT_TRUE(pa.click(".call button[aria-label=Mute]"));
  EXPECT_TRUE(pa.wait_script(
      "document.querySelector('.call button[aria-label=Mute]').getAttribute('aria-pressed') === 'true'",
      5000));
  ASSERT_TRUE(pa.click(".call .safety button.verify"));
  EXPECT_TRUE(wait_shown(pa, ".call .safety button.verify", "Saved as verified", 10000));
  bool verified = false;
  const json contacts = pa.post("contacts");
  for (const auto& c : contacts["body"]) {
    verified = verified || (c.value("key", "") == b->key() && c.value("verified", false));
  }
  EXPECT_TRUE(verified) << contacts.dump();

  // Standard saves data; HD goes back.
  ASSERT_TRUE(press_button(pa, "Standard", "//div[@role='radiogroup']"));
  EXPECT_TRUE(wait_shown(pa, ".call .quality-line", "Saving data · Encrypted end to end", 10000))
      << shown_text(pa, ".call .quality-line").dump();
  ASSERT_TRUE(press_button(pa, "HD", "//div[@role='radiogroup']"));
  EXPECT_TRUE(pa.wait_script("!document.querySelector('.call .quality-line').textContent"
                             ".includes('Saving data')",
                             10000))
      << shown_text(pa, ".call .quality-line").dump();

  // Without the video stand-in this edition shows no Video control.
  EXPECT_EQ(pa.script("return document.querySelector('.call button[aria-label=Video]') === null"),
            true);
  // Hide leaves the return bar with the running clock; it brings the screen
  // back. Chat opens the conversation under the bar.
  ASSERT_TRUE(pa.click(".call button.corner.hide"));
  ASSERT_TRUE(wait_shown(pa, ".return-bar", "tap to return", 5000)) << shown_text(pa, "body").dump();
  const std::string bar = shown_text(pa, ".return-bar").get<std::string>();
  EXPECT_TRUE(std::regex_match(bar, std::regex("Bo · 0:\\d\\d · tap to return"))) << bar;
  ASSERT_TRUE(pa.click(".return-bar"));
  ASSERT_TRUE(wait_shown(pa, ".call .head .kicker", "Connected", 5000));
  ASSERT_TRUE(pa.click(".call button[aria-label=Chat]"));
  EXPECT_TRUE(wait_shown(pa, ".return-bar", "Bo · ", 5000));
  EXPECT_TRUE(wait_shown(pa, ".thread .head h2", "Bo", 5000));
  ASSERT_TRUE(pa.click(".return-bar"));
  ASSERT_TRUE(wait_shown(pa, ".call .head .kicker", "Connected", 5000));

  // The clock runs past a second; A ends the call by its button and both
  // call screens go.
  ASSERT_TRUE(wait_clock(pa, ".call .duration", 2, 10000)) << shown_text(pa, ".call").dump();
  ASSERT_TRUE(pa.click(".call button.round.end[aria-label='End call']"));
  for (WebDriver* p : {&pa, &pb}) {
    EXPECT_TRUE(p->wait_script("!document.querySelector('.call')", 15000))
        << shown_text(*p, ".call").dump();
  }

  // The calls tab lists it: A's as dialed, B's as received, with its length.
  const auto listed = [](WebDriver& p, const char* pill, const std::string& who) {
    if (!press(p, "#tab-calls") || !press(p, std::string(".call-log .pill:nth-child(") + pill + ")"))
      return false;
    return p.wait_script("[...document.querySelectorAll('.call-log .rows .row')].some(r =>"
                         " r.querySelector('.row-title').textContent === " + json(who).dump() +
                             " && /· \\d+:\\d\\d$/.test(r.querySelector('.when').textContent))",
                         15000);
  };
  EXPECT_TRUE(listed(pa, "3", "Bo")) << shown_text(pa, ".call-log").dump();
  // B accepted A without a name: B names A in the person dialog of A's row
  // in the chats tab (Enter saves), and the calls tab lists the call under it.
  ASSERT_TRUE(press(pb, "#tab-chats"));
  ASSERT_TRUE(press(pb, ".chat-list .row .tool"));
  ASSERT_TRUE(press_button(pb, "Rename", "//div[@role='dialog']"));
  ASSERT_TRUE(wait_shown(pb, ".dialog input.field"));
  ASSERT_TRUE(pb.type(".dialog input.field", "Al\uE007"));
  EXPECT_TRUE(wait_shown(pb, ".chat-list .row-title", "Al", 10000)) << shown_text(pb, ".chat-list").dump();
  EXPECT_TRUE(pb.wait_script("!document.querySelector('.dialog')", 5000));
  EXPECT_TRUE(listed(pb, "2", "Al")) << shown_text(pb, ".call-log").dump();

  // A calls back from its calls tab; B declines by its button, and A's
  // screen says so before it goes.
  ASSERT_TRUE(press(pa, ".call-log .rows .row-main"));
  ASSERT_TRUE(wait_shown(pb, ".call .head .kicker", "Incoming call")) << shown_text(pb, "body").dump();
  ASSERT_TRUE(pb.click(".call button.round.end[aria-label=Decline]"));
  EXPECT_TRUE(wait_shown(pa, ".call .sub", "Call declined", 15000)) << shown_text(pa, "body").dump();
  for (WebDriver* p : {&pa, &pb}) {
    ASSERT_TRUE(p->wait_script("!document.querySelector('.call')", 15000))
        << shown_text(*p, ".call").dump();
  }

  // A calls from the people tab and gives up while B's rings: B's Missed
  // tab lists the call.
  ASSERT_TRUE(press(pa, "#tab-people"));
  ASSERT_TRUE(press(pa, ".people li.row[aria-label=Bo] .call-btn"));
  ASSERT_TRUE(wait_shown(pb, ".call .head .kicker", "Incoming call")) << shown_text(pb, "body").dump();
  ASSERT_TRUE(press(pa, ".call button.round.end[aria-label='End call']"));
  ASSERT_TRUE(pb.wait_script("!document.querySelector('.call')", 15000)) << shown_text(pb, ".call").dump();
  ASSERT_TRUE(press(pb, ".call-log .pill:nth-child(1)"));
  EXPECT_TRUE(pb.wait_script("[...document.querySelectorAll('.call-log .rows .row-title')]"
                             ".some(t => t.textContent === 'Al')",
                             15000))
      << shown_text(pb, ".call-log").dump();
}

// A's program under the video stand-in: its call screen draws the test
// cards the program streams, the peer's on the stage and its own, turned
// and mirrored, in the own box. A small window manager runs, so that full
// screen really changes the window.
class TwoProgramsWithVideo : public TwoPrograms {
 protected:
  void SetUp() override {
    wm = Child({"matchbox-window-manager", "-use_titlebar", "no"}, desktop->env(),
               desktop->root() + "/wm.log");
    ASSERT_TRUE(wait_until(
        [&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
        5000))
        << x("xprop -root");
    TwoPrograms::SetUp();
  }
  void TearDown() override {
    TwoPrograms::TearDown();
    wm.stop();
  }
  Env extra_for(const std::string& name) const override {
    if (name != "a") return {};
    return {{"OSTRELID_TEST_VIDEO", desktop->root() + "/video.json"}};
  }

  std::string x(const std::string& command) const {
    return output_of("DISPLAY=" + desktop->env().at("DISPLAY") + " " + command);
  }
  // The stand-in's record, read by A's program at every poll.
  void state(const json& changes = json::object()) {
    json record = {{"button", "on"},       {"camera", true},      {"share", "accepted"},
                   {"peerShare", "accepted"}, {"peerSending", true}, {"active", true},
                   {"askPerson", false},   {"waiting", false},    {"cameras", 1},
                   {"zoom", 1.0},          {"zoomLabel", "1×"},   {"focus", nullptr},
                   {"turns", 1},           {"mirror", true}};
    record.update(changes);
    const std::string path = desktop->root() + "/video.json";
    std::ofstream(path + ".part") << record.dump();
    std::filesystem::rename(path + ".part", path);
  }
  // A dials B, B answers; A's call screen shows "Connected".
  void answered() {
    WebDriver& pa = a->page();
    WebDriver& pb = b->page();
    ASSERT_EQ(pa.post("add_contact", {{"link", b->link()}, {"name", "Bo"}})["status"], 200);
    ASSERT_EQ(pb.post("add_contact", {{"link", a->link()}, {"name", "Al"}})["status"], 200);
    ASSERT_EQ(pa.post("call_dial", {{"key", b->key()}})["status"], 200);
    ASSERT_TRUE(wait_shown(pb, ".call .head .kicker", "Incoming call"));
    ASSERT_TRUE(pb.click(".call button.round.answer"));
    ASSERT_TRUE(wait_shown(pa, ".call .head .kicker", "Connected")) << a->log();
  }
  // bars_drawn waits until A's stage shows the remote card's eight bars;
  // seen is the last read.
  bool bars_drawn(json& seen) {
    // Read back as drawn: copied into a 2D canvas in the animation frame
    // after the draw loop's, while a WebGL drawing buffer still holds the
    // frame (a frame that brought no new picture reads as cleared: the wait
    // reads again).
    const std::string read =
        "const done = arguments[arguments.length - 1];"
        "requestAnimationFrame(() => {"
        " const s = document.querySelector('.stage canvas');"
        " const c = document.createElement('canvas'); c.width = s.width; c.height = s.height;"
        " const g = c.getContext('2d'); g.drawImage(s, 0, 0);"
        " const out = []; for (let i = 0; i < 8; i++) {"
        "  const d = g.getImageData(Math.floor((i + 0.5) * s.width / 8), Math.floor(s.height * 0.75), 1, 1).data;"
        "  out.push([d[0], d[1], d[2]]); } done(out); });";
    // BT.601 studio range, as the card is made.
    const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    return wait_until(
        [&] {
          seen = a->page().script(read, true);
          if (!seen.is_array() || seen.size() != 8) return false;
          for (int i = 0; i < 8; ++i) {
            for (int c = 0; c < 3; ++c) {
              if (std::abs(seen[i][c].get<int>() - bars[i][c]) > 48) return false;
            }
          }
          return true;
        },
        10000);
  }
  // A's window's _NET_WM_STATE: the window of the program whose HOME is A's.
  std::string a_window_state() const {
    return x("sh -c 'for w in $(xdotool search --name \"^Ostrelid$\"); do"
             " p=$(xdotool getwindowpid $w 2>/dev/null) || continue;"
             " tr \"\\0\" \"\\n\" < /proc/$p/environ | grep -qx \"HOME=" + a->home() + "\" &&"
             " xprop -id $w _NET_WM_STATE; done; true'");
  }

  Child wm;
};

TEST_F(TwoProgramsWithVideo, TheCallScreenDrawsTheStandInsCards) {
  WebDriver& pa = a->page();
  state();
  answered();

  // The Video control, pressed, with the turn-off tooltip.
  ASSERT_TRUE(wait_shown(pa, ".call button[aria-label=Video][aria-pressed=true]", "", 10000))
      << shown_text(pa, ".call").dump();
  EXPECT_EQ(pa.script("return document.querySelector('.call button[aria-label=Video]').title"),
            "Turn your camera off");

  // The own box: bottom right, at most 240 px wide, its canvas the local
  // card turned once (240x320).
  ASSERT_TRUE(pa.wait_script("document.querySelector('.own.shown canvas')?.width === 240 &&"
                             " document.querySelector('.own canvas').height === 320",
                             10000))
      << pa.script("const c = document.querySelector('.own canvas'); return c && [c.width, c.height]")
             .dump();
  const json own = pa.script(
      "const r = document.querySelector('.own').getBoundingClientRect();"
      "return {w: r.width, h: r.height, right: innerWidth - r.right, top: r.top, bottom: innerHeight - r.bottom,"
      " left: r.left};");
  EXPECT_LE(own["w"].get<double>(), 240.0) << own.dump();
  EXPECT_LT(own["right"].get<double>(), own["left"].get<double>()) << own.dump();
  EXPECT_LT(own["bottom"].get<double>(), own["top"].get<double>()) << own.dump();

  // The stage covers the screen and shows the eight bars.
  ASSERT_TRUE(pa.wait_script("document.querySelector('.stage.shown canvas')?.width === 640", 10000));
  const json stage = pa.script(
      "const r = document.querySelector('.stage').getBoundingClientRect();"
      "return [r.left, r.top, r.width - innerWidth, r.height - innerHeight];");
  EXPECT_EQ(stage, json({0, 0, 0, 0}));
  // Drawn by the graphics processor: the view's settings keep WebGL 2 for
  // the call screen (a 2D stage would show the bars too).
  EXPECT_EQ(pa.script("return document.querySelector('.stage canvas').getContext('webgl2') !== null"),
            true);
  json seen;
  EXPECT_TRUE(bars_drawn(seen)) << seen.dump();
  pa.post("call_hangup");
}

// The video tools, notices and full screen by the window's own controls,
// with the page's commands read by wrapping its fetch; then the stage
// again on the processor renderer.
TEST_F(TwoProgramsWithVideo, ItsToolsNoticesAndFullScreenWorkFromTheWindow) {
  WebDriver& pa = a->page();
  state({{"button", "checking"}, {"camera", false}, {"peerSending", false}});
  answered();
  pa.script(
      "window.__sent = []; const f = window.fetch; window.fetch = (u, o) => {"
      " const name = decodeURIComponent(String(u).split('/').pop());"
      " let args = null; try { args = JSON.parse(o.body); } catch {}"
      " window.__sent.push([name, args]); return f(u, o); };");
  const auto sent = [&](const std::string& name) {
    return pa.script("return window.__sent.filter(s => s[0] === " + json(name).dump() +
                     ").map(s => s[1]);");
  };
  const std::string control = ".call button[aria-label=Video]";
  const auto tooltip = [&] {
    return pa.script("const b = document.querySelector('" + control +
                     "'); return b && [b.title, b.disabled];");
  };

  // The tooltip follows the state's button; only an available camera can
  // be pressed.
  const struct {
    json changes;
    const char* title;
    bool disabled;
  } tips[] = {
      {{{"button", "checking"}, {"camera", false}},
       "Video will be available as soon as the call's connection is known.", true},
      {{{"button", "server_call"}, {"camera", false}},
       "Video works only when the call goes straight to the other phone. This call goes through a "
       "server.",
       true},
      {{{"button", "peer_cannot"}, {"camera", false}}, "The other phone's app can't do video yet.", true},
      {{{"button", "ready"}, {"camera", false}}, "Turn your camera on", false},
      {{{"button", "on"}, {"camera", true}}, "Turn your camera off", false},
  };
  for (const auto& tip : tips) {
    json changes = tip.changes;
    changes["peerSending"] = false;
    state(changes);
    EXPECT_TRUE(wait_until([&] { return tooltip() == json({tip.title, tip.disabled}); }, 5000))
        << tip.changes.dump() << " " << tooltip().dump();
  }
  ASSERT_TRUE(pa.click(control));
  EXPECT_TRUE(wait_until([&] { return sent("video_camera") == json::array({{{"on", false}}}); }, 5000))
      << sent("video_camera").dump();

  // The peer asks: the panel's two buttons answer.
  state({{"askPerson", true}, {"peerSending", false}});
  ASSERT_TRUE(wait_shown(pa, ".call section.ask[aria-label='Bo wants to share their camera']", "Accept",
                         5000))
      << shown_text(pa, ".call").dump();
  ASSERT_TRUE(pa.click_button("Decline", "//section[contains(@class,'ask')]"));
  ASSERT_TRUE(pa.click_button("Accept", "//section[contains(@class,'ask')]"));
  EXPECT_TRUE(wait_until(
      [&] { return sent("video_answer") == json::array({{{"accept", false}}, {{"accept", true}}}); }, 5000))
      << sent("video_answer").dump();

  // Our share declined: the line shows from the poll that first sees it,
  // for 4 s, and not again while the share stays declined.
  state({{"share", "asked"}, {"peerSending", false}});
  ASSERT_TRUE(pa.wait_script("!document.querySelector('.call section.ask')", 5000));
  state({{"share", "declined"}, {"peerSending", false}});
  const std::string declined = ".call p.status";
  ASSERT_TRUE(wait_shown(pa, declined, "Bo declined your video", 5000)) << shown_text(pa, ".call").dump();
  const auto shown_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pa.wait_script("!document.querySelector('.call p.status')", 6000));
  const double lasted =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - shown_at).count();
  EXPECT_GT(lasted, 3.4);
  EXPECT_LT(lasted, 4.8);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // four polls
  EXPECT_EQ(shown_text(pa, declined), nullptr);

  // The tools: zoom, switch (two cameras) and the focus bar, its slider at
  // the minimum with Auto highlighted while focus is automatic.
  state({{"cameras", 2},
         {"zoomLabel", "2×"},
         {"focus", {{"min", 10}, {"max", 90}, {"step", 5}, {"value", nullptr}}}});
  ASSERT_TRUE(wait_shown(pa, ".own .tools button[aria-label=Zoom]", "2×", 5000))
      << shown_text(pa, ".own").dump();
  ASSERT_TRUE(pa.wait_script("!!document.querySelector('.own .focus input[aria-label=Focus]')", 5000));
  const json bar = pa.script(
      "const i = document.querySelector('.own .focus input'); const b = document.querySelector('.own .focus button');"
      "return [i.min, i.max, i.step, i.value, b.textContent.trim(), b.classList.contains('on')];");
  EXPECT_EQ(bar, json({"10", "90", "5", "10", "Auto", true}));
  ASSERT_TRUE(pa.click(".own .tools button[aria-label=Zoom]"));
  ASSERT_TRUE(pa.click(".own .tools button[aria-label='Switch camera']"));
  ASSERT_TRUE(pa.click(".own .focus button"));
  EXPECT_TRUE(wait_until(
      [&] {
        return sent("video_zoom_step").size() == 1 && sent("video_switch_camera").size() == 1 &&
               sent("video_focus") == json::array({{{"value", nullptr}}});
      },
      5000))
      << pa.script("return window.__sent").dump();
  state({{"cameras", 2}, {"focus", {{"min", 10}, {"max", 90}, {"step", 5}, {"value", 40}}}});
  EXPECT_TRUE(pa.wait_script("document.querySelector('.own .focus input')?.value === '40' &&"
                             " !document.querySelector('.own .focus button').classList.contains('on')",
                             5000));

  // A click at the own picture's top right corner focuses there (0, 0: the
  // horizontal position counts from the right); a wheel step away zooms in.
  const json corner = pa.script(
      "const r = document.querySelector('.own canvas').getBoundingClientRect();"
      "return [Math.ceil(r.right) - 1, Math.ceil(r.top)];");
  ASSERT_TRUE(pa.perform(json::array({{{"type", "pointer"},
                                       {"id", "mouse"},
                                       {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions",
                                        {{{"type", "pointerMove"},
                                          {"duration", 0},
                                          {"origin", "viewport"},
                                          {"x", corner[0]},
                                          {"y", corner[1]}},
                                         {{"type", "pointerDown"}, {"button", 0}},
                                         {{"type", "pointerUp"}, {"button", 0}}}}}})));
  ASSERT_TRUE(wait_until([&] { return sent("video_focus_at").size() == 1; }, 5000))
      << corner.dump() << pa.script("return window.__sent").dump();
  const json at = sent("video_focus_at")[0];
  EXPECT_GE(at["x"].get<double>(), 0.0) << at.dump();
  EXPECT_LT(at["x"].get<double>(), 0.01) << at.dump();
  EXPECT_GE(at["y"].get<double>(), 0.0) << at.dump();
  EXPECT_LT(at["y"].get<double>(), 0.01) << at.dump();
  ASSERT_TRUE(pa.perform(json::array({{{"type", "wheel"},
                                       {"id", "wheel"},
                                       {"actions",
                                        {{{"type", "scroll"},
                                          {"origin", {{kElementKey, pa.find(".own canvas")}}},
                                          {"x", 0},
                                          {"y", 0},
                                          {"deltaX", 0},
                                          {"deltaY", -100}}}}}})));
  EXPECT_TRUE(wait_until([&] { return sent("video_zoom_wheel") == json::array({{{"notches", 1}}}); }, 5000))
      << sent("video_zoom_wheel").dump();

  // Full screen by its button fills the screen; Escape leaves it.
  const std::string grow = ".call button.corner.fullscreen";
  ASSERT_TRUE(wait_shown(pa, grow + "[title='Full screen']", "", 5000));
  EXPECT_EQ(a_window_state().find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << a_window_state();
  const auto full = [&] {
    return a_window_state().find("_NET_WM_STATE_FULLSCREEN") != std::string::npos &&
           pa.script("return [innerWidth, innerHeight]") == json({1280, 800});
  };
  ASSERT_TRUE(pa.click(grow));
  EXPECT_TRUE(wait_until(full, 5000)) << a_window_state() << pa.script("return [innerWidth, innerHeight]");
  EXPECT_TRUE(wait_shown(pa, grow + "[title='Exit full screen']", "", 5000));
  ASSERT_TRUE(pa.perform(json::array({{{"type", "key"},
                                       {"id", "keyboard"},
                                       {"actions",
                                        {{{"type", "keyDown"}, {"value", "\ue00c"}},
                                         {{"type", "keyUp"}, {"value", "\ue00c"}}}}}})));
  EXPECT_TRUE(wait_until([&] { return a_window_state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; },
                         5000))
      << a_window_state();
  EXPECT_TRUE(wait_shown(pa, grow + "[title='Full screen']", "", 5000));

  // Again, and the peer stops sending: full screen ends by itself.
  ASSERT_TRUE(pa.click(grow));
  ASSERT_TRUE(wait_until(full, 5000)) << a_window_state();
  state({{"peerSending", false}});
  EXPECT_TRUE(wait_until([&] { return a_window_state().find("_NET_WM_STATE_FULLSCREEN") == std::string::npos; },
                         5000))
      << a_window_state();
  EXPECT_TRUE(pa.wait_script("!document.querySelector('" + grow + "')", 5000));

  // The views go and come back on the processor renderer: the stage still
  // shows the bars.
  state({{"button", "hidden"}});
  ASSERT_TRUE(pa.wait_script("!document.querySelector('.stage')", 5000));
  pa.script("window.__ostrelidNoWebGL = true;");
  state();
  ASSERT_TRUE(pa.wait_script("document.querySelector('.stage.shown canvas')?.width === 640", 10000));
  EXPECT_EQ(pa.script("return document.querySelector('.stage canvas').getContext('webgl2') === null &&"
                      " document.querySelector('.stage canvas').getContext('2d') !== null"),
            true);
  json seen;
  EXPECT_TRUE(bars_drawn(seen)) << seen.dump();
  pa.post("call_hangup");
}

}  // namespace
}  // namespace ostrelid::e2e
