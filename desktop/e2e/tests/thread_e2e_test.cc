// The conversation view in the real window, driven by clicks and typing:
// lines written before the start (day rows, status marks, a photo, files,
// a place), the composer's keys, paging with the top line
// held, a disappearing line's countdown, and the look of rows, dialogs and
// scripts in both directions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/chat/store.h"
#include "core/qr/testing/pictures.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/window_test.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrelid::testing::slurp;

const std::string kAnn(64, 'a');
// 2026-03-01 10:00 and 2026-03-02 09:30 UTC.
constexpr std::int64_t kDayOne = 1'772'359'200'000, kDayTwo = 1'772'443'800'000;

class ThreadEndToEnd : public WindowTest {
 protected:
  std::string name() const override { return "thread"; }
  void SetUp() override {
    WindowTest::SetUp();
    env["TZ"] = "UTC";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    bin = env.at("HOME") + "/bin";
    fs::create_directories(bin);
    recording_opener(bin);
    env["PATH"] = bin + ":" + path;
    // The desktop's own folders, as a session names them.
    fs::create_directories(env.at("XDG_CONFIG_HOME"));
    std::ofstream(env.at("XDG_CONFIG_HOME") + "/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }

  // Writes lines before the start, each a minute after the one before. A
  // line's id is its key in the store across conversations: the peer key's
  // first digit keeps two conversations' ids apart.
  struct Seed {
    chat::Kind kind = chat::Kind::kText;
    std::string text;
    bool mine = false;
    chat::Status status = chat::Status::kSent;
    std::string file;  // stored under the attachment folders when set
    float progress = 1.0f;
  };
  void seed(const std::string& key, std::int64_t from, const std::vector<Seed>& lines) {
    auto store = chat::store::ChatStore::open((data / "ostrelid.db").string());
    ASSERT_TRUE(store.ok());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Seed& s = lines[i];
      const std::int64_t at = from + static_cast<std::int64_t>(i) * 60'000;
      auto line = chat::ChatLine::make(key.substr(0, 1) + std::to_string(at), s.mine, s.text, at);
      line.at_us = at * 1000;
      line.kind = s.kind;
      line.status = s.status;
      line.progress = s.progress;
      if (!s.file.empty()) line.image_path = (data / s.file).string();
      ASSERT_TRUE(store->upsert(key, line).ok());
    }
  }
  void seed_many(const std::string& key, int count) {
    auto store = chat::store::ChatStore::open((data / "ostrelid.db").string());
    ASSERT_TRUE(store.ok());
    for (int i = 0; i < count; ++i) {
      const std::int64_t at = kDayOne + i * 1000;
      // Ids are the store's keys across conversations: see seed().
      auto line = chat::ChatLine::make(key.substr(0, 1) + std::to_string(1000 + i), i % 2 == 0,
                                       "line " + std::to_string(i), at);
      line.at_us = at * 1000;
      ASSERT_TRUE(store->upsert(key, line).ok());
    }
  }
  // kIcon names the one icon drawn in element e, with its size, or counts
  // the icons when there is not exactly one.
  static constexpr const char* kIcon =
      "const icon = (e) => { const s = e.querySelectorAll('svg');"
      " return s.length === 1 && s[0].querySelector('path, polyline, circle')"
      "  ? [...s[0].classList].find((c) => /^lucide-(?!icon)/.test(c)) + ' '"
      "    + s[0].getAttribute('width') : s.length; };";
  json icons(const std::string& at) {
    return driver->script(std::string(kIcon) + "return [...document.querySelectorAll(" +
                          json(at).dump() + ")].map(icon);");
  }
  // open clicks the list's row titled title and waits for its view.
  void open(const std::string& title) {
    const std::string row =
        ".chat-list li.row button.row-main[aria-label=" + json(title).dump() + "]";
    // The list may still be loading its first answer.
    ASSERT_TRUE(shown(row));
    ASSERT_TRUE(driver->click(row));
    ASSERT_TRUE(shown("section.thread[aria-label=" + json(title).dump() + "]"));
  }
  std::string recorded() {
    for (int i = 0; i < 200 && !fs::exists(bin + "/recorded.done"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string got = slurp(bin + "/recorded.part");
    fs::remove(bin + "/recorded.done");
    fs::remove(bin + "/recorded.part");
    return got;
  }
  // click_text clicks the element of css whose text holds text, brought
  // into view first and held there until it stands still for two frames
  // (a view just opened may still move as its rows settle); the mark only
  // names it for WebDriver.
  bool click_text(const std::string& css, const std::string& text) {
    const bool found = driver->script(
        "const done = arguments[arguments.length - 1];"
        "const e = [...document.querySelectorAll(" + json(css).dump() +
        ")].find(e => e.textContent.includes(" + json(text).dump() +
        ")); if (!e) return done(false); e.dataset.pick = '';"
        "const frame = () => new Promise((r) => requestAnimationFrame(r));"
        "(async () => { let at = null;"
        " for (let i = 0; i < 60; i++) { e.scrollIntoView({block: 'center'}); await frame(); await frame();"
        "  const now = e.getBoundingClientRect().top; if (now === at) break; at = now; }"
        " done(true); })();",
        true) == true;
    const bool clicked = found && driver->click("[data-pick]");
    driver->script("document.querySelectorAll('[data-pick]').forEach(e => delete e.dataset.pick);");
    return clicked;
  }
  // A line of the view by its text.
  static std::string line_with(const std::string& text) {
    return "[...document.querySelectorAll('.thread .line')].find(l => l.textContent.includes(" +
           json(text).dump() + "))";
  }

  std::string bin;
};

qr::testing::Bytes quadrants() {
  qr::testing::Rgb picture{200, 200, {}};
  for (std::uint32_t y = 0; y < 200; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      const bool right = x >= 100, low = y >= 100;
      const std::uint8_t rgb[4][3] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 220}, {240, 220, 20}};
      const auto& c = rgb[(low ? 2 : 0) + (right ? 1 : 0)];
      picture.pixels.insert(picture.pixels.end(), c, c + 3);
    }
  }
  return qr::testing::png(picture);
}

TEST_F(ThreadEndToEnd, TheLinesOfAConversationAndWhatOpensThem) {
  fs::create_directories(data / "chat-images");
  fs::create_directories(data / "chat-files");
  write(data / "chat-images/quad.png", quadrants());
  std::ofstream(data / "chat-files/b.txt") << "bold";
  std::ofstream(data / "chat-files/notes.txt") << "some notes";
  std::ofstream(data / "chat-files/run.sh") << "#!/bin/sh\necho hi\n";
  const std::string markup = "<img src=x onerror=alert(1)><b>x</b>";
  seed(kAnn, kDayOne,
       {{.text = markup},
        {.kind = chat::Kind::kFile, .text = "<b>.txt", .file = "chat-files/b.txt"},
        {.kind = chat::Kind::kImage, .text = "📷 Photo", .file = "chat-images/quad.png"},
        {.kind = chat::Kind::kImage, .text = "📷 Photo", .progress = 0.3f}});
  seed(kAnn, kDayTwo,
       {{.kind = chat::Kind::kFile, .text = "notes.txt", .file = "chat-files/notes.txt"},
        {.kind = chat::Kind::kFile, .text = "run.sh", .file = "chat-files/run.sh"},
        {.kind = chat::Kind::kLocation, .text = "48.8583701,2.2944813"},
        {.text = "sent one", .mine = true, .status = chat::Status::kSent},
        {.text = "delivered one", .mine = true, .status = chat::Status::kDelivered},
        {.text = "read one", .mine = true, .status = chat::Status::kRead}});
  seed(std::string(64, 'b'), kDayOne, {{.text = "another conversation"}});
  ASSERT_NO_FATAL_FAILURE(start(1280));
  ASSERT_EQ(command("add_contact", {{"link", kAnn}, {"name", "Ann"}})["status"], 200);
  to_tab("people");
  to_tab("chats");
  count_commands();
  ASSERT_NO_FATAL_FAILURE(open("Ann"));

  // Two days, each under its row; times in the interface's convention.
  EXPECT_TRUE(shows(".thread .day", {"Sunday, March 1", "Monday, March 2"}));
  EXPECT_EQ(driver->script("return " + line_with("sent one") + ".querySelector('time').textContent;"),
            "09:33 AM");
  // Marks of my lines, in words for assistive technology.
  EXPECT_EQ(texts(".thread .line.mine .status .visually-hidden"),
            json({"✓ sent", "✓✓ delivered", "✓✓ seen"}));
  // Drawn with the library's icons, one each: the marks, and a text's tools.
  EXPECT_EQ(icons(".thread .line.mine .status"),
            json({"lucide-check 14", "lucide-check-check 14", "lucide-check-check 14"}));
  EXPECT_EQ(icons(".thread .slot:last-child .tool"),
            json({"lucide-forward 16", "lucide-copy 16", "lucide-trash 16"}));
  // A mark follows its line's state: the core says "sent one" was seen.
  const json page =
      command("chat_older", {{"key", kAnn}, {"before", 4102444800000000}})["body"];
  json seen;
  for (const auto& l : page)
    if (l["text"] == "sent one") seen = l;
  ASSERT_TRUE(seen.is_object()) << page.dump();
  seen["status"] = "READ";
  const json change = {{"key", kAnn}, {"changed", json::array({seen})}};
  driver->script("window.__ostrelid.event('chat-change', " + json(change.dump()).dump() + ");");
  EXPECT_TRUE(wait_until([&] {
    return icons(".thread .line.mine .status") ==
           json({"lucide-check-check 14", "lucide-check-check 14", "lucide-check-check 14"});
  }, 5000)) << icons(".thread .line.mine .status").dump();
  EXPECT_EQ(texts(".thread .line.mine .status .visually-hidden"),
            json({"✓✓ seen", "✓✓ delivered", "✓✓ seen"}));
  // A peer's markup and a file's name are characters; no element comes of
  // them. (Only rows near the view are drawn: the oldest are at the top.)
  driver->script("document.querySelector('.thread .lines').scrollTop = 0;");
  ASSERT_TRUE(driver->wait_script(line_with("onerror") + " !== undefined", 5000));
  EXPECT_EQ(driver->script("return " + line_with("onerror") + ".querySelector('.text').textContent;"),
            markup);
  EXPECT_EQ(texts(".thread .line .file .name")[0], "<b>.txt");
  EXPECT_EQ(driver->script("return document.querySelectorAll('.thread .lines b').length;"), 0);
  // Every picture's source is the core's bytes; one away from the view, or
  // not yet seen near it, has none.
  EXPECT_EQ(driver->script("return [...document.querySelectorAll('.thread .lines img')]"
                           ".every(i => !i.hasAttribute('src') || i.src.startsWith('blob:'));"),
            true);
  // A photo still coming, and one drawn from the core's bytes.
  EXPECT_TRUE(shows(".thread .line .placeholder", {"Receiving photo…"}));
  ASSERT_TRUE(driver->wait_script(
      "(() => { const i = document.querySelector('.thread .photo img');"
      " return i && i.complete && i.naturalWidth === 200; })()",
      kSlow));
  EXPECT_EQ(asked("chat_media"), 1);
  {
    // Screen pixels at the quadrants' centres, read from a screenshot.
    // Screenshots until the photo is painted (or the time is up).
    const int want[4][3] = {{220, 30, 30}, {30, 200, 40}, {30, 40, 220}, {240, 220, 20}};
    const auto near = [&](const json& pixels) {
      if (!pixels.is_array() || pixels.size() != 4) return false;
      for (int q = 0; q < 4; ++q)
        for (int c = 0; c < 3; ++c)
          if (std::abs(pixels[q][c].get<int>() - want[q][c]) > 12) return false;
      return true;
    };
    json pixels;
    EXPECT_TRUE(wait_until([&] {
      driver->script(
          "const done = arguments[arguments.length - 1];"
          "document.querySelector('.thread .photo img').scrollIntoView({block: 'center'});"
          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
          true);
      const std::string png = driver->screenshot();
      if (png.empty()) return false;
      pixels = driver->script(
          "const done = arguments[arguments.length - 1];"
          "const r = document.querySelector('.thread .photo img').getBoundingClientRect();"
          "const shot = new Image(); shot.onload = () => {"
          " const c = document.createElement('canvas'); c.width = shot.width; c.height = shot.height;"
          " const g = c.getContext('2d'); g.drawImage(shot, 0, 0);"
          " const k = shot.width / window.innerWidth;"
          " done([[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]].map(([fx, fy]) =>"
          "  Array.from(g.getImageData(Math.round((r.left + r.width * fx) * k),"
          "   Math.round((r.top + r.height * fy) * k), 1, 1).data.slice(0, 3)))); };"
          "shot.onerror = () => done(null); shot.src = 'data:image/png;base64," + png + "';",
          true);
      return near(pixels);
    }, 10000)) << pixels.dump();
  }
  // Reopening draws the photo again without fetching it.
  ASSERT_TRUE(driver->click(".chat-list li.row button.row-main:not([aria-label=Ann])"));
  ASSERT_TRUE(shown(".thread .line"));
  ASSERT_NO_FATAL_FAILURE(open("Ann"));
  ASSERT_TRUE(shown(".thread .photo img"));
  EXPECT_EQ(asked("chat_media"), 1);

  // A file opens with the desktop's opener; a script is saved instead.
  ASSERT_TRUE(click_text(".thread .file", "notes.txt"));
  const std::string opened = recorded();
  EXPECT_EQ(opened.rfind("1\n", 0), 0u) << opened;
  EXPECT_NE(opened.find("notes.txt"), std::string::npos) << opened;
  ASSERT_TRUE(click_text(".thread .file", "run.sh"));
  EXPECT_TRUE(shows(".thread .toast", {"Saved to Downloads"}));
  EXPECT_EQ(slurp(fs::path(env.at("HOME")) / "Downloads/run.sh"), "#!/bin/sh\necho hi\n");
  // A place: rounded to five places, opened as a map link.
  EXPECT_TRUE(shows(".thread .place .mono", {"48.85837, 2.29448"}));
  ASSERT_TRUE(driver->click(".thread .place"));
  const std::string map = recorded();
  EXPECT_NE(map.find("mlat=48.85837&mlon=2.29448"), std::string::npos) << map;
}

TEST_F(ThreadEndToEnd, TheComposerSendsOnEnterAndKeepsWhatTheServerCannotDeliver) {
  ASSERT_NO_FATAL_FAILURE(start(1280));
  ASSERT_EQ(command("add_contact", {{"link", kAnn}, {"name", "Ann"}})["status"], 200);
  count_commands();
  to_tab("people");
  // The contact added by command shows once the list has asked again.
  ASSERT_TRUE(shown(".people li.row button.row-main[aria-label='Chat Ann']"));
  ASSERT_TRUE(driver->click(".people li.row button.row-main[aria-label='Chat Ann']"));
  ASSERT_TRUE(shown("section.thread[aria-label=Ann]"));
  EXPECT_TRUE(shows(".thread .empty h2", {"No messages yet"}));
  const std::string field = ".thread textarea";

  // Blanks and line breaks only: no send button, and Enter sends nothing.
  ASSERT_TRUE(driver->type(field, "  "));
  ASSERT_TRUE(driver->type(field, "\ue008\ue007"));
  ASSERT_TRUE(driver->type(field, " "));
  EXPECT_TRUE(shown(".thread .composer .mic"));
  EXPECT_EQ(texts(".thread .composer button[type=submit]"), json::array());
  ASSERT_TRUE(driver->type(field, "\ue007"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(asked("chat_send"), 0);

  // Shift+Enter breaks the line; Enter sends the text as typed.
  // (Each call releases its modifiers at its end; a null key does not.)
  ASSERT_TRUE(retype(field, "first line"));
  ASSERT_TRUE(driver->type(field, "\ue008\ue007"));
  ASSERT_TRUE(driver->type(field, "second line"));
  ASSERT_TRUE(shown(".thread .composer button.send[type=submit]"));
  EXPECT_EQ(asked("chat_send"), 0);
  ASSERT_TRUE(driver->type(field, "\ue007"));
  EXPECT_TRUE(shows(".thread .line.mine .text", {"first line\nsecond line"}, kSlow));
  EXPECT_EQ(driver->script("return document.querySelector('.thread textarea').value;"), "");
  EXPECT_EQ(asked("chat_send"), 1);
  // The server knows no such key: the line stays and the alert says why.
  EXPECT_TRUE(shows(".thread .alert",
                    {"They are not registered right now - their app needs to be opened once"},
                    kSlow));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(texts(".thread .line.mine .text"), json({"first line\nsecond line"}));
}

// One pane: a conversation opens in the chats tab itself and pages older
// lines in as it is scrolled to the top, the top line held where it was.
TEST_F(ThreadEndToEnd, ScrollingUpPagesOlderLinesWithTheTopLineHeld) {
  seed_many(std::string(64, 'b'), 250);
  seed_many(std::string(64, 'e'), 100);
  ASSERT_NO_FATAL_FAILURE(start(800));
  ASSERT_EQ(command("add_contact", {{"link", std::string(64, 'b')}, {"name", "Bo"}})["status"], 200);
  ASSERT_EQ(command("add_contact", {{"link", std::string(64, 'e')}, {"name", "Ed"}})["status"], 200);
  to_tab("people");
  to_tab("chats");
  count_commands();

  // scroll_up scrolls the list to its top and answers the first row's id
  // and where it stood.
  const auto scroll_up = [&] {
    return driver->script(
        "const done = arguments[arguments.length - 1];"
        "const c = document.querySelector('.thread .lines'); c.scrollTop = 0;"
        "requestAnimationFrame(() => { const l = c.querySelector('.slot [data-id]');"
        " done({id: l.dataset.id, top: l.getBoundingClientRect().top}); });",
        true);
  };
  const auto top_of = [&](const std::string& id) {
    return driver->script("const l = document.querySelector('.thread .slot [data-id=\"" + id +
                          "\"]'); return l ? l.getBoundingClientRect().top : null;");
  };

  // From the first frame that draws the newest line on, each of 30 frames
  // as painted (checked in the first task after its paint, queued from a
  // frame callback that runs before the page's own) shows it wholly in the
  // view, under rows drawn up to the view's top: the view opens at the end
  // and does not move as rows settle.
  driver->script(
      "window.__frames = []; const until = performance.now() + 30000;"
      "const check = () => { const row = document.querySelector('.thread .slot[data-row=b1249]');"
      " if (!row && window.__frames.length === 0) return;"
      " const r = row?.getBoundingClientRect();"
      " const v = row?.closest('.lines')?.getBoundingClientRect();"
      " const top = row?.parentElement.querySelector('.slot').getBoundingClientRect().top;"
      " window.__frames.push(!r || !v ? 'not drawn'"
      "  : r.top < v.top - 1 || r.bottom > v.bottom + 1"
      "  ? `out of view (${Math.round(r.top - v.top)}..${Math.round(r.bottom - v.top)}"
      " of ${v.height})` : top > v.top + 1 ? `blank over the rows (${Math.round(top - v.top)})`"
      "  : 'in view'); };"
      "const frame = () => { if (window.__frames.length >= 30 || performance.now() > until) return;"
      " requestAnimationFrame(frame); setTimeout(check, 0); };"
      "requestAnimationFrame(frame); return 1;");
  ASSERT_NO_FATAL_FAILURE(open("Bo"));
  ASSERT_TRUE(shown(".list[data-tab=chats] section.thread .slot[data-row=b1249]"));
  ASSERT_TRUE(driver->wait_script("window.__frames.length >= 30", 30000));
  EXPECT_EQ(driver->script("return window.__frames.slice(0, 30);"),
            json(std::vector<std::string>(30, "in view")));
  // The view keeps to the newest line for a few frames while rows settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (const int pages : {1, 2}) {
    const json before = scroll_up();
    ASSERT_TRUE(before.is_object()) << before.dump();
    ASSERT_TRUE(wait_until([&] { return asked("chat_older") == pages; }, 10000)) << pages;
    // The page drawn and the scroll set: the same line at the same place.
    ASSERT_TRUE(driver->wait_script("document.querySelector('.thread .lines').scrollTop > 0", 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json after = top_of(before["id"]);
    ASSERT_TRUE(after.is_number()) << before.dump();
    EXPECT_NEAR(after.get<double>(), before["top"].get<double>(), 1.0) << pages;
  }
  // 50 came last: the start is reached and the top asks no more.
  EXPECT_EQ(scroll_up()["id"], "b1000");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(asked("chat_older"), 2);

  // Back to the list, then a conversation of exactly 100 lines: one more
  // ask, answered with nothing, then none.
  ASSERT_TRUE(driver->click(".thread button[aria-label=Back]"));
  ASSERT_TRUE(shown(".list[data-tab=chats] .chat-list li.row"));
  ASSERT_NO_FATAL_FAILURE(open("Ed"));
  ASSERT_TRUE(shown(".thread .slot[data-row=e1099]"));
  // On a loaded machine the rows near the top may be drawn a frame late.
  EXPECT_TRUE(wait_until([&] { return scroll_up()["id"] == "e1000"; }, 10000))
      << scroll_up().dump();
  ASSERT_TRUE(wait_until([&] { return asked("chat_older") == 3; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(scroll_up()["id"], "e1000");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(asked("chat_older"), 3);
}

// A 30 s timer: the header's badge, a line counting down, then gone.
TEST_F(ThreadEndToEnd, ADisappearingLineCountsDownAndGoes) {
  ASSERT_NO_FATAL_FAILURE(start(1280));
  ASSERT_EQ(command("add_contact", {{"link", kAnn}, {"name", "Ann"}})["status"], 200);
  ASSERT_EQ(command("chat_set_timer", {{"key", kAnn}, {"seconds", 30}})["status"], 200);
  to_tab("people");
  // The contact added by command shows once the list has asked again.
  ASSERT_TRUE(shown(".people li.row button.row-main[aria-label='Chat Ann']"));
  ASSERT_TRUE(driver->click(".people li.row button.row-main[aria-label='Chat Ann']"));
  ASSERT_TRUE(shown("section.thread[aria-label=Ann]"));
  EXPECT_TRUE(shows(".thread .timer-badge", {"Disappearing messages: 30 seconds"}));
  ASSERT_TRUE(driver->type(".thread textarea", "soon gone\ue007"));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(shows(".thread .line.mine .text", {"soon gone"}, kSlow));
  // The count starts near 30 (a second over when the page's clock runs a
  // little behind the line's stamp; lower when the machine is slow to draw
  // the sent line) and goes down.
  const std::string mark = ".thread .line.mine .expiry";
  std::string first;
  EXPECT_TRUE(wait_until([&] {
    const json t = texts(mark);
    if (t.size() != 1) return false;
    first = t[0];
    return true;
  }, kSlow));
  int left = 0;
  EXPECT_EQ(std::sscanf(first.c_str(), "Disappears in %d seconds", &left), 1) << first;
  EXPECT_TRUE(left > 0 && left <= 31) << first;
  EXPECT_TRUE(wait_until([&] {
    const json t = texts(mark);
    return t.size() == 1 && t[0] != first;
  }, 5000)) << texts(mark).dump();
  // Gone on expiry, not before.
  EXPECT_TRUE(shows(".thread .line.mine .text", json::array(), 40000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(28));
}

// What a line row, a dialog and a script look like in the window, in
// English and in Arabic: rows without a card of their own, bubbles at
// their edges, a photo bubble no wider than its picture, dialogs as tall
// as their content with pill buttons, and every language name and emoji
// drawn with glyphs rather than boxes.
TEST_F(ThreadEndToEnd, RowsDialogsAndScriptsAsDrawnInBothDirections) {
  fs::create_directories(data / "chat-images");
  write(data / "chat-images/quad.png", quadrants());
  seed(kAnn, kDayOne,
       {{.text = "hello there 🎉"},
        {.text = "mine", .mine = true, .status = chat::Status::kRead},
        {.kind = chat::Kind::kImage, .text = "📷 Photo", .file = "chat-images/quad.png"},
        {.text = "a longer line of mine, to be forwarded", .mine = true}});
  ASSERT_NO_FATAL_FAILURE(start(960));
  ASSERT_EQ(command("add_contact", {{"link", kAnn}, {"name", "Ann"}})["status"], 200);
  to_tab("people");
  to_tab("chats");

  // Every drawn row and bubble of the conversation, measured: problems
  // come back as words, none when all holds.
  const std::string rows_check = R"(
    const rtl = document.documentElement.dir === 'rtl', bad = [];
    const slots = [...document.querySelectorAll('.thread .lines [data-row]')];
    if (slots.length < 4) bad.push('drawn rows: ' + slots.length);
    for (const s of slots) {
      const c = getComputedStyle(s);
      if (c.borderTopWidth !== '0px' || c.borderInlineStartWidth !== '0px') bad.push('border ' + s.dataset.row);
      if (c.backgroundColor !== 'rgba(0, 0, 0, 0)') bad.push('background ' + s.dataset.row);
      if (c.boxShadow !== 'none') bad.push('shadow ' + s.dataset.row);
    }
    for (const l of document.querySelectorAll('.thread .line')) {
      const row = l.getBoundingClientRect(), b = l.querySelector('.bubble').getBoundingClientRect();
      const end = l.classList.contains('mine') !== rtl;
      const off = end ? row.right - b.right : b.left - row.left;
      if (Math.abs(off) > 0.5) bad.push('edge ' + l.dataset.id + ' ' + off);
    }
    const media = document.querySelector('.thread .bubble.media'), img = media?.querySelector('img');
    if (!img || !img.complete || img.naturalWidth !== 200) bad.push('no photo');
    else if (Math.abs(media.getBoundingClientRect().width - img.getBoundingClientRect().width) > 0.5)
      bad.push('photo ' + media.getBoundingClientRect().width + ' ' + img.getBoundingClientRect().width);
    return bad;)";
  // The open dialog against its content: as tall as its children, gaps and
  // padding (or the window less 64 px, scrolling inside), centred, within
  // the width, its buttons 38 px pills.
  const std::string dialog_check = R"(
    const d = document.querySelector('.dialog'), bad = [];
    if (!d) return ['no dialog'];
    const r = d.getBoundingClientRect(), c = getComputedStyle(d), kids = [...d.children];
    const content = kids.reduce((sum, k) => sum + k.getBoundingClientRect().height, 0) +
      parseFloat(c.rowGap) * (kids.length - 1) + parseFloat(c.paddingTop) + parseFloat(c.paddingBottom);
    const most = innerHeight - 64;
    if (r.height > most + 0.5) bad.push('taller than the window allows: ' + r.height);
    if (d.scrollHeight <= d.clientHeight + 1 && Math.abs(r.height - content) > 1)
      bad.push('height ' + r.height + ' for content ' + content);
    if (d.scrollHeight > d.clientHeight + 1 && Math.abs(r.height - most) > 1) bad.push('scrolls at ' + r.height);
    if (r.width > Math.min(d.classList.contains('wide') ? 560 : 440, innerWidth - 32) + 0.5) bad.push('width ' + r.width);
    // Where it is laid out, apart from the rise's moving transform.
    const place = d.offsetParent.getBoundingClientRect();
    const top = place.top + d.offsetTop, left = place.left + d.offsetLeft;
    if (Math.abs(top + r.height / 2 - innerHeight / 2) > 1 || Math.abs(left + r.width / 2 - innerWidth / 2) > 1)
      bad.push('not centred: ' + [left, top, r.width, r.height, innerWidth, innerHeight].join(' '));
    for (const b of d.querySelectorAll('.btn')) {
      const h = b.getBoundingClientRect().height;
      if (Math.abs(h - 38) > 0.5) bad.push('button ' + h + ' high');
      if (getComputedStyle(b).borderTopLeftRadius !== '999px') bad.push('button radius');
    }
    return bad;)";
  // Each code point drawn alone in the element's own font against the box
  // of a character no font has: equal pixels (or none) is a box.
  const std::string glyphs_check = R"(
    const [css, text] = args, e = document.querySelector(css);
    if (!e) return ['no ' + css];
    const font = '40px ' + getComputedStyle(e).fontFamily;
    const draw = (t) => { const c = document.createElement('canvas'); c.width = 120; c.height = 60;
      const g = c.getContext('2d'); g.font = font; g.fillStyle = '#000'; g.textBaseline = 'middle';
      g.fillText(t, 10, 30); return Array.from(g.getImageData(0, 0, 120, 60).data); };
    const box = draw('\u{10FFFD}').join(), bad = [];
    for (const ch of text) {
      if (ch.trim() === '' || ch === '\u{FE0F}') continue;
      const px = draw(ch);
      if (px.join() === box || px.every((v) => v === 0)) bad.push(ch);
    }
    return bad;)";
  const auto problems = [&](const std::string& check) { return driver->script(check); };
  const auto glyphs = [&](const std::string& css, const std::string& text) {
    return driver->script("return ((args) => {" + glyphs_check + "})(" + json({css, text}).dump() + ");");
  };
  // opens a dialog by clicking css (after the clicks of before), checks it
  // and closes it as the backdrop does.
  const auto dialog = [&](const std::string& what, const std::vector<std::string>& clicks) {
    SCOPED_TRACE(what);
    for (const auto& css : clicks) ASSERT_TRUE(driver->click(css)) << css;
    ASSERT_TRUE(shown(".dialog"));
    // Past the rise of .18 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(problems(dialog_check), json::array());
    driver->script("document.querySelector('.backdrop').click();");
    ASSERT_TRUE(driver->wait_script("document.querySelector('.dialog') === null", 5000));
  };
  const std::string menu = ".thread .head .icon-btn[aria-expanded]";
  const auto thread_dialogs = [&] {
    wait_until([&] { return problems(rows_check) == json::array(); }, 10000);
    EXPECT_EQ(problems(rows_check), json::array());
    EXPECT_EQ(glyphs(".thread .line .text", "hello there 🎉"), json::array());
    dialog("attach", {".thread .composer .icon-btn:has(.lucide-paperclip)"});
    dialog("timer", {menu, ".thread .menu button:has(.lucide-timer)"});
    dialog("block", {menu, ".thread .menu .danger:not(:has(.lucide-flag))"});
    dialog("forward", {".thread .line.mine .tool:has(.lucide-forward)"});
  };
  const auto settings = [&] {
    if (driver->script("return document.querySelector('[data-action=backup-export]') !== null;") != true)
      ASSERT_TRUE(driver->click(".brand button.icon-btn:not(.me)"));
    ASSERT_TRUE(shown("[data-action=backup-export]", kSlow));
  };

  for (const std::string language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    ASSERT_NO_FATAL_FAILURE(resize(960, 680));
    ASSERT_NO_FATAL_FAILURE(open("Ann"));
    ASSERT_NO_FATAL_FAILURE(thread_dialogs());
    dialog("person", {".chat-list li.row .tool"});
    ASSERT_NO_FATAL_FAILURE(settings());
    dialog("backup code", {"[data-action=backup-export]"});
    // The language names in their own scripts.
    for (const auto& [code, name] : {std::pair{"zh", "中文"}, {"hi", "हिन्दी"}, {"bn", "বাংলা"}})
      EXPECT_EQ(glyphs(std::string("[data-language=") + code + "]", name), json::array()) << code;

    // A narrow window: one pane.
    ASSERT_NO_FATAL_FAILURE(resize(420, 680));
    ASSERT_NO_FATAL_FAILURE(settings());
    dialog("backup code, narrow", {"[data-action=backup-export]"});
    ASSERT_TRUE(driver->click(".settings .icon-btn:has(.lucide-arrow-left)"));
    to_tab("chats");
    ASSERT_NO_FATAL_FAILURE(open("Ann"));
    ASSERT_NO_FATAL_FAILURE(thread_dialogs());
    ASSERT_TRUE(driver->click(".thread .head .icon-btn:has(.lucide-arrow-left)"));
    dialog("person, narrow", {".chat-list li.row .tool"});

    if (language == "ar") break;
    ASSERT_NO_FATAL_FAILURE(settings());
    driver->script("window.beforeTheChoice = true;");
    ASSERT_TRUE(driver->click("[data-language='ar']"));
    ASSERT_TRUE(driver->wait_script(
        std::string("window.beforeTheChoice === undefined && document.documentElement.dir === 'rtl' && ") +
            kHome,
        kSlow));
  }
}

}  // namespace
}  // namespace ostrelid::e2e
