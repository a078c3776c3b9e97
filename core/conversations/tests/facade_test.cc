// The facade's own operations on one stack: keys, pages, the list, the call
// log, sends, forwards and the sweep.
#include <filesystem>
#include <fstream>

#include "core/conversations/tests/fixture.h"

namespace ostrelid::conversations {
namespace {

using chat::Kind;
using testing::key;

// One profile with a recording carrier, so sends can be checked by what reached the carrier. The
// members that the stack uses are declared before it and are therefore destroyed after it.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chat::messenger::testing::test_server();
    me_ = std::make_unique<testing::OneStack>(rt_, dir_.path() + "/me", *server_);
    ASSERT_TRUE(me_->stack);
  }
  Conversations& c() { return *me_->conversations; }
  // Blocks the calling thread until the task has finished, which lets the tests treat asynchronous
  // operations as plain calls.
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<testing::OneStack> me_;
};

TEST_F(Facade, OpenKeepsTheLowerCaseKeyAndRefusesBadOnes) {
  ASSERT_TRUE(c().open(key('a')));
  // In turn: empty, far too short, a letter that is no hex digit, one character too many, and one
  // too few.
  for (const std::string& bad : std::vector<std::string>{"", "abc", key('g'), key('a') + "0", key('a').substr(1)}) {
    auto opened = c().open(bad);
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error(), ChatFailure::no_such_person());
    // A refused open must not disturb the conversation that is already on screen.
    EXPECT_EQ(c().on_screen(), key('a'));
  }
  ASSERT_TRUE(c().open(key('B')));
  EXPECT_EQ(c().on_screen(), key('b'));
  c().close();
  EXPECT_EQ(c().on_screen(), std::nullopt);
}

TEST_F(Facade, OpenClearsUnreadAndStartsCountdowns) {
  {
    auto h = me_->stack->messenger().history();
    ChatLine l = ChatLine::make("00000000000000d1", false, "gone soon", chat::wall_ms());
    // A lifetime is set but no expiry, as for a line not yet seen; opening the conversation has to
    // turn it into an expiry time.
    l.ttl_sec = 30;
    ASSERT_TRUE(h->record(key('a'), l, true));
    ASSERT_EQ(*h->unread(key('a')), 1);
  }
  // Opens with the upper-case key and reads back with the lower-case one, so both spellings must
  // reach the same conversation.
  ASSERT_TRUE(c().open(key('A')));
  auto page = c().page(key('a'));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_GT((*page)[0].expire_at_ms, 0);
  EXPECT_EQ(*me_->stack->messenger().history()->unread(key('a')), 0);
}

TEST_F(Facade, PagesAreAHundredOldestFirst) {
  for (int i = 0; i < 130; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    me_->put(i < 30 ? key('a') : key('b'), id, 1000000 + i);
  }
  auto all = c().page(key('a'));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 30u);
  EXPECT_EQ(all->front().at_us, 1000000);
  EXPECT_EQ(all->back().at_us, 1000029);

  auto newest = c().page(key('b'));
  ASSERT_EQ(newest->size(), 100u);
  EXPECT_EQ(newest->front().at_us, 1000030);
  // The bound is exclusive: asking for lines before the oldest one does not return that line
  // again, so paging back ends with an empty page.
  auto older = c().page(key('b'), newest->front().at_us);
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->empty());
  // The times 1000030 to 1000034 lie before the bound, hence five lines.
  auto before = c().page(key('b'), 1000035);
  ASSERT_EQ(before->size(), 5u);
  EXPECT_EQ(before->front().at_us, 1000030);
  EXPECT_EQ(before->back().at_us, 1000034);

  // An unknown conversation and a malformed key both give an empty page and not a failure.
  EXPECT_TRUE(c().page(key('c'))->empty());
  EXPECT_TRUE(c().page("not a key")->empty());
}

TEST_F(Facade, HeadsNewestFirstTiesByIdBadKeysLeftOut) {
  me_->befriend(key('a'), "Ann");
  ASSERT_TRUE(me_->stack->session().block(key('c')));
  me_->put(key('a'), "00000000000000a1", 5000);
  me_->put(key('b'), "00000000000000b1", 7000);
  // The same time as b's line, so the ids decide: c1 is greater than b1 and comes first.
  me_->put(key('c'), "00000000000000c1", 7000);
  // This is the newest line, so it would lead the list if threads with bad keys were not left out.
  me_->put("not-a-key", "00000000000000e1", 9000);
  ASSERT_TRUE(me_->stack->messenger().history()->store().set_unread(key('a'), 4));
  auto heads = c().heads();
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 3u);
  struct Want {
    std::string key;
    std::optional<std::string> name;
    std::uint64_t unread;
    StandingView standing;
  } want[] = {{key('c'), std::nullopt, 0, StandingView::kBlocked},
              {key('b'), std::nullopt, 0, StandingView::kRequest},
              {key('a'), "Ann", 4, StandingView::kContact}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*heads)[i].key, want[i].key);
    EXPECT_EQ((*heads)[i].name, want[i].name);
    EXPECT_EQ((*heads)[i].unread, want[i].unread);
    EXPECT_EQ((*heads)[i].standing, want[i].standing);
    EXPECT_EQ((*heads)[i].display, qn::identity::Fingerprint::from_hex(want[i].key)->display());
  }
}

TEST_F(Facade, CallLogTimersAndDeletes) {
  auto& store = me_->stack->messenger().history()->store();
  // The stored time is in microseconds and the record's in milliseconds: 1234567999 is cut to
  // 1234567, not rounded up.
  ASSERT_TRUE(store.insert_call({"c1", key('a'), chat::store::Direction::kReceived,
                                 1'234'567'999, 42}));
  ASSERT_TRUE(store.insert_call({"c2", "bad", chat::store::Direction::kDialed, 2'000'000'000, 1}));
  auto log = c().call_log();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(to_json((*log)[0]).dump(),
            R"({"id":"c1","key":")" + key('a') + R"(","name":null,"display":")" +
                qn::identity::Fingerprint::from_hex(key('a'))->display() +
                R"(","direction":"RECEIVED","atMs":1234567,"durationSec":42,"standing":"Request"})");
  // Deleting a call that does not exist succeeds and leaves the log as it was.
  EXPECT_TRUE(c().delete_call("no-such-call"));
  EXPECT_TRUE(c().delete_call("c1"));
  EXPECT_TRUE(c().call_log()->empty());

  // A conversation without a timer reads as zero and zero, not as a failure.
  EXPECT_EQ(*c().timer(key('a')), (Timer{0, 0}));
  ASSERT_TRUE(me_->stack->messenger().history()->set_timer(key('a'), Timer{60, 2}));
  EXPECT_EQ(*c().timer(key('a')), (Timer{60, 2}));

  me_->put(key('a'), "00000000000000a1", 5000);
  ASSERT_TRUE(c().delete_conversation(key('a')));
  EXPECT_TRUE(c().page(key('a'))->empty());
}

TEST_F(Facade, KeysOfEveryPersonOperation) {
  me_->befriend(key('a'));
  me_->befriend(key('c'));
  // This person is a contact and blocked at once; the block wins, and sends are refused as for a
  // stranger.
  ASSERT_TRUE(me_->stack->session().block(key('c')));
  struct Case {
    std::string key;
    ChatFailure want;
  } cases[] = {{"xyz", ChatFailure::no_such_person()},
               {key('a') + "a", ChatFailure::no_such_person()},
               {key('b'), ChatFailure::not_a_contact()},
               {key('c'), ChatFailure::not_a_contact()}};
  for (const auto& k : cases) {
    EXPECT_EQ(c().contact(k.key).error(), k.want) << k.key;
    EXPECT_EQ(run(c().send_file(k.key, {1}, "f")).error(), k.want);
    // The file is one byte too large as well, yet the answer is about the key, so the person is
    // checked before the size.
    EXPECT_EQ(run(c().send_file(k.key, std::vector<std::uint8_t>(kMaxFileBytes + 1), "f")).error(),
              k.want);
    // These bytes are no picture, so here too the key has to be judged before the content.
    EXPECT_EQ(run(c().send_photo(k.key, {1, 2, 3})).error(), k.want);
    // Gives the forward an existing source line, so that its failure can only come from the
    // target.
    me_->put(key('a'), "00000000000000f0", 1000);
    EXPECT_EQ(run(c().forward_line(key('a'), "00000000000000f0", {k.key})).error(), k.want);
    // receipts_for is quiet about people it does not send to.
    EXPECT_TRUE(run(c().receipts_for(k.key)));
  }
  EXPECT_TRUE(c().contact(key('A')));
}

TEST_F(Facade, SendFileLimitsAndPhotosThatAreNoPicture) {
  me_->befriend(key('a'));
  struct Case {
    std::size_t size;
    std::optional<ChatFailure> want;
  } cases[] = {{kMaxFileBytes, std::nullopt},
               {kMaxFileBytes + 1, ChatFailure::too_large()},
               {0, ChatFailure::empty()},
               {1, std::nullopt}};
  for (const auto& k : cases) {
    auto sent = run(c().send_file(key('a'), std::vector<std::uint8_t>(k.size, 7), "a/b.txt"));
    if (k.want) {
      EXPECT_EQ(sent.error(), *k.want) << k.size;
    } else {
      ASSERT_TRUE(sent) << k.size;
      EXPECT_EQ(sent->kind, Kind::kFile);
    }
  }
  auto transfers = me_->outgoing->transfers();
  // Two transfers for four attempts: the refused sizes never reached the carrier.
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].size, kMaxFileBytes);
  EXPECT_FALSE(transfers[0].photo);
  EXPECT_FALSE(transfers[0].forwarded);
  EXPECT_EQ(run(c().send_photo(key('a'), {'n', 'o', 't'})).error(), ChatFailure::unreadable());
  // The count is unchanged, so the unreadable photo was turned away before the carrier was called.
  EXPECT_EQ(me_->outgoing->transfers().size(), 2u);
}

TEST_F(Facade, ForwardLine) {
  // Seven contacts are needed to pass the limit on targets. Key 8 is left out on purpose, to act
  // as the stranger in a list.
  for (char k : {'1', '2', '3', '4', '5', '6', '7'}) me_->befriend(key(k));
  const std::string src = key('9');
  me_->put(src, "00000000000000a1", 1000);
  auto& history = *me_->stack->messenger().history();
  // Writes straight to the store, so a line can have any kind, progress or path, including states
  // that a normal arrival would not leave behind.
  auto put_kind = [&](const std::string& id, Kind kind, bool mine, float progress,
                      std::optional<std::string> path, std::string text = "x") {
    ChatLine l = ChatLine::make(id, mine, std::move(text), 1);
    l.at_us = 2000;
    l.kind = kind;
    l.progress = progress;
    l.image_path = std::move(path);
    EXPECT_TRUE(history.store().upsert(src, l));
  };
  std::filesystem::create_directories(dir_.path() + "/me/chat-images");
  const std::string photo = dir_.path() + "/me/chat-images/photo.jpg";
  // Not a real picture: the bytes of a stored photo are forwarded as they are, without being
  // decoded.
  std::ofstream(photo) << "jpeg bytes";
  // Links in the folders: one to a file outside is never read, one to a
  // file inside is.
  const std::string outside = dir_.path() + "/secret.txt";
  std::ofstream(outside) << "not a chat file";
  std::filesystem::create_directories(dir_.path() + "/me/chat-files");
  std::filesystem::create_symlink(outside, dir_.path() + "/me/chat-files/out.txt");
  std::filesystem::create_symlink(photo, dir_.path() + "/me/chat-files/in.jpg");
  put_kind("00000000000000c1", Kind::kCall, false, 1, std::nullopt);
  put_kind("00000000000000c2", Kind::kImage, false, 0.5f, photo);   // still arriving
  put_kind("00000000000000c3", Kind::kImage, true, 0.2f, photo);    // mine, being sent
  put_kind("00000000000000c4", Kind::kFile, false, 1, dir_.path() + "/missing");
  // The text of a location line has to describe a place; this one does not, so forwarding it is
  // unreadable.
  put_kind("00000000000000c5", Kind::kLocation, false, 1, std::nullopt, "no place");
  // A file line that points at the photo: its kind, not its content, decides that it goes out as a
  // file, named by its text.
  put_kind("00000000000000c6", Kind::kFile, false, 1, photo, "notes.txt");
  put_kind("00000000000000c7", Kind::kFile, false, 1, dir_.path() + "/me/chat-files/out.txt");
  put_kind("00000000000000c8", Kind::kFile, false, 1, dir_.path() + "/me/chat-files/in.jpg");
  put_kind("00000000000000c9", Kind::kFile, false, 1, outside);

  // The rows also fix the order of the checks. With no targets the answer is 0 even for a call,
  // which otherwise cannot be forwarded. Seven targets are cut to five. A stranger in third place
  // fails the whole answer, although the two before it were already sent to.
  struct Case {
    std::string id;
    std::vector<std::string> targets;
    qn::Result<std::size_t, ChatFailure> want;
  } cases[] = {
      {"00000000000000zz", {key('1')}, qn::fail(ChatFailure::no_such_person())},
      {"00000000000000c1", {key('1')}, qn::fail(ChatFailure::empty())},
      {"00000000000000c1", {}, 0u},
      {"00000000000000a1", {}, 0u},
      {"00000000000000c2", {key('1')}, qn::fail(ChatFailure::unreadable())},
      {"00000000000000c3", {key('1')}, 1u},
      {"00000000000000c4", {key('1')}, qn::fail(ChatFailure::unreadable())},
      {"00000000000000c5", {key('1')}, qn::fail(ChatFailure::unreadable())},
      {"00000000000000c6", {key('1'), key('2')}, 2u},
      {"00000000000000c6",
       {key('1'), key('2'), key('3'), key('4'), key('5'), key('6'), key('7')},
       5u},
      {"00000000000000c3", {key('1'), key('2'), key('8'), key('3')},
       qn::fail(ChatFailure::not_a_contact())},
      {"00000000000000c7", {key('1')}, qn::fail(ChatFailure::unreadable())},
      {"00000000000000c9", {key('1')}, qn::fail(ChatFailure::unreadable())},
      {"00000000000000c8", {key('1')}, 1u},
  };
  // The rows must run in this order, because the checks below pick transfers by their position.
  for (const auto& k : cases) {
    auto got = run(c().forward_line(src, k.id, k.targets));
    ASSERT_EQ(got.ok(), k.want.ok()) << k.id;
    if (got) {
      EXPECT_EQ(*got, *k.want) << k.id;
    } else {
      EXPECT_EQ(got.error(), k.want.error()) << k.id;
    }
  }
  // c3 once, c6 2 + 5, c3 twice before the non-contact, c8 once.
  auto transfers = me_->outgoing->transfers();
  ASSERT_EQ(transfers.size(), 11u);
  for (const auto& t : transfers) {
    EXPECT_TRUE(t.forwarded);
    EXPECT_EQ(t.size, std::string("jpeg bytes").size());
  }
  EXPECT_TRUE(transfers[0].photo);
  EXPECT_EQ(transfers[1].name, "notes.txt");
  // The list of seven starts at position 3, so position 7 is its fifth and last target, key 5.
  EXPECT_EQ(transfers[7].peer, key('5'));
  // Positions 8 and 9 are the two sends made before the stranger in the list stopped the forward.
  EXPECT_EQ(transfers[9].peer, key('2'));
  // Key 6 came after the limit of five, so nothing was recorded for it.
  EXPECT_EQ(c().page(key('6'))->size(), 0u);

  // A text goes through the messenger, marked forwarded, whatever the
  // delivery (there is no server entry for these peers).
  auto text = run(c().forward_line(src, "00000000000000a1", {key('1')}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, 1u);
  auto page = c().page(key('1'));
  ASSERT_FALSE(page->empty());
  // Pages run from oldest to newest, so the line just forwarded is the last, after the transfers
  // recorded for this peer earlier.
  EXPECT_EQ(page->back().text, "text 00000000000000a1");
  EXPECT_TRUE(page->back().forwarded);
  EXPECT_TRUE(page->back().mine);
}

TEST_F(Facade, SweepGroupsByConversationAndGivesTheNextExpiry) {
  // With nothing stored there are no changes and no next expiry, which is not an error.
  auto sweep = c().sweep(1000);
  ASSERT_TRUE(sweep);
  EXPECT_TRUE(sweep->first.empty());
  EXPECT_EQ(sweep->second, std::nullopt);

  auto& store = me_->stack->messenger().history()->store();
  auto expiring = [&](const std::string& thread, const std::string& id, std::int64_t at) {
    ChatLine l = ChatLine::make(id, false, "x", 1);
    l.at_us = 1000 + at;
    l.ttl_sec = 5;
    l.expire_at_ms = at;
    // ASSERT leaves only the lambda here; the failure is recorded but the test body goes on.
    ASSERT_TRUE(store.upsert(thread, l));
  };
  expiring(key('a'), "00000000000000a1", 100);
  expiring(key('b'), "00000000000000b1", 150);
  // The expired lines of a have one of b between them in time, so grouping must gather them by
  // conversation and not just join neighbours.
  expiring(key('a'), "00000000000000a2", 200);
  expiring(key('a'), "00000000000000a3", 900);
  ASSERT_TRUE(store.set_unread(key('a'), 2));

  // At 500 the lines due at 100, 150 and 200 go, and the one due at 900 stays and becomes the next
  // expiry.
  sweep = c().sweep(500);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->first.size(), 2u);
  EXPECT_EQ(to_json(sweep->first[0]).dump(),
            R"({"key":")" + key('a') +
                R"(","changed":[],"removed":["00000000000000a1","00000000000000a2"],"unread":2,"news":false,"timer":null,"onScreen":false})");
  EXPECT_EQ(sweep->first[1].key, key('b'));
  EXPECT_EQ(sweep->first[1].removed, std::vector<std::string>{"00000000000000b1"});
  EXPECT_EQ(sweep->second, 900);

  // Sweeping again at the same time removes nothing but still reports 900, so the next expiry does
  // not depend on a removal.
  sweep = c().sweep(500);
  EXPECT_TRUE(sweep->first.empty());
  EXPECT_EQ(sweep->second, 900);
}

}  // namespace
}  // namespace ostrelid::conversations
