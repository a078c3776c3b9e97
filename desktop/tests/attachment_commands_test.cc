// The attachment commands through the router, between two desktops' core
// stacks on the loopback rendezvous server: uploads as the page sends them
// (raw bodies with their headers), what arrives, copies, the transfer's
// display state, a backup that brings the photos back; and the answers
// after a failed start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/chat/messenger/testing/chat_stack.h"
#include "desktop/commands/attachments.h"
#include "desktop/commands/router.h"
#include "desktop/core/tests/core_fixture.h"
#include "desktop/tests/camera_jpeg.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::commands {
namespace {

namespace fs = std::filesystem;
using chats::testing::RecordingApp;
using chats::testing::wait_for;
using json = nlohmann::json;

constexpr int kWaitMs = 30000;

using ostrelid::testing::camera_jpeg;
using ostrelid::testing::slurp;

// A 32-bit xorshift generator: the same seed gives the same bytes on each run, so a received copy
// can be compared byte for byte. The state must not be zero, or it would stay zero; the seeds 1
// and 2 used here keep clear of that.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// One desktop: its application handle, People and Chats on the server.
struct Desktop {
  RecordingApp app;
  std::shared_ptr<chats::Chats> chats;
  // Needs a finished start, since it goes straight through started() to the session.
  std::string key() { return chats->started()->session->fingerprint().hex(); }
};

// The headers travel inside the raw body and the call's own third field stays empty. The table of
// bad input builds the opposite case by hand: a JSON body with the headers in that third field.
Call raw(const std::string& name, std::map<std::string, std::string> headers,
         std::vector<std::uint8_t> bytes) {
  RawBody body;
  body.bytes = std::move(bytes);
  body.headers = std::move(headers);
  return Call{name, std::move(body), {}};
}

Call args(const std::string& name, json object) { return Call{name, std::move(object), {}}; }

class AttachmentCommands : public ::testing::Test {
 protected:
  // HOME is moved to a temporary folder and XDG_CONFIG_HOME unset, so the Downloads folder is
  // looked up in the user-dirs.dirs written here and saved copies stay out of the real one. The
  // server has to be up before start(), whose endpoints are made from server_.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(fs::path(home_.path()) / ".config");
    std::ofstream(fs::path(home_.path()) / ".config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    server_ = chat::messenger::testing::test_server();
  }
  // Registers People, then Chats, and waits until the stack is up. A fatal assertion here returns
  // from this helper alone, so the test body goes on.
  void start(Desktop& d, const std::string& name) {
    d.app.dir = chats::testing::test_dir(name);
    d.app.registry.manage(chats::testing::memory_people(d.app.dir, rt_));
    chats::Options options;
    options.link_port.reset();
    options.endpoints = [this](const std::string& dir) {
      return fleet::Endpoints::open_with_floor(dir, fleet::SystemClock::make(),
                                               {chat::messenger::testing::entry(*server_)})
          .value();
    };
    d.chats = std::make_shared<chats::Chats>(d.app, d.app.dir, rt_, options);
    d.app.registry.manage(d.chats);
    ASSERT_TRUE(rt_.block_on(d.chats->conversations()).ok());
  }
  // call dispatches through the router and waits for the one answer.
  Answer call(Desktop& d, const Call& c) {
    // Shared with the callback, so the promise lives as long as the router may still answer. A
    // second answer to the same call would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(dispatch_command(d.app, c, [promise](Answer a) { promise->set_value(std::move(a)); }));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    return answer.get();
  }
  json value(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Json) << a.json;
    return json::parse(a.json);
  }
  std::string failure(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Failure);
    return a.json;
  }
  fs::path downloads() const { return fs::path(home_.path()) / "Downloads"; }

  ostrelid::testing::TestDir home_;
  // Declared before the desktops, so it is still there while they are torn down.
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  Desktop a_, b_;  // outlive the runtime, whose tasks reach them
  runtime::Runtime rt_{4};
};

// Follows one photo and one file from A's upload to B's copies, then tries refused input and a
// blocked contact, and ends with the photo restored on a third desktop.
TEST_F(AttachmentCommands, TwoDesktopsSendShowSaveAndRestore) {
  start(a_, "a");
  start(b_, "b");
  const std::string a_key = a_.key(), b_key = b_.key();
  ASSERT_TRUE(a_.chats->started()->session->restore_contact(b_key, "Bo", false));
  ASSERT_TRUE(b_.chats->started()->session->restore_contact(a_key, "Ann", false));

  // A sends a photo and a file as the page does.
  const json photo = value(call(a_, raw("chat_send_photo", {{"x-key", b_key}}, camera_jpeg())));
  EXPECT_EQ(photo["kind"], "IMAGE");
  EXPECT_EQ(photo["text"], "📷 Photo");
  const auto file_bytes = noise(70000, 1);
  // The name header is percent-encoded: a%20b.txt becomes a b.txt in the line.
  const json file = value(
      call(a_, raw("chat_send_file", {{"x-key", b_key}, {"x-name", "a%20b.txt"}}, file_bytes)));
  EXPECT_EQ(file["text"], "a b.txt");
  // The picture as A serves it is the reference for B's copy and for the restored one, rather than
  // the bytes that were uploaded.
  const Answer mine = call(a_, args("chat_media", {{"key", b_key}, {"id", photo["id"]}}));
  ASSERT_EQ(mine.kind, Answer::Kind::Bytes) << mine.json;

  // B's copies, once whole.
  auto arrived = [&](const std::string& id) {
    return wait_for(
        [&] {
          // The lookup can fail or find no line yet; both count as not arrived. Progress 1 means
          // the whole attachment is in. B files the line under A's key.
          auto line = b_.chats->started()->messenger->history()->line_in(a_key, id);
          return line && *line && (**line).progress >= 1;
        },
        kWaitMs);
  };
  ASSERT_TRUE(arrived(photo["id"]));
  ASSERT_TRUE(arrived(file["id"]));
  const Answer theirs = call(b_, args("chat_media", {{"key", a_key}, {"id", photo["id"]}}));
  ASSERT_EQ(theirs.kind, Answer::Kind::Bytes) << theirs.json;
  EXPECT_EQ(theirs.bytes, mine.bytes);
  EXPECT_EQ(value(call(b_, args("chat_file_save", {{"key", a_key}, {"id", file["id"]}}))),
            (downloads() / "a b.txt").string());
  // A second save leaves the first copy alone and puts the number before the extension.
  EXPECT_EQ(value(call(b_, args("chat_file_save", {{"key", a_key}, {"id", file["id"]}}))),
            (downloads() / "a b (2).txt").string());
  EXPECT_EQ(slurp(downloads() / "a b.txt"), std::string(file_bytes.begin(), file_bytes.end()));
  // The peer's line shows no transfer state.
  EXPECT_EQ(value(call(b_, args("chat_transfer_shown", {{"key", a_key}, {"id", file["id"]}}))),
            nullptr);

  // Bad input, as the page may send it.
  const std::string photo_id = photo["id"];
  // A call and the exact failure text it must give. A key one character short, sent with an
  // undecodable photo, gives NoSuchPerson, so the person is checked before the picture. An empty
  // file is Empty, while an empty photo is Unreadable. A's own key is refused for chat_media too,
  // as the photo belongs to the conversation with B.
  struct Row {
    Call c;
    std::string want;
  } rows[] = {
      {raw("chat_send_file", {{"x-name", "a.txt"}}, {1}), R"({"kind":"NoSuchPerson"})"},
      {raw("chat_send_file", {{"x-key", "k\xe9y"}, {"x-name", "a.txt"}}, {1}),
       R"({"kind":"NoSuchPerson"})"},
      {Call{"chat_send_file", json::object(), {{"x-key", b_key}, {"x-name", "a.txt"}}},
       R"({"kind":"Empty"})"},
      {raw("chat_send_file", {{"x-key", b_key}, {"x-name", "e.txt"}}, {}), R"({"kind":"Empty"})"},
      {raw("chat_send_file", {{"x-key", b_key}, {"x-name", "big"}},
           std::vector<std::uint8_t>(25'600'001)),
       R"({"kind":"TooLarge"})"},
      {raw("chat_send_photo", {{"x-key", b_key}}, {'a', 'b', 'c'}), R"({"kind":"Unreadable"})"},
      {raw("chat_send_photo", {{"x-key", b_key}}, {}), R"({"kind":"Unreadable"})"},
      {Call{"chat_send_photo", json::object(), {{"x-key", b_key}}}, R"({"kind":"Empty"})"},
      {raw("chat_send_photo", {{"x-key", b_key.substr(1)}}, {1}), R"({"kind":"NoSuchPerson"})"},
      {args("chat_media", {{"key", b_key}, {"id", "nothing"}}), R"({"kind":"NoSuchPerson"})"},
      {args("chat_media", {{"key", a_key}, {"id", photo_id}}), R"({"kind":"NoSuchPerson"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(failure(call(a_, row.c)), row.want) << row.c.name;
  // A file without "x-name", or with one that does not read, still goes.
  using Headers = std::map<std::string, std::string>;
  for (const Headers& headers :
       {Headers{{"x-key", b_key}}, Headers{{"x-key", b_key}, {"x-name", "caf\xe9.txt"}}}) {
    // Byte 0xE9 followed by a dot is not valid UTF-8, so that name does not read.
    const Answer nameless = call(a_, raw("chat_send_file", headers, {1, 2}));
    ASSERT_EQ(nameless.kind, Answer::Kind::Json) << nameless.json;
    EXPECT_EQ(json::parse(nameless.json)["kind"], "FILE") << nameless.json;
  }
  // Blocking gives NotAContact rather than NoSuchPerson; it is lifted again before the backup is
  // taken.
  ASSERT_TRUE(a_.chats->started()->session->block(b_key));
  EXPECT_EQ(failure(call(a_, raw("chat_send_file", {{"x-key", b_key}, {"x-name", "a"}}, {1}))),
            R"({"kind":"NotAContact"})");
  ASSERT_TRUE(a_.chats->started()->session->unblock(b_key));

  // A's backup, imported by a third desktop: every photo comes back.
  Desktop c;
  start(c, "c");
  const std::string code = value(call(a_, args("backup_code", json::object())));
  const json exported = value(call(a_, args("backup_export", {{"code", code}})));
  // Export answers the path of the sealed file, which is then uploaded as a raw body with the same
  // code in a header.
  const std::string backup_path = exported["path"];
  const std::string sealed = slurp(backup_path);
  const Answer restored = call(
      c, raw("backup_import", {{"code", code}}, std::vector<std::uint8_t>(sealed.begin(), sealed.end())));
  ASSERT_EQ(restored.kind, Answer::Kind::Json) << restored.json;
  // The restored line keeps its id and its conversation, so B's key finds it on the third desktop.
  const Answer again = call(c, args("chat_media", {{"key", b_key}, {"id", photo_id}}));
  ASSERT_EQ(again.kind, Answer::Kind::Bytes) << again.json;
  EXPECT_EQ(again.bytes, mine.bytes);
  // This desktop is a local and ends while the runtime still runs, the reverse of a_ and b_.
  c.chats.reset();
}

// Shows the two display states of a large file that has no direct path to go by.
TEST_F(AttachmentCommands, ALargeFileWithNoDirectPathWaits) {
  start(a_, "a");
  start(b_, "b");
  const std::string b_key = b_.key();
  ASSERT_TRUE(a_.chats->started()->session->restore_contact(b_key, "Bo", false));
  // Turned off before the send, so the 1,500,000 bytes find no direct path from the start.
  a_.chats->started()->messenger->set_direct_data(false);
  const json file = value(call(
      a_, raw("chat_send_file", {{"x-key", b_key}, {"x-name", "big.bin"}}, noise(1'500'000, 2))));
  const auto shown = [&] {
    return value(call(a_, args("chat_transfer_shown", {{"key", b_key}, {"id", file["id"]}})));
  };
  ASSERT_TRUE(wait_for([&] { return shown() == "waitingDirect"; }, kWaitMs));
  // The function behind the command is called next, so that the always-relay argument can be given
  // as true.
  auto c = rt_.block_on(a_.chats->conversations()).value();
  // With always-relay set, direct transfers count as off.
  EXPECT_EQ(attachments::transfer_shown(*c, b_key, file["id"], true), "directOff");
}

TEST_F(AttachmentCommands, AFailedStartIsEveryAnswer) {
  a_.app.dir = chats::testing::test_dir("broken");
  // A folder where the database file belongs makes opening it fail.
  fs::create_directory(fs::path(a_.app.dir) / chats::kDatabase);
  a_.app.registry.manage(chats::testing::memory_people(a_.app.dir, rt_));
  chats::Options options;
  options.link_port.reset();
  // Built by hand, because start() asserts success.
  a_.chats = std::make_shared<chats::Chats>(a_.app, a_.app.dir, rt_, options);
  a_.app.registry.manage(a_.chats);
  auto started = rt_.block_on(a_.chats->conversations());
  ASSERT_FALSE(started);
  const json detail = started.error();
  const std::string chat = R"({"kind":"Unavailable","detail":)" + detail.dump() + "}";
  // The backup commands wrap the error as Unavailable(quoted text) before it becomes the detail;
  // the chat commands carry it bare. dump() adds the JSON quotes and escapes.
  const std::string backup = R"({"kind":"Unavailable","detail":)" +
                             json("Unavailable(" + conversations::quote_text(started.error()) + ")").dump() + "}";
  // Has the 64 characters of a key, so the answers come from the failed start and not from a
  // malformed key.
  const std::string key(64, 'a');
  EXPECT_EQ(failure(call(a_, args("chat_media", {{"key", key}, {"id", "x"}}))), chat);
  EXPECT_EQ(failure(call(a_, raw("chat_send_photo", {{"x-key", key}}, {1}))), chat);
  EXPECT_EQ(failure(call(a_, args("chat_transfer_shown", {{"key", key}, {"id", "x"}}))), chat);
  EXPECT_EQ(failure(call(a_, args("backup_export", {{"code", "AAAA-BBBB-CCCC-DDDD-EEEE"}}))), backup);
  EXPECT_EQ(failure(call(a_, raw("backup_import", {{"code", "x"}}, {'O', 'T', 'B', 'K'}))), backup);
  // Upload refusals come first.
  EXPECT_EQ(failure(call(a_, raw("chat_send_photo", {}, {1}))), R"({"kind":"NoSuchPerson"})");
}

}  // namespace
}  // namespace ostrelid::commands
