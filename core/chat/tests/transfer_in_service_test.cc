// The incoming-transfer service on real files in a temporary folder.
#include "core/chat/transfer_in_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "core/chat/file_key.h"
#include "core/chat/tests/store_testing.h"
#include "core/files/read.h"
#include "core/qr/testing/pictures.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::chat::transfer_in {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

// Peers are 64 hex digits, and ids are hex digits too. Both end up as parts of file paths, which
// is why the tests below choose ids such as "77" or "abc".
const std::string kPeer(64, 'a');
const std::string kOther(64, 'b');

// The generator is seeded by the argument, so the same n and seed give the same bytes again. Tests
// rely on this when they call it twice for one transfer.
Bytes content(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The buffer must have its 32 bytes, the length of a SHA-256 digest, before the call, as hash
// writes through the bare pointer.
Bytes digest_of(const Bytes& b) {
  Bytes d(32);
  qn::crypto::Sha256::hash(b.data(), b.size(), d.data());
  return d;
}

// Frame i of data, enciphered when a key is given.
Bytes frame(const Bytes& data, std::uint32_t i, const Bytes* key = nullptr,
            std::string_view id = "") {
  // i must be a piece of data, else the start lies past the end. For 1500 bytes, i = 2 starts at
  // 1280 and the minimum cuts the frame to 220 bytes.
  const std::size_t at = std::size_t{i} * kPieceBytes;
  Bytes f(data.begin() + at, data.begin() + std::min(at + kPieceBytes, data.size()));
  // The cipher takes the id and the index as well as the key, so id must be the one the frame is
  // sent under. It works in place on the copy, and data stays plain.
  if (key) file_key::apply(*key, id, i, f);
  return f;
}

// A file that can't be read gives a marker text, so a comparison fails and shows it instead of
// throwing on an empty optional.
std::string read_file(const fs::path& p) {
  return files::read_whole(p.string()).bytes.value_or("<unreadable>");
}

// Gives the permission bits alone, of a link itself rather than its target. A missing path gives
// 0, which matches none of the modes expected below.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Each test gets a new folder and a service on it. The helpers derive digest, total and frame from
// the same data, so they send consistent input; tests that need a wrong total, a missing
// announcement or a transfer that can't be resumed call svc_ directly.
class TransferInTest : public ::testing::Test {
 protected:
  // Declared before the service, so it is destroyed after it: the folder is removed only once the
  // fixture has let go of the service.
  TempDir dir_;
  std::shared_ptr<Service> svc_;

  void SetUp() override { svc_ = Service::open(dir_.path()); }

  Arrival announce(std::string_view id, TransferKind kind, const Bytes& data, bool with_digest,
                   const Bytes* key = nullptr, std::int64_t now = 1000,
                   std::optional<std::string_view> name = std::nullopt,
                   const std::string& peer = kPeer) {
    // Kept in a local because the service is handed a span over it, which has to stay valid during
    // the call. It is computed even when with_digest is false and then not passed.
    const Bytes d = digest_of(data);
    return svc_->announce(peer, id, kind, data.size(),
                          with_digest ? std::optional<std::span<const std::uint8_t>>(d)
                                      : std::nullopt,
                          name, key ? std::optional<std::span<const std::uint8_t>>(*key)
                                    : std::nullopt,
                          true, now);
  }
  Arrival piece(std::string_view id, TransferKind kind, const Bytes& data, std::uint32_t i,
                const Bytes* key = nullptr, std::int64_t now = 1000,
                const std::string& peer = kPeer) {
    // The total comes from the plain size, and the enciphered flag from whether a key is given, so
    // a frame and its flag can't disagree here.
    const auto total = static_cast<std::uint32_t>(pieces_of(data.size()));
    return svc_->piece(peer, id, kind, i, total, frame(data, i, key, id), key != nullptr, now);
  }
};

TEST_F(TransferInTest, StateFileIsTheExactCompactJson) {
  // Pins the text byte for byte: the order of the fields, no spaces, and null for what is not set.
  // Files written earlier have to stay readable, so a change of this text is a change of the
  // format.
  const std::string example =
      R"({"kind":"Image","total":3,"size":1500,"digest":null,"key":null,"name":null,)"
      R"("resumable":true,"encrypted":false,"have":[true,false,true],"count":2,)"
      R"("touched_ms":123,"restarts":0,"asked":{"through":1,"received_at_ask":2,)"
      R"("unanswered":1},"paused":false})";
  // Fields not set here, such as restarts and paused, appear in the text with their defaults. The
  // size of 1500 fits the total of 3: two pieces of 640 and one of 220.
  Part p;
  p.kind = TransferKind::kImage;
  p.total = 3;
  p.size = 1500;
  p.resumable = true;
  p.have = {true, false, true};
  p.count = 2;
  p.touched_ms = 123;
  p.asked = Asked{1, 2, 1};
  EXPECT_EQ(state_text(p), example);
  EXPECT_EQ(read_state(example), p);

  // Fills the fields left empty above with values that are easily lost on the way: the byte limits
  // 0 and 255, a name with a quote, a backslash, a two-byte character and a line break, and a
  // negative time.
  Part full = p;
  full.kind = TransferKind::kFile;
  full.digest = Bytes{0, 255, 7};
  full.key = Bytes(32, 9);
  full.name = "\"quoted\" \\ naïve \n";
  full.touched_ms = -5;
  full.asked.reset();
  full.paused = true;
  full.restarts = 2;
  EXPECT_EQ(read_state(state_text(full)), full);
}

TEST_F(TransferInTest, StateReaderIsStrict) {
  // Has no braces and lacks "restarts", so each row can add its own ending. Without that field the
  // text is refused, as the third row shows.
  const std::string base =
      R"("total":3,"resumable":true,"encrypted":false,"have":[true,false,true],"count":2,)"
      R"("touched_ms":123)";
  struct Row {
    // The rows are picked by position further down: the one with the short have list is rows[15],
    // so a row added before it shifts that index. The total of 40001 is one piece more than
    // 25600000 bytes need (40000 * 640).
    std::string text;
    bool reads;
  } rows[] = {
      {"{" + base + R"(,"restarts":0})", true},
      {"{" + base + R"(,"restarts":0,"extra":[1,{"x":2}]})", true},  // unknown key
      {"{" + base + "}", false},                                       // no restarts
      {"{" + base + R"(,"restarts":0,"restarts":1})", false},         // repeated key
      {"{" + base + R"(,"restarts":0,"asked":{"through":1,"through":1,"received_at_ask":0,"unanswered":0}})",
       false},
      {"{" + base + R"(,"restarts":"0"})", false},                     // wrong type
      {"{" + base + R"(,"restarts":-1})", false},                      // out of range
      {"{" + base + R"(,"restarts":0.5})", false},
      {"{" + base + R"(,"restarts":4294967296})", false},
      {"{" + base + R"(,"restarts":0} x)", false},                     // trailing text
      {"{" + base + R"(,"restarts":0,"kind":"image"})", false},        // kind not exact
      {"{" + base + R"(,"restarts":0,"kind":"Image"})", true},
      {"{" + base + R"(,"restarts":0,"asked":{"through":1}})", false},  // asked incomplete
      {"{" + base + R"(,"restarts":0,"digest":[256]})", false},
      {"{" + base + R"(,"restarts":0,"paused":1})", false},
      {R"({"total":3,"resumable":true,"encrypted":false,"have":[true],"count":1,)"
       R"("touched_ms":1,"restarts":0})",
       true},  // short have: the rest is missing
      {R"({"total":1,"resumable":true,"encrypted":false,"have":[true,true],"count":2,)"
       R"("touched_ms":1,"restarts":0})",
       false},  // have longer than total
      {R"({"total":3,"resumable":true,"encrypted":false,"have":[true,false,false],"count":2,)"
       R"("touched_ms":1,"restarts":0})",
       false},  // count disagrees with have
      {R"({"total":40001,"resumable":true,"encrypted":false,"have":[],"count":0,)"
       R"("touched_ms":1,"restarts":0})",
       false},
      {"[3,null]", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(read_state(r.text).has_value(), r.reads) << r.text;

  // Without "paused" it reads as false; a short have reads as missing.
  auto short_have = read_state(rows[15].text);
  // Stops the test here on failure, as the lines below dereference the optional.
  ASSERT_TRUE(short_have);
  EXPECT_FALSE(short_have->paused);
  // have lists only piece 0 of 3, so pieces 1 and 2 form one run. Both ends of a range are
  // included.
  EXPECT_EQ(missing_runs(*short_have, 64), (std::vector<ranges::Range>{{1, 2}}));
}

TEST_F(TransferInTest, ShuffledDuplicatedFramesBeforeTheAnnouncementWithTheKeyLast) {
  // 5860 bytes make 10 pieces, the last of 100 bytes.
  const Bytes data = content(640 * 9 + 100);
  const Bytes key(32, 0x42);
  const std::string id = "0f0f0f0f0f0f0f0f";
  std::vector<std::uint32_t> order;
  // Each index goes in twice, giving 20 frames for 10 pieces. A duplicate must still be answered
  // with Progress.
  for (std::uint32_t i = 0; i < 10; ++i) order.insert(order.end(), {i, i});
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // The largest count seen, not the last: it would pass 10 if a duplicate were counted a second
  // time.
  std::uint32_t highest = 0;
  for (std::uint32_t i : order) {
    const Arrival a = piece(id, TransferKind::kFile, data, i, &key);
    ASSERT_TRUE(std::holds_alternative<Progress>(a));
    highest = std::max(highest, std::get<Progress>(a).received);
  }
  // Every piece in, but enciphered and no key yet: it waits.
  EXPECT_EQ(highest, 10u);
  // An empty list of gaps says that the transfer is known and has each of its 10 pieces. An
  // unknown or ended one gives nullopt, as checked after it is done.
  EXPECT_EQ(svc_->missing(kPeer, id, 64), (Missing{10, {}}));
  // An announcement without the key still waits; the one with it finishes.
  EXPECT_EQ(announce(id, TransferKind::kFile, data, true, nullptr, 1000, "a.txt"),
            Arrival(Progress{10, 10}));
  // The same announcement with the key now supplies the last thing that was lacking, so the call
  // that settles a transfer can be an announcement as well as a piece.
  const Arrival done = announce(id, TransferKind::kFile, data, true, &key, 1000, "a.txt");
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  const fs::path path = std::get<Done>(done).path;
  // The name on disk is the id, a hyphen and the announced name, inside a folder of the peer.
  EXPECT_EQ(path, dir_.path() / "chat-files" / kPeer / (id + "-a.txt"));
  EXPECT_EQ(read_file(path), std::string(data.begin(), data.end()));
  EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, id)));
  EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, id)));
  EXPECT_EQ(svc_->missing(kPeer, id, 64), std::nullopt);

  // A photo without digest is placed unchecked, at its photo path.
  const Bytes photo = qr::testing::jpeg_of_size(1500, 3);
  EXPECT_EQ(announce("1234", TransferKind::kImage, photo, false), Arrival(Progress{0, 3}));
  // Piece 2 is the last one and has 220 bytes. Sent twice, it leaves the count at 1.
  EXPECT_EQ(piece("1234", TransferKind::kImage, photo, 2), Arrival(Progress{1, 3}));
  EXPECT_EQ(piece("1234", TransferKind::kImage, photo, 2), Arrival(Progress{1, 3}));
  EXPECT_EQ(svc_->missing(kPeer, "1234", 64), (Missing{3, {{0, 1}}}));
  EXPECT_EQ(piece("1234", TransferKind::kImage, photo, 0), Arrival(Progress{2, 3}));
  EXPECT_EQ(piece("1234", TransferKind::kImage, photo, 1),
            Arrival(Done{dir_.path() / "chat-images" / kPeer / "1234.jpg", 3}));
}

TEST_F(TransferInTest, OnlyWhatDecodesAsAPictureIsPlacedAsAPhoto) {
  // Makes the ids "701", "702" and so on, which are all hex digits, and none of them is the "7f"
  // used at the end.
  unsigned n = 0;
  for (const auto& row : qr::testing::suspect_photos()) {
    const std::string id = "70" + std::to_string(++n);
    const auto total = static_cast<std::uint32_t>(pieces_of(row.bytes.size()));
    // The digest is the true one of these bytes, so a refusal can only come from the check that
    // they are a picture.
    announce(id, TransferKind::kImage, row.bytes, true);
    Arrival last = Ignored{};
    for (std::uint32_t i = 0; i < total; ++i) last = piece(id, TransferKind::kImage, row.bytes, i);
    const fs::path placed = svc_->photo_path(kPeer, id);
    // A row with a format is one that decodes and has to be placed unchanged. The others have to
    // leave no trace but the declined id.
    if (row.format) {
      EXPECT_EQ(last, Arrival(Done{placed, total})) << row.what;
      EXPECT_EQ(read_file(placed), std::string(row.bytes.begin(), row.bytes.end())) << row.what;
      continue;
    }
    // Given up as a third mismatch is: nothing placed or kept, the id declined.
    EXPECT_EQ(last, Arrival(Corrupt{false})) << row.what;
    EXPECT_FALSE(fs::exists(placed)) << row.what;
    EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, id))) << row.what;
    EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, id))) << row.what;
    EXPECT_EQ(announce(id, TransferKind::kImage, row.bytes, true), Arrival(Ignored{})) << row.what;
  }
  // Files are judged where they are opened, not here.
  const Bytes page = qr::testing::suspect_photos()[1].bytes;
  announce("7f", TransferKind::kFile, page, true, nullptr, 1000, "page.html");
  EXPECT_TRUE(std::holds_alternative<Done>(piece("7f", TransferKind::kFile, page, 0)));
}

TEST_F(TransferInTest, TwoMismatchesRestartTheThirdDeclines) {
  const Bytes data = content(1500);
  Bytes wrong = data;
  // Flips one bit in piece 1, which holds the bytes 640 to 1279. The lengths stay right, so
  // nothing but the digest can tell, and that is compared only when the last piece is in.
  wrong[700] ^= 1;
  const std::string id = "abc";
  for (int round = 0; round < 3; ++round) {
    // Announced anew in each round, because a mismatch removes the partial file and the state. The
    // number of restarts must outlive them, or the third round would be answered like the first.
    announce(id, TransferKind::kImage, data, true);
    piece(id, TransferKind::kImage, wrong, 0);
    piece(id, TransferKind::kImage, wrong, 1);
    const Arrival a = piece(id, TransferKind::kImage, wrong, 2);
    // Corrupt carries whether the transfer may start again: true in rounds 0 and 1, false in round
    // 2.
    EXPECT_EQ(a, Arrival(Corrupt{round < 2})) << round;
    EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, id)));
    EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, id)));
  }
  EXPECT_TRUE(svc_->declined(id));
  // Once declined, an id is refused even with the right content.
  EXPECT_EQ(announce(id, TransferKind::kImage, data, true), Arrival(Ignored{}));
  EXPECT_EQ(piece(id, TransferKind::kImage, data, 0), Arrival(Ignored{}));
}

TEST_F(TransferInTest, SweepAsksPausesAndDrops) {
  // Six full pieces. With 0, 2 and 3 stored, the gaps are piece 1 and pieces 4 to 5.
  const Bytes data = content(640 * 6);
  const std::string id = "77";
  // Time is an argument of the calls, so the test steps through minutes and weeks without waiting.
  const std::int64_t t0 = 1'000'000;
  announce(id, TransferKind::kFile, data, true, nullptr, t0);
  for (std::uint32_t i : {0u, 2u, 3u}) piece(id, TransferKind::kFile, data, i, nullptr, t0);
  EXPECT_EQ(svc_->missing(kPeer, id, 64), (Missing{6, {{1, 1}, {4, 5}}}));
  // The last argument limits the number of runs, not of pieces: with 1, only the first gap is
  // given.
  EXPECT_EQ(svc_->missing(kPeer, id, 1), (Missing{6, {{1, 1}}}));

  // The limit of 12 s is tested from both sides: nothing one millisecond before it, the request
  // exactly on it.
  EXPECT_TRUE(svc_->sweep(t0 + 11'999).empty());
  const Need need{kPeer, id, {{1, 1}, {4, 5}}, 6};
  EXPECT_EQ(svc_->sweep(t0 + 12'000), std::vector<Need>{need});
  // After a request the 12 s run again from that request, so 23'999 is still too early and 24'000
  // is due.
  EXPECT_TRUE(svc_->sweep(t0 + 23'999).empty());
  EXPECT_EQ(svc_->sweep(t0 + 24'000), std::vector<Need>{need});  // unanswered 2
  EXPECT_EQ(svc_->sweep(t0 + 36'000), std::vector<Need>{need});  // unanswered 3
  EXPECT_TRUE(svc_->sweep(t0 + 48'000).empty());                 // paused
  EXPECT_TRUE(svc_->sweep(t0 + 60'000).empty());

  // A new piece wakes it; once the gaps asked for are filled and new ones lie
  // beyond, 2 s of quiet bring the next ask.
  piece(id, TransferKind::kFile, data, 1, nullptr, t0 + 70'000);
  // The piece at 70 s ended the pause and closed the first gap, so 12 s after it only pieces 4 and
  // 5 are asked for.
  EXPECT_EQ(svc_->sweep(t0 + 82'000), (std::vector<Need>{{kPeer, id, {{4, 5}}, 6}}));
  piece(id, TransferKind::kFile, data, 4, nullptr, t0 + 83'000);
  // 1.999 s after piece 4, no request is due yet.
  EXPECT_TRUE(svc_->sweep(t0 + 84'999).empty());
  // (4, 5) asked last time and 5 still open: not beyond, wait the 12 s.
  EXPECT_EQ(svc_->sweep(t0 + 95'000), (std::vector<Need>{{kPeer, id, {{5, 5}}, 6}}));
  // The sweeps closed its file while it stood still; later pieces opened it
  // again, and the content comes out whole.
  const Arrival done = piece(id, TransferKind::kFile, data, 5, nullptr, t0 + 96'000);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_EQ(read_file(std::get<Done>(done).path), std::string(data.begin(), data.end()));

  // Not resumable: never asked for, so its idle time runs; exactly 7 days
  // idle it stays, one millisecond more drops it with its files.
  const Bytes d = digest_of(data);
  // Lies after each time used for the first transfer. The sweeps below pass over other transfers
  // too, so the loops look only at the id in question.
  const std::int64_t t1 = t0 + 100'000;
  // Called on the service itself, since the helper announces each transfer as resumable.
  svc_->announce(kPeer, "88", TransferKind::kFile, data.size(), d, std::nullopt, std::nullopt,
                 false, t1);
  piece("88", TransferKind::kFile, data, 0, nullptr, t1);
  for (const auto& n : svc_->sweep(t1 + 100'000)) EXPECT_NE(n.id, "88");
  for (const auto& n : svc_->sweep(t1 + kIdleLimitMs)) EXPECT_NE(n.id, "88");
  // The time is exactly the limit here, so the transfer and its file must still stand.
  EXPECT_FALSE(svc_->declined("88"));
  EXPECT_TRUE(fs::exists(svc_->part_path(kPeer, "88")));
  svc_->sweep(t1 + kIdleLimitMs + 1);
  // A transfer dropped for idleness is also declined, so late frames can't bring it back.
  EXPECT_TRUE(svc_->declined("88"));
  EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, "88")));
  EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, "88")));
  EXPECT_EQ(svc_->missing(kPeer, "88", 64), std::nullopt);

  // Frames nobody announced: never asked for, dropped after a week.
  svc_->piece(kPeer, "99", TransferKind::kFile, 0, 5, Bytes(640, 3), false, t1);
  for (const auto& n : svc_->sweep(t1 + 100'000)) EXPECT_NE(n.id, "99");
  // The frame above carried t1 although the sweeps had already gone a week further. Its idle time
  // counts from the time passed with it, so the same two limits apply again.
  svc_->sweep(t1 + kIdleLimitMs);
  EXPECT_TRUE(fs::exists(svc_->part_path(kPeer, "99")));
  svc_->sweep(t1 + kIdleLimitMs + 1);
  EXPECT_TRUE(svc_->declined("99"));
  EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, "99")));
}

TEST_F(TransferInTest, DeclinedListKeepsTheNewest512) {
  // Adds the ids 1000 to 1512, one more than the list holds, so only the oldest, 1000, falls out.
  for (int i = 0; i < 513; ++i) svc_->decline(std::to_string(1000 + i));
  EXPECT_FALSE(svc_->declined("1000"));
  EXPECT_TRUE(svc_->declined("1001"));
  EXPECT_TRUE(svc_->declined("1512"));
  // A forgotten id is treated as new again. Its 10 bytes make one piece, hence a total of 1.
  EXPECT_EQ(announce("1000", TransferKind::kImage, content(10), false),
            Arrival(Progress{0, 1}));
}

TEST_F(TransferInTest, BadInputIsIgnoredAndTouchesNothing) {
  const Bytes data = content(1500);
  // One digit more than the longest accepted name. Each bad text is tried both as an id and as a
  // peer, as either would become part of a path: a slash or ".." could lead out of the folder, and
  // an empty text would name the folder itself.
  const std::string long_hex(65, 'a');
  for (const std::string& bad : {long_hex, std::string("ab/cd"), std::string("ab.cd"),
                                 std::string(".."), std::string(""), std::string("xyz")}) {
    EXPECT_EQ(announce(bad, TransferKind::kImage, data, false), Arrival(Ignored{})) << bad;
    EXPECT_EQ(announce("aa", TransferKind::kImage, data, false, nullptr, 1, std::nullopt, bad),
              Arrival(Ignored{}))
        << bad;
    EXPECT_EQ(piece(bad, TransferKind::kImage, data, 0), Arrival(Ignored{}));
    EXPECT_EQ(piece("aa", TransferKind::kImage, data, 0, nullptr, 1, bad), Arrival(Ignored{}));
    EXPECT_EQ(svc_->missing(bad, "aa", 64), std::nullopt);
    EXPECT_EQ(svc_->missing(kPeer, bad, 64), std::nullopt);
    EXPECT_EQ(svc_->keep_own(bad, "aa", true, "x", data), std::nullopt);
    EXPECT_FALSE(svc_->stop(kPeer, bad));
  }
  // Refusal has to come before any folder is made, so after all these calls not even the parent
  // folders exist.
  EXPECT_FALSE(fs::exists(dir_.path() / "transfers-in"));
  EXPECT_FALSE(fs::exists(dir_.path() / "chat-images"));

  // 1500 bytes make 3 pieces of 640, 640 and 220 bytes. The rows below each break one of these
  // numbers.
  announce("bb", TransferKind::kImage, data, true);
  const auto part = svc_->part_path(kPeer, "bb");
  struct Row {
    const char* what;
    // The position and count the frame claims, which need not fit the announcement.
    std::uint32_t index, total;
    Bytes bytes;
  } rows[] = {
      {"short piece", 0, 3, Bytes(639, 1)},
      {"long last piece", 2, 3, Bytes(640, 1)},
      {"short last piece", 2, 3, Bytes(219, 1)},
      {"index past total", 3, 3, Bytes(640, 1)},
      {"another total", 0, 4, Bytes(640, 1)},
      {"no bytes", 0, 3, Bytes{}},
      {"zero total", 0, 0, Bytes(640, 1)},
      {"total past the photo limit", 0, 2001, Bytes(640, 1)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(svc_->piece(kPeer, "bb", TransferKind::kImage, r.index, r.total, r.bytes, false, 1),
              Arrival(Ignored{}))
        << r.what;
  }
  // The partial file is made by the first accepted piece and not by the announcement, so it must
  // still be absent.
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(svc_->missing(kPeer, "bb", 64), (Missing{3, {{0, 2}}}));
  // Here the id and the frame are well formed, and only the earlier decline stops them.
  svc_->decline("cc");
  EXPECT_EQ(piece("cc", TransferKind::kImage, data, 0), Arrival(Ignored{}));
  EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, "cc")));

  // Announcements past the limits.
  struct Size {
    TransferKind kind;
    std::uint64_t size;
    // Whether the announcement is accepted. The limits are whole pieces, 2000 for a photo and
    // 40000 for a file, and a single byte more is refused.
    bool taken;
  } sizes[] = {{TransferKind::kImage, 0, true},
               {TransferKind::kImage, 1280000, true},
               {TransferKind::kImage, 1280001, false},
               {TransferKind::kFile, 25600000, true},
               {TransferKind::kFile, 25600001, false}};
  int n = 0;
  for (const Size& s : sizes) {
    const std::string id = "d" + std::to_string(n++);
    const Arrival a = svc_->announce(kPeer, id, s.kind, s.size, std::nullopt, std::nullopt,
                                     std::nullopt, true, 1);
    EXPECT_EQ(std::holds_alternative<Progress>(a), s.taken) << s.size;
  }
  // A size of 0 still counts as one piece, so the transfer has something to ask for.
  EXPECT_EQ(svc_->missing(kPeer, "d0", 64), (Missing{1, {{0, 0}}}));
}

// Faults mended beyond what the transfer rules first said.
TEST_F(TransferInTest, FilesArePlacedPerPeerPrivatelyWithinNameLimits) {
  // The two share id, name and length but not content, so if the peers' files fell on one path,
  // one content would overwrite the other. 700 bytes make two pieces.
  const Bytes mine = content(700, 1), theirs = content(700, 2);
  const std::string id = "0123456789abcdef";
  auto own = svc_->keep_own(kPeer, id, true, "same.txt", mine);
  ASSERT_TRUE(own);
  announce(id, TransferKind::kFile, theirs, true, nullptr, 1, "same.txt", kOther);
  piece(id, TransferKind::kFile, theirs, 0, nullptr, 1, kOther);
  const Arrival done = piece(id, TransferKind::kFile, theirs, 1, nullptr, 1, kOther);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_NE(std::get<Done>(done).path, *own);
  EXPECT_EQ(read_file(*own), std::string(mine.begin(), mine.end()));
  EXPECT_EQ(read_file(std::get<Done>(done).path), std::string(theirs.begin(), theirs.end()));

  for (const fs::path& p : {dir_.path() / "chat-files", dir_.path() / "chat-files" / kOther,
                            dir_.path() / "transfers-in" / kOther}) {
    // Only the owner may enter the folders, and the files below are 0600. Both are looked up on
    // disk after the calls.
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(*own), 0600u);
  EXPECT_EQ(mode_of(std::get<Done>(done).path), 0600u);
  EXPECT_FALSE(fs::exists(svc_->part_path(kOther, id)));
  // Left unfinished after one of three pieces, so that the partial file and the state exist and
  // their modes can be read.
  announce("ee", TransferKind::kImage, content(1500), true);
  piece("ee", TransferKind::kImage, content(1500), 0);
  EXPECT_EQ(mode_of(svc_->part_path(kPeer, "ee")), 0600u);
  EXPECT_EQ(mode_of(svc_->state_path(kPeer, "ee")), 0600u);

  // 200 CJK characters: 600 bytes, cut at a character, extension kept.
  std::string cjk;
  for (int i = 0; i < 196; ++i) cjk += "\xe6\xbc\xa2";  // with ".pdf", 200 units
  // The wanted name has 196 * 3 + 4 = 592 bytes, and the id with its hyphen adds 17, far beyond
  // the 255 bytes a file name may have.
  const auto long_name = svc_->keep_own(kPeer, id, true, cjk + ".pdf", mine);
  ASSERT_TRUE(long_name);
  const std::string base = long_name->filename().string();
  EXPECT_LE(base.size(), 255u);
  EXPECT_EQ(base.substr(base.size() - 4), ".pdf");
  EXPECT_EQ(base.substr(0, id.size() + 1), id + "-");
  // What remains between the hyphen and ".pdf" must be whole characters of 3 bytes. 255 - 17 - 4
  // leaves 234 bytes, so at most 78 of the 196 fit.
  EXPECT_EQ((base.size() - id.size() - 1 - 4) % 3, 0u);
  EXPECT_EQ(read_file(*long_name), std::string(mine.begin(), mine.end()));
}

TEST_F(TransferInTest, UnfinishedTransfersAreBounded) {
  // In order: 3 transfers per peer, 10 pieces of bytes per peer, 14 pieces of bytes for all peers
  // together.
  svc_ = Service::open(dir_.path(), Bounds{3, 10 * 640, 14 * 640});
  const Bytes small = content(640);
  for (const char* id : {"a1", "a2", "a3"}) {
    // These hold no bytes yet but count with their announced size, which is what makes the fourth
    // one too many.
    EXPECT_EQ(announce(id, TransferKind::kFile, small, true), Arrival(Progress{0, 1}));
  }
  // The fourth of one peer is given up at once, as after a third mismatch.
  EXPECT_EQ(announce("a4", TransferKind::kFile, small, true), Arrival(Corrupt{false}));
  EXPECT_TRUE(svc_->declined("a4"));
  EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, "a4")));
  // Bytes of one peer: frames-only transfers count total × 640.
  EXPECT_EQ(svc_->piece(kOther, "b1", TransferKind::kFile, 0, 8, Bytes(640, 1), false, 1),
            Arrival(Progress{1, 8}));
  // The peer holds 8 pieces from b1, and 3 more would make 11 against its 10, although only one
  // frame of each has come.
  EXPECT_EQ(svc_->piece(kOther, "b2", TransferKind::kFile, 0, 3, Bytes(640, 1), false, 1),
            Arrival(Corrupt{false}));
  // In all: 3 + 8 pieces held, 4 more would pass 14.
  const std::string third(64, 'c');
  EXPECT_EQ(svc_->piece(third, "c1", TransferKind::kFile, 0, 4, Bytes(640, 1), false, 1),
            Arrival(Corrupt{false}));
  // 3 + 8 + 3 is exactly 14, so a bound may be reached but not passed. The refused c1 must not
  // have left its 4 pieces in the sum.
  EXPECT_EQ(svc_->piece(third, "c2", TransferKind::kFile, 0, 3, Bytes(640, 1), false, 1),
            Arrival(Progress{1, 3}));
  // A finished transfer frees its share.
  EXPECT_TRUE(std::holds_alternative<Done>(piece("a1", TransferKind::kFile, small, 0)));
  // With a1 done, the peer is back at two transfers and the sum at 13, so one more piece fits both
  // bounds.
  EXPECT_EQ(announce("a5", TransferKind::kFile, small, true), Arrival(Progress{0, 1}));
}

// Complete transfers that cannot settle (frames never announced, so no size;
// frames marked enciphered under an announcement without a key) hold their
// files like unfinished ones: they count against the bounds and go after a
// week idle.
TEST_F(TransferInTest, CompleteButUnsettledTransfersAreBoundedAndSwept) {
  // Only the 60 transfers per peer can be reached here: 60 of one piece each count 38400 bytes,
  // far below 1 << 20.
  svc_ = Service::open(dir_.path(), Bounds{60, 1 << 20, 1 << 30});
  const std::int64_t t0 = 5'000'000;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "e" + std::to_string(100 + i);
    ids.push_back(id);
    // Each has its only piece, but no size was announced, so it stays in progress at 1 of 1.
    EXPECT_EQ(svc_->piece(kPeer, id, TransferKind::kFile, 0, 1, Bytes(100, 7), false, t0),
              Arrival(Progress{1, 1})) << id;
  }
  const Bytes data = content(600);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "c" + std::to_string(100 + i);
    ids.push_back(id);
    const Arrival announced = announce(id, TransferKind::kFile, data, true, nullptr, t0);
    // The 50 above and the first 10 of these fill the 60 places, so from i = 10 on announcements
    // are refused.
    if (i >= 10) {
      EXPECT_EQ(announced, Arrival(Corrupt{false})) << id;
      EXPECT_TRUE(svc_->declined(id));
      continue;
    }
    EXPECT_EQ(announced, Arrival(Progress{0, 1})) << id;
    // The frame is marked as enciphered while the announcement gave no key, so it is stored but
    // can't be settled.
    EXPECT_EQ(svc_->piece(kPeer, id, TransferKind::kFile, 0, 1, data, true, t0),
              Arrival(Progress{1, 1})) << id;
  }
  EXPECT_EQ(svc_->piece(kPeer, "e999", TransferKind::kFile, 0, 1, Bytes(10, 1), false, t0),
            Arrival(Corrupt{false}));

  svc_->sweep(t0 + kIdleLimitMs);
  EXPECT_TRUE(fs::exists(svc_->part_path(kPeer, "e100")));
  EXPECT_TRUE(fs::exists(svc_->state_path(kPeer, "c100")));
  // No requests either, as these transfers lack no piece. Being complete must not keep them from
  // being dropped.
  EXPECT_TRUE(svc_->sweep(t0 + kIdleLimitMs + 1).empty());
  // The list includes the ten refused ids, which must have left nothing on disk.
  for (const std::string& id : ids) {
    EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, id))) << id;
    EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, id))) << id;
    EXPECT_EQ(svc_->missing(kPeer, id, 64), std::nullopt) << id;
  }
  // The room is free again.
  EXPECT_EQ(announce("d1", TransferKind::kFile, data, true, nullptr, t0 + kIdleLimitMs + 2),
            Arrival(Progress{0, 1}));
}

// Strangers share a budget of their own: the room they hold is never taken
// from a contact, also after a restart reads their transfers from disk.
TEST_F(TransferInTest, StrangersShareABudgetOfTheirOwn) {
  // The fourth bound is the strangers' own: 4 pieces for all of them together, beside 10 per peer
  // and 12 for the contacts.
  const Bounds bounds{256, 10 * 640, 12 * 640, 4 * 640};
  // Decides who counts as a contact. The other three peers below are strangers.
  const auto contacts = [](std::string_view peer) { return peer == kPeer || peer == kOther; };
  svc_ = Service::open(dir_.path(), bounds, contacts);
  const std::string s1(64, 'c'), s2(64, 'd'), s3(64, 'e');
  // Three frames of 640, 640 and 9 bytes, never announced. The transfer is complete but can't
  // settle, so it keeps holding 3 of the strangers' 4 pieces.
  for (std::uint32_t i = 0; i < 3; ++i) {
    svc_->piece(s1, "51", TransferKind::kFile, i, 3, Bytes(i < 2 ? 640 : 9, 1), false, 1);
  }
  EXPECT_EQ(svc_->missing(s1, "51", 64), (Missing{3, {}}));
  // A frame of 9 bytes still counts as a full piece, which brings the strangers to exactly 4. The
  // next one, from s3, is refused.
  EXPECT_EQ(svc_->piece(s2, "52", TransferKind::kFile, 0, 1, Bytes(9, 1), false, 1),
            Arrival(Progress{1, 1}));
  EXPECT_EQ(svc_->piece(s3, "53", TransferKind::kFile, 0, 1, Bytes(9, 1), false, 1),
            Arrival(Corrupt{false}));

  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      // The same checks run again on a service that has to learn from disk what the strangers
      // hold.
      svc_ = Service::open(dir_.path(), bounds, contacts);
      svc_->sweep(2);
      EXPECT_EQ(svc_->piece(s3, "54", TransferKind::kFile, 0, 1, Bytes(9, 1), false, 2),
                Arrival(Corrupt{false}));
    }
    const std::string id = "6" + std::to_string(run);
    // Takes the 10 pieces a peer may have. Were the strangers' 4 counted in the same sum, 14 would
    // pass the 12 and this would be refused.
    const Bytes big = content(10 * 640);
    EXPECT_EQ(announce(id, TransferKind::kFile, big, true, nullptr, 2), Arrival(Progress{0, 10}));
    // The contacts' own bound still holds.
    EXPECT_EQ(announce(id + "1", TransferKind::kFile, content(3 * 640), true, nullptr, 2,
                       std::nullopt, kOther),
              Arrival(Corrupt{false}));
    // Gives the 10 pieces back, or the second run could not announce its own transfer.
    EXPECT_EQ(svc_->stop(kPeer, id), true);
  }
}

TEST_F(TransferInTest, AnnouncedSizeOutranksTheFrameCount) {
  const Bytes data = content(640 * 4 + 10);  // 5 pieces
  // Frames claiming 3 pieces came first; the announcement of 5 resets them.
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Sent to the service directly, since the helper would give the true total of 5.
    svc_->piece(kPeer, "f1", TransferKind::kFile, i, 3, frame(data, i), false, 1);
  }
  EXPECT_EQ(announce("f1", TransferKind::kFile, data, false), Arrival(Progress{0, 5}));
  EXPECT_FALSE(fs::exists(svc_->part_path(kPeer, "f1")));
  // The announcement has fixed the total at 5, so a frame that still claims 3 is refused even
  // though its bytes are right.
  EXPECT_EQ(svc_->piece(kPeer, "f1", TransferKind::kFile, 2, 3, frame(data, 2), false, 1),
            Arrival(Ignored{}));
  for (std::uint32_t i = 0; i < 4; ++i) piece("f1", TransferKind::kFile, data, i);
  const Arrival done = piece("f1", TransferKind::kFile, data, 4);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_EQ(read_file(std::get<Done>(done).path), std::string(data.begin(), data.end()));
}

TEST_F(TransferInTest, PieceWhoseWriteFailsIsNotCounted) {
  const Bytes data = qr::testing::jpeg_of_size(1500);
  announce("9a", TransferKind::kImage, data, false);
  // A folder where the partial file should be: every write fails.
  fs::create_directories(svc_->part_path(kPeer, "9a"));
  // The answer is Ignored and not Progress, so the sender's piece stays open and will be asked for
  // again.
  EXPECT_EQ(piece("9a", TransferKind::kImage, data, 0), Arrival(Ignored{}));
  EXPECT_EQ(svc_->missing(kPeer, "9a", 64), (Missing{3, {{0, 2}}}));
  // This removes a folder only when it is empty, so it also depends on the service having put
  // nothing inside.
  fs::remove(svc_->part_path(kPeer, "9a"));
  // The transfer goes on after the failed write without a new announcement.
  for (std::uint32_t i : {0u, 1u}) piece("9a", TransferKind::kImage, data, i);
  const Arrival done = piece("9a", TransferKind::kImage, data, 2);
  ASSERT_TRUE(std::holds_alternative<Done>(done));
  EXPECT_EQ(read_file(std::get<Done>(done).path), std::string(data.begin(), data.end()));
}

// Reads the process's own list on Linux. The iterator holds a descriptor itself, but it does so in
// each call, so two results can be compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Many transfers from several peers, one piece each, keep at most the cap
// of partial files open; each still completes with its last piece, and a
// transfer that has every piece keeps none, settled or not.
TEST_F(TransferInTest, OpenPartialFilesAreCappedAndGivenBackWhenComplete) {
  // Taken before the first piece, so descriptors of the test program itself don't count.
  const std::size_t before = open_descriptors();
  // Two pieces, the second of 10 bytes: after the first one each transfer is left half done.
  const Bytes data = content(kPieceBytes + 10, 3);
  constexpr int kPeers = 3;
  constexpr int kEach = 30;
  const auto peer_of = [](int p) { return std::string(64, static_cast<char>('a' + p)); };
  // The ids repeat from peer to peer, so this also needs transfers to be told apart by peer and id
  // together.
  const auto id_of = [](int i) { return "f" + std::to_string(100 + i); };
  for (int p = 0; p < kPeers; ++p) {
    for (int i = 0; i < kEach; ++i) {
      announce(id_of(i), TransferKind::kFile, data, true, nullptr, 1000, std::nullopt, peer_of(p));
      ASSERT_EQ(piece(id_of(i), TransferKind::kFile, data, 0, nullptr, 1000, peer_of(p)),
                Arrival(Progress{1, 2}));
    }
  }
  EXPECT_LE(open_descriptors(), before + kMaxKeptParts);
  for (int p = 0; p < kPeers; ++p) {
    for (int i = 0; i < kEach; ++i) {
      // Transfers whose file was closed to stay within the cap have to open it again here and add
      // to what it already holds.
      const Arrival done = piece(id_of(i), TransferKind::kFile, data, 1, nullptr, 1000, peer_of(p));
      ASSERT_TRUE(std::holds_alternative<Done>(done)) << p << " " << i;
      EXPECT_EQ(read_file(std::get<Done>(done).path), std::string(data.begin(), data.end()));
    }
  }
  EXPECT_EQ(open_descriptors(), before);

  // Frames before their announcement: complete, waiting for a size.
  for (std::uint32_t i : {0u, 1u}) piece("f1", TransferKind::kFile, data, i);
  // Both pieces are in but the size is unknown, so the transfer waits. It must not hold a
  // descriptor while it does.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(std::holds_alternative<Done>(announce("f1", TransferKind::kFile, data, true)));
}

TEST_F(TransferInTest, StateSurvivesANewServiceAndFirstSweepsReadTheDisk) {
  const Bytes data = content(640 * 70);
  announce("5e", TransferKind::kFile, data, true);
  // Stores pieces 0 to 65, two more than the 64 at which the state is saved.
  for (std::uint32_t i = 0; i < 66; ++i) piece("5e", TransferKind::kFile, data, i);
  // Frames nobody announced and no state: an orphan partial file.
  fs::create_directories(dir_.path() / "transfers-in" / kOther);
  // The stream is a temporary, so the file is written and closed by the end of the statement. The
  // torn state next to it must neither stop the reading of the disk nor give a request.
  std::ofstream(dir_.path() / "transfers-in" / kOther / "0d.part") << "old";
  std::ofstream(dir_.path() / "transfers-in" / kOther / "0e.state") << "{torn";

  // The new service is opened before the old one is released. Letting go of a service doesn't save
  // its state, which is why pieces 64 and 65 are asked for again although they were stored.
  svc_ = Service::open(dir_.path());
  // The state was saved at the 64th piece: 64 to 69 are asked for again.
  const std::int64_t now = 1000 + 13'000;
  // 13 s after the last piece, past the 12 s of quiet, so the request is due on the first sweep.
  const auto needs = svc_->sweep(now);
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].ranges, (std::vector<ranges::Range>{{64, 69}}));
  EXPECT_TRUE(fs::exists(dir_.path() / "transfers-in" / kOther / "0d.part"));  // not a week old

  svc_ = Service::open(dir_.path());
  // The orphan was written at the real time, not on the test's small clock. The time passed must
  // therefore lie over a week past today; 2'000'000'000'000 ms after 1970 falls in 2033.
  svc_->sweep(kIdleLimitMs + 2'000'000'000'000);
  EXPECT_FALSE(fs::exists(dir_.path() / "transfers-in" / kOther / "0d.part"));
  EXPECT_FALSE(fs::exists(svc_->state_path(kPeer, "5e")));
}

// A child applying frames is killed at random points, many times. After
// each kill what the state counts is in the partial file, and a new service
// asks again for at most the 63 pieces stored since the last save, plus the
// one whose save the kill cut short.
TEST_F(TransferInTest, KilledWhileApplyingResumesIdentical) {
  // 301 pieces, the last of 33 bytes.
  const Bytes data = content(640 * 300 + 33, 9);
  const Bytes key(32, 5);
  const std::string id = "c0ffee";
  // Opens a new service, so the answer comes from the files and not from memory. With no state on
  // disk, each piece counts as lacking. The limit of 1000 runs is more than 301 pieces can form.
  const auto lacking_now = [&] {
    svc_ = Service::open(dir_.path());
    std::vector<bool> lacking(301, true);
    if (const auto m = svc_->missing(kPeer, id, 1000)) {
      lacking.assign(301, false);
      for (const auto& r : m->ranges) {
        for (std::uint32_t i = r.start; i <= r.end; ++i) lacking[i] = true;
      }
    }
    return lacking;
  };
  // Pieces come 5 ms apart by the clock passed in: 200 a second.
  constexpr std::int64_t kStepMs = 5;
  // The orders and the numbers of frames repeat from run to run, but the moment at which the kill
  // strikes does not.
  std::mt19937 rng(11);
  std::size_t most_counted = 0;
  for (int round = 0; round < 25; ++round) {
    const unsigned seed = rng();
    // The child writes one byte after each applied piece, so the parent knows that at least that
    // many calls have returned.
    int tick[2];
    ASSERT_EQ(::pipe(tick), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(tick[0]);
      // The child starts from the disk with its own service, as a restarted program would, and not
      // from the copy the fork gave it.
      svc_ = Service::open(dir_.path());
      announce(id, TransferKind::kFile, data, true, &key, 1000, "r.bin");
      std::vector<std::uint32_t> order;
      // Piece 0 is left out of the child's list, so no child can finish the transfer and remove
      // the files the parent examines.
      for (std::uint32_t i = 1; i < 301; ++i) order.push_back(i);  // piece 0 comes last
      std::shuffle(order.begin(), order.end(), std::mt19937(seed));
      std::int64_t now = 1000;
      for (std::uint32_t i : order) {
        // The time is advanced before each call, so pieces reach the service at 1005, 1010 and so
        // on.
        piece(id, TransferKind::kFile, data, i, &key, now += kStepMs);
        if (::write(tick[1], "t", 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    // Killed once it has told of a random number of frames, while it goes on.
    ::close(tick[1]);
    // Between 1 and 299 of the child's 300 frames, so it is never asked to tell of more than it
    // sends.
    const std::size_t frames = 1 + seed % 299;
    char c;
    // Also ends when the child stops early. That works because the parent has closed its own
    // writing end; otherwise read would wait forever.
    for (std::size_t told = 0; told < frames && ::read(tick[0], &c, 1) == 1;) ++told;
    ::kill(child, SIGKILL);
    ::close(tick[0]);
    // The child has to be gone before the files are read, or it could still write between the two
    // looks at them.
    int status = 0;
    ::waitpid(child, &status, 0);

    const std::vector<bool> lacking = lacking_now();
    const fs::path part_path = svc_->part_path(kPeer, id);
    // If there is no partial file, this is the short marker text, which is too short to hold piece
    // 1, so nothing counts as stored.
    const std::string part = read_file(part_path);
    // The difference is unsigned. Should the state count more than the file holds, it wraps to a
    // huge number and the check below fails as well. One second of pieces 5 ms apart gives its
    // limit of 200.
    std::size_t on_disk = 0, counted = 0;
    for (std::uint32_t i = 1; i < 301; ++i) {
      // The expected bytes are enciphered, because the partial file holds pieces as they arrived
      // and they are deciphered only when the transfer settles.
      const Bytes want = frame(data, i, &key, id);
      const bool there = part.size() >= i * 640 + want.size() &&
                         std::memcmp(want.data(), part.data() + i * 640, want.size()) == 0;
      on_disk += there;
      if (!lacking[i]) {
        ++counted;
        // The rule under test: a piece may be on disk without being counted, but never counted
        // without being on disk.
        EXPECT_TRUE(there) << i;
      }
    }
    // The state is saved at least once a second of pieces (64 at least).
    ASSERT_LE(on_disk - counted, static_cast<std::size_t>(1000 / kStepMs)) << round;
    most_counted = std::max(most_counted, counted);
    // Blank what the state does not count, so the next round is measured
    // on its own writes.
    std::fstream f(part_path, std::ios::in | std::ios::out | std::ios::binary);
    // Stops at once when the file could not be opened, as after a kill before the first write.
    for (std::uint32_t i = 1; i < 301 && f; ++i) {
      // Pieces the state counts must keep their bytes, and what lies past the end of the file
      // needs no blanking.
      if (!lacking[i] || part.size() <= i * 640) continue;
      f.seekp(i * 640);
      // The minimum keeps the file from growing. If it has its full 192033 bytes, piece 300 starts
      // at 192000 and only 33 are written.
      f.write(std::string(std::min<std::size_t>(640, part.size() - i * 640), '\0').data(),
              std::min<std::size_t>(640, part.size() - i * 640));
    }
  }
  // Without this the test could pass with a state that never counts anything.
  EXPECT_GT(most_counted, 0u);  // the children got somewhere before they died

  const std::vector<bool> lacking = lacking_now();
  // No child ever sent piece 0, so at least one piece is left and the loop below has a last answer
  // to check.
  EXPECT_TRUE(lacking[0]);
  Arrival last;
  // Sends only what the state lacks and announces nothing again. The digest, key and name needed
  // to finish must therefore come from the saved state.
  for (std::uint32_t i = 0; i < 301; ++i) {
    if (lacking[i]) last = piece(id, TransferKind::kFile, data, i, &key);
  }
  ASSERT_TRUE(std::holds_alternative<Done>(last));
  EXPECT_EQ(read_file(std::get<Done>(last).path), std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace ostrelid::chat::transfer_in
