// Backup and restore between two profiles on real SQLite files, through the
// backup text and its archive; the merge rules of a restore.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/backup/archive.h"
#include "core/chat/photo.h"
#include "core/conversations/tests/fixture.h"
#include "core/qr/testing/pictures.h"

namespace ostrelid::conversations {
namespace {

using chat::Kind;
using chat::store::CallRecord;
using chat::store::Direction;
using testing::key;

// Reads in binary so that bytes compare exactly. A file that cannot be opened yields an empty
// string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat does not follow links, so a link left at the path would show its own mode and not that of
// its target. The mask drops the file type and keeps the permission bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Two profiles, a source and a destination, share one server and one temporary directory. The
// runtime, directory and server are declared before the stacks so that they outlive them on
// teardown.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chat::messenger::testing::test_server();
    src_ = std::make_unique<testing::OneStack>(rt_, dir_.path() + "/src", *server_);
    dst_ = std::make_unique<testing::OneStack>(rt_, dir_.path() + "/dst", *server_);
    ASSERT_TRUE(src_->stack && dst_->stack);
    // Only the path is set here; the directory is not made, so a test can tell whether a restore
    // created it.
    pictures_ = dir_.path() + "/dst/data/images";
  }
  // Reaches the store beneath the facade, so tests can plant rows and read results without the
  // facade's own checks.
  chat::store::ChatStore& store(testing::OneStack& s) {
    return s.stack->messenger().history()->store();
  }
  // through_archive: the backup of src as the import reads it back.
  std::pair<backup::Data, PictureMap> through_archive() {
    // The expectations here are EXPECT and not ASSERT because ASSERT needs a function that returns
    // void.
    auto taken = src_->conversations->backup();
    EXPECT_TRUE(taken);
    // The files are all read before any span is taken: the spans point into these strings, and a
    // growing vector could move them. The vector must also live until the archive is built.
    std::vector<std::string> held;
    for (const auto& [id, path] : taken->second) held.push_back(slurp(path));
    std::vector<backup::Photo> photos;
    for (std::size_t i = 0; i < held.size(); ++i) {
      photos.push_back({taken->second[i].first,
                        std::span(reinterpret_cast<const std::uint8_t*>(held[i].data()),
                                  held[i].size())});
    }
    auto archive = backup::archive(backup::encode(taken->first), photos);
    auto opened = backup::unarchive(archive);
    EXPECT_TRUE(opened);
    auto data = backup::decode(opened->text);
    EXPECT_TRUE(data);
    return {*data, opened->photos};
  }

  runtime::Runtime rt_{4};
  qn::net::testing::TempDir dir_;
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<testing::OneStack> src_, dst_;
  std::string pictures_;
};

TEST_F(Backup, AProfileRestoredIntoAnEmptyOneHasTheSameChatData) {
  src_->befriend(key('a'), "Ann");
  // The last argument marks Bo as verified while Ann is not, so the check at the end can tell
  // whether the flag survives for each.
  ASSERT_TRUE(src_->stack->session().restore_contact(key('b'), "Bo", true));
  src_->put(key('a'), "00000000000000a1", 1'000'000);
  src_->put(key('a'), "00000000000000a2", 2'000'000, true);
  std::filesystem::create_directories(dir_.path() + "/src/chat-images");
  const std::string photo = dir_.path() + "/src/chat-images/photo.jpg";
  const auto jpeg = qr::testing::jpeg(qr::testing::canvas(16, 16));
  std::ofstream(photo, std::ios::binary) << std::string(jpeg.begin(), jpeg.end());
  ChatLine pic = ChatLine::make("00000000000000a3", false, "📷 Photo", 3000);
  pic.at_us = 3'000'000;
  pic.kind = Kind::kImage;
  pic.image_path = photo;
  ASSERT_TRUE(store(*src_).upsert(key('a'), pic));
  ChatLine gone = ChatLine::make("00000000000000a4", false, "disappearing", 4000);
  gone.at_us = 4'000'000;
  // A lifetime above zero makes this a disappearing line, which the backup leaves out.
  gone.ttl_sec = 60;
  ASSERT_TRUE(store(*src_).upsert(key('b'), gone));
  ChatLine lost = pic;  // its file was deleted from disk
  lost.id = "00000000000000a5";
  lost.at_us = 5'000'000;
  lost.image_path = dir_.path() + "/src/chat-images/deleted.jpg";
  ASSERT_TRUE(store(*src_).upsert(key('a'), lost));
  // A link in the folders to a file outside them is left out like a lost
  // file; so is a file outside named directly.
  const std::string outside = dir_.path() + "/outside.jpg";
  std::ofstream(outside) << "the user's own file";
  std::filesystem::create_symlink(outside, dir_.path() + "/src/chat-images/link.jpg");
  ChatLine linked = pic;
  linked.id = "00000000000000a6";
  linked.at_us = 6'000'000;
  linked.image_path = dir_.path() + "/src/chat-images/link.jpg";
  ASSERT_TRUE(store(*src_).upsert(key('a'), linked));
  // This line keeps the time of the linked one, so two lines tie. The walk further down compares
  // by position and needs both stores to order the tie alike.
  ChatLine plain = linked;
  plain.id = "00000000000000a7";
  plain.image_path = outside;
  ASSERT_TRUE(store(*src_).upsert(key('a'), plain));
  ASSERT_TRUE(store(*src_).insert_call({"c1", key('a'), Direction::kDialed, 7'000'000, 12}));
  ASSERT_TRUE(store(*src_).set_unread(key('b'), 3));
  ASSERT_TRUE(store(*src_).write_timer(key('b'), Timer{3600, 2}));

  auto [data, photos] = through_archive();
  // Seven lines were stored and a4 is dropped. Lines a5, a6 and a7 still travel, without their
  // pictures, which leaves a3 as the single photo.
  EXPECT_EQ(data.messages.size(), 6u);  // not the disappearing line
  EXPECT_EQ(photos.size(), 1u);

  auto restored = dst_->conversations->restore(data, photos, pictures_);
  ASSERT_TRUE(restored);
  // Six messages, one call, and the two contacts Ann and Bo.
  EXPECT_EQ(*restored, (Restored{6, 1, 2}));

  auto lines = store(*dst_).load_all();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 6u);
  auto src_lines = store(*src_).load_all();
  // The index moves on only for lines that were backed up; counting the skipped a4 would pair each
  // later line with the wrong one.
  std::size_t i = 0;
  for (const auto& [thread, line] : *src_lines) {
    if (line.ttl_sec > 0) continue;
    const auto& [got_thread, got] = (*lines)[i++];
    EXPECT_EQ(got_thread, thread);
    ChatLine want = line;
    // The restored picture lives under a new path, named by the line's id, with owner-only modes
    // on the file and its directory. The new path is then copied into the expected line so that
    // the whole-line comparison covers the other fields.
    if (want.id == "00000000000000a3") {
      ASSERT_TRUE(got.image_path);
      EXPECT_EQ(*got.image_path, pictures_ + "/00000000000000a3.jpg");
      EXPECT_EQ(slurp(*got.image_path), slurp(photo));
      EXPECT_EQ(mode_of(*got.image_path), 0600u);
      EXPECT_EQ(mode_of(pictures_), 0700u);
      want.image_path = got.image_path;
    } else {
      // A line whose picture was not carried must come back with no path, not with the source
      // profile's path.
      want.image_path.reset();
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(*store(*dst_).load_calls(), *store(*src_).load_calls());
  EXPECT_EQ(*store(*dst_).load_unread(), *store(*src_).load_unread());
  EXPECT_EQ(*store(*dst_).load_timers(), *store(*src_).load_timers());
  auto contacts = dst_->stack->session().contacts();
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(dst_->stack->session().name_of(key('b')), "Bo");
  for (const auto& c : contacts) EXPECT_EQ(c.verified, c.key == key('b'));

  // Restoring the same data again finds the ids and contacts present, so the counts are zero and
  // no line is doubled.
  auto again = dst_->conversations->restore(data, photos, pictures_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Restored{0, 0, 0}));
  EXPECT_EQ(store(*dst_).load_all()->size(), 6u);
}

TEST_F(Backup, UnreadAndTimersMergeByTheirRules) {
  ASSERT_TRUE(store(*dst_).set_unread(key('1'), 5));
  ASSERT_TRUE(store(*dst_).set_unread(key('2'), 5));
  backup::Data data;
  // The larger count wins: 5 against 3 stays 5, 5 against 7 becomes 7, and a conversation without
  // a count takes the backup's 1.
  data.unread = {{key('1'), 3}, {key('2'), 7}, {key('3'), 1}};
  // A stored timer with the higher second number stays, as 60,2 does against 30,1. When the second
  // numbers are equal, the shorter non-zero first number wins: 60 against 30 gives 30, and 0
  // against 3600 gives 3600. With nothing stored, the backup's timer is taken.
  struct TimerCase {
    char k;
    std::optional<Timer> stored;
    Timer backed;
    Timer want;
  } timers[] = {
      {'4', Timer{60, 2}, Timer{30, 1}, Timer{60, 2}},
      {'5', Timer{0, 2}, Timer{3600, 2}, Timer{3600, 2}},
      {'6', Timer{60, 2}, Timer{30, 2}, Timer{30, 2}},
      {'7', Timer{60, 2}, Timer{0, 2}, Timer{60, 2}},
      {'8', Timer{30, 2}, Timer{60, 2}, Timer{30, 2}},
      {'9', std::nullopt, Timer{60, 1}, Timer{60, 1}},
  };
  for (const auto& t : timers) {
    if (t.stored) ASSERT_TRUE(store(*dst_).write_timer(key(t.k), *t.stored));
    data.timers[key(t.k)] = t.backed;
  }
  // The second number is higher than in the other rows, so if this timer is ignored it is because
  // of its key.
  data.timers["not a key"] = Timer{60, 9};
  ASSERT_TRUE(dst_->conversations->restore(data, {}, pictures_));
  auto unread = *store(*dst_).load_unread();
  EXPECT_EQ(unread[key('1')], 5);
  EXPECT_EQ(unread[key('2')], 7);
  EXPECT_EQ(unread[key('3')], 1);
  for (const auto& t : timers) EXPECT_EQ(*dst_->conversations->timer(key(t.k)), t.want) << t.k;
  EXPECT_FALSE(store(*dst_).timer("not a key")->has_value());
}

TEST_F(Backup, DuplicatesBadNamesAndPlantedLinks) {
  std::filesystem::create_directories(pictures_);
  const std::string outside = dir_.path() + "/outside";
  std::ofstream(outside) << "keep me";
  // The link sits exactly where the picture of b1 will be written. Writing through it would
  // overwrite the outside file.
  std::filesystem::create_symlink(outside, pictures_ + "/00000000000000b1.img");
  // This id is already stored under another conversation than the backup names; the stored line
  // must win and stay where it is.
  ASSERT_TRUE(store(*dst_).upsert(key('c'), ChatLine::make("00000000000000e1", false, "x", 1)));

  auto message = [](std::string thread, std::string id, std::string text,
                    std::optional<std::string> image) {
    return backup::Message{std::move(thread), ChatLine::make(std::move(id), false, std::move(text), 1),
                           std::move(image)};
  };
  // With .img added the file name would have 129 characters. The restore keeps such a line but
  // gives it no picture.
  const std::string long_id(125, 'f');
  backup::Data data;
  data.messages = {
      message(key('a'), "00000000000000b1", "first copy", "p1"),
      message(key('b'), "00000000000000b1", "second copy", "p2"),
      message(key('a'), "00000000000000e1", "stored elsewhere", std::nullopt),
      message("not a key", "00000000000000b2", "no conversation", std::nullopt),
      message(key('a'), long_id, "name too long", "p1"),
      message(key('a'), "bad/id", "slash", "p1"),
      message(key('a'), "00000000000000b3", "picture missing", "absent"),
  };
  data.calls = {{"c1", key('a'), Direction::kMissed, 1, 0}, {"c1", key('a'), Direction::kDialed, 2, 5}};
  PictureMap photos{{"p1", {'o', 'n', 'e'}}, {"p2", {'t', 'w', 'o'}}};
  auto restored = dst_->conversations->restore(data, photos, pictures_);
  ASSERT_TRUE(restored);
  // Of seven messages four are added: the first b1, the long id, the id with a slash, and b3. The
  // second b1, the stored e1 and the message under a bad key do not count. The two calls share an
  // id, so one is added.
  EXPECT_EQ(*restored, (Restored{4, 1, 0}));

  auto first = store(*dst_).load_message("00000000000000b1");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->thread, key('a'));
  EXPECT_EQ((*first)->line.text, "first copy");
  const std::string written = pictures_ + "/00000000000000b1.img";
  EXPECT_EQ(slurp(written), "one");
  // The link itself was replaced by a regular file, and the outside file kept its content.
  EXPECT_FALSE(std::filesystem::is_symlink(written));
  EXPECT_EQ(slurp(outside), "keep me");
  EXPECT_EQ((*store(*dst_).load_message("00000000000000e1"))->thread, key('c'));
  // An id that cannot serve as a file name, or a picture absent from the map, costs the line its
  // picture but not its place in the history.
  for (const std::string id : {long_id, std::string("bad/id"), std::string("00000000000000b3")}) {
    auto line = store(*dst_).load_message(id);
    ASSERT_TRUE(line && *line) << id;
    EXPECT_FALSE((*line)->line.image_path) << id;
  }
  auto calls = *store(*dst_).load_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].direction, Direction::kMissed);
  // One file in the directory shows that the duplicate's picture was not written and that no
  // temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pictures_),
                          std::filesystem::directory_iterator()),
            1);
}

// A photo in a backup is kept only when it is a picture, under the ending of
// the picture it is; what else a line carried keeps its name.
TEST_F(Backup, RestoredPhotosAreNamedByTheirPictureAndKeptOnlyWhenTheyAreOne) {
  backup::Data data;
  PictureMap photos;
  const auto rows = qr::testing::suspect_photos();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ChatLine line = ChatLine::make("00000000000000c" + std::to_string(i), false, "📷 Photo", 1);
    line.kind = Kind::kImage;
    // The backup name ends in .img for each row, so the ending checked later has to come from the
    // bytes.
    const std::string image = line.id + ".img";
    data.messages.push_back(backup::Message{key('a'), line, image});
    photos[image] = rows[i].bytes;
  }
  // These bytes are no picture, but the line is a file and not an image, so they must be kept
  // under the name from the backup.
  ChatLine file = ChatLine::make("00000000000000f1", false, "notes.txt", 1);
  file.kind = Kind::kFile;
  data.messages.push_back(backup::Message{key('a'), file, "00000000000000f1.img"});
  photos["00000000000000f1.img"] = {'n', 'o', 't', 'e', 's'};

  auto restored = dst_->conversations->restore(data, photos, pictures_);
  ASSERT_TRUE(restored);
  // A rejected picture does not reject its line, so the rows and the extra file line all count.
  EXPECT_EQ(restored->messages, rows.size() + 1);
  // Starts at one for the file line, whose bytes are kept without being a picture.
  std::size_t kept = 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = "00000000000000c" + std::to_string(i);
    auto got = store(*dst_).load_message(id);
    ASSERT_TRUE(got && *got) << rows[i].what;
    const auto& path = (*got)->line.image_path;
    if (!rows[i].format) {
      EXPECT_FALSE(path) << rows[i].what;
      continue;
    }
    ++kept;
    const char* ending = chat::photo::extension_of(*rows[i].format);
    ASSERT_TRUE(path) << rows[i].what;
    EXPECT_EQ(*path, pictures_ + "/" + id + ending) << rows[i].what;
    EXPECT_EQ(slurp(*path), std::string(rows[i].bytes.begin(), rows[i].bytes.end()));
  }
  EXPECT_EQ((*store(*dst_).load_message("00000000000000f1"))->line.image_path,
            pictures_ + "/00000000000000f1.img");
  // The count also proves that rejected photos left nothing on disk.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pictures_),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(kept));
}

TEST_F(Backup, ARestoreWritesItsLinesInBatches) {
  backup::Data data;
  for (int i = 0; i < 1000; ++i) {
    // Sixteen hex digits and the terminating zero; the last id, for 999, ends in 3e7.
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    ChatLine l = ChatLine::make(id, i % 2 == 0, "line", 1);
    l.at_us = 1000 + i;
    // The remainder spreads the lines over the conversations a, b and c in turn, so neighbouring
    // lines belong to different ones.
    data.messages.push_back({key('a' + i % 3), l, std::nullopt});
  }
  auto restored = dst_->conversations->restore(data, {}, pictures_);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->messages, 1000u);
  EXPECT_EQ(store(*dst_).all_ids()->size(), 1000u);
  // No transaction is left open.
  EXPECT_TRUE(store(*dst_).execute("BEGIN"));
  // SQLite refuses a BEGIN inside an open transaction, so the line above would fail if a batch had
  // not been closed. This ends the transaction that the check itself began.
  EXPECT_TRUE(store(*dst_).execute("COMMIT"));
  // No message named a picture, so the restore had no reason to create the directory.
  EXPECT_FALSE(std::filesystem::exists(pictures_));
}

}  // namespace
}  // namespace ostrelid::conversations
