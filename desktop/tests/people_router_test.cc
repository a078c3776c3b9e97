// The people commands through dispatch_command: the exact answers the page
// gets, the identity session's failure in every command that needs it, and
// many calls at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/fleet/endpoints.h"
#include "core/qr/testing/pictures.h"
#include "core/session/testing/memory_keystore.h"
#include "core/session/codes.h"
#include "desktop/commands/people.h"
#include "desktop/core/chats.h"
#include "desktop/core/people.h"
#include "desktop/core/tests/core_fixture.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::commands {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Answers come back on runtime threads: wait for each.
class Answers {
 public:
  // The responder keeps a bare pointer to this object, so the object has to outlive the answer.
  // Notifying under the lock means a waiter cannot see the answer, return and destroy the
  // condition variable before notify_all is done with it.
  Responder responder() {
    return [this](Answer a) {
      std::lock_guard lock(m_);
      got_.push_back(std::move(a));
      cv_.notify_all();
    };
  }
  // Answers that came before the wait count too, as the predicate is checked first. False means
  // fewer than n had arrived when the time ran out.
  bool wait(std::size_t n, int ms = 20000) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
  }
  std::vector<Answer> all() {
    std::lock_guard lock(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

using Payload = std::variant<json, RawBody>;

// The page's view of one answer: the JSON text, marked when it rejects.
std::string shown(const Answer& a) {
  return (a.kind == Answer::Kind::Failure ? "failure " : "") + a.json;
}

// Runs commands against one profile whose vault key lives in an in-memory keystore. SetUp only
// wires People to its opener; the vault is opened by the first command or session() that needs it,
// which lets a test prepare the disk and the keystore beforehand.
class PeopleRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.dir = dir_.path();
    // The opener shares keystore_ rather than copying its contents, so a key erased by a test is
    // gone for the opening, and a test can open the same vault itself.
    people_ = std::make_shared<people::People>(
        dir_.path() + "/profile", rt_,
        [keystore = keystore_](runtime::Runtime&, std::string d) -> runtime::Task<people::Opened> {
          auto opened = session::Session::open(
              d, session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore));
          if (!opened) co_return qn::fail(opened.error());
          co_return opened.value();
        });
    // Commands are handed only app_, so People must be in its registry before the first dispatch.
    app_.registry.manage(people_);
  }
  // Blocks until the answer is in. Each call has its own Answers, so threads calling at once
  // cannot pick up each other's. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value; with no answer the result is an empty string.
  std::string call(const std::string& name, const Payload& payload = json::object()) {
    Answers answers;
    EXPECT_TRUE(dispatch_command(app_, Call{name, payload}, answers.responder())) << name;
    EXPECT_TRUE(answers.wait(1)) << name;
    const auto got = answers.all();
    return got.empty() ? "" : shown(got[0]);
  }
  // Null when the opening failed, so tests assert on it before use.
  std::shared_ptr<session::Session> session() {
    auto s = rt_.block_on(people_->session());
    return s ? *s : nullptr;
  }

  // Declared first and so destroyed last, after people_, which was built on it.
  runtime::Runtime rt_{4};
  testing::TestDir dir_;
  chats::testing::RecordingApp app_;
  std::shared_ptr<session::testing::MemoryKeystore> keystore_ =
      std::make_shared<session::testing::MemoryKeystore>();
  std::shared_ptr<people::People> people_;
};

TEST_F(PeopleRouter, BadInputGetsItsExactAnswer) {
  auto own = session();
  ASSERT_TRUE(own);
  // One digit short of the 64 that a key has.
  const std::string hex63(63, 'a');
  commands::RawBody raw{{'x'}, {}};
  auto no_code = qr::testing::png(qr::testing::canvas(200, 150));
  auto hello = qr::testing::canvas(320, 320);
  qr::testing::draw(hello, "hello", 40, 40, 8);
  // Missing or mistyped arguments are answered with a plain string, while the commands' own
  // refusals are records with a kind. An unknown key fails a rename or a verify, but is merely
  // false for remove, block and unblock, which had nothing to change.
  struct Case {
    std::string name;
    Payload payload;
    std::string answer;
  } cases[] = {
      {"add_contact", json{{"link", "hello"}, {"name", ""}}, R"(failure {"kind":"NotALink"})"},
      {"add_contact", json{{"link", hex63}, {"name", ""}}, R"(failure {"kind":"NotALink"})"},
      {"add_contact", json{{"link", own->fingerprint().uri()}, {"name", "me"}},
       R"(failure {"kind":"ThatIsYou"})"},
      {"add_contact", json{{"name", "x"}},
       "failure \"invalid args `link` for command `add_contact`: command add_contact missing "
       "required key link\""},
      {"add_contact", json{{"link", 5}, {"name", "x"}},
       "failure \"invalid args `link` for command `add_contact`: invalid type: integer `5`, "
       "expected a string\""},
      {"add_contact", raw,
       "failure \"invalid args `link` for command `add_contact`: command add_contact expected a "
       "value for key link but the IPC call used a bytes payload\""},
      {"contact_rename", json{{"key", "xyz"}, {"name", "Ann"}},
       R"(failure {"kind":"NotSaved","detail":"invalid argument"})"},
      {"contact_verify", json{{"key", std::string(64, 'b')}},
       R"(failure {"kind":"NotSaved","detail":"invalid argument"})"},
      {"remove_contact", json{{"key", "zz"}}, "false"},
      {"block", json{{"key", "zz"}}, "false"},
      {"unblock", json{{"key", "zz"}}, "false"},
      {"read_qr_image", json::object(), R"(failure {"kind":"NotAPicture"})"},
      {"read_qr_image", RawBody{{'a', 'b', 'c'}, {}}, R"(failure {"kind":"NotAPicture"})"},
      {"read_qr_image", RawBody{no_code, {}}, R"(failure {"kind":"NoCode"})"},
      {"read_qr_image", RawBody{qr::testing::png(hello), {}}, R"("hello")"},
  };
  for (const auto& c : cases) {
    const auto* args = std::get_if<json>(&c.payload);
    EXPECT_EQ(call(c.name, c.payload), c.answer) << c.name << " " << (args ? args->dump() : "raw");
  }
  // None of the refused additions left a contact behind.
  EXPECT_TRUE(own->contacts().empty());
}

TEST_F(PeopleRouter, TheContactBookThroughTheCommands) {
  auto own = session();
  ASSERT_TRUE(own);
  const std::string peer(64, 'c');
  EXPECT_EQ(json::parse(call("me"))["key"], own->fingerprint().hex());
  const auto added =
      json::parse(call("add_contact", json{{"link", session::address_of(peer)->uri}, {"name", "x"}}));
  EXPECT_EQ(added["key"], peer);
  EXPECT_EQ(added["name"], "x");
  // Names are trimmed before they are stored: this one is listed as "Ann" below.
  EXPECT_EQ(call("contact_rename", json{{"key", peer}, {"name", "  Ann  "}}), "null");
  EXPECT_EQ(call("contact_verify", json{{"key", peer}}), "null");
  auto listed = json::parse(call("contacts"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["key"], peer);
  EXPECT_EQ(listed[0]["name"], "Ann");
  EXPECT_EQ(listed[0]["verified"], true);
  // A name of blanks trims to nothing, which is accepted and clears the name.
  EXPECT_EQ(call("contact_rename", json{{"key", peer}, {"name", " \t "}}), "null");
  EXPECT_EQ(json::parse(call("contacts"))[0]["name"], "");
  // The first call changes something and answers true, the repeat finds nothing to do and answers
  // false. The order matters: unblock needs the block before it, and the removal comes last to
  // leave the book empty.
  for (const char* name : {"block", "unblock", "remove_contact"}) {
    EXPECT_EQ(call(name, json{{"key", peer}}), "true") << name;
    EXPECT_EQ(call(name, json{{"key", peer}}), "false") << name;
  }
  EXPECT_EQ(call("contacts"), "[]");
}

TEST_F(PeopleRouter, AddingWhileNoStackHasStartedStartsNone) {
  auto chats = std::make_shared<chats::Chats>(app_, dir_.path(), rt_, chats::Options{});
  app_.registry.manage(chats);
  const std::string peer(64, 'd');
  // The link may also be the bare 64-digit key, and the name may be empty.
  EXPECT_EQ(json::parse(call("add_contact", json{{"link", peer}, {"name", ""}}))["key"], peer);
  // Chats is registered here, so add_contact could have started a stack; both checks show that it
  // did not.
  EXPECT_EQ(chats->starts(), 0);
  EXPECT_EQ(chats->started(), nullptr);
}

TEST_F(PeopleRouter, WithoutTheVaultsKeyEveryIdentityCommandAnswersTheSameNoIdentity) {
  {
    // Makes the vault and its key, then lets go of the session, so that People's first opening
    // finds a vault on disk whose key has since been erased.
    auto made = session::Session::open(
        dir_.path() + "/profile",
        session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore_));
    ASSERT_TRUE(made.ok());
  }
  keystore_->erase("app.ostrelid.test", "identity-vault");
  const json key{{"key", std::string(64, 'e')}};
  const std::pair<std::string, json> calls[] = {
      {"me", json::object()},
      {"contacts", json::object()},
      {"add_contact", json{{"link", std::string(64, 'e')}, {"name", "x"}}},
      {"remove_contact", key},
      {"block", key},
      {"unblock", key},
      {"report_block", key},
      {"contact_rename", json{{"key", std::string(64, 'e')}, {"name", "x"}}},
      {"contact_verify", key},
  };
  const std::string first = call("me");
  // Only the start is spelled out, as the detail is the opening's own error text; the loop below
  // compares whole answers with this one.
  ASSERT_EQ(first.rfind(R"(failure {"kind":"NoIdentity","detail":)", 0), 0u) << first;
  // The missing identity is reported ahead of any other trouble: renaming this unknown contact
  // would otherwise be NotSaved.
  for (const auto& [name, args] : calls) EXPECT_EQ(call(name, args), first) << name;
  // A picture needs no identity.
  EXPECT_EQ(call("read_qr_image", RawBody{{'a'}, {}}), R"(failure {"kind":"NotAPicture"})");
}

// Fifty keys, each changed in order by its own thread, all at once through
// the router: the files end as the last answers said.
TEST_F(PeopleRouter, ConcurrentCommandsOfFiftyKeysEndAsAnswered) {
  constexpr int kKeys = 50;
  // Four decimal digits, 1000 to 1049, filled up with 'f' to 64: valid hex, and different for each
  // i.
  auto key_of = [](int i) {
    std::string key = std::to_string(1000 + i);
    return key + std::string(64 - key.size(), 'f');
  };
  // Atomic because all the threads count into it; the test checks it once they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kKeys; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = key_of(i);
      const auto expect = [&](const std::string& name, const json& args, const std::string& want) {
        if (call(name, args) != want) ++wrong;
      };
      const std::string added = call("add_contact", json{{"link", key}, {"name", "first"}});
      if (added.rfind("{\"key\":\"" + key + "\"", 0) != 0) ++wrong;
      expect("contact_rename", json{{"key", key}, {"name", "name " + std::to_string(i)}}, "null");
      expect("block", json{{"key", key}}, "true");
      // Removal and unblocking overlap to give every mix: 0 ends removed and unblocked, 1 a
      // blocked contact, 2 removed but still blocked, 3 an unblocked contact.
      if (i % 2 == 0) expect("remove_contact", json{{"key", key}}, "true");
      if (i % 3 == 0) expect("unblock", json{{"key", key}}, "true");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  // A second session on the same directory and keystore shows what was stored, not what people_
  // holds in memory.
  auto again = session::Session::open(
      dir_.path() + "/profile",
      session::KeystoreSealer("app.ostrelid.test", "identity-vault", keystore_));
  ASSERT_TRUE(again.ok());
  std::map<std::string, std::string> names;
  for (const auto& view : (*again)->contacts()) names[view.key] = view.name;
  EXPECT_EQ(names.size(), std::size_t(kKeys / 2));
  for (int i = 0; i < kKeys; ++i) {
    if (i % 2 == 1) {
      // The lookup inserts an empty name for a missing key, so the size is checked before this
      // loop; it touches odd keys only and cannot upset the count for even ones.
      EXPECT_EQ(names[key_of(i)], "name " + std::to_string(i)) << i;
    } else {
      EXPECT_EQ(names.count(key_of(i)), 0u) << i;
    }
    // A block does not depend on the contact: key 2 was removed and must still be blocked.
    EXPECT_EQ((*again)->is_blocked(key_of(i)), i % 3 != 0) << i;
  }
}

// Three texts from a peer that is no contact stay SENT at the peer until
// add_contact, through the router over a started stack, sends the held
// delivery receipts.
TEST_F(PeopleRouter, AddingAPeerOverAStartedStackSendsItsHeldReceipts) {
  auto server = chat::messenger::testing::test_server();
  chats::Options options;
  options.link_port.reset();
  // Both sides get the same single server entry, so they can only meet at the test server. The
  // lambda refers to the local server, which therefore has to outlive its use.
  options.endpoints = [&](const std::string& dir) {
    return fleet::Endpoints::open_with_floor(dir, fleet::SystemClock::make(),
                                             {chat::messenger::testing::entry(*server)})
        .value();
  };
  auto chats = std::make_shared<chats::Chats>(app_, dir_.path(), rt_, options);
  app_.registry.manage(chats);
  // Starts the stack before add_contact is called, the opposite of the test that expects none to
  // start.
  auto live = rt_.block_on(chats->live());
  ASSERT_TRUE(live.ok()) << live.error();
  chat::messenger::testing::ChatStackOptions peer_options;
  peer_options.servers = {chat::messenger::testing::entry(*server)};
  auto peer = chat::messenger::testing::ChatStack::open(rt_, dir_.path() + "/peer", peer_options);
  ASSERT_TRUE(peer);
  const auto mine = (*live)->session->fingerprint();
  // Sending waits until the peer is registered.
  ASSERT_TRUE(chats::testing::wait_for([&] { return rt_.block_on(peer->registered()); }));

  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(rt_.block_on(peer->messenger().send_text_as(mine, text, false)));
  }
  auto statuses = [&] {
    std::vector<chat::Status> out;
    for (const auto& l : peer->lines(mine)) out.push_back(l.status);
    return out;
  };
  // The page may not exist until the first text is in, so a missing one just means not yet.
  auto arrived = [&] {
    auto lines = (*live)->conversations->page(peer->hex());
    return lines && lines->size() == 3;
  };
  ASSERT_TRUE(chats::testing::wait_for(arrived));
  // Checked only after all three texts have arrived, so SENT here means the receipts are held
  // back, not that the texts are still on their way.
  EXPECT_EQ(statuses(), std::vector<chat::Status>(3, chat::Status::kSent));

  EXPECT_EQ(json::parse(call("add_contact", json{{"link", peer->hex()}, {"name", ""}}))["name"], "");
  // The receipts travel back through the server after the command has answered, so the change is
  // waited for.
  EXPECT_TRUE(chats::testing::wait_for(
      [&] { return statuses() == std::vector<chat::Status>(3, chat::Status::kDelivered); }));
}

}  // namespace
}  // namespace ostrelid::commands
