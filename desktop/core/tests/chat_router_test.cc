// The conversation and sending commands through the router, as the page
// calls them: A's core stack started in this process by the first command,
// B a test chat stack on the same loopback rendezvous server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <variant>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/chat/transfer_in_service.h"
#include "desktop/commands/router.h"
#include "core/qr/testing/pictures.h"
#include "desktop/core/tests/core_fixture.h"
#include "engine/net/testing/server_process.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::chats {
namespace {

using chat::messenger::testing::ChatStack;
using chat::messenger::testing::entry;
using commands::Answer;
using Json = nlohmann::json;
using testing::RecordingApp;

// The thirteen commands, each with arguments that pass decoding.
std::vector<std::pair<std::string, Json>> every_command(const std::string& key) {
  // Ids such as "x" need not exist: the test that uses this list expects the start error before
  // anything is looked up.
  return {
      {"chat_heads", Json::object()},
      {"chat_open", {{"key", key}}},
      {"chat_older", {{"key", key}, {"before", 5}}},
      {"chat_close", Json::object()},
      {"chat_timer", {{"key", key}}},
      {"chat_set_timer", {{"key", key}, {"seconds", 60}}},
      {"chat_delete", {{"key", key}, {"id", "x"}, {"everyone", true}}},
      {"chat_delete_conversation", {{"key", key}}},
      {"call_log", Json::object()},
      {"call_log_delete", {{"id", "x"}}},
      {"chat_send", {{"key", key}, {"text", "hi"}}},
      {"chat_send_location", {{"key", key}, {"lat", 1}, {"lon", 2}}},
      {"chat_forward", {{"keys", Json::array({key})}, {"from", key}, {"id", "x"}}},
  };
}

// The whole answer is compared with this object, so a failure that also carries a detail would not
// match.
Json kind(const std::string& name) { return Json{{"kind", name}}; }

// Holds both sides of a chat: A as an app with People and Chats in its registry, B as a bare chat
// stack on the same server. SetUp makes only the server and A's directory; a test calls start_a
// and start_b itself, so it can prepare the directory first. Commands go out through dispatch, and
// their answers are gathered under m_ until wait_answers takes them.
class ChatRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chat::messenger::testing::test_server();
    app_.dir = testing::test_dir("a");
  }
  // B's stack and the fixture's share of Chats are let go here, while the server and the runtime
  // are still alive.
  void TearDown() override {
    b_.reset();
    chats_.reset();
  }
  // start_a registers People and Chats for A on the test server.
  void start_a() {
    app_.registry.manage(testing::memory_people(app_.dir, rt_));
    Options options;
    options.link_port.reset();
    // The callback reads server_ when it is called, not here, so the fixture and its server must
    // outlive the start.
    options.endpoints = [this](const std::string& dir) {
      return fleet::Endpoints::open_with_floor(dir, fleet::SystemClock::make(), {entry(*server_)})
          .value();
    };
    // Making Chats does not start the core stack; the first command or live() that needs it does.
    chats_ = std::make_shared<Chats>(app_, app_.dir, rt_, options);
    app_.registry.manage(chats_);
  }
  void start_b() {
    chat::messenger::testing::ChatStackOptions options;
    options.servers = {entry(*server_)};
    b_ = ChatStack::open(rt_, dir_.path() + "/b", options);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(b_);
    ASSERT_TRUE(qn::net::testing::wait_for([&] { return rt_.block_on(b_->registered()); }, 20000));
  }
  // call dispatches one command and waits for its one answer.
  using Payload = std::variant<Json, commands::RawBody>;
  // dispatch sends one command; its answer joins answers_.
  void dispatch(const std::string& name, Payload payload) {
    // The answer may come on another thread, hence the lock and the condition variable. Answers
    // are kept in the order they arrive, which need not be the order of dispatch.
    const bool known =
        commands::dispatch_command(app_, {name, std::move(payload)}, [this](Answer a) {
          std::lock_guard lock(m_);
          answers_.push_back(std::move(a));
          cv_.notify_all();
        });
    EXPECT_TRUE(known) << name;
  }
  // wait_answers waits until n answers have come, and takes them.
  std::vector<Answer> wait_answers(std::size_t n) {
    std::unique_lock lock(m_);
    // A timeout is recorded as a failure but does not stop the test: the answers that did come are
    // still returned, so callers must allow for fewer than n.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() >= n; }));
    // Taking the answers leaves the list empty, so the next wait does not count them again.
    return std::exchange(answers_, {});
  }
  // call dispatches one command and waits for its one answer.
  Answer call(const std::string& name, Payload payload = Json::object()) {
    dispatch(name, std::move(payload));
    auto got = wait_answers(1);
    // Two answers here would mean that a command answered twice or that an earlier one was never
    // waited for.
    EXPECT_EQ(got.size(), 1u) << name;
    return got.empty() ? Answer{} : got.front();
  }
  // Gives the parsed value of a command that should succeed. Any other kind of answer fails the
  // test and gives a null Json, so the caller goes on with that.
  Json value(const std::string& name, const Json& args) {
    auto a = call(name, args);
    EXPECT_EQ(a.kind, Answer::Kind::Json) << name << " " << a.json;
    return a.kind == Answer::Kind::Json ? Json::parse(a.json) : Json();
  }
  // The counterpart of value() for commands that should be refused.
  Json failure(const std::string& name, const Json& args) {
    auto a = call(name, args);
    EXPECT_EQ(a.kind, Answer::Kind::Failure) << name << " " << a.json;
    return a.kind == Answer::Kind::Failure ? Json::parse(a.json) : Json();
  }
  // Blocks the test's thread until the core stack has started. It gives null after a failed start,
  // so callers assert the pointer before using it.
  std::shared_ptr<const Live> live() {
    auto started = rt_.block_on(chats_->live());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() ? started.value() : nullptr;
  }

  RecordingApp app_;  // outlives the runtime, whose tasks emit to it
  // Members are destroyed in reverse order, so B, Chats and the server go before the runtime they
  // run on.
  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::shared_ptr<Chats> chats_;
  std::unique_ptr<ChatStack> b_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

TEST_F(ChatRouter, AStartErrorIsEveryCommandsAnswer) {
  // A directory already bearing the database's name keeps the database from being opened, which
  // makes the start fail. It must be there before the first start.
  std::filesystem::create_directory(std::filesystem::path(app_.dir) / kDatabase);
  start_a();
  // The start's own error text is fetched first, because every command has to repeat exactly that
  // text as its detail.
  const auto error = rt_.block_on(chats_->conversations());
  ASSERT_FALSE(error.ok());
  const Json expected = {{"kind", "Unavailable"}, {"detail", error.error()}};
  for (const auto& [name, args] : every_command(std::string(64, 'a'))) {
    EXPECT_EQ(failure(name, args), expected) << name;
  }
}

TEST_F(ChatRouter, ArgumentsThatDoNotDecode) {
  start_a();  // never started: decoding comes first
  struct Case {
    std::string name;
    Json args;
    std::string text;  // the whole answer, or its start when it ends in "…"
  };
  const std::string key(64, 'a');
  // Each case spoils one argument and leaves the others good, so the message must name that one: a
  // missing text, a string for a number or a boolean, a fraction for whole seconds, a number
  // inside the key list and a string in place of the list.
  const std::vector<Case> cases = {
      {"chat_send",
       {{"key", key}},
       "invalid args `text` for command `chat_send`: command chat_send missing required key text"},
      {"chat_send_location",
       {{"key", key}, {"lat", "48"}, {"lon", 2}},
       "invalid args `lat` for command `chat_send_location`: invalid type: …"},
      {"chat_set_timer",
       {{"key", key}, {"seconds", 1.5}},
       "invalid args `seconds` for command `chat_set_timer`: invalid type: …"},
      {"chat_older",
       {{"key", key}, {"before", "5"}},
       "invalid args `before` for command `chat_older`: invalid type: …"},
      {"chat_forward",
       {{"keys", Json::array({1})}, {"from", key}, {"id", "x"}},
       "invalid args `keys` for command `chat_forward`: invalid type: …"},
      {"chat_forward",
       {{"keys", key}, {"from", key}, {"id", "x"}},
       "invalid args `keys` for command `chat_forward`: invalid type: …"},
      {"chat_delete",
       {{"key", key}, {"id", "x"}, {"everyone", "yes"}},
       "invalid args `everyone` for command `chat_delete`: invalid type: …"},
  };
  for (const auto& c : cases) {
    auto answer = failure(c.name, c.args);
    ASSERT_TRUE(answer.is_string()) << c.name;
    const std::string text = answer.get<std::string>();
    const std::string ellipsis = "…";
    if (c.text.ends_with(ellipsis)) {
      // The ellipsis takes three bytes in UTF-8, so its size is subtracted rather than 1; "invalid
      // type: …" then compares up to the space after the colon.
      const std::string start = c.text.substr(0, c.text.size() - ellipsis.size());
      EXPECT_EQ(text.substr(0, start.size()), start) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  commands::RawBody raw;
  // A bytes payload has no named arguments at all, so decoding already stops at key.
  raw.bytes = {1, 2, 3};
  auto a = call("chat_open", raw);
  EXPECT_EQ(a.json,
            Json("invalid args `key` for command `chat_open`: command chat_open expected a value "
                 "for key key but the IPC call used a bytes payload")
                .dump());
  // None of the commands above got as far as starting the core stack.
  EXPECT_EQ(chats_->starts(), 0);
}

TEST_F(ChatRouter, TwoPeopleChatThroughTheCommands) {
  start_a();
  start_b();
  auto a = live();
  ASSERT_TRUE(a);
  // Each side needs the other as a contact; a well-formed key that is no contact is refused
  // further down with NotAContact.
  ASSERT_TRUE(a->session->restore_contact(b_->hex(), "Bob", false));
  ASSERT_TRUE(b_->session().restore_contact(a->session->fingerprint().hex(), "Ann", false));
  const Json to_b = {{"key", b_->hex()}, {"text", "hi"}};
  auto sent = value("chat_send", to_b);
  ASSERT_EQ(sent["lines"].size(), 1u);
  EXPECT_EQ(sent["lines"][0]["status"], "SENT");
  EXPECT_TRUE(sent["problem"].is_null());
  // The SENT status does not mean that B has the line yet, so its arrival is waited for.
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return b_->lines(a->session->fingerprint()).size() == 1; }, 20000));
  EXPECT_EQ(b_->lines(a->session->fingerprint())[0].text, "hi");

  // B answers; A's list shows it, and opening reads it.
  ASSERT_TRUE(
      rt_.block_on(b_->messenger().send_text_as(a->session->fingerprint(), "hello", false)));
  // Asking for the list does not mark anything read, so it can be polled until B's line shows as
  // unread.
  ASSERT_TRUE(testing::wait_for([&] {
    auto heads = value("chat_heads", Json::object());
    return heads.size() == 1 && heads[0]["unread"] == 1;
  }));
  auto page = value("chat_open", {{"key", b_->hex()}});
  // The page holds A's "hi" and then B's "hello", oldest first, so index 1 is B's line.
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1]["text"], "hello");
  EXPECT_EQ(value("chat_heads", Json::object())[0]["unread"], 0);

  // What the core refuses comes back as the chat failure.
  const std::string bk = b_->hex();
  struct Refused {
    std::string name;
    Json args;
    std::string kind;
  };
  // Several cases sit just past a limit: 65,537 characters is one over 65,536, and 31,536,001
  // seconds is one over 365 days. Ten hex digits are too few for a key, while 64 times 'e' is a
  // proper key of nobody known. The last case has a good key but an id that is not in the
  // conversation.
  const std::vector<Refused> refused = {
      {"chat_send", {{"key", bk}, {"text", "   "}}, "Empty"},
      {"chat_send", {{"key", bk}, {"text", std::string(65'537, 'x')}}, "TooLarge"},
      {"chat_send", {{"key", std::string(64, 'e')}, {"text", "hi"}}, "NotAContact"},
      {"chat_send_location", {{"key", bk}, {"lat", 90.5}, {"lon", 0}}, "Empty"},
      {"chat_set_timer", {{"key", bk}, {"seconds", -1}}, "Empty"},
      {"chat_set_timer", {{"key", bk}, {"seconds", 31'536'001}}, "Empty"},
      {"chat_set_timer", {{"key", std::string(10, 'a')}, {"seconds", 60}}, "NoSuchPerson"},
      {"chat_delete",
       {{"key", std::string(10, 'a')}, {"id", "x"}, {"everyone", false}},
       "NoSuchPerson"},
      {"chat_open", {{"key", "abc"}}, "NoSuchPerson"},
      {"chat_forward", {{"keys", Json::array({bk})}, {"from", bk}, {"id", "x"}}, "NoSuchPerson"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(failure(r.name, r.args), kind(r.kind))
        << r.name << " " << r.args.dump().substr(0, 80);
  }
  // Both coordinates are exactly at their limits and are accepted, unlike 90.5 above; the line's
  // text has five decimals.
  auto place = value("chat_send_location", {{"key", bk}, {"lat", 90}, {"lon", -180}});
  EXPECT_EQ(place["lines"][0]["text"], "90.00000,-180.00000");
  const std::string hello = page[1]["id"];
  // With no recipients the count of conversations sent to is 0, which is a value and not a
  // failure.
  EXPECT_EQ(value("chat_forward", {{"keys", Json::array()}, {"from", bk}, {"id", hello}}), Json(0));
  // An unknown id is no failure either: deleting gives false, and the two deletions below give
  // null whether or not there was anything to delete.
  EXPECT_EQ(value("chat_delete", {{"key", bk}, {"id", "unknown"}, {"everyone", false}}),
            Json(false));
  EXPECT_TRUE(value("call_log_delete", {{"id", "unknown"}}).is_null());
  EXPECT_TRUE(value("chat_delete_conversation", {{"key", std::string(64, 'f')}}).is_null());
}

// Forwarded photos and files go out as new transfers of the stored bytes.
TEST_F(ChatRouter, ForwardingPhotosAndFiles) {
  start_a();
  start_b();
  // Set before A forwards anything, so that B can take in the photo whose bytes are compared
  // below.
  b_->messenger().set_transfers(chat::transfer_in::Service::open(dir_.path() + "/b"));
  auto a = live();
  ASSERT_TRUE(a);
  const std::string a_key = a->session->fingerprint().hex();
  ASSERT_TRUE(a->session->restore_contact(b_->hex(), "Bob", false));
  ASSERT_TRUE(b_->session().restore_contact(a_key, "Ann", false));
  // This contact has no running stack behind it; its conversation only holds the stored lines that
  // are forwarded.
  const std::string other(64, '1');
  ASSERT_TRUE(a->session->restore_contact(other, "One", false));

  const auto folder = std::filesystem::path(app_.dir) / "chat-images";
  std::filesystem::create_directories(folder);
  // Writes the bytes to disk and puts a matching line straight into A's store, which gives a
  // transfer in any wanted state without running one.
  auto media = [&](const std::string& id, bool mine, chat::Kind kind, float progress,
                   const std::vector<std::uint8_t>& bytes) {
    const std::string path = (folder / id).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    auto l =
        chat::ChatLine::make(id, mine, kind == chat::Kind::kImage ? "📷 Photo" : "notes.txt", 1000);
    l.kind = kind;
    l.progress = progress;
    l.status = mine ? chat::Status::kSending : chat::Status::kSent;
    l.image_path = path;
    // A failed ASSERT returns from the lambda only, so the test would go on without this line.
    ASSERT_TRUE(a->messenger->history()->store().upsert(other, l));
  };
  const std::vector<std::uint8_t> picture = qr::testing::jpeg_of_size(3000);
  // Four states follow: a photo received in full, one of A's own not yet uploaded, one that has
  // half arrived, and a complete file with no bytes.
  media("complete", false, chat::Kind::kImage, 1.0f, picture);
  media("uploading", true, chat::Kind::kImage, 0.0f, picture);
  media("arriving", false, chat::Kind::kImage, 0.5f, picture);
  media("nothing", false, chat::Kind::kFile, 1.0f, {});
  auto forward = [&](const std::string& id) {
    return call("chat_forward",
                Json{{"keys", Json::array({b_->hex()})}, {"from", other}, {"id", id}});
  };

  auto sent = forward("complete");
  // The answer is the number of conversations forwarded to, here B's alone.
  EXPECT_EQ(sent.json, "1");
  auto page = value("chat_open", {{"key", b_->hex()}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["kind"], "IMAGE");
  EXPECT_EQ(page[0]["forwarded"], true);
  EXPECT_TRUE(testing::wait_for([&] {
    auto at_b = b_->lines(a->session->fingerprint());
    // The size is checked before the first line is read and the path before it is opened, since
    // the transfer may be at any stage while this is polled.
    if (at_b.size() != 1 || at_b[0].progress < 1.0f || !at_b[0].image_path) return false;
    std::ifstream in(*at_b[0].image_path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()) == picture;
  }));
  // A's own photo can be forwarded at progress 0, because its bytes are already on A's disk.
  EXPECT_EQ(forward("uploading").json, "1");
  // The file on disk is whole here too, so it is the line's progress of 0.5 on a received photo
  // that makes it Unreadable.
  EXPECT_EQ(forward("arriving").json, Json(kind("Unreadable")).dump());
  // An empty file is refused with the kind TooLarge, although its progress is complete.
  EXPECT_EQ(forward("nothing").json, Json(kind("TooLarge")).dump());
  // Only "complete" and "uploading" left a line with B; the two refusals added none.
  EXPECT_EQ(value("chat_open", {{"key", b_->hex()}}).size(), 2u);
}

// Commands at once on one conversation, each through the router: sends,
// timer changes, opening and closing, the list and forwards.
TEST_F(ChatRouter, ConcurrentCommandsOnOneConversation) {
  start_a();
  start_b();
  auto a = live();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->session->restore_contact(b_->hex(), "Bob", false));
  // Sent and answered before the rounds begin, so that every forward has an existing line to name.
  auto first = value("chat_send", {{"key", b_->hex()}, {"text", "source"}});
  const std::string source = first["lines"][0]["id"];

  constexpr int kRounds = 6;
  const Json key = b_->hex();
  for (int t = 0; t < kRounds; ++t) {
    // None of the six commands of a round is waited for, so commands of different rounds may
    // overlap as well.
    dispatch("chat_send", Json{{"key", key}, {"text", "text " + std::to_string(t)}});
    // The six rounds ask for 0, 60, 120, 0, 60 and 120 seconds, so the timer really changes from
    // round to round.
    dispatch("chat_set_timer", Json{{"key", key}, {"seconds", (t % 3) * 60}});
    dispatch("chat_open", Json{{"key", key}});
    dispatch("chat_heads", Json::object());
    // The line is forwarded into the conversation it comes from, so each forward adds one more
    // text there.
    dispatch("chat_forward", Json{{"keys", Json::array({key})}, {"from", key}, {"id", source}});
    dispatch("chat_close", Json::object());
  }
  // Six rounds of six commands give 36 answers. They come in no fixed order, so only their kind is
  // checked.
  const auto answers = wait_answers(6 * kRounds);
  ASSERT_EQ(answers.size(), 6u * kRounds);
  for (const auto& a : answers) EXPECT_EQ(a.kind, Answer::Kind::Json) << a.json;
  std::size_t texts = 0;
  // Lines of any other kind are left out of the count.
  for (const auto& l : value("chat_open", {{"key", b_->hex()}})) texts += l["kind"] == "TEXT";
  // The source line, six sent texts and six forwards make 13; fewer would mean a lost line, more a
  // doubled one.
  EXPECT_EQ(texts, 1u + 2 * kRounds);
}

}  // namespace
}  // namespace ostrelid::chats
