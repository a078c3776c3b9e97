// The attachment commands' bodies on a real core (its chat database and
// facade): the stored-line lookup and its guard, the bytes, copies into
// Downloads, the opener and the sends' refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/chat/messenger/testing/chat_stack.h"
#include "core/qr/testing/pictures.h"
#include "desktop/commands/attachments.h"
#include "desktop/tests/test_dir.h"
#include "engine/net/testing/test_helpers.h"

namespace ostrelid::attachments {
namespace {

namespace fs = std::filesystem;
using chat::ChatLine;
using chat::Kind;
using chat::messenger::testing::ChatStack;
using conversations::ChatFailure;

using ostrelid::testing::put;
using ostrelid::testing::slurp;

// A real chat stack with its tasks off, one contact, and a Downloads folder and opener of its own.
// Tests write files to disk and store lines that name them, then call media, file_save and
// file_open on those lines. HOME and PATH are set for the whole process, so SetUp sets both again
// for each test.
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    put(fs::path(home_.path()) / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    // A recording stand-in for the desktop's opener, first on PATH.
    put(bin() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args.tmp\"\n"
                            "mv \"$0.args.tmp\" \"$0.args\"\n");
    // The script has to be executable to be run from PATH. It writes to a temporary name and
    // renames it, so a reader does not meet a half-written record.
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    // The system folders stay behind bin(), as the script calls mv.
    setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);

    server_ = chat::messenger::testing::test_server();
    chat::messenger::testing::ChatStackOptions options;
    options.servers = {chat::messenger::testing::entry(*server_)};
    options.tasks = false;
    stack_ = ChatStack::open(rt_, data_.path(), options);
    ASSERT_TRUE(stack_);
    c_ = conversations::Conversations::make(stack_->shared_session(), stack_->shared_messenger());
    ASSERT_TRUE(stack_->session().restore_contact(peer_, "Peer", false));
  }
  void TearDown() override {
    // Shares the session and messenger of the stack, so it lets go of them first.
    c_.reset();
    stack_.reset();
  }

  fs::path bin() const { return fs::path(home_.path()) / "bin"; }
  fs::path data() const { return fs::path(data_.path()); }
  fs::path downloads() const { return fs::path(home_.path()) / "Downloads"; }
  fs::path opened_record() const { return bin() / "xdg-open.args"; }

  // line stores a line of the peer's conversation (or another's).
  void line(const std::string& id, Kind kind, std::optional<fs::path> path,
            std::string text = "x", const std::string& thread = "") {
    ChatLine l = ChatLine::make(id, false, std::move(text), 1000);
    l.kind = kind;
    // Marks the attachment as whole, so no line here counts as a running transfer.
    l.progress = 1;
    // Files as well as photos keep their path in image_path; without one the field stays as made.
    if (path) l.image_path = path->string();
    ASSERT_TRUE(stack_->messenger().history()->store().upsert(thread.empty() ? peer_ : thread, l));
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  Result<std::vector<std::uint8_t>> media_of(const std::string& id) {
    return run(media(c_, data(), peer_, id));
  }
  Result<std::string> save(const std::string& id) { return run(file_save(c_, data(), peer_, id)); }
  Result<Outcome> open(const std::string& id) { return run(file_open(c_, data(), peer_, id)); }

  // The opener's one argument once it ran, or none within a few seconds.
  std::optional<std::string> opened_with() {
    // The opener runs as its own process, so its record is waited for, up to 5 seconds.
    if (!qn::net::testing::wait_for([&] { return fs::exists(opened_record()); }, 5000)) {
      return std::nullopt;
    }
    std::ifstream in(opened_record());
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    // Removed, so that a later look finds a new launch and not this one.
    fs::remove(opened_record());
    // Returned in place of the path, this text makes the caller's comparison fail and shows the
    // count.
    if (count != "1") return "argument count " + count;
    return arg;
  }

  ostrelid::testing::TestDir home_;
  ostrelid::testing::TestDir data_;
  ostrelid::testing::TestDir outside_;
  runtime::Runtime rt_{4};
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  std::unique_ptr<ChatStack> stack_;
  std::shared_ptr<conversations::Conversations> c_;
  const std::string peer_ = std::string(64, 'b');
};

// Runs media, save and open over the same lines and expects one verdict from the three. A line of
// text, an unknown id or another conversation's line is no_such_person; a line whose path is
// missing or does not resolve to a file within the attachment folders is empty.
TEST_F(Attachments, TheLookupServesOnlyFilesOfTheAttachmentFolders) {
  const fs::path photo = data() / "chat-images" / peer_ / "p1.jpg";
  // A real picture, because a photo line opens only with picture content.
  const auto picture = qr::testing::jpeg(qr::testing::canvas(16, 16));
  const std::string jpeg(picture.begin(), picture.end());
  put(photo, jpeg);
  const fs::path secret = fs::path(outside_.path()) / "secret.txt";
  put(secret, "the user's own file");
  put(data() / "settings.json", "{}");
  fs::create_directories(data() / "chat-files");
  fs::create_symlink(secret, data() / "chat-files" / "out.txt");
  fs::create_symlink(photo, data() / "chat-files" / "in.jpg");
  // Through this link, dir/secret.txt ends in an ordinary file, so the guard has to resolve the
  // whole path and not just its last part.
  fs::create_symlink(outside_.path(), data() / "chat-files" / "dir");

  line("00000000000000a1", Kind::kText, std::nullopt);
  line("00000000000000a2", Kind::kImage, photo);
  line("00000000000000a3", Kind::kImage, data() / "chat-images" / "gone.jpg");
  line("00000000000000a4", Kind::kFile, data() / "settings.json");
  line("00000000000000a5", Kind::kFile, data() / "chat-files" / "out.txt");
  line("00000000000000a6", Kind::kFile, data() / "chat-files" / "in.jpg", "in.jpg");
  // Starts with the attachment folder as text, yet leads to settings.json in the data folder.
  line("00000000000000a7", Kind::kFile, data() / "chat-files" / ".." / "settings.json");
  line("00000000000000a8", Kind::kFile, std::nullopt);
  line("00000000000000a9", Kind::kFile, data() / "chat-files" / "dir" / "secret.txt");
  line("00000000000000b1", Kind::kFile, secret);
  line("00000000000000b2", Kind::kFile, data() / "chat-files");
  // The same photo that a2 serves, but stored under another key; the lookup goes by the peer asked
  // for.
  line("00000000000000b3", Kind::kImage, photo, "x", std::string(64, 'c'));

  // An empty failure means the line is served.
  struct Row {
    std::string id;
    std::optional<ChatFailure> failure;
  } rows[] = {
      {"00000000000000a1", ChatFailure::no_such_person()},  // a TEXT line
      {"00000000000000b3", ChatFailure::no_such_person()},  // another conversation's
      {"00000000000000zz", ChatFailure::no_such_person()},
      {"00000000000000a3", ChatFailure::empty()},  // its file deleted
      {"00000000000000a4", ChatFailure::empty()},  // another folder of the data directory
      {"00000000000000a5", ChatFailure::empty()},  // a link out of the folders
      {"00000000000000a7", ChatFailure::empty()},
      {"00000000000000a8", ChatFailure::empty()},
      {"00000000000000a9", ChatFailure::empty()},
      {"00000000000000b1", ChatFailure::empty()},
      {"00000000000000b2", ChatFailure::empty()},
      {"00000000000000a2", std::nullopt},
      {"00000000000000a6", std::nullopt},  // a link to a file inside
  };
  for (const auto& row : rows) {
    auto bytes = media_of(row.id);
    auto saved = save(row.id);
    auto opened = open(row.id);
    if (row.failure) {
      // One success among the three is enough to fail the row.
      ASSERT_FALSE(bytes || saved || opened) << row.id;
      EXPECT_EQ(bytes.error(), *row.failure) << row.id;
      EXPECT_EQ(saved.error(), *row.failure) << row.id;
      EXPECT_EQ(opened.error(), *row.failure) << row.id;
      continue;
    }
    ASSERT_TRUE(bytes && saved && opened) << row.id;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), jpeg);
    // saved holds a full path, and joining a folder with an absolute path gives the latter
    // unchanged.
    EXPECT_EQ(slurp(downloads() / *saved), jpeg);
    EXPECT_EQ(*opened, Outcome::kOpened);
    // For the link in.jpg the opener gets the photo's path too: the resolved target is passed on,
    // not the link.
    EXPECT_EQ(opened_with(), photo.string());
  }
  EXPECT_FALSE(fs::exists(downloads() / "out.txt"));
  EXPECT_EQ(slurp(secret), "the user's own file");
}

TEST_F(Attachments, SavedCopiesTakeTheLinesNames) {
  put(data() / "chat-images" / "abc.jpg", "photo");
  put(data() / "chat-files" / "f1-a b.txt", "file");
  // A photo's text is a caption, so its copy is named from the id: abc gives ostrelid-abc.jpg. A
  // file's text is its name, and the copy drops the f1- that the stored name starts with.
  line("abc", Kind::kImage, data() / "chat-images" / "abc.jpg", "📷 Photo");
  line("00000000000000f1", Kind::kFile, data() / "chat-files" / "f1-a b.txt", "a b.txt");
  // Each answers the copy's path.
  EXPECT_EQ(save("abc").value(), (downloads() / "ostrelid-abc.jpg").string());
  EXPECT_EQ(save("abc").value(), (downloads() / "ostrelid-abc (2).jpg").string());
  EXPECT_EQ(save("00000000000000f1").value(), (downloads() / "a b.txt").string());
  EXPECT_EQ(save("00000000000000f1").value(), (downloads() / "a b (2).txt").string());
  EXPECT_EQ(slurp(downloads() / "a b (2).txt"), "file");
  EXPECT_EQ(slurp(downloads() / "ostrelid-abc (2).jpg"), "photo");

  // No Downloads folder configured.
  put(fs::path(home_.path()) / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  // The changed setting takes effect at once; the folder found by the earlier saves is not kept.
  EXPECT_EQ(save("abc").error(), ChatFailure::store("unknown path"));
}

TEST_F(Attachments, WhatWouldRunIsSavedNotOpened) {
  const auto picture = [] {
    const auto b = qr::testing::jpeg(qr::testing::canvas(16, 16));
    return std::string(b.begin(), b.end());
  };
  // The refused rows vary name and content: Setup.EXE has capitals and a trailing space, page.html
  // holds plain markup, and notes has no ending but starts with #!. The photo named setup.exe
  // opens, since it is stored as an id with .jpg and holds a picture; archive opens with no ending
  // at all.
  struct Row {
    std::string id;
    Kind kind;
    std::string name;
    std::string bytes;
    Outcome want;
  } rows[] = {
      {"00000000000000c1", Kind::kFile, "notes.txt", "words", Outcome::kOpened},
      {"00000000000000c2", Kind::kFile, "archive", "more words", Outcome::kOpened},
      {"00000000000000c3", Kind::kImage, "setup.exe", picture(), Outcome::kOpened},
      {"00000000000000c4", Kind::kFile, "Setup.EXE ", "MZ...", Outcome::kSavedInstead},
      {"00000000000000c5", Kind::kFile, "page.html", "<p>hi</p>", Outcome::kSavedInstead},
      {"00000000000000c6", Kind::kFile, "notes", "#!/bin/sh\necho hi\n", Outcome::kSavedInstead},
  };
  for (const auto& row : rows) {
    // Stored where the program stores each: a photo under its id.
    const fs::path stored = row.kind == Kind::kImage
                                ? data() / "chat-images" / (row.id + ".jpg")
                                : data() / "chat-files" / (row.id + "-" + row.name);
    put(stored, row.bytes);
    line(row.id, row.kind, stored, row.name);
    auto got = open(row.id);
    ASSERT_TRUE(got) << row.id << ": " << got.error().text();
    EXPECT_EQ(*got, row.want) << row.id;
    if (row.want == Outcome::kOpened) {
      EXPECT_EQ(opened_with(), stored.string()) << row.id;
    } else {
      // The line's name passes through downloads_name before it is used in Downloads, so the
      // expected path does too.
      EXPECT_EQ(slurp(downloads() / downloads_name(row.name)), row.bytes) << row.id;
      EXPECT_FALSE(fs::exists(opened_record())) << row.id;
    }
  }
  // Without an opener on PATH.
  setenv("PATH", home_.path().c_str(), 1);
  // c1 is still stored from the loop; with HOME alone on PATH there is no opener, which is an
  // outcome and not an error.
  EXPECT_EQ(open("00000000000000c1").value(), Outcome::kNoApp);
}

// A photo line opens only a picture: whatever else a peer sent as a photo
// is saved to Downloads instead, as a file that would run is.
TEST_F(Attachments, APhotoThatIsNoPictureIsSavedNotOpened) {
  int n = 0;
  for (const auto& row : qr::testing::suspect_photos()) {
    const std::string id = "00000000000000d" + std::to_string(++n);
    const fs::path stored = data() / "chat-images" / peer_ / (id + ".jpg");
    const std::string bytes(row.bytes.begin(), row.bytes.end());
    put(stored, bytes);
    line(id, Kind::kImage, stored, "📷 Photo");
    auto got = open(id);
    ASSERT_TRUE(got) << row.what << ": " << got.error().text();
    // A format is set where the bytes count as a picture; those rows must open.
    if (row.format) {
      EXPECT_EQ(*got, Outcome::kOpened) << row.what;
      EXPECT_EQ(opened_with(), stored.string()) << row.what;
      continue;
    }
    EXPECT_EQ(*got, Outcome::kSavedInstead) << row.what;
    EXPECT_EQ(slurp(downloads() / ("ostrelid-" + id + ".jpg")), bytes) << row.what;
    EXPECT_FALSE(fs::exists(opened_record())) << row.what;
  }
  // A picture stored under a name the opener takes for a disk image, as
  // restores once named photos, is saved too.
  const auto jpeg = qr::testing::jpeg(qr::testing::canvas(16, 16));
  // The bytes are a JPEG here, so the .img ending alone decides.
  const fs::path disk_image = data() / "chat-images" / "00000000000000e1.img";
  put(disk_image, std::string(jpeg.begin(), jpeg.end()));
  line("00000000000000e1", Kind::kImage, disk_image, "📷 Photo");
  EXPECT_EQ(open("00000000000000e1").value(), Outcome::kSavedInstead);
  // The copy is named with .jpg, not with the .img of the stored file.
  EXPECT_TRUE(fs::exists(downloads() / "ostrelid-00000000000000e1.jpg"));
  EXPECT_FALSE(fs::exists(opened_record()));
}

}  // namespace
}  // namespace ostrelid::attachments
