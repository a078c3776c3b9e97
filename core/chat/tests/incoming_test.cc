#include "core/chat/incoming.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/tests/store_testing.h"
#include "core/chat/transfer_in_fake.h"

namespace ostrelid::chat::incoming {
namespace {

namespace env = envelope;
using testing::ids;
using testing::TempDir;
using transfer_in::RecordingTransferIn;
using transfer_in::TransferKind;

// Conversations are keyed by the peer's 64-character name. Helpers default to kPeer; kOther holds
// lines that a text from kPeer must not reach.
const std::string kPeer(64, 'a');
const std::string kOther(64, 'b');

// Envelope texts as a peer writes them.
std::string txt(std::string id, std::string body, std::optional<env::TimerStamp> timer = {}) {
  return ChatEnvelope(env::Txt{std::move(id), timer, false, std::move(body)}).encode();
}
// A frame carries 640 bytes unless told otherwise, so an announced size must agree with the frames
// sent: 6000 bytes is nine full frames and one of 240.
std::string img(std::string id, std::uint32_t q, std::uint32_t n, std::size_t bytes = 640) {
  return ChatEnvelope(env::Img{std::move(id), q, n, false, std::vector<std::uint8_t>(bytes, 7)})
      .encode();
}
std::string file_frame(std::string id, std::uint32_t q, std::uint32_t n) {
  return ChatEnvelope(env::File{std::move(id), q, n, false, std::vector<std::uint8_t>(640, 7)})
      .encode();
}
// Announcements are resumable by default, which affects the answer to a declined transfer; the
// declined case switches it off explicitly.
env::Imeta imeta(std::string id, std::int64_t size) {
  env::Imeta m;
  m.id = std::move(id);
  m.size = size;
  m.resumable = true;
  return m;
}
env::Fmeta fmeta(std::string id, std::int64_t size, std::string name = "notes.txt") {
  env::Fmeta m;
  m.id = std::move(id);
  m.size = size;
  m.name = std::move(name);
  m.mime = "text/plain";
  m.resumable = true;
  return m;
}
std::string ttl(std::string id, std::int64_t seconds, std::int32_t version) {
  return ChatEnvelope(env::Ttl{std::move(id), seconds, version}).encode();
}
// The last flag is written as rs=1, so the result can also be compared directly with an
// acknowledgement that apply_with puts in replies.
std::string iack(std::string id, std::uint32_t q, std::uint32_t n) {
  return ChatEnvelope(env::Iack{std::move(id), q, n, true}).encode();
}
template <typename T>
std::string enc(T kind) {
  return ChatEnvelope(std::move(kind)).encode();
}

// A history over a real database file, the recording transfer service, and
// a wall clock the test sets.
class IncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The history reads the clock through the fixture, so changing now_ms_ changes its time too.
    // The lambda holds a pointer to the fixture, which outlives the history because history_ is
    // one of its members.
    auto h =
        history::History::open((dir_.path() / "ostrelid.db").string(), [this] { return now_ms_; });
    ASSERT_TRUE(h) << h.error().text();
    history_.emplace(std::move(*h));
  }

  // A failed call is reported as a test failure and yields an empty Applied, so a case that
  // expects nothing to happen cannot pass by way of an error. Cases that expect an error call
  // apply_with themselves.
  Applied apply(std::string_view text, bool on_screen = false, bool read_receipts = true,
                bool with_service = true, const std::string& peer = kPeer) {
    auto a = apply_with(*history_, with_service ? &transfers_ : nullptr, peer, text, on_screen,
                        read_receipts, now_ms_);
    EXPECT_TRUE(a) << a.error().text();
    return a ? std::move(*a) : Applied{};
  }

  // A lookup error fails the test, while a line that is simply absent comes back as nullopt for
  // the caller to judge.
  std::optional<ChatLine> find(const std::string& id, const std::string& thread = kPeer) {
    auto l = history_->line_in(thread, id);
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : std::nullopt;
  }
  ChatLine stored(const std::string& id, const std::string& thread = kPeer) {
    auto l = find(id, thread);
    EXPECT_TRUE(l.has_value()) << "no line " << id;
    return l.value_or(ChatLine{});
  }

  // put records a line as if it had been sent or received earlier.
  ChatLine put(std::string id, bool mine, Kind kind = Kind::kText, Status status = Status::kSent,
               float progress = 1.0f, const std::string& thread = kPeer) {
    ChatLine l = ChatLine::make(std::move(id), mine, "earlier", now_ms_);
    l.kind = kind;
    l.status = status;
    l.progress = progress;
    // The record can succeed and still hold no line, which counts as a failure here. The returned
    // line is the history's own version of it, not the local one.
    auto r = history_->record(thread, l, false);
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? (*r)->line : ChatLine{};
  }

  // The fallback of -1 can never match an expected count.
  std::int64_t unread() {
    auto n = history_->unread(kPeer);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  std::optional<Timer> stored_timer() {
    auto t = history_->store().timer(kPeer);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }
  // Covers the lines of all conversations, so comparing two results also reveals a change made
  // outside kPeer's thread.
  std::vector<store::ThreadLine> all() {
    auto lines = history_->store().load_all();
    EXPECT_TRUE(lines);
    return lines ? *lines : std::vector<store::ThreadLine>{};
  }

  TempDir dir_;
  std::int64_t now_ms_ = 1'700'000'000'000;
  std::optional<history::History> history_;
  RecordingTransferIn transfers_;
};

// Means that the caller has nothing to store, send, show or forward. A field added to Applied has
// to be added here too, or the many cases relying on this check will not notice it.
bool empty(const Applied& a) {
  return !a.timer && a.changed.empty() && a.removed.empty() && a.replies.empty() &&
         a.wants.empty() && a.signals.empty() && !a.ack_again && !a.news;
}

// Plain text carries no id from its sender, so a repeat cannot be recognised: each arrival gets a
// fresh id and counts as a new line.
TEST_F(IncomingTest, PlainTextIsALineEachTimeAndABrokenEnvelopeIsDropped) {
  const Applied first = apply("hello");
  const Applied second = apply("hello");
  ASSERT_EQ(first.changed.size(), 1u);
  ASSERT_EQ(second.changed.size(), 1u);
  EXPECT_NE(first.changed[0].id, second.changed[0].id);
  for (const Applied* a : {&first, &second}) {
    const ChatLine& l = a->changed[0];
    EXPECT_EQ(l.text, "hello");
    EXPECT_EQ(l.kind, Kind::kText);
    EXPECT_FALSE(l.mine);
    EXPECT_EQ(l.at_ms, now_ms_);
    EXPECT_TRUE(a->news);
    EXPECT_EQ(stored(l.id), l);
  }
  EXPECT_EQ(unread(), 2);
  // A line that arrives on screen is still news but is not counted as unread, so the count stays
  // at 2.
  EXPECT_TRUE(apply("hello", /*on_screen=*/true).news);
  EXPECT_EQ(unread(), 2);

  // Once the prefix is followed by a semicolon the text counts as an envelope, and one that cannot
  // be read is dropped rather than shown to the user as raw text.
  EXPECT_TRUE(empty(apply(std::string(env::kPrefix) + ";")));
  EXPECT_TRUE(empty(apply(std::string(env::kPrefix) + ";k=txt;id=ZZ;b=x")));
  // The prefix alone, without the semicolon, is ordinary text and is kept word for word.
  const Applied bare = apply(env::kPrefix);
  ASSERT_EQ(bare.changed.size(), 1u);
  EXPECT_EQ(bare.changed[0].text, env::kPrefix);
  // Three lines of hello and the bare prefix; the two broken envelopes left nothing.
  EXPECT_EQ(all().size(), 4u);
}

TEST_F(IncomingTest, LateCopiesOfExpiredLinesAreNotStoredAgain) {
  for (const char* id : {"e1", "e2", "e3", "e4", "e5", "e6"}) {
    ChatLine l = put(id, false);
    // The expiry equals the time given to the sweep, so a line is already due at that very
    // millisecond.
    l.expire_at_ms = now_ms_;
    ASSERT_TRUE(history_->record(kPeer, l, false));
  }
  ASSERT_TRUE(history_->sweep_expired(now_ms_));
  ASSERT_TRUE(all().empty());
  env::Loc loc{"e6", 1.5, 2.5, std::nullopt, false};
  // One text of each kind that would otherwise create a line. The frames must be turned away
  // before the transfer service sees them, as the empty call list below confirms.
  for (const std::string& text : {txt("e1", "again"), img("e2", 0, 2), enc(fmeta("e3", 1000)),
                                  enc(imeta("e4", 1000)), file_frame("e5", 0, 2), enc(loc)}) {
    EXPECT_TRUE(empty(apply(text))) << text;
  }
  EXPECT_TRUE(all().empty());
  EXPECT_TRUE(transfers_.calls().empty());
  // Timer changes, deletions and receipts naming such an id still count.
  const Applied t = apply(ttl("e1", 60, 1));
  // The id e1 has expired as a text, yet the timer is adopted and its notice is stored under that
  // same id.
  EXPECT_EQ(t.timer, (Timer{60, 1}));
  EXPECT_EQ(ids(t.changed), "e1");
}

// The first copy wins. A repeat matters only when the stored line is already acknowledged, since
// the peer sending it again suggests that the receipt never arrived.
TEST_F(IncomingTest, RepeatedTextAsksForTheReceiptAgainOnlyOnceAcknowledged) {
  const Applied first = apply(txt("71", "hi"));
  ASSERT_EQ(ids(first.changed), "71");
  EXPECT_FALSE(first.changed[0].acknowledged);
  // The line is stored but not yet acknowledged, so the repeat asks for nothing, and its different
  // body does not replace the first.
  EXPECT_TRUE(empty(apply(txt("71", "changed"))));
  EXPECT_EQ(stored("71").text, "hi");

  const std::vector<std::string> one = {"71"};
  ASSERT_TRUE(history_->mark_delivery_acknowledged(kPeer, one));
  const Applied again = apply(txt("71", "hi"));
  EXPECT_EQ(again.ack_again, "71");
  EXPECT_TRUE(again.changed.empty());
  EXPECT_FALSE(again.news);

  // An id already used by an own line, or by a line in another conversation, is taken: the text
  // neither overwrites that line nor creates a second one here.
  put("3e1", true);
  EXPECT_TRUE(empty(apply(txt("3e1", "taken over?"))));
  EXPECT_EQ(stored("3e1").text, "earlier");
  put("e15e", false, Kind::kText, Status::kSent, 1.0f, kOther);
  EXPECT_TRUE(empty(apply(txt("e15e", "moved?"))));
  EXPECT_FALSE(find("e15e").has_value());
  EXPECT_EQ(stored("e15e", kOther).text, "earlier");
}

TEST(TimerRule, AdoptionTable) {
  struct Case {
    Timer stored;
    Timer fresh;
    bool adopted;
  };
  // The higher version wins whatever its length. At equal versions the shorter timer wins, with 0
  // seconds, meaning off, ranking as the longest. In the last row an unsigned reading would turn
  // the fresh version into 2147483648, one above the stored 2147483647, and adopt it wrongly.
  const Case cases[] = {
      {{3600, 2}, {60, 2}, true},      // shorter at the same version
      {{3600, 2}, {7200, 2}, false},   // longer at the same version
      {{3600, 2}, {0, 3}, true},       // newer version, even off
      {{3600, 2}, {86400, 1}, false},  // older version
      {{3600, 2}, {3600, 2}, false},   // the same
      {{3600, 2}, {0, 2}, false},      // off never wins at equal versions
      {{0, 0}, {30, 1}, true},
      {{0, 0}, {0, 1}, true},
      {{0, 4}, {60, 4}, true},  // off counts as the longest timer
      {{60, -1}, {60, 0}, true},
      {{60, 2147483647}, {1, -2147483647 - 1}, false},  // versions compare signed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adopts(c.stored, c.fresh), c.adopted)
        << c.stored.seconds << "/" << c.stored.version << " <- " << c.fresh.seconds << "/"
        << c.fresh.version;
  }
}

TEST_F(IncomingTest, AdoptedTimerIsStoredWithItsNoticeAndRefusedOneLeavesNoTrace) {
  ASSERT_TRUE(history_->set_timer(kPeer, Timer{3600, 2}));
  // The version is equal and 7200 is longer than the stored 3600, so neither the timer nor a
  // notice line may appear.
  const Applied refused = apply(ttl("71", 7200, 2));
  EXPECT_TRUE(empty(refused));
  EXPECT_EQ(stored_timer(), (Timer{3600, 2}));
  EXPECT_FALSE(find("71").has_value());

  // At the same version 60 is shorter than 3600, so it is adopted. The notice takes the id of the
  // ttl envelope and stays unacknowledged, but it neither raises news nor adds to the unread
  // count.
  const Applied adopted = apply(ttl("72", 60, 2));
  EXPECT_EQ(adopted.timer, (Timer{60, 2}));
  EXPECT_EQ(stored_timer(), (Timer{60, 2}));
  ASSERT_EQ(ids(adopted.changed), "72");
  const ChatLine& notice = adopted.changed[0];
  EXPECT_EQ(notice.kind, Kind::kTimer);
  EXPECT_EQ(notice.status, Status::kSent);
  EXPECT_FALSE(notice.acknowledged);
  EXPECT_EQ(notice.duration_sec, 60);
  EXPECT_EQ(notice.text, "");
  EXPECT_FALSE(adopted.news);
  EXPECT_EQ(unread(), 0);

  // A newer version turns it off, with a notice of 0 seconds.
  const Applied off = apply(ttl("73", 0, 3));
  EXPECT_EQ(off.timer, (Timer{0, 3}));
  EXPECT_EQ(stored("73").duration_sec, 0);
}

// A stamp with a version does two jobs: it changes the conversation's timer, with a notice, and it
// sets the lifetime of the message that carried it.
TEST_F(IncomingTest, TimerRidingOnAMessageComesFirstAsAReadNotice) {
  const Applied a = apply(txt("301", "soon gone", env::TimerStamp{30, 1}));
  EXPECT_EQ(a.timer, (Timer{30, 1}));
  ASSERT_EQ(a.changed.size(), 2u);
  const ChatLine& notice = a.changed[0];
  EXPECT_EQ(notice.kind, Kind::kTimer);
  // The message already uses 301, so the notice needs an id of its own. It is stored as read and
  // acknowledged, unlike the notice of a separate ttl envelope.
  EXPECT_NE(notice.id, "301");
  EXPECT_EQ(notice.status, Status::kRead);
  EXPECT_TRUE(notice.acknowledged);
  EXPECT_EQ(a.changed[1].id, "301");
  EXPECT_EQ(a.changed[1].ttl_sec, 30);
  // The notice must sort before the message although both arrive in one call and now_ms_ does not
  // advance between them.
  EXPECT_LT(notice.at_us, a.changed[1].at_us);
  EXPECT_EQ(unread(), 1);  // the message, not the notice

  // A timer without a version only marks the line.
  const Applied unversioned = apply(txt("302", "x", env::TimerStamp{60, std::nullopt}));
  EXPECT_FALSE(unversioned.timer);
  EXPECT_EQ(ids(unversioned.changed), "302");
  EXPECT_EQ(stored("302").ttl_sec, 60);
  EXPECT_EQ(stored_timer(), (Timer{30, 1}));

  env::Loc loc{"101", 48.1, 11.5, env::TimerStamp{10, 2}, true};
  // Version 2 beats the stored version 1, so the timer becomes 10 seconds. The line's text is the
  // position with five decimals: 48.1 becomes 48.10000.
  const Applied place = apply(enc(loc));
  EXPECT_EQ(place.timer, (Timer{10, 2}));
  const ChatLine l = stored("101");
  EXPECT_EQ(l.kind, Kind::kLocation);
  EXPECT_EQ(l.text, "48.10000,11.50000");
  EXPECT_TRUE(l.forwarded);
  EXPECT_EQ(l.ttl_sec, 10);
}

TEST_F(IncomingTest, ReceiptsMoveOwnLinesAndReadOnesOnlyWhenWanted) {
  put("51", true);
  put("52", true);
  put("41", false);
  // Two own lines, one received line and one unknown id. Only the own lines may move; the other
  // two are passed over without spoiling the rest of the list.
  const std::vector<std::string> both = {"51", "52", "41", "0d"};
  // With read receipts turned off, a read receipt is ignored outright and does not even count as
  // proof of delivery.
  EXPECT_TRUE(empty(apply(enc(env::Read{both}), false, /*read_receipts=*/false)));
  EXPECT_EQ(stored("51").status, Status::kSent);

  // Delivery receipts do not depend on the read receipt setting, so 51 and 52 move although it is
  // still off.
  const Applied delivered = apply(enc(env::Dlv{both}), false, false);
  EXPECT_EQ(ids(delivered.changed), "51,52");
  EXPECT_EQ(stored("52").status, Status::kDelivered);
  const Applied read = apply(enc(env::Read{{"52"}}));
  EXPECT_EQ(ids(read.changed), "52");
  EXPECT_EQ(stored("52").status, Status::kRead);
  EXPECT_EQ(stored("41").status, Status::kSent);
}

// A deletion works only on a line the peer wrote in this conversation. An own line, a line of
// another thread and an unknown id each leave the three stored lines in place.
TEST_F(IncomingTest, PeerDeletesOnlyItsOwnLinesInThisConversation) {
  put("7e1", false);
  put("3e", true);
  put("0e", false, Kind::kText, Status::kSent, 1.0f, kOther);
  EXPECT_TRUE(empty(apply(enc(env::Del{"3e"}))));
  EXPECT_TRUE(empty(apply(enc(env::Del{"0e"}))));
  EXPECT_TRUE(empty(apply(enc(env::Del{"dead"}))));
  EXPECT_EQ(all().size(), 3u);
  const Applied gone = apply(enc(env::Del{"7e1"}));
  EXPECT_EQ(ids(gone.removed), "7e1");
  EXPECT_FALSE(find("7e1").has_value());
}

TEST(ProgressRule, MovesForwardOncePerPercent) {
  struct Case {
    float stored, fresh;
    bool moves;
  };
  // Progress is compared by whole percent: 0.501 and 0.509 are both 50, so nothing moves, while
  // 0.511 is 51 and does. Leaving zero also counts, so 0.001 is a step although it is still 0
  // percent. Going back or standing still is never a step.
  const Case cases[] = {
      {0.501f, 0.509f, false}, {0.509f, 0.511f, true}, {0.0f, 0.001f, true}, {0.999f, 1.0f, true},
      {0.6f, 0.5f, false},     {0.5f, 0.5f, false},    {1.0f, 1.0f, false},  {-1.0f, 0.001f, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_moves(c.stored, c.fresh), c.moves) << c.stored << " -> " << c.fresh;
  }
}

TEST_F(IncomingTest, TransferAcknowledgementsMoveOwnPhotosToDelivered) {
  put("f070", true, Kind::kImage, Status::kSent, 0.3f);
  // Five of ten pieces give 0.5, which is ahead of the stored 0.3. The status stays at sent until
  // the peer reports all ten.
  const Applied half = apply(iack("f070", 5, 10));
  ASSERT_EQ(ids(half.changed), "f070");
  EXPECT_FLOAT_EQ(half.changed[0].progress, 0.5f);
  EXPECT_EQ(half.changed[0].status, Status::kSent);
  const Applied all_in = apply(iack("f070", 10, 10));
  ASSERT_EQ(ids(all_in.changed), "f070");
  EXPECT_FLOAT_EQ(all_in.changed[0].progress, 1.0f);
  EXPECT_EQ(all_in.changed[0].status, Status::kDelivered);

  put("7e1", false, Kind::kImage, Status::kSent, 0.0f);
  put("7e47", true);
  // The peer cannot acknowledge its own photo, and an own text line has no transfer to
  // acknowledge.
  EXPECT_TRUE(empty(apply(iack("7e1", 10, 10))));
  EXPECT_TRUE(empty(apply(iack("7e47", 10, 10))));
  EXPECT_EQ(stored("7e47").status, Status::kSent);
}

TEST_F(IncomingTest, TenFramePhotoGoesFromPlaceholderToComplete) {
  // The first frame creates the line even though no announcement has come, with one frame of ten
  // giving 0.1. The placeholder is news but does not count as unread; that waits for the finished
  // photo.
  const Applied first = apply(img("ff", 0, 10));
  ASSERT_EQ(ids(first.changed), "ff");
  const ChatLine& placeholder = first.changed[0];
  EXPECT_EQ(placeholder.text, "📷 Photo");
  EXPECT_EQ(placeholder.kind, Kind::kImage);
  EXPECT_FLOAT_EQ(placeholder.progress, 0.1f);
  EXPECT_TRUE(placeholder.acknowledged);
  EXPECT_FALSE(placeholder.image_path);
  EXPECT_TRUE(first.news);
  EXPECT_TRUE(first.replies.empty());
  EXPECT_EQ(unread(), 0);

  // The announcement comes while frames arrive; it finds the line there.
  const Applied announced = apply(enc(imeta("ff", 6000)));
  EXPECT_TRUE(announced.replies.empty());
  EXPECT_FALSE(announced.news);
  for (std::uint32_t q = 1; q < 9; ++q) {
    const Applied a = apply(img("ff", q, 10));
    EXPECT_TRUE(a.replies.empty()) << q;
    EXPECT_FALSE(a.news);
    EXPECT_FLOAT_EQ(stored("ff").progress, static_cast<float>(q + 1) / 10) << q;
  }
  EXPECT_EQ(unread(), 0);

  // The announced 6000 bytes are nine frames of 640, or 5760, plus these 240. This frame completes
  // the photo, so the path is set, the line becomes unread and the acknowledgement goes out.
  const Applied last = apply(img("ff", 9, 10, 240));
  ASSERT_EQ(ids(last.changed), "ff");
  const ChatLine done = stored("ff");
  EXPECT_EQ(last.changed[0], done);
  EXPECT_EQ(done.image_path, transfers_.placed(kPeer, "ff", TransferKind::kImage).string());
  EXPECT_FLOAT_EQ(done.progress, 1.0f);
  EXPECT_EQ(done.status, Status::kSent);
  EXPECT_TRUE(last.news);
  EXPECT_EQ(unread(), 1);
  // The \x01 escape ends before the q, which is not a hexadecimal digit, so the text is one
  // control byte followed by qn1.
  EXPECT_EQ(last.replies, std::vector<std::string>{"\x01qn1;k=iack;id=ff;q=10;n=10;rs=1"});

  // Further frames of the complete photo are neither stored nor acknowledged.
  transfers_.clear_calls();
  EXPECT_TRUE(empty(apply(img("ff", 3, 10))));
  EXPECT_TRUE(transfers_.calls().empty());
  // Without a service installed, frames do nothing at all.
  EXPECT_TRUE(empty(apply(img("5c", 0, 10), false, true, /*with_service=*/false)));
  EXPECT_FALSE(find("5c").has_value());
}

TEST_F(IncomingTest, PhotoFinishedOnScreenIsNotNews) {
  // The one frame finishes the photo while the conversation is open. Unlike a plain text on
  // screen, it then raises no news.
  apply(enc(imeta("ff", 100)), true);
  const Applied done = apply(img("ff", 0, 1, 100), true);
  EXPECT_TRUE(stored("ff").image_path.has_value());
  EXPECT_FALSE(done.news);
  EXPECT_EQ(unread(), 0);
}

TEST_F(IncomingTest, LargeFileIsAcknowledgedAndWrittenSparingly) {
  // The announcement creates the line, and its change is not counted in writes below. Each of the
  // 500 frames then adds 0.2 percent, so about one frame in five reaches a new whole percent.
  apply(enc(fmeta("b16", 500 * 640)));
  std::vector<std::uint32_t> acked;
  std::size_t writes = 0;
  for (std::uint32_t q = 0; q < 500; ++q) {
    const Applied a = apply(file_frame("b16", q, 500));
    writes += a.changed.size();
    for (const std::string& r : a.replies) {
      const auto e = ChatEnvelope::decode(r);
      ASSERT_TRUE(e && e->get<env::Iack>());
      acked.push_back(e->get<env::Iack>()->received);
    }
  }
  std::vector<std::uint32_t> expected;
  // Acknowledgements are due after each 16th piece, 16 to 496, which makes 31; the finish adds one
  // for 500, since 500 is not a multiple of 16.
  for (std::uint32_t k = 16; k < 500; k += 16) expected.push_back(k);
  expected.push_back(500);
  EXPECT_EQ(acked, expected);
  // The first frame, each new whole percent from 1 to 99, and the finish.
  EXPECT_EQ(writes, 101u);
  EXPECT_EQ(stored("b16").text, "notes.txt");
  EXPECT_EQ(stored("b16").kind, Kind::kFile);
}

TEST_F(IncomingTest, AnnouncementSizesAndDeclinedTransfers) {
  // An announced size of zero is dropped without a line or a reply, whereas 25'600'000 bytes, or
  // 40000 pieces of 640, is still accepted.
  EXPECT_TRUE(empty(apply(enc(fmeta("0", 0)))));
  EXPECT_FALSE(find("0").has_value());
  const Applied largest = apply(enc(fmeta("1a", 25'600'000)));
  EXPECT_EQ(ids(largest.changed), "1a");
  ASSERT_FALSE(transfers_.calls().empty());
  EXPECT_EQ(transfers_.calls().back().rfind("announce 1a 25600000", 0), 0u);

  transfers_.decline("d1");
  // Starts as a probe that is not resumable; the copy below drops the probe flag as well, so the
  // two flags can be checked separately.
  env::Fmeta probe = fmeta("d1", 1000);
  probe.resumable = false;
  probe.probe = true;
  env::Fmeta plain = probe;
  plain.probe = false;
  const std::string stop = "\x01qn1;k=fstop;id=d1";
  // Either flag is enough for a declined transfer to be answered with fstop. An announcement with
  // neither gets silence, and no case creates a line.
  EXPECT_EQ(apply(enc(probe)).replies, std::vector<std::string>{stop});
  EXPECT_EQ(apply(enc(fmeta("d1", 1000))).replies, std::vector<std::string>{stop});
  EXPECT_TRUE(empty(apply(enc(plain))));
  EXPECT_FALSE(find("d1").has_value());
}

TEST_F(IncomingTest, ProbesAreAnsweredWithWhatIsStillMissing) {
  env::Fmeta probe = fmeta("f40", 40 * 640);
  probe.probe = true;
  // The frames arrive before any announcement, pieces 10 to 19 and 30 to 39 of 40. The probe must
  // therefore be told that 0-9 and 20-29 are missing.
  for (std::uint32_t q = 10; q < 20; ++q) apply(file_frame("f40", q, 40));
  for (std::uint32_t q = 30; q < 40; ++q) apply(file_frame("f40", q, 40));
  const Applied gaps = apply(enc(probe));
  EXPECT_EQ(gaps.replies, std::vector<std::string>{"\x01qn1;k=fneed;id=f40;n=40;g=0-9,20-29"});

  // Every piece already there: the announcement completes it.
  for (std::uint32_t q = 0; q < 10; ++q) apply(file_frame("f0", q, 10));
  // All ten pieces are present but nothing has announced them, so the line is still unfinished.
  // The announcement itself has to trigger completion and its acknowledgement.
  env::Fmeta full = fmeta("f0", 10 * 640);
  full.probe = true;
  const Applied done = apply(enc(full));
  EXPECT_EQ(done.replies, std::vector<std::string>{iack("f0", 10, 10)});
  EXPECT_TRUE(stored("f0").image_path.has_value());
  // A probe of the complete transfer is answered without announcing it again.
  transfers_.clear_calls();
  EXPECT_EQ(apply(enc(full)).replies, std::vector<std::string>{iack("f0", 10, 10)});
  // The service was asked only whether f0 was declined; the answer otherwise came from the
  // finished line.
  EXPECT_EQ(transfers_.calls(), std::vector<std::string>{"declined f0"});
  // A transfer the service does not know is asked for whole.
  transfers_.refuse_announcements();
  // The number of pieces is derived from the size: 3000 bytes divided by 640 is 4.7, rounded up to
  // 5, so pieces 0-4 are requested.
  env::Imeta unknown = imeta("0c", 3000);
  unknown.probe = true;
  EXPECT_EQ(apply(enc(unknown)).replies,
            std::vector<std::string>{"\x01qn1;k=fneed;id=0c;n=5;g=0-4"});
  // Without a probe, nothing is said.
  EXPECT_TRUE(apply(enc(fmeta("9e", 5000))).replies.empty());
}

TEST_F(IncomingTest, NewReceivedLinesMakeRoomButTimerNoticesPruneQuietly) {
  // Fills the conversation exactly to its limit, with own and received lines alternating, so each
  // further line pushes out the oldest one, whoever wrote it.
  for (int i = 0; i < history::History::kKeep; ++i) put("c" + std::to_string(i), i % 2 == 0);
  const Applied text = apply(txt("d0", "one more"));
  EXPECT_EQ(ids(text.removed), "c0");
  const Applied photo = apply(img("d1", 0, 3));
  EXPECT_EQ(ids(photo.removed), "c1");
  // The notice pushes out c2, as the lookup below shows, but the result does not list it as
  // removed. A caller that mirrors the history from removed alone is not told of it.
  const Applied notice = apply(ttl("d2", 60, 1));
  EXPECT_TRUE(notice.removed.empty());
  EXPECT_FALSE(find("c2").has_value());
  EXPECT_EQ(history_->store().count_thread(kPeer).value(), history::History::kKeep);
}

TEST_F(IncomingTest, AnnouncementOfAKnownLineShortensItsTimerAndRenamesIt) {
  env::Fmeta first = fmeta("f", 2000, "a.txt");
  first.timer = env::TimerStamp{3600, std::nullopt};
  apply(enc(first));
  EXPECT_EQ(stored("f").ttl_sec, 3600);
  env::Fmeta again = fmeta("f", 2000, "../b?.txt");
  // These stamps carry no version, so they concern only this line's lifetime. A repeated
  // announcement may shorten it but not lengthen it: 7200 leaves 3600 in place, while 60 later
  // replaces it.
  again.timer = env::TimerStamp{7200, std::nullopt};
  again.forwarded = true;
  const Applied a = apply(enc(again));
  ASSERT_EQ(ids(a.changed), "f");
  EXPECT_EQ(a.changed[0].ttl_sec, 3600);
  EXPECT_TRUE(a.changed[0].forwarded);
  // The name is cleaned before it is stored: the ../ path part and the question mark are gone from
  // ../b?.txt.
  EXPECT_EQ(a.changed[0].text, "b.txt");
  again.timer = env::TimerStamp{60, std::nullopt};
  // The forwarded mark stays once set, even if a later announcement lacks it.
  again.forwarded = false;
  apply(enc(again));
  EXPECT_EQ(stored("f").ttl_sec, 60);
  EXPECT_TRUE(stored("f").forwarded);
}

TEST_F(IncomingTest, DigestMismatchRestartsOrFails) {
  apply(enc(imeta("ee", 1280)));
  apply(img("ee", 0, 2));
  // The second frame would complete the 1280 bytes, but the service reports a digest mismatch and
  // a restart. The peer is asked to send again and progress drops to zero, an exception to the
  // rule that it only moves forward.
  transfers_.corrupt_next(/*restarted=*/true);
  const Applied retry = apply(img("ee", 1, 2));
  EXPECT_EQ(retry.replies, std::vector<std::string>{"\x01qn1;k=frestart;id=ee"});
  EXPECT_FLOAT_EQ(stored("ee").progress, 0.0f);

  apply(enc(imeta("ab", 640)));
  // This time the service gives up, so the peer gets fstop. The line ends as failed with full
  // progress and no path, which tells it apart from a photo still arriving.
  transfers_.corrupt_next(/*restarted=*/false);
  const Applied given_up = apply(img("ab", 0, 1));
  EXPECT_EQ(given_up.replies, std::vector<std::string>{"\x01qn1;k=fstop;id=ab"});
  const ChatLine failed = stored("ab");
  EXPECT_EQ(failed.status, Status::kFailed);
  EXPECT_FLOAT_EQ(failed.progress, 1.0f);
  EXPECT_FALSE(failed.image_path);
  EXPECT_FALSE(given_up.news);
}

TEST_F(IncomingTest, StopsAreObeyedOnlyFromTheSideThatOwnsTheTransfer) {
  put("3f", true, Kind::kFile, Status::kSent);
  put("3b", true, Kind::kImage, Status::kDelivered);
  // For an own transfer the stop is passed on through wants, for the caller to carry out. The
  // unfinished file also becomes failed.
  const Applied a = apply(enc(env::Fstop{"3f"}));
  EXPECT_EQ(stored("3f").status, Status::kFailed);
  EXPECT_EQ(ids(a.changed), "3f");
  EXPECT_EQ(a.wants, std::vector<Want>{Stop{"3f"}});
  // The photo was already delivered, so its status must not fall back to failed, but the sending
  // side is still told to stop.
  const Applied b = apply(enc(env::Fstop{"3b"}));
  EXPECT_TRUE(b.changed.empty());
  EXPECT_EQ(stored("3b").status, Status::kDelivered);
  EXPECT_EQ(b.wants, std::vector<Want>{Stop{"3b"}});

  // The peer's unfinished photo, known to the service: stopped and failed.
  apply(enc(imeta("7e1", 6400)));
  apply(img("7e1", 0, 10));
  // Without a service the stop changes nothing, which is why the same text can take effect on the
  // next call.
  EXPECT_TRUE(empty(apply(enc(env::Fstop{"7e1"}), false, true, /*with_service=*/false)));
  const Applied stopped = apply(enc(env::Fstop{"7e1"}));
  const ChatLine line = stored("7e1");
  EXPECT_EQ(line.status, Status::kFailed);
  EXPECT_FLOAT_EQ(line.progress, 1.0f);
  EXPECT_FALSE(line.image_path);
  EXPECT_EQ(ids(stopped.changed), "7e1");
  // A received transfer is stopped directly in the service, which now reports it as declined, so
  // the caller is left with nothing to do.
  EXPECT_TRUE(stopped.wants.empty());
  EXPECT_TRUE(transfers_.declined("7e1"));

  // A line the service does not know stays as it is.
  put("0d", false, Kind::kImage, Status::kSent, 0.2f);
  EXPECT_TRUE(empty(apply(enc(env::Fstop{"0d"}))));
  EXPECT_FLOAT_EQ(stored("0d").progress, 0.2f);
  // A line of another conversation is never touched.
  put("e5", true, Kind::kFile, Status::kSent, 0.5f, kOther);
  EXPECT_TRUE(empty(apply(enc(env::Fstop{"e5"}))));
  EXPECT_EQ(stored("e5", kOther).status, Status::kSent);
}

TEST_F(IncomingTest, RestartsAndResendsOnlyForOwnTransfers) {
  put("f070", true, Kind::kImage, Status::kDelivered, 1.0f);
  put("f1", true, Kind::kFile, Status::kSent, 0.4f);
  put("7e1", false, Kind::kFile, Status::kSent, 0.4f);
  // The peer may ask for everything again even after delivery. The line then returns to sending at
  // zero so that the new acknowledgements can move it forward.
  const Applied restart = apply(enc(env::Frestart{"f070"}));
  EXPECT_EQ(restart.wants, std::vector<Want>{Restart{"f070"}});
  const ChatLine p = stored("f070");
  EXPECT_FLOAT_EQ(p.progress, 0.0f);
  EXPECT_EQ(p.status, Status::kSending);
  EXPECT_EQ(ids(restart.changed), "f070");

  // The pieces are listed out of order. The Resend below carries them sorted, with the single
  // piece 3 written as the range 3 to 3, both ends included.
  const auto fneed = ChatEnvelope::decode("\x01qn1;k=fneed;id=f1;n=40;g=3,0-1,9-12");
  ASSERT_TRUE(fneed);
  const Applied resend = apply(fneed->encode());
  EXPECT_EQ(resend.wants, (std::vector<Want>{Resend{"f1", {{0, 1}, {3, 3}, {9, 12}}, 40}}));
  EXPECT_TRUE(resend.changed.empty());

  // The peer sent this file itself, so it can ask neither for its pieces nor for a restart, and
  // progress stays at 0.4.
  EXPECT_TRUE(empty(apply("\x01qn1;k=fneed;id=7e1;n=40;g=0")));
  EXPECT_TRUE(empty(apply(enc(env::Frestart{"7e1"}))));
  EXPECT_FLOAT_EQ(stored("7e1").progress, 0.4f);
}

TEST_F(IncomingTest, DataPathSignalsPassUnchangedAndRetriesAreIgnored) {
  const env::Dpo offer{"c0ffee", "uf", "pw", {"candidate:1 1 udp 1 127.0.0.1 9 typ host"}};
  const Applied a = apply(enc(offer));
  ASSERT_EQ(a.signals.size(), 1u);
  // The signal is handed to the caller whole, as the envelope that was sent, and nothing about it
  // is stored.
  EXPECT_EQ(a.signals[0], ChatEnvelope(offer));
  EXPECT_TRUE(a.changed.empty());
  EXPECT_EQ(apply(enc(env::Dpx{"c0ffee"})).signals.size(), 1u);
  EXPECT_TRUE(empty(apply(enc(env::Fretry{"c0ffee", {1, 2}}))));
  EXPECT_TRUE(all().empty());
}

// Every kind, naming a line of this user's or of another conversation, or
// sent twice, or out of order, leaves the other side's lines alone.
TEST_F(IncomingTest, EveryKindAgainstLinesThePeerDoesNotOwn) {
  put("0a", true, Kind::kText, Status::kDelivered);
  put("0b", true, Kind::kImage, Status::kRead, 1.0f);
  put("fa", false, Kind::kImage, Status::kSent, 0.5f, kOther);
  // A snapshot of both conversations, so that damage to a line in kOther's thread is caught as
  // well.
  const auto before = all();
  const std::vector<std::string> texts = {
      txt("0a", "x"),
      txt("fa", "x"),
      enc(env::Dlv{{"fa"}}),
      enc(env::Read{{"fa"}}),
      iack("fa", 1, 1),
      enc(env::Del{"0a"}),
      enc(env::Del{"fa"}),
      img("0a", 0, 1),
      img("fa", 0, 1),
      file_frame("0b", 0, 1),
      enc(fmeta("0a", 10)),
      enc(imeta("fa", 10)),
      enc(env::Frestart{"fa"}),
      enc(env::Loc{"0a", 1, 2, std::nullopt, false}),
      "\x01qn1;k=fneed;id=fa;n=2;g=0",
      enc(env::Fstop{"fa"}),
  };
  for (const std::string& t : texts) {
    const Applied a = apply(t);
    // Adding the text to the message shows which envelope in the list broke the rule.
    EXPECT_TRUE(a.changed.empty() && a.removed.empty() && a.replies.empty() && a.wants.empty())
        << t;
  }
  EXPECT_EQ(all(), before);
  // The service never saw the foreign ids.
  EXPECT_TRUE(transfers_.calls().empty());

  // A ttl naming an own line adopts the timer but cannot replace the line.
  const Applied t = apply(ttl("0a", 60, 1));
  // Adoption does not depend on the id being free: the timer changes, while the notice is left out
  // because its id belongs to an own text.
  EXPECT_EQ(t.timer, (Timer{60, 1}));
  EXPECT_TRUE(t.changed.empty());
  EXPECT_EQ(stored("0a").kind, Kind::kText);
}

TEST_F(IncomingTest, ReplayedConversationChangesNothingTheSecondTime) {
  // The frames come in reverse order, and the announced 1200 bytes are 640 for piece 0 plus 560
  // for piece 1. On the second pass the ids are known, the photo is complete, and an equal timer
  // is not adopted.
  const std::vector<std::string> texts = {
      txt("a1", "one"),     ttl("a2", 60, 1), enc(imeta("a3", 1200)),
      img("a3", 1, 2, 560), img("a3", 0, 2),
  };
  for (const std::string& t : texts) apply(t);
  const auto after_first = all();
  for (const std::string& t : texts) {
    const Applied a = apply(t);
    EXPECT_TRUE(a.changed.empty() && a.removed.empty() && !a.news && !a.timer) << t;
  }
  EXPECT_EQ(all(), after_first);
}

TEST_F(IncomingTest, DatabaseErrorEndsTheCall) {
  // With the table gone, the calls below run into a database error, which must come back as a
  // failed result instead of an empty Applied that looks like success.
  ASSERT_TRUE(history_->store().execute("DROP TABLE messages"));
  for (const std::string& t : {std::string("plain"), txt("ab", "y"), enc(env::Del{"ab"})}) {
    auto a = apply_with(*history_, &transfers_, kPeer, t, false, true, now_ms_);
    EXPECT_FALSE(a) << t;
  }
}

// The messaging service applies items of several peers from several
// threads, each call under the history lock, the transfer service taking
// its own lock inside.
TEST_F(IncomingTest, ConcurrentPeersUnderTheHistoryLock) {
  std::mutex history_lock;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      // The names are made of c, d, e and f, clear of kPeer and kOther, and each peer uses its own
      // transfer id.
      const std::string peer(64, static_cast<char>('c' + p));
      for (std::uint32_t q = 0; q < 20; ++q) {
        const std::string id = "f" + std::to_string(p);
        // The lock is taken for one item at a time, so items of different peers can interleave
        // between calls.
        std::lock_guard lock(history_lock);
        auto a = apply_with(*history_, &transfers_, peer,
                            q == 0 ? enc(fmeta(id, 20 * 640)) : file_frame(id, q - 1, 20), false,
                            true, now_ms_);
        // A failed ASSERT leaves only this thread's function; the other threads carry on and are
        // still joined.
        ASSERT_TRUE(a);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int p = 0; p < 4; ++p) {
    const std::string peer(64, static_cast<char>('c' + p));
    EXPECT_FLOAT_EQ(stored("f" + std::to_string(p), peer).progress, 0.95f);
  }
}

}  // namespace
}  // namespace ostrelid::chat::incoming
