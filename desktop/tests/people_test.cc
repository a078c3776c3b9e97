// The people commands over a real identity session (a vault on a keyring in
// memory, the contact book and block list on disk), the held receipts
// between two real cores, and the device list.
#include "desktop/commands/people.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/conversations/conversations.h"
#include "core/qr/testing/pictures.h"
#include "core/rendezvous/deployment.h"
#include "core/session/codes.h"
#include "core/session/testing/memory_keystore.h"
#include "desktop/commands/platform.h"
#include "desktop/media/tests/fake_host.h"
#include "desktop/tests/app_stub.h"
#include "desktop/tests/test_dir.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::commands {
namespace {

namespace fs = std::filesystem;
using Kind = people::Failure::Kind;
using session::Session;

// A file that cannot be opened reads as an empty string, so a caller that searches the result
// finds nothing instead of failing here.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// key_of(n): 64 hex digits, one key for each n.
std::string key_of(std::uint8_t n) {
  std::string key;
  // The first digit of each pair is the high half of n and the second counts up from the low half,
  // wrapping at 16: key_of(1) starts 010203 and reaches 0f, then 00. The first pair is n itself in
  // hex, which is why different n give different keys.
  for (int i = 0; i < 32; ++i) {
    key += "0123456789abcdef"[n >> 4];
    key += "0123456789abcdef"[(n + i) & 15];
  }
  return key;
}

// Fixture that opens a fresh session in a directory of its own for each test. Tests call the free
// command functions with *session_, or the session directly, and look at the files under profile()
// where the stored form matters.
class PeopleCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Session::open(profile(), session::KeystoreSealer("app.ostrelid.test",
                                                                   "identity-vault", keystore_));
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // session_.
    ASSERT_TRUE(opened.ok());
    session_ = *opened;
  }
  std::string profile() const { return dir_.path() + "/profile"; }

  // Members are destroyed in reverse order, so the fixture lets go of session_ and keystore_
  // before dir_ is destroyed.
  testing::TestDir dir_;
  // Kept in the fixture so that a test can open the same profile a second time: the new sealer
  // must be given this same keystore, as the concurrency test does.
  std::shared_ptr<session::testing::MemoryKeystore> keystore_ =
      std::make_shared<session::testing::MemoryKeystore>();
  std::shared_ptr<Session> session_;
};

TEST_F(PeopleCommands, MeCarriesTheProfilesFingerprint) {
  const auto card = me(*session_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : card.items()) keys.push_back(k);
  // Comparing vectors pins the order of the fields as well as their names, so adding or moving a
  // field in the card fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "display", "words", "uri", "code", "qr"}));
  EXPECT_EQ(card["key"], session_->fingerprint().hex());
  EXPECT_EQ(card["uri"], session_->fingerprint().uri());
  // The smallest QR symbol is 21 modules a side, hence the bound of 20.
  EXPECT_GT(card["qr"]["size"].get<int>(), 20);
}

TEST_F(PeopleCommands, AddingTakesALinkOrAKeyAndRefusesTheRest) {
  const std::string peer = key_of(1);
  const std::string own = session_->fingerprint().uri();
  struct Case {
    std::string link;
    std::optional<Kind> refused;
  } cases[] = {
      {"hello", Kind::kNotALink},
      {peer.substr(1), Kind::kNotALink},
      {"", Kind::kNotALink},
      {own, Kind::kThatIsYou},
      {"  " + own + "\n", Kind::kThatIsYou},
  };
  // Every row here is a refusal, so c.refused is dereferenced unchecked; a row that should succeed
  // does not belong in this table. The padded row shows that surrounding white space is dropped
  // before the link is compared with the session's own.
  for (const auto& c : cases) {
    auto added = add_contact(*session_, c.link, "x");
    ASSERT_FALSE(added.ok()) << c.link;
    EXPECT_EQ(added.error().kind, *c.refused) << c.link;
  }
  // None of the refused links may leave an entry behind, which also makes the count of one further
  // down meaningful.
  EXPECT_EQ(contacts(*session_), nlohmann::ordered_json::array());

  // The link form goes in and the bare 64 digits come out as the key. Other tests here pass the
  // bare key straight in.
  auto added = add_contact(*session_, session::address_of(peer)->uri, "Ann");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->key, peer);
  EXPECT_EQ(added->name, "Ann");
  const auto list = contacts(*session_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["key"], peer);
  EXPECT_EQ(list[0]["name"], "Ann");
  EXPECT_EQ(list[0]["verified"], false);
  EXPECT_EQ(list[0]["blocked"], false);
}

TEST_F(PeopleCommands, ABookThatCannotBeSavedIsNotSavedWithItsText) {
  // A non-empty folder where the book's file goes: the write cannot land.
  fs::create_directories(profile() + "/contacts.qn/keep");
  auto added = add_contact(*session_, key_of(2), "Bo");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind, Kind::kNotSaved);
  // Just the presence of a detail is checked, not its wording, unlike the bad-key cases where the
  // text is fixed.
  EXPECT_FALSE(added.error().detail.empty());
  auto renamed = contact_rename(*session_, key_of(2), "Bo");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind, Kind::kNotSaved);
  EXPECT_FALSE(renamed.error().detail.empty());
}

TEST_F(PeopleCommands, RenameTrimsVerifyMarksAndBadKeysAreNotSaved) {
  const std::string peer = key_of(3);
  ASSERT_TRUE(add_contact(*session_, peer, "first").ok());
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII white space.
  ASSERT_TRUE(contact_rename(*session_, peer, "  Ann \u3000\t").ok());
  EXPECT_EQ(*session_->name_of(peer), "Ann");
  // A name of nothing but white space is accepted and stored as empty; the contact itself stays in
  // the book.
  ASSERT_TRUE(contact_rename(*session_, peer, " \n ").ok());
  EXPECT_EQ(*session_->name_of(peer), "");
  ASSERT_TRUE(contact_verify(*session_, peer).ok());
  EXPECT_EQ(contacts(*session_)[0]["verified"], true);
  // A rename keeps the verified flag.
  ASSERT_TRUE(contact_rename(*session_, peer, "Ann").ok());
  EXPECT_EQ(contacts(*session_)[0]["verified"], true);

  // Two different refusals with one outcome: a string that is no key, and a well-formed key that
  // is not in the book. Both calls run before the loop body starts.
  for (auto refused : {contact_rename(*session_, "xyz", "Ann"), contact_verify(*session_, key_of(4))}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::kNotSaved);
    EXPECT_EQ(refused.error().detail, "invalid argument");
  }
  // Renaming or verifying an unknown key must not create a contact for it.
  EXPECT_EQ(contacts(*session_).size(), 1u);
}

TEST_F(PeopleCommands, BlockUnblockAndRemoveAnswerWhetherSomethingChanged) {
  const std::string peer = key_of(5);
  ASSERT_TRUE(add_contact(*session_, peer, "Ann").ok());
  EXPECT_TRUE(session_->block(peer));
  // False means that nothing changed, not that the peer is unblocked; the same holds for the
  // repeated unblock and remove below.
  EXPECT_FALSE(session_->block(peer));
  EXPECT_EQ(contacts(*session_)[0]["blocked"], true);
  // The key stands in the block list file as plain hex, and it is there by the time block() has
  // returned.
  EXPECT_NE(read(profile() + "/blocked.qn").find(peer), std::string::npos);
  EXPECT_TRUE(session_->unblock(peer));
  EXPECT_FALSE(session_->unblock(peer));
  EXPECT_TRUE(session_->remove_contact(peer));
  EXPECT_FALSE(session_->remove_contact(peer));
  // A malformed key is answered like a change that did nothing: false, with no separate error.
  EXPECT_FALSE(session_->block("zz"));
  EXPECT_FALSE(session_->unblock("zz"));
  EXPECT_FALSE(session_->remove_contact("zz"));
}

// Encoding goes byte by byte over UTF-8, so one letter can give two escapes: ß is the bytes C3 9F
// and leaves as %C3%9F. A space becomes %20, not a plus sign, and a literal plus becomes %2B.
TEST(AbuseMailto, EncodesEveryByteButTheUnreserved) {
  const std::string head = "mailto:" + std::string(rendezvous::kAbuseAddress) + "?subject=";
  struct Case {
    std::string subject, body, subject_out, body_out;
  } cases[] = {
      {"Report: ABCD", "ABCD\n\n", "Report%3A%20ABCD", "ABCD%0A%0A"},
      {"a b", "", "a%20b", ""},
      {"x:y", "\r\n", "x%3Ay", "%0D%0A"},
      {"Grüße", "é", "Gr%C3%BC%C3%9Fe", "%C3%A9"},
      {"A-z_0.9~", "+&=?#%/", "A-z_0.9~", "%2B%26%3D%3F%23%25%2F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(people::abuse_mailto(c.subject, c.body),
              head + c.subject_out + "&body=" + c.body_out)
        << c.subject;
  }
}

// A stand-in for the desktop's opener that records its arguments, written
// with shell built-ins only so that PATH may hold nothing else.
class ReportBlock : public PeopleCommands {
 protected:
  void SetUp() override {
    PeopleCommands::SetUp();
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    fs::create_directories(bin());
    // The script finds its own folder from $0, writes the argument count and then one argument per
    // line to recorded.part, and creates recorded.done last, so the marker implies a complete
    // record. The temporary stream closes the file at the end of this statement, before it can be
    // run.
    std::ofstream(bin() + "/xdg-open") << "#!/bin/sh\n"
                                          "out=\"${0%/*}/recorded\"\n"
                                          "printf '%s' \"$#\" > \"$out.part\"\n"
                                          "for a in \"$@\"; do printf '\\n%s' \"$a\" >> "
                                          "\"$out.part\"; done\n"
                                          ": > \"$out.done\"\n";
    fs::permissions(bin() + "/xdg-open", fs::perms::owner_all);
  }
  // setenv changes the whole process, so PATH has to be put back or later tests would run with the
  // narrowed one.
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string recorded() {
    // The opener may still be running when report_block returns, so this waits up to ten seconds
    // for the marker before reading.
    EXPECT_TRUE(qn::net::testing::wait_for([&] { return fs::exists(bin() + "/recorded.done"); },
                                           10000));
    return read(bin() + "/recorded.part");
  }
  std::string saved_path_;
};

TEST_F(ReportBlock, TheOpenerGetsOneMailLinkAndThePeerIsBlocked) {
  const std::string peer = key_of(6);
  const std::string code = *session_->code_of(peer);
  setenv("PATH", bin().c_str(), 1);
  EXPECT_TRUE(report_block(*session_, peer));
  // The leading 1 is the argument count: the link, with its ampersand and question mark, reached
  // the opener as a single argument.
  EXPECT_EQ(recorded(), "1\nmailto:" + std::string(rendezvous::kAbuseAddress) +
                            "?subject=Report%3A%20" + code + "&body=" + code + "%0A%0A");
  EXPECT_TRUE(session_->is_blocked(peer));
  // Blocked already: reported again all the same.
  fs::remove(bin() + "/recorded.done");
  EXPECT_TRUE(report_block(*session_, peer));
  // With the old marker removed, recorded() waits for the second run, and the script's first write
  // truncates recorded.part, so the code found here comes from that run.
  EXPECT_NE(recorded().find(code), std::string::npos);
}

TEST_F(ReportBlock, ANonKeyIsItsOwnCodeAndBlocksNothing) {
  setenv("PATH", bin().c_str(), 1);
  // True although nothing gets blocked: the answer tells whether the opener was started, and the
  // text stands in for the code in both subject and body.
  EXPECT_TRUE(report_block(*session_, "not a key"));
  EXPECT_EQ(recorded(), "1\nmailto:" + std::string(rendezvous::kAbuseAddress) +
                            "?subject=Report%3A%20not%20a%20key&body=not%20a%20key%0A%0A");
  // The block list may be absent or present; if it is present, it must hold no trace of the text.
  EXPECT_FALSE(fs::exists(profile() + "/blocked.qn") &&
               read(profile() + "/blocked.qn").find("not") != std::string::npos);
  EXPECT_FALSE(session_->is_blocked("not a key"));
}

TEST_F(ReportBlock, WithoutAnOpenerTheAnswerIsFalseAndThePeerBlocked) {
  const std::string empty = dir_.path() + "/empty";
  fs::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  const std::string peer = key_of(7);
  // The block does not depend on the mail: a missing opener turns the answer to false, yet the
  // peer ends up blocked.
  EXPECT_FALSE(report_block(*session_, peer));
  EXPECT_TRUE(session_->is_blocked(peer));
}

TEST(ReadQrPicture, AnswersTheCodesTextOrWhyNot) {
  using namespace qr::testing;
  auto with_code = canvas(320, 320);
  draw(with_code, "hello", 40, 40, 8);
  auto link = canvas(400, 300);
  // The text comes back as it was read, without a check that it is a usable link; that is left to
  // whoever takes the text.
  draw(link, "qn://not judged here", 60, 20, 6);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
    std::optional<Kind> refused;
  } cases[] = {
      {"abc", {'a', 'b', 'c'}, std::nullopt, Kind::kNotAPicture},
      {"empty", {}, std::nullopt, Kind::kNotAPicture},
      {"no code", png(canvas(200, 160)), std::nullopt, Kind::kNoCode},
      {"hello", png(with_code), "hello", std::nullopt},
      {"jpeg link", jpeg(link), "qn://not judged here", std::nullopt},
  };
  // A row sets either text or refused, and text decides the branch. Bytes that do not decode as a
  // picture and a good picture without a code are told apart by their kinds.
  for (const auto& c : cases) {
    auto read = read_qr_picture(c.bytes);
    if (c.text) {
      ASSERT_TRUE(read.ok()) << c.name;
      EXPECT_EQ(*read, *c.text) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error().kind, *c.refused) << c.name;
    }
  }
}

TEST(DevicesList, NamesFromTheAudioLayerAndNoCameras) {
  media::testing::FakeHost host;
  // The two flags mark a microphone and a speaker. The list covers a name that appears twice,
  // which is reported once per group, and a device without a name, which is left out.
  host.list = {media::testing::fake("Mic A", true, false), media::testing::fake("Both", true, true),
               media::testing::fake("Both", true, true), media::testing::fake("Out", false, true),
               media::testing::fake(std::nullopt, true, true)};
  EXPECT_EQ(devices(host).dump(),
            R"({"microphones":["Mic A","Both"],"speakers":["Both","Out"],"cameras":[]})");
  media::testing::FakeHost none;
  EXPECT_EQ(devices(none).dump(), R"({"microphones":[],"speakers":[],"cameras":[]})");
  // A failed listing gives the same three empty arrays as a machine without devices, so the caller
  // sees no error.
  none.fail_list = true;
  EXPECT_EQ(devices(none).dump(), R"({"microphones":[],"speakers":[],"cameras":[]})");
}

TEST(DevicesList, ThroughTheRouterAnswersTheDefaultHostsNames) {
  ostrelid::testing::AppStub app;
  std::mutex m;
  std::vector<Answer> answers;
  ASSERT_TRUE(dispatch_command(app, Call{"devices_list", nlohmann::json::object()}, [&](Answer a) {
    // The answer may arrive on another thread, so both this callback and the polling below take
    // the lock.
    std::lock_guard lock(m);
    answers.push_back(std::move(a));
  }));
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] {
        std::lock_guard lock(m);
        return !answers.empty();
      },
      10000));
  std::lock_guard lock(m);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, Answer::Kind::Json);
  // The expected value is asked of the same default host, since the real device names differ
  // between machines.
  EXPECT_EQ(answers[0].json, devices(media::device::default_host()).dump());
}

// Many threads at once, each key's changes in order: the files hold what
// the last answers said.
TEST_F(PeopleCommands, ConcurrentChangesOfFiftyKeysEndAsAnswered) {
  constexpr int kKeys = 50, kThreads = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Stepping by kThreads gives each thread its own keys: thread 3 takes 3, 13, 23, 33 and 43.
      // No key is shared, so its changes keep their order while the files are contended by ten
      // threads.
      for (int i = t; i < kKeys; i += kThreads) {
        const std::string key = key_of(static_cast<std::uint8_t>(i + 16));
        // Failures are counted in an atomic and checked once after the join.
        if (!add_contact(*session_, key, "first").ok()) ++wrong;
        if (!contact_rename(*session_, key, " name " + std::to_string(i) + " ").ok()) ++wrong;
        if (!session_->block(key)) ++wrong;
        if (i % 2 == 0 && !session_->remove_contact(key)) ++wrong;
        if (i % 3 == 0 && !session_->unblock(key)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  // A second session on the same profile reads the state back from disk, so the checks below do
  // not rest on what session_ holds in memory.
  auto again = Session::open(profile(), session::KeystoreSealer("app.ostrelid.test",
                                                                "identity-vault", keystore_));
  ASSERT_TRUE(again.ok());
  std::map<std::string, std::string> names;
  for (const auto& view : (*again)->contacts()) names[view.key] = view.name;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = key_of(static_cast<std::uint8_t>(i + 16));
    if (i % 2 == 0) {
      EXPECT_EQ(names.count(key), 0u) << i;
    } else {
      EXPECT_EQ(names[key], "name " + std::to_string(i)) << i;
    }
    // Removing a contact leaves its block in place: 4 is gone from the book but still blocked, 3
    // is named and unblocked, and 6 is neither a contact nor blocked.
    EXPECT_EQ((*again)->is_blocked(key), i % 3 != 0) << i;
  }
  // The 25 odd numbers remain; a larger count would mean that a removed or stray contact was
  // saved.
  EXPECT_EQ(names.size(), std::size_t(kKeys / 2));
}

// Two real cores on a loopback rendezvous server; the incoming loops run
// the conversations facade, as the desktop wires them.
runtime::Task<bool> settled(runtime::Task<conversations::Result<std::optional<conversations::Change>>> arrival) {
  auto change = co_await std::move(arrival);
  // A failed result and an arrival that changed nothing both become false.
  co_return change && *change;
}

TEST(HeldReceipts, AreSentOnceThePeerIsAddedWhileTheStackRuns) {
  using chat::Status;
  using chat::messenger::testing::ChatStack;
  // Declared first and so destroyed last, after the server and both stacks that use it.
  runtime::Runtime rt(4);
  testing::TestDir dir;
  auto server = chat::messenger::testing::test_server();
  chat::messenger::testing::ChatStackOptions options;
  options.servers = {chat::messenger::testing::entry(*server)};
  auto me_stack = ChatStack::open(rt, dir.path() + "/me", options);
  auto peer = ChatStack::open(rt, dir.path() + "/peer", options);
  ASSERT_TRUE(me_stack && peer);
  auto mine = conversations::Conversations::make(me_stack->shared_session(),
                                                 me_stack->shared_messenger());
  // Set before the peer sends anything, so the three messages below pass through the conversations
  // facade. Each handler holds its own copy of mine.
  me_stack->set_arrivals(
      [mine](signal::SignalMessage m) { return settled(mine->arrived(std::move(m))); },
      [mine](qn::identity::Fingerprint p, std::string text) {
        return settled(mine->arrived_on_session(p, std::move(text)));
      });
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return rt.block_on(me_stack->registered()) && rt.block_on(peer->registered()); },
      20000));

  std::vector<std::string> ids;
  for (const char* text : {"one", "two", "three"}) {
    auto sent = rt.block_on(peer->messenger().send_text_as(me_stack->fingerprint(), text, false));
    ASSERT_TRUE(sent && sent->lines.size() == 1);
    ids.push_back(sent->lines[0].id);
  }
  // Reads the sender's side: a line there turns from sent to delivered once the receipt from the
  // other core has come in.
  auto statuses = [&] {
    std::vector<Status> out;
    for (const auto& l : peer->lines(me_stack->fingerprint())) out.push_back(l.status);
    return out;
  };
  const std::vector<Status> sent(3, Status::kSent), delivered(3, Status::kDelivered);
  ASSERT_TRUE(qn::net::testing::wait_for(
      [&] { return me_stack->lines(peer->fingerprint()).size() == 3; }, 20000));
  // All three messages have arrived, yet the sender still sees them as sent, because their
  // receipts are held while the peer is not a contact.
  EXPECT_EQ(statuses(), sent);

  // Without a started stack nothing is spawned.
  EXPECT_FALSE(send_held_receipts(rt, nullptr, peer->hex()));
  auto added = add_contact(me_stack->session(), peer->hex(), "");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->name, "");
  // True says that the sending was started on rt, not that it is finished, so the delivered
  // statuses are polled for next.
  EXPECT_TRUE(send_held_receipts(rt, mine, added->key));
  EXPECT_TRUE(qn::net::testing::wait_for([&] { return statuses() == delivered; }, 20000));
}

}  // namespace
}  // namespace ostrelid::commands
