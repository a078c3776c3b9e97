// The backup panel end to end in one program: a plain archive chosen in the
// settings brings a history in, the panel exports it sealed into the user's
// Downloads folder behind a code shown once, and the sealed file is chosen
// again and opened with that code as a user types it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/backup/archive.h"
#include "core/backup/text.h"
#include "desktop/commands/files.h"
#include "core/chat/store.h"
#include "core/qr/testing/pictures.h"
#include "desktop/e2e/desktop_lab.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/desktop_test.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kSlow = 30000;
const char* kHome = "document.querySelector('main.app #tab-chats') !== null";
// 64 characters, the length Program::start() expects of a key, and all of them hex digits. The
// second test also passes it as a contact's link.
const std::string kPeer(64, 'e');

// Five groups of four from the code alphabet, joined by dashes.
bool code_form(const std::string& code) {
  // I, L, O, U, 0 and 1 are not in the alphabet, so a code holding one of them fails.
  const std::string alphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
  if (code.size() != 24) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Indexes 4, 9, 14 and 19 must be dashes and the rest must be in the alphabet: 5 groups of 4
    // plus 4 dashes make the 24 checked above.
    if (i % 5 == 4 ? code[i] != '-' : alphabet.find(code[i]) == std::string::npos) return false;
  }
  return true;
}

// A JSON string literal also works as a JavaScript one, so selectors and values can go into a
// script whatever quotes they contain.
std::string quoted(const std::string& text) { return json(text).dump(); }

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


// A plain backup archive: 3 messages with one peer, 2 calls, the peer.
std::vector<std::uint8_t> plain_archive() {
  backup::Data data;
  for (int i = 0; i < 3; ++i) {
    auto line = chat::ChatLine::make("00000000000000b" + std::to_string(i), i % 2 == 0,
                                     "line " + std::to_string(i), 1'700'000'000'000 + i);
    // Both times must name the same instant: for i = 1, 1'700'000'000'001 ms becomes
    // 1'700'000'000'001'000 us. The calls below use the microsecond scale and fall 100 s and 200 s
    // after the first message.
    line.at_us = line.at_ms * 1000;
    data.messages.push_back({kPeer, line, std::nullopt});
  }
  data.calls.push_back({"c1", kPeer, chat::store::Direction::kDialed, 1'700'000'100'000'000, 12});
  data.calls.push_back({"c2", kPeer, chat::store::Direction::kMissed, 1'700'000'200'000'000, 0});
  data.contacts.push_back({kPeer, "Peer", false});
  return backup::archive(backup::encode(data), {});
}

// SetUp() only prepares an environment with a keyring and starts no program. The first test calls
// start(), which sets page; the second runs two Programs of its own and points page at whichever
// one the helpers should act on, so page must be set before any helper that uses it.
class BackupEndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    env = desktop->home("backup", {{"LANGUAGE", "en"}});
    // The e2e:: is needed because the member of the same name hides the function here.
    keyring = e2e::keyring(env, desktop->root() + "/keyring.log");
    ASSERT_TRUE(secrets_owned(env));
  }
  void start() {
    driver = std::make_unique<WebDriver>(env, desktop->root() + "/driver.log");
    ASSERT_TRUE(driver->ready());
    ASSERT_TRUE(driver->open(OSTRELID_BINARY));
    ASSERT_TRUE(driver->wait_script(kHome, kSlow));
    page = driver.get();
  }
  void TearDown() override {
    // The second test never calls start(), so there may be no driver to close.
    if (driver) driver->close();
  }

  // Evaluates once, without waiting. Use it only after a step that has already waited for the page
  // to settle, and shows() or wait_script() otherwise.
  bool js(const std::string& condition) { return page->script("return " + condition + ";") == true; }
  std::string text(const std::string& css) {
    const json got = page->script("return document.querySelector(" + quoted(css) +
                                    ")?.textContent.trim() ?? null;");
    // "(none)" tells a missing element apart from one whose text is empty.
    return got.is_string() ? got.get<std::string>() : "(none)";
  }
  // Polls until the whole trimmed text equals wanted; a longer text that merely contains it does
  // not count.
  bool shows(const std::string& css, const std::string& wanted) {
    return page->wait_script(
        "document.querySelector(" + quoted(css) + ")?.textContent.trim() === " + quoted(wanted), kSlow);
  }
  // A missing element answers false, the same as an enabled one.
  bool disabled(const std::string& css) {
    return js("document.querySelector(" + quoted(css) + ")?.disabled === true");
  }
  // Hands the panel's hidden file input a file of these bytes, as the
  // chooser does.
  void choose(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    // An input's files accept only a FileList, which a script gets by filling a DataTransfer.
    // Assigning it fires no event, so the change event is dispatched by hand. The bytes travel
    // inside the script as a JSON array, so no file on disk is needed.
    page->script("const input = document.querySelector('[data-section=data] input[type=file]');"
                   "const list = new DataTransfer();"
                   "list.items.add(new File([new Uint8Array(" + json(bytes).dump() + ")], " + quoted(name) + "));"
                   "input.files = list.files; input.dispatchEvent(new Event('change', {bubbles: true}));");
  }
  // Replaces the field's whole value, unlike the keystrokes of WebDriver::type(), so one call
  // after another does not append. Setting value from a script fires no input event, hence the
  // explicit one.
  void type(const std::string& css, const std::string& value) {
    page->script("const e = document.querySelector(" + quoted(css) + "); e.value = " + quoted(value) +
                   "; e.dispatchEvent(new Event('input', {bubbles: true}));");
  }
  // Truncates, so each call replaces the earlier folders. The first test does this while the
  // program runs and expects the next export to follow the new content.
  void dirs(const std::string& lines) {
    std::ofstream(env.at("XDG_CONFIG_HOME") + "/user-dirs.dirs", std::ios::trunc) << lines;
  }
  // Export pressed and the code dialog up: answers the code shown.
  std::string export_code() {
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // has one to return.
    EXPECT_TRUE(page->click("[data-action=backup-export]"));
    EXPECT_TRUE(page->wait_script("document.querySelector('.dialog .code') !== null", kSlow));
    return text(".dialog .code");
  }
  std::string clipboard() {
    // DISPLAY is given explicitly because the clipboard belongs to the lab's X server. The timeout
    // keeps an owner that never answers from hanging the test, and a failed command comes back as
    // "exit N", which matches no code.
    return output_of("DISPLAY=" + desktop->env().at("DISPLAY") +
                     " timeout 5 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
  }

  // Members are destroyed in reverse order, so the driver goes before the keyring its program
  // uses.
  Env env;
  Child keyring;
  std::unique_ptr<WebDriver> driver;
  // The page the helpers act on.
  WebDriver* page = nullptr;
};

// The steps share one running program and build on each other: the history imported first is what
// the export later contains, and its presence is why the final import reports zeros.
TEST_F(BackupEndToEnd, APlainArchiveInASealedExportOutAndBackWithItsCode) {
  start();
  const std::string status = "[data-section=data] .status";
  const std::string error = "[data-section=data] .backup .alert";
  const std::string no_dialog = "document.querySelector('.dialog') === null";
  ASSERT_TRUE(driver->click(".brand button.icon-btn:not(.me)"));
  ASSERT_TRUE(driver->wait_script("document.querySelector('[data-section=data] .backup') !== null", kSlow));
  // Your data sits between the language and the about page.
  EXPECT_TRUE(js("document.querySelector('[data-section=language] + [data-section=data]') !== null"));
  EXPECT_EQ(text("[data-section=data] .section-label"), "YOUR DATA");

  // A plain archive imports at once: no code asked for.
  choose("old.zip", plain_archive());
  // The counts are those of plain_archive(); the wording stays "contacts" even for one.
  EXPECT_TRUE(shows(status, "Imported 3 messages, 2 calls and 1 contacts"));
  EXPECT_TRUE(js(no_dialog));

  // No folder configured: the failure in the dialog and, once it is closed,
  // under the buttons; nothing written.
  dirs("");
  // Kept only to check below that the next export shows a different code.
  const std::string lost = export_code();
  ASSERT_TRUE(driver->click(".dialog .kept input"));
  ASSERT_TRUE(driver->click("[data-action=backup-save]"));
  EXPECT_TRUE(shows(".dialog .alert", "Export failed: unknown path"));
  // The event bubbles from body, so listeners on document and window receive it too.
  driver->script("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(driver->wait_script(no_dialog, kSlow));
  EXPECT_TRUE(shows(error, "Export failed: unknown path"));
  EXPECT_FALSE(fs::exists(fs::path(env.at("HOME")) / "Downloads"));

  dirs("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  fs::create_directories(fs::path(env.at("HOME")) / "Downloads");
  const std::string code = export_code();
  EXPECT_NE(code, lost);
  EXPECT_TRUE(code_form(code)) << code;
  // The failure of the earlier attempt must be gone once a new export has begun.
  EXPECT_TRUE(js("document.querySelector('" + error + "') === null"));
  // Save waits for the tick, and again when it is taken away.
  EXPECT_TRUE(disabled("[data-action=backup-save]"));
  ASSERT_TRUE(driver->click(".dialog .kept input"));
  EXPECT_FALSE(disabled("[data-action=backup-save]"));
  ASSERT_TRUE(driver->click(".dialog .kept input"));
  EXPECT_TRUE(disabled("[data-action=backup-save]"));
  ASSERT_TRUE(driver->click("[data-action=backup-copy]"));
  // The label changes only for a while, so it is awaited first, the clipboard is read, and then
  // the return of the plain label is awaited.
  EXPECT_TRUE(shows("[data-action=backup-copy]", "Copied - now send it to them"));
  EXPECT_EQ(clipboard(), code);
  EXPECT_TRUE(shows("[data-action=backup-copy]", "Copy the code"));

  // The last click took the tick away, so it has to be set again before saving.
  ASSERT_TRUE(driver->click(".dialog .kept input"));
  ASSERT_TRUE(driver->click("[data-action=backup-save]"));
  const std::string name = "ostrelid-" + attachments::today() + ".backup";
  EXPECT_TRUE(shows(".dialog .small", "Saved as " + name));
  // The result line stays absent while the dialog is open and appears only after its button is
  // clicked.
  EXPECT_TRUE(js("document.querySelector('" + status + "') === null"));
  ASSERT_TRUE(driver->click(".dialog .btn-primary"));
  EXPECT_TRUE(shows(status, "Exported 3 messages, 2 calls and 1 contacts"));
  const fs::path file = fs::path(env.at("HOME")) / "Downloads" / name;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Any other file: the error line, no dialog.
  choose("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  EXPECT_TRUE(shows(error, "That file is not a Ostrelid backup"));
  EXPECT_TRUE(js(no_dialog));

  const std::string field = ".dialog input[name=backup-code]";
  const std::string go = ".dialog button[type=submit]";
  const std::string asks = "document.querySelector('" + field + "') !== null";
  // Files that look sealed but do not open, as the user sees them with the
  // right code.
  const auto sealed = slurp(file);
  auto too_new = sealed;
  // Only this one byte differs from the good file, and it alone has to bring up the message about
  // a newer version.
  too_new[4] = 2;
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* shown;
  } broken[] = {
      {{sealed.begin(), sealed.begin() + 40}, "That file is not a Ostrelid backup"},
      {too_new, "That backup was made by a newer Ostrelid; update this app first"},
      {{sealed.begin(), sealed.begin() + sealed.size() / 2},
       "This backup is damaged or incomplete, so nothing was imported"},
  };
  // Each file still brings up the code dialog; the verdict comes only after the code is submitted.
  // Leaving through the dialog's other button lets the next row start without one.
  for (const auto& row : broken) {
    choose("broken.backup", row.bytes);
    ASSERT_TRUE(driver->wait_script(asks, kSlow)) << row.shown;
    type(field, code);
    ASSERT_TRUE(driver->click(go));
    EXPECT_TRUE(shows(".dialog .alert", row.shown));
    ASSERT_TRUE(driver->click(".dialog .btn-ghost"));
    EXPECT_TRUE(driver->wait_script(no_dialog, kSlow));
  }

  // The sealed file asks for its code; a wrong one keeps the dialog.
  choose(name, sealed);
  ASSERT_TRUE(driver->wait_script(asks, kSlow));
  // 23 of the 24 characters leave the last group one short, so the button must stay disabled.
  type(field, code.substr(0, 23));
  EXPECT_TRUE(disabled(go));
  std::string wrong = code;
  // Swapping in another letter of the alphabet keeps the form valid, so the button is enabled and
  // only opening the file can fail.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  type(field, wrong);
  EXPECT_FALSE(disabled(go));
  ASSERT_TRUE(driver->click(go));
  EXPECT_TRUE(shows(".dialog .alert", "That code does not open this backup"));
  // A wrong code is reported inside the dialog and not under the panel's buttons.
  EXPECT_TRUE(js("document.querySelector('" + error + "') === null"));

  // The code as a user may type it: lower case with blanks.
  std::string typed;
  // "ABCD-EF23" becomes "abcd ef23": the length stays the same and digits are unchanged.
  for (const char c : code) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  type(field, typed);
  ASSERT_TRUE(driver->click(go));
  // Everything was there already: nothing is added twice.
  EXPECT_TRUE(shows(status, "Imported 0 messages, 0 calls and 0 contacts"));
  EXPECT_TRUE(js(no_dialog));
  const json heads = driver->post("chat_heads");
  ASSERT_EQ(heads["status"], 200) << heads.dump();
  // All three messages belong to kPeer, so there is exactly one conversation.
  ASSERT_EQ(heads["body"].size(), 1u) << heads.dump();
  EXPECT_EQ(heads["body"][0]["key"], kPeer);
}


// A history on disk before the start (messages, photos, calls) and a
// contact, exported twice through the panel and imported by a second
// program with an empty profile. One test: each program start costs seconds.
TEST_F(BackupEndToEnd, ASeededHistoryMovesToASecondProgram) {
  const Env extra = {{"LANGUAGE", "en"}};
  auto a = std::make_unique<Program>(*desktop, "a", extra);
  auto b = std::make_unique<Program>(*desktop, "b", extra);
  ASSERT_TRUE(a->ready() && b->ready());
  // The folder is filled before the program starts, so this path must match the one the program
  // uses for its data.
  const auto data_of = [](const Program& p) {
    return fs::path(p.env().at("XDG_DATA_HOME")) / "app.ostrelid.desktop";
  };
  for (const Program* p : {a.get(), b.get()}) {
    std::ofstream(p->env().at("XDG_CONFIG_HOME") + "/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    fs::create_directories(fs::path(p->home()) / "Downloads");
    fs::create_directories(data_of(*p));
    fs::permissions(data_of(*p), fs::perms::owner_all);
  }
  std::map<std::string, std::vector<std::uint8_t>> photos;  // by line id
  {
    // The enclosing block destroys the store before a->start(), so the program opens the database
    // only after the test has let go of it.
    auto store = chat::store::ChatStore::open((data_of(*a) / "ostrelid.db").string());
    ASSERT_TRUE(store.ok());
    for (int i = 0; i < 5; ++i) {
      const std::string id = "00000000000000c" + std::to_string(i);
      auto line = chat::ChatLine::make(id, i % 2 == 0, "line " + std::to_string(i),
                                       1'700'000'000'000 + i);
      line.at_us = line.at_ms * 1000;
      if (i < 3) {
        const fs::path photo = data_of(*a) / "chat-images" / kPeer / (id + ".jpg");
        fs::create_directories(photo.parent_path());
        const std::vector<std::uint8_t> bytes = qr::testing::jpeg_of_size(3000 * (i + 1), i);
        std::ofstream(photo, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        photos[id] = bytes;
        line.kind = chat::Kind::kImage;
        line.progress = 1;
        line.image_path = photo.string();
      }
      ASSERT_TRUE(store->upsert(kPeer, line).ok());
    }
    ASSERT_TRUE(store->insert_call({"c1", kPeer, chat::store::Direction::kDialed, 1'700'000'100'000'000, 12}).ok());
    ASSERT_TRUE(store->insert_call({"c2", kPeer, chat::store::Direction::kMissed, 1'700'000'200'000'000, 0}).ok());
  }
  ASSERT_TRUE(a->start(OSTRELID_BINARY, kSlow)) << a->log();
  page = &a->page();
  // The bare key serves as the link here. This adds the one contact that the export counts.
  ASSERT_EQ(page->post("add_contact", {{"link", kPeer}, {"name", "Peer"}})["status"], 200);
  const auto settings = [&] {
    ASSERT_TRUE(page->click(".brand button.icon-btn:not(.me)"));
    ASSERT_TRUE(page->wait_script("document.querySelector('[data-section=data] .backup') !== null", kSlow));
  };
  settings();

  const std::string status = "[data-section=data] .status";
  const std::string stem = "ostrelid-" + attachments::today();
  const std::string code = export_code();
  EXPECT_TRUE(code_form(code)) << code;
  ASSERT_TRUE(page->click(".dialog .kept input"));
  ASSERT_TRUE(page->click("[data-action=backup-save]"));
  EXPECT_TRUE(shows(".dialog .small", "Saved as " + stem + ".backup")) << text(".dialog");
  ASSERT_TRUE(page->click(".dialog .btn-primary"));
  EXPECT_TRUE(shows(status, "Exported 5 messages, 2 calls and 1 contacts"));
  // A second export takes the next name.
  export_code();
  // The code of this second export is dropped; the import below uses the first file with the first
  // code.
  ASSERT_TRUE(page->click(".dialog .kept input"));
  ASSERT_TRUE(page->click("[data-action=backup-save]"));
  EXPECT_TRUE(shows(".dialog .small", "Saved as " + stem + "-2.backup"));
  ASSERT_TRUE(page->click(".dialog .btn-primary"));
  const fs::path file = fs::path(a->home()) / "Downloads" / (stem + ".backup");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto sealed = slurp(file);
  // close() destroys the WebDriver that page points to, so no helper may run until page is set to
  // b's below.
  ASSERT_TRUE(a->close());

  ASSERT_TRUE(b->start(OSTRELID_BINARY, kSlow)) << b->log();
  page = &b->page();
  settings();
  const std::string field = ".dialog input[name=backup-code]";
  const std::string go = ".dialog button[type=submit]";
  std::string typed;  // lower case with blanks, as a user may type it
  for (const char c : code) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  // Called twice with the same file: the first run fills the empty profile, and the second must
  // find everything present and add nothing.
  const auto import = [&](const std::string& shown) {
    choose(stem + ".backup", sealed);
    ASSERT_TRUE(page->wait_script("document.querySelector('" + field + "') !== null", kSlow));
    // 19 code characters are not enough, 20 are.
    type(field, typed.substr(0, typed.size() - 1));
    EXPECT_TRUE(disabled(go));
    type(field, typed);
    EXPECT_FALSE(disabled(go));
    ASSERT_TRUE(page->click(go));
    EXPECT_TRUE(shows(status, shown));
  };
  import("Imported 5 messages, 2 calls and 1 contacts");
  const json heads = page->post("chat_heads");
  ASSERT_EQ(heads["status"], 200) << heads.dump();
  ASSERT_EQ(heads["body"].size(), 1u) << heads.dump();
  EXPECT_EQ(heads["body"][0]["key"], kPeer);
  const json lines = page->post("chat_open", {{"key", kPeer}})["body"];
  ASSERT_EQ(lines.size(), 5u) << lines.dump();
  const fs::path images = data_of(*b) / "chat-images";
  std::size_t restored = 0;
  for (const auto& line : lines) {
    if (line["kind"] != "IMAGE") continue;
    ++restored;
    // rfind with position 0 is a starts-with test: the restored path must lie in b's own image
    // folder and not repeat a's path from the database.
    const std::string path = line["imagePath"];
    EXPECT_EQ(path.rfind(images.string() + "/", 0), 0u) << path;
    // at() throws for an id that was never seeded, which fails the test as well.
    EXPECT_EQ(slurp(path), photos.at(line["id"])) << path;
    // ...and the page is served it.
    EXPECT_EQ(page->post("chat_media", {{"key", kPeer}, {"id", line["id"]}})["bytes"],
              json(photos.at(line["id"])));
  }
  // Without this count the loop would also pass if no line came back as an image.
  EXPECT_EQ(restored, 3u);
  import("Imported 0 messages, 0 calls and 0 contacts");
}

}  // namespace
}  // namespace ostrelid::e2e
