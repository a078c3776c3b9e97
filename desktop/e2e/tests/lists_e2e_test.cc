// The side pane's lists in the real window, driven by clicks and typing:
// the chats tab over a history written before the start, its empty states,
// a chat database that cannot open, the people tab's add form, QR pictures
// chosen, a paste, and the contact rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/store.h"
#include "core/qr/testing/pictures.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/tests/window_test.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using chat::messenger::testing::ChatStack;
using chat::messenger::testing::entry;
using chat::messenger::testing::test_server;
using nlohmann::json;

class ListsEndToEnd : public WindowTest {
 protected:
  std::string name() const override { return "lists"; }
};

TEST_F(ListsEndToEnd, TheChatsTabOverAWrittenHistory) {
  runtime::Runtime rt{4};
  auto peer = ChatStack::open(rt, desktop->root() + "/peer", {.servers = {entry(*server)}});
  ASSERT_TRUE(peer);
  const std::string ann(64, 'a'), bo(64, 'b'), cy(64, 'c'), di(64, 'd'), fa(64, 'f'),
      gu(64, 'e'), hu = std::string(63, '1') + "2", ed = peer->hex();
  {
    auto store = chat::store::ChatStore::open((data / "ostrelid.db").string());
    ASSERT_TRUE(store.ok());
    std::int64_t at = 1'760'000'000'000;
    // Written oldest first: the list shows them the other way round.
    const auto line = [&](const std::string& key, chat::Kind kind, std::string text) {
      auto l = chat::ChatLine::make("l" + std::to_string(at), false, std::move(text), at);
      l.kind = kind;
      l.at_us = at * 1000;
      at += 60'000;
      ASSERT_TRUE(store->upsert(key, l).ok());
    };
    line(ed, chat::Kind::kText, "old news");
    line(hu, chat::Kind::kText, "from the blocked one");
    line(gu, chat::Kind::kTimer, "");
    line(fa, chat::Kind::kLocation, "48.8583701,2.2944813");
    line(di, chat::Kind::kFile, "voice-2026-03-01-120000.m4a");
    line(cy, chat::Kind::kFile, "voice-20260301-120000.m4a");
    line(bo, chat::Kind::kCall, "Missed call");
    line(bo, chat::Kind::kImage, "📷 Photo");
    line(ann, chat::Kind::kText, "first line\nsecond line");
    ASSERT_TRUE(store->set_unread(ann, 2).ok());
    ASSERT_TRUE(store->set_unread(cy, 1).ok());
  }
  ASSERT_NO_FATAL_FAILURE(start());
  // The contact book and the block list, set up as the person dialog would.
  for (const auto& [key, name] : {std::pair{ann, "Ann"}, {bo, "Bo"}, {ed, "Ed"}}) {
    ASSERT_EQ(command("add_contact", {{"link", key}, {"name", name}})["status"], 200) << name;
  }
  ASSERT_EQ(command("contact_verify", {{"key", ann}})["status"], 200);
  ASSERT_EQ(command("block", {{"key", hu}})["body"], true);
  to_tab("people");
  to_tab("chats");

  const std::string row = ".list[data-tab=chats] .chat-list li.row";
  // The core's order, newest first; people without a name by their display
  // form.
  const json heads = command("chat_heads")["body"];
  ASSERT_EQ(heads.size(), 8u) << heads.dump();
  json titles = json::array();
  for (const auto& [i, key] : std::vector<std::pair<int, std::string>>{
           {0, ann}, {1, bo}, {2, cy}, {3, di}, {4, fa}, {5, gu}, {6, hu}, {7, ed}}) {
    ASSERT_EQ(heads[i]["key"], key) << i;
    titles.push_back(heads[i]["name"].is_string() ? heads[i]["name"] : heads[i]["display"]);
  }
  EXPECT_EQ(titles[0], "Ann");
  EXPECT_TRUE(shows(row + " .row-title", titles));
  EXPECT_TRUE(shows(row + " .preview", {"first line", "📷 Photo", "🎤 Voice message", "📎 File",
                                        "📍 Location", "", "from the blocked one", "old news"}));
  EXPECT_EQ(texts(row + " .pill"),
            json({"Message request", "Message request", "Message request", "Message request",
                  "Blocked"}));
  // Unread: the rows' counts and the tab's badge (conversations with any).
  EXPECT_EQ(texts(row + " .badge"), json({"2", "1"}));
  EXPECT_EQ(texts(row + ":nth-child(1) .badge"), json({"2"}));
  EXPECT_EQ(texts(row + ":nth-child(3) .badge"), json({"1"}));
  EXPECT_EQ(texts("#tab-chats .badge"), json({"2"}));
  // The tick on the verified contact alone; a call button on contacts alone.
  EXPECT_EQ(texts(row + " .verified").size(), 1u);
  EXPECT_EQ(texts(row + ":nth-child(1) .verified").size(), 1u);
  EXPECT_EQ(driver->script("return [...document.querySelectorAll('" + row +
                           " .call-btn')].map(b => b.getAttribute('aria-label'));"),
            json({"Call Ann", "Call Bo", "Call Ed"}));

  // A text from the peer moves its row to the top, with its preview and
  // unread 1.
  std::optional<qn::identity::Fingerprint> me;
  {
    const json card = command("me")["body"];
    auto fp = qn::identity::Fingerprint::from_hex(card.value("key", ""));
    ASSERT_TRUE(fp.ok());
    me = *fp;
  }
  ASSERT_TRUE(wait_until([&] { return rt.block_on(peer->messenger().send_text_as(*me, "hot off the press", false)).ok(); }));
  EXPECT_TRUE(shows(row + ":nth-child(1) .row-title", {"Ed"}, kSlow));
  EXPECT_TRUE(shows(row + ":nth-child(1) .preview", {"hot off the press"}));
  EXPECT_TRUE(shows(row + ":nth-child(1) .badge", {"1"}));
  EXPECT_TRUE(shows(row + ":nth-child(2) .row-title", {"Ann"}));
  EXPECT_TRUE(shows("#tab-chats .badge", {"3"}));

  // Calling a contact from its row: the call screen's events say calling.
  driver->record_events();
  ASSERT_TRUE(driver->click(row + " .call-btn[aria-label='Call Bo']"));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& e : driver->events("call-state"))
      if (e.value("phase", "") == "calling" && e.value("key", "") == bo) return true;
    return false;
  })) << json(driver->events("call-state")).dump();
}

// A long list draws the rows near its view, and scrolling to its end
// brings the oldest conversation in, where the padding had stood for it.
TEST_F(ListsEndToEnd, ALongListDrawsTheRowsNearItsView) {
  constexpr int kHeads = 300;
  {
    auto store = chat::store::ChatStore::open((data / "ostrelid.db").string());
    ASSERT_TRUE(store.ok());
    for (int i = 0; i < kHeads; ++i) {
      char key[65];
      std::snprintf(key, sizeof key, "%064x", 0x1000 + i);
      const std::int64_t at = 1'760'000'000'000 + std::int64_t{i} * 60'000;
      auto l = chat::ChatLine::make("h" + std::to_string(i), false, "text " + std::to_string(i), at);
      l.kind = chat::Kind::kText;
      l.at_us = at * 1000;
      ASSERT_TRUE(store->upsert(key, l).ok());
    }
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string row = ".list[data-tab=chats] .chat-list li.row";
  ASSERT_TRUE(shows(row + ":nth-child(1) .preview", {"text " + std::to_string(kHeads - 1)}));
  const auto drawn = [&] { return texts(row + " .preview"); };
  EXPECT_LT(drawn().size(), 60u) << drawn().size();
  // To the end: the oldest is drawn, inside the pane's view.
  driver->script("const p = document.querySelector('.list[data-tab=chats]'); p.scrollTop = p.scrollHeight;");
  const std::string oldest =
      "(() => { const p = document.querySelector('.list[data-tab=chats]');"
      " const r = [...p.querySelectorAll('.chat-list li.row')].find(r =>"
      "  r.querySelector('.preview').textContent === 'text 0');"
      " if (!r) return false; const a = r.getBoundingClientRect(), b = p.getBoundingClientRect();"
      " return a.top >= b.top - 1 && a.bottom <= b.bottom + 1; })()";
  EXPECT_TRUE(driver->wait_script(oldest, 10000)) << drawn().dump();
  EXPECT_LT(drawn().size(), 60u);
  // And back to the top, the newest again.
  driver->script("document.querySelector('.list[data-tab=chats]').scrollTop = 0;");
  EXPECT_TRUE(shows(row + ":nth-child(1) .preview", {"text " + std::to_string(kHeads - 1)}));
}

TEST_F(ListsEndToEnd, EmptyAtBothWidthsAndADatabaseThatCannotOpen) {
  ASSERT_NO_FATAL_FAILURE(start(1280));
  const std::string list = ".list[data-tab=chats] .chat-list";
  EXPECT_TRUE(shows(list + " h2, " + list + " h3", {"No conversations yet"}));
  ASSERT_TRUE(shows(list + " button.add", {"Add someone"}));
  ASSERT_TRUE(driver->click(list + " button.add"));
  ASSERT_TRUE(shown(".list[data-tab=people]"));
  EXPECT_EQ(attribute("#tab-people", "aria-selected"), "true");
  EXPECT_EQ(attribute(".people .add-head", "aria-expanded"), "true");
  EXPECT_TRUE(shown(".people input[name=code]"));

  // One pane: the tab's list has no such button.
  ASSERT_NO_FATAL_FAILURE(resize(800));
  to_tab("chats");
  EXPECT_TRUE(shows(list + " h2, " + list + " h3", {"No conversations yet"}));
  EXPECT_EQ(texts(list + " button.add"), json::array());
  ASSERT_TRUE(driver->close());

  // With "ostrelid.db" a directory the list's alert carries the start's
  // error.
  fs::remove_all(data / "ostrelid.db");
  fs::create_directory(data / "ostrelid.db");
  ASSERT_NO_FATAL_FAILURE(start(1280));
  const json failed = command("chat_heads");
  ASSERT_EQ(failed["body"].value("kind", ""), "Unavailable") << failed.dump();
  const std::string detail = failed["body"]["detail"];
  EXPECT_TRUE(shows(list + " .alert", {"Couldn't do that: " + detail}));
}

TEST_F(ListsEndToEnd, TheAddFormsHintsErrorsAndAdding) {
  ASSERT_NO_FATAL_FAILURE(start(1280));
  const json me = command("me")["body"];
  const std::string own_code = me["code"], own_display = me["display"];
  const json address = command("contact_address", {{"key", std::string(64, 'c')}})["body"];
  ASSERT_TRUE(address.contains("code")) << address.dump();
  // contact_address answers any key: the own key gives the card's code.
  const json own = command("contact_address", {{"key", me["key"]}})["body"];
  EXPECT_EQ(own["code"], me["code"]);
  EXPECT_EQ(own["uri"], me["uri"]);
  EXPECT_EQ(command("contact_address", {{"key", std::string(63, 'c')}})["body"],
            json({{"kind", "NotALink"}}));

  to_tab("people");
  EXPECT_TRUE(shows(".people h2.section-label", {"NEARBY"}));
  EXPECT_TRUE(shows(".people .empty h2, .people .empty h3", {"Nobody here yet"}));
  ASSERT_TRUE(driver->click(".people .add-head"));
  const std::string field = ".people input[name=code]";
  const std::string add = ".people form button[type=submit]";
  const auto enter = [&](const std::string& text) { ASSERT_TRUE(retype(field, text)); };

  // Blanks only: nothing to add.
  enter("   ");
  EXPECT_EQ(driver->script("return document.querySelector('" + add + "').disabled;"), true);
  // The hint counts letters and digits; a link has none.
  const std::vector<std::pair<std::string, json>> hints{
      {"ABCDE", {"5 of 52 so far."}},
      {std::string(53, 'A'), {"That is 53 characters; a code has 52."}},
      {address["uri"], json::array()},
  };
  for (const auto& [text, hint] : hints) {
    enter(text);
    EXPECT_TRUE(shows(".people .hint", hint)) << text;
  }
  // Bad input, and the own code.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"ABCD", "Those characters are not a valid code - check for a typo."},
      {own_display, "Those characters are not a valid code - check for a typo."},
      {own_code, "This is you"},
  };
  for (const auto& [text, error] : refused) {
    enter(text);
    ASSERT_TRUE(driver->click(add));
    EXPECT_TRUE(shows(".people .alert", {error})) << text;
  }
  EXPECT_EQ(command("contacts")["body"], json::array());

  // A link in lower case with dashes, named; then 64 hex digits, unnamed.
  std::string link = address["code"];
  for (char& c : link) c = c == ' ' ? '-' : static_cast<char>(std::tolower(c));
  enter(link);
  ASSERT_TRUE(driver->type(".people input[name=name]", "Cy"));
  ASSERT_TRUE(driver->click(add));
  EXPECT_TRUE(shows(".people .rows .row-title", {"Cy"}));
  EXPECT_EQ(driver->script("return document.querySelector('" + field + "').value + '|' +"
                           " document.querySelector('.people input[name=name]').value;"),
            "|");
  const std::string hex(64, 'd');
  enter(hex);
  ASSERT_TRUE(driver->click(add));
  // In the core's order.
  EXPECT_TRUE(shows(".people .rows .row-title", {"Unknown", "Cy"}));
  EXPECT_TRUE(shows(".people .rows .row:nth-child(1) .pill", {"not yet verified"}));
}

TEST_F(ListsEndToEnd, QrPicturesAPasteAndTheContactRows) {
  ASSERT_NO_FATAL_FAILURE(start(1280));
  ASSERT_EQ(command("add_contact", {{"link", std::string(64, 'c')}, {"name", "Cy"}})["status"], 200);
  ASSERT_EQ(command("add_contact", {{"link", std::string(64, 'd')}, {"name", ""}})["status"], 200);
  to_tab("people");
  ASSERT_TRUE(driver->click(".people .add-head"));
  const std::string field = ".people input[name=code]";
  const auto enter = [&](const std::string& text) { ASSERT_TRUE(retype(field, text)); };
  count_commands();

  // Pictures: a chosen PNG of a code fills the field and adds nothing; one
  // without a code, and a text named .png, say why.
  const fs::path home = env.at("HOME");
  const json peer_address = command("contact_address", {{"key", std::string(64, '7')}})["body"];
  write(home / "code.png", qr_png(peer_address["uri"]));
  write(home / "blank.png", qr::testing::png(qr::testing::canvas(200, 150)));
  std::ofstream(home / "x.png") << "not a picture at all";
  const std::string chooser = ".people .chooser input[type=file]";
  ASSERT_TRUE(driver->type(chooser, (home / "code.png").string()));
  EXPECT_TRUE(driver->wait_script("document.querySelector('" + field + "').value === " +
                                      json(peer_address["uri"]).dump(),
                                  kSlow))
      << driver->script("return document.querySelector('" + field + "').value;");
  EXPECT_EQ(command("contacts")["body"].size(), 2u);
  for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
           {"blank.png", "No QR code could be read in that picture."},
           {"x.png", "That file is not a picture."}}) {
    ASSERT_TRUE(driver->type(chooser, (home / name).string()));
    EXPECT_TRUE(shows(".people .alert", {error})) << name;
  }

  // The same picture pasted anywhere in the window while the tab is up, or
  // dropped on the add card (drawn highlighted while dragged over), is read
  // as the chosen one is. The events are the page's own; WebKit here hands a
  // real paste no clipboard files.
  const std::string picture = "(() => { const dt = new DataTransfer(); dt.items.add(new File("
                              "[new Uint8Array(" + json(qr_png(peer_address["uri"])).dump() +
                              ")], 'code.png', {type: 'image/png'})); return dt; })()";
  const std::string filled =
      "document.querySelector('" + field + "').value === " + json(peer_address["uri"]).dump();
  enter("");
  driver->script("const e = new Event('paste', {bubbles: true, cancelable: true});"
                 "Object.defineProperty(e, 'clipboardData', {value: " + picture + "});"
                 "document.body.dispatchEvent(e);");
  EXPECT_TRUE(driver->wait_script(filled, kSlow));
  enter("");
  const auto drag = [&](const std::string& type) {
    driver->script("document.querySelector('.people .add').dispatchEvent(new DragEvent('" + type +
                   "', {bubbles: true, cancelable: true, dataTransfer: " + picture + "}));");
  };
  drag("dragenter");
  EXPECT_TRUE(driver->wait_script("document.querySelector('.people .add.dragging')", 5000));
  drag("drop");
  EXPECT_TRUE(driver->wait_script(filled, kSlow));
  EXPECT_TRUE(driver->wait_script("!document.querySelector('.people .add.dragging')", 5000));
  EXPECT_EQ(command("contacts")["body"].size(), 2u);

  // Text pasted into the field is the field's own and reads no picture. A
  // paste as a person does it: the clipboard held by xclip, the field
  // clicked, then Ctrl+V from the X server (WebDriver's own keys carry no
  // modifier to the page).
  enter("");
  const int before = asked("read_qr_image");
  std::ofstream(home / "words.txt") << "pasted words";
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (home / "words.txt").string()},
                desktop->env(), desktop->root() + "/xclip.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(driver->click(field));
    ASSERT_EQ(output_of("DISPLAY=" + desktop->env().at("DISPLAY") +
                        " sh -c 'w=$(xdotool search --onlyvisible --name \"^Ostrelid$\" | head -1) &&"
                        " xdotool windowfocus --sync $w key ctrl+v && echo pasted'"),
              "pasted\n");
    EXPECT_TRUE(driver->wait_script(
        "document.querySelector('" + field + "').value === 'pasted words'", 5000));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(asked("read_qr_image"), before);
  EXPECT_EQ(command("contacts")["body"].size(), 2u);

  // A blocked contact: dimmed, no chat, no call. The unnamed one's chat
  // button ends with its display code and opens its conversation.
  ASSERT_EQ(command("block", {{"key", std::string(64, 'c')}})["body"], true);
  to_tab("chats");
  to_tab("people");
  const std::string rows = ".people .rows li.row";
  ASSERT_TRUE(shows(rows + ".blocked .row-title", {"Cy"}));
  EXPECT_EQ(driver->script("return document.querySelector('" + rows +
                           ".blocked .row-main').disabled;"),
            true);
  EXPECT_EQ(texts(rows + ".blocked .call-btn"), json::array());
  const std::string unnamed = rows + ":not(.blocked) .row-main";
  const std::string label = attribute(unnamed, "aria-label");
  const std::string display = texts(rows + ":not(.blocked) .code")[0];
  EXPECT_EQ(label, "Chat " + display);
  ASSERT_TRUE(driver->click(unnamed));
  EXPECT_TRUE(shown("section.thread[aria-label=" + json(display).dump() + "]"));
  EXPECT_EQ(attribute("#tab-chats", "aria-selected"), "true");
}

// A second launch with a link hands it to the running program: the people
// tab, the form open, the link in the field, nobody added.
TEST_F(ListsEndToEnd, ASecondLaunchWithALinkFillsTheForm) {
  ASSERT_NO_FATAL_FAILURE(start(1280));
  const std::string link =
      command("contact_address", {{"key", std::string(64, '9')}})["body"]["uri"];
  Child second({OSTRELID_BINARY, link}, env, desktop->root() + "/second.log");
  EXPECT_EQ(second.wait(kSlow), 0);
  ASSERT_TRUE(shown(".list[data-tab=people]", kSlow));
  EXPECT_EQ(attribute(".people .add-head", "aria-expanded"), "true");
  EXPECT_TRUE(driver->wait_script(
      "document.querySelector('.people input[name=code]').value === " + json(link).dump(), kSlow));
  EXPECT_EQ(command("contacts")["body"], json::array());
}

}  // namespace
}  // namespace ostrelid::e2e
