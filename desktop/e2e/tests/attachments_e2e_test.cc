// Photos and files between two programs through their pages' own POSTs (raw
// bodies with their headers): what arrives, copies into Downloads, the
// desktop's opener (a recording stand-in) and what must never reach it, a
// transfer's display state, and the largest file a conversation takes. One
// test: every start of a program pair costs seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/e2e/pair_lab.h"
#include "desktop/e2e/tests/desktop_test.h"
#include "desktop/tests/camera_jpeg.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrelid::testing::camera_jpeg;
using qn::net::testing::wait_for;

constexpr int kSlow = 60000;

std::vector<std::uint8_t> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The byte at i of a body the page builds itself (too large to hand over
// through WebDriver).
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 9)); }

// send_built: the page's own raw-body POST of n pattern bytes.
json send_built(WebDriver& page, const std::string& key, const std::string& name, std::size_t n) {
  const json headers = {{"x-ostrelid-payload", "bytes"}, {"x-key", key}, {"x-name", name}};
  return page.script("const done = arguments[arguments.length - 1];"
                     "const b = new Uint8Array(" + std::to_string(n) + ");"
                     "for (let i = 0; i < b.length; i++) b[i] = (i * 131 + (i >>> 9)) & 255;"
                     "fetch('ostrelid-ipc://localhost/chat_send_file', {method: 'POST', body: b,"
                     " headers: " + headers.dump() + "}).then(async r => done({status: r.status,"
                     " body: JSON.parse(await r.text())}), e => done(String(e)));",
                     true);
}

class AttachmentsEndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    server = chat::messenger::testing::test_server();
    const std::string deployment =
        deployment_file(desktop->root(), server->base_url(), server->pin());
    const Env extra = {{"LANGUAGE", "en"}, {"OSTRELID_DEPLOYMENT", deployment}};
    a = std::make_unique<Program>(*desktop, "a", extra);
    b = std::make_unique<Program>(*desktop, "b", extra);
    ASSERT_TRUE(a->ready() && b->ready());
    for (const Program* p : {a.get(), b.get()}) {
      std::ofstream(p->env().at("XDG_CONFIG_HOME") + "/user-dirs.dirs")
          << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    }
    ASSERT_TRUE(a->start(OSTRELID_BINARY, kSlow)) << a->log();
    ASSERT_TRUE(b->start(OSTRELID_BINARY, kSlow)) << b->log();
  }
  void TearDown() override {
    b.reset();
    a.reset();
  }

  // line: the line id of the conversation with key as page holds it.
  static json line(WebDriver& page, const std::string& key, const std::string& id) {
    const json opened = page.post("chat_open", {{"key", key}});
    for (const auto& l : opened["body"]) {
      if (l.value("id", "") == id) return l;
    }
    return nullptr;
  }
  // whole: the line is there and its file complete.
  static bool whole(WebDriver& page, const std::string& key, const std::string& id) {
    const json l = line(page, key, id);
    return l.is_object() && l["progress"] == 1.0 && l["imagePath"].is_string();
  }
  // recorded: the stand-in opener's arguments, once it ran.
  std::vector<std::string> recorded(const Program& p) {
    const std::string bin = p.home() + "/bin";
    if (!wait_for([&] { return fs::exists(bin + "/recorded.done"); }, 10000)) return {};
    std::ifstream in(bin + "/recorded.part");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(bin + "/recorded.done");
    return lines;
  }

  std::unique_ptr<rendezvous::testing::RendezvousServer> server;
  std::unique_ptr<Program> a, b;
};

TEST_F(AttachmentsEndToEnd, PhotosAndFilesSentSavedAndOpened) {
  WebDriver& pa = a->page();
  WebDriver& pb = b->page();
  ASSERT_EQ(pa.post("add_contact", {{"link", b->link()}, {"name", "Bo"}})["status"], 200);
  ASSERT_EQ(pb.post("add_contact", {{"link", a->link()}, {"name", "Al"}})["status"], 200);
  const std::string ka = a->key(), kb = b->key();

  // A photo: the line, and the same bytes on both sides.
  const json photo = pa.post_bytes("chat_send_photo", camera_jpeg(), {{"x-key", kb}});
  ASSERT_EQ(photo["status"], 200) << photo.dump().substr(0, 500);
  EXPECT_EQ(photo["body"]["kind"], "IMAGE");
  EXPECT_EQ(photo["body"]["text"], "📷 Photo");
  const std::string photo_id = photo["body"]["id"];
  const json mine = pa.post("chat_media", {{"key", kb}, {"id", photo_id}});
  ASSERT_TRUE(mine.contains("bytes")) << mine.dump().substr(0, 500);

  // Files: the name decoded, and names the opener must or must not get.
  const auto send = [&](const std::string& name, const std::string& content) {
    const json sent = pa.post_bytes("chat_send_file", bytes_of(content), {{"x-key", kb}, {"x-name", name}});
    EXPECT_EQ(sent["status"], 200) << name << sent.dump();
    return sent["body"];
  };
  const std::string text = "some words\n";
  const json ab = send("a%20b.txt", text);
  EXPECT_EQ(ab["text"], "a b.txt");
  const json notes = send("notes.txt", text);
  const json archive = send("archive", text);
  const json setup = send("Setup.EXE%20", "MZ not really a program");
  const json html = send("page.html", "<script>alert(1)</script>");

  for (const json& sent : {photo["body"], ab, notes, archive, setup, html}) {
    ASSERT_TRUE(wait_for([&] { return whole(pb, ka, sent["id"]); }, kSlow)) << sent.dump() << b->log();
  }
  const json theirs = pb.post("chat_media", {{"key", ka}, {"id", photo_id}});
  EXPECT_EQ(theirs["bytes"], mine["bytes"]);

  // Copies into Downloads under the next free name.
  const auto save = [&](const json& sent) {
    return pb.post("chat_file_save", {{"key", ka}, {"id", sent["id"]}})["body"];
  };
  // Each answers the copy's path.
  const fs::path downloads = fs::path(b->home()) / "Downloads";
  EXPECT_EQ(save(ab), (downloads / "a b.txt").string());
  EXPECT_EQ(save(ab), (downloads / "a b (2).txt").string());
  EXPECT_EQ(slurp(downloads / "a b.txt"), bytes_of(text));
  EXPECT_EQ(save(photo["body"]), (downloads / ("ostrelid-" + photo_id + ".jpg")).string());
  EXPECT_EQ(save(photo["body"]), (downloads / ("ostrelid-" + photo_id + " (2).jpg")).string());
  EXPECT_EQ(slurp(downloads / ("ostrelid-" + photo_id + ".jpg")), slurp(line(pb, ka, photo_id)["imagePath"]));

  // What would run is saved instead, and the opener never starts.
  const auto open = [&](const json& sent) {
    return pb.post("chat_file_open", {{"key", ka}, {"id", sent["id"]}})["body"];
  };
  EXPECT_EQ(open(setup), "SavedInstead");
  EXPECT_EQ(open(html), "SavedInstead");
  EXPECT_TRUE(fs::exists(downloads / "Setup.EXE"));
  EXPECT_TRUE(fs::exists(downloads / "page.html"));
  usleep(500'000);
  EXPECT_FALSE(fs::exists(b->home() + "/bin/recorded.done"));
  // The rest reach it, the stored file its one argument.
  for (const json& sent : {notes, archive, photo["body"]}) {
    EXPECT_EQ(open(sent), "Opened") << sent["text"];
    const std::string stored = line(pb, ka, sent["id"])["imagePath"];
    EXPECT_EQ(recorded(*b), (std::vector<std::string>{"1", stored})) << sent["text"];
  }

  // No opener that starts (a link looping on itself stands first on PATH and
  // ends the search there, before the machine's own): NoApp.
  const std::string opener = b->home() + "/bin/xdg-open";
  fs::remove(opener);
  fs::create_symlink(opener, opener);
  EXPECT_EQ(open(notes), "NoApp");

  // A file with no direct path waits for one; with relays only, it says so.
  // The peer's line shows nothing.
  const json big = pa.post_bytes("chat_send_file", std::vector<std::uint8_t>(1'500'000, 7),
                                 {{"x-key", kb}, {"x-name", "big.bin"}});
  ASSERT_EQ(big["status"], 200) << big.dump();
  const json shown_args = {{"key", kb}, {"id", big["body"]["id"]}};
  EXPECT_TRUE(wait_for([&] { return pa.post("chat_transfer_shown", shown_args)["body"] == "waitingDirect"; }, kSlow))
      << pa.post("chat_transfer_shown", shown_args).dump();
  json record = pa.post("settings_get")["body"];
  record["alwaysRelay"] = true;
  ASSERT_EQ(pa.post("settings_set", {{"next", record}})["status"], 200);
  EXPECT_EQ(pa.post("chat_transfer_shown", shown_args)["body"], "directOff");
  EXPECT_EQ(pb.post("chat_transfer_shown", {{"key", ka}, {"id", ab["id"]}})["body"], nullptr);

  // The largest file goes, one byte more does not.
  const json largest = send_built(pa, kb, "largest.bin", 25'600'000);
  ASSERT_EQ(largest["status"], 200) << largest.dump().substr(0, 500);
  const auto stored = slurp(line(pa, kb, largest["body"]["id"])["imagePath"].get<std::string>());
  ASSERT_EQ(stored.size(), 25'600'000u);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) differ += stored[i] != pattern(i);
  EXPECT_EQ(differ, 0u);
  const json over = send_built(pa, kb, "over.bin", 25'600'001);
  EXPECT_EQ(over["status"], 400) << over.dump();
  EXPECT_EQ(over["body"], (json{{"kind", "TooLarge"}}));
}

}  // namespace
}  // namespace ostrelid::e2e
