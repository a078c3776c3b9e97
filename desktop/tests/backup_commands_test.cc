// The backup bodies on real cores: a history sealed into the user's folder
// and restored into an empty profile, its photos served again by the
// attachment lookup; every way a chosen file fails to open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/backup/archive.h"
#include "core/backup/sealed.h"
#include "core/backup/text.h"
#include "core/transfer/transfer.h"
#include "core/chat/messenger/testing/chat_stack.h"
#include "core/qr/testing/pictures.h"
#include "desktop/commands/attachments.h"
#include "desktop/commands/backup.h"
#include "desktop/tests/test_dir.h"

namespace ostrelid::backup_commands {
namespace {

namespace fs = std::filesystem;
using chat::ChatLine;
using chat::Kind;
using chat::messenger::testing::ChatStack;
using Kinds = BackupFailure::Kind;

std::vector<std::uint8_t> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Profile {
  ostrelid::testing::TestDir dir;
  std::unique_ptr<ChatStack> stack;
  std::shared_ptr<conversations::Conversations> c;
  fs::path data() const { return fs::path(dir.path()); }
};

class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    server_ = chat::messenger::testing::test_server();
    open(src_);
    open(dst_);
  }
  void TearDown() override {
    for (Profile* p : {&src_, &dst_}) {
      p->c.reset();
      p->stack.reset();
    }
  }
  void open(Profile& p) {
    chat::messenger::testing::ChatStackOptions options;
    options.servers = {chat::messenger::testing::entry(*server_)};
    options.tasks = false;
    p.stack = ChatStack::open(rt_, p.dir.path(), options);
    ASSERT_TRUE(p.stack);
    p.c = conversations::Conversations::make(p.stack->shared_session(), p.stack->shared_messenger());
  }
  // seed: 5 messages (3 of them photos), 2 calls, 1 contact.
  void seed() {
    auto& store = src_.stack->messenger().history()->store();
    ASSERT_TRUE(src_.stack->session().restore_contact(peer_, "Peer", false));
    for (int i = 0; i < 5; ++i) {
      const std::string id = "00000000000000a" + std::to_string(i);
      ChatLine l = ChatLine::make(id, i % 2 == 0, "line " + id, 1000 + i);
      l.at_us = (1000 + i) * 1000;
      if (i < 3) {
        const fs::path photo = src_.data() / "chat-images" / peer_ / (id + ".jpg");
        fs::create_directories(photo.parent_path());
        const auto picture = qr::testing::jpeg_of_size(1000 * (i + 1), i);
        std::ofstream(photo, std::ios::binary)
            << std::string(picture.begin(), picture.end());
        l.kind = Kind::kImage;
        l.progress = 1;
        l.image_path = photo.string();
      }
      ASSERT_TRUE(store.upsert(peer_, l));
    }
    ASSERT_TRUE(store.insert_call({"c1", peer_, chat::store::Direction::kDialed, 7'000'000, 12}));
    ASSERT_TRUE(store.insert_call({"c2", peer_, chat::store::Direction::kMissed, 8'000'000, 0}));
  }
  fs::path folder() const { return fs::path(home_.path()) / "Downloads"; }

  ostrelid::testing::TestDir home_;
  runtime::Runtime rt_{4};
  std::unique_ptr<rendezvous::testing::RendezvousServer> server_;
  Profile src_, dst_;
  const std::string peer_ = std::string(64, 'e');
};

TEST_F(BackupCommands, AnExportRestoresIntoAnEmptyProfileWithItsPhotosServed) {
  seed();
  fs::create_directories(folder());
  const std::string code = backup_code();
  ASSERT_TRUE(transfer::plausible_code(code));
  auto exported = export_to(code, folder(), *src_.c);
  ASSERT_TRUE(exported) << exported.error().text;
  EXPECT_EQ(exported->path, (folder() / ("ostrelid-" + today() + ".backup")).string());
  EXPECT_EQ(exported->code, code);
  EXPECT_EQ(exported->messages, 5u);
  EXPECT_EQ(exported->calls, 2u);
  EXPECT_EQ(exported->contacts, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(exported->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = export_to(code, folder(), *src_.c);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, (folder() / ("ostrelid-" + today() + "-2.backup")).string());

  const auto file = slurp(exported->path);
  EXPECT_EQ(backup_kind(file), "sealed");
  // Written piece by piece, it holds the archive built whole.
  {
    auto gathered = src_.c->backup();
    ASSERT_TRUE(gathered);
    std::vector<std::vector<std::uint8_t>> held;
    std::vector<backup::Photo> photos;
    held.reserve(gathered->second.size());
    for (const auto& [id, path] : gathered->second) {
      held.push_back(slurp(path));
      photos.push_back({id, held.back()});
    }
    ASSERT_EQ(photos.size(), 3u);
    auto opened = backup::open(file, code);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->bytes(), backup::archive(backup::encode(gathered->first), photos));
  }
  // The code as a user may type it.
  std::string typed;
  for (char ch : code) typed += ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
  auto restored = import_from(file, typed, dst_.data(), *dst_.c);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(*restored, (conversations::Restored{5, 2, 1}));
  const auto src_lines = *src_.stack->messenger().history()->store().load_all();
  for (const auto& [thread, line] : src_lines) {
    if (line.kind != Kind::kImage) continue;
    auto back = rt_.block_on(attachments::media(dst_.c, dst_.data(), thread, line.id));
    ASSERT_TRUE(back) << line.id << ": " << back.error().text();
    EXPECT_EQ(*back, slurp(*line.image_path)) << line.id;
    auto at_dst = dst_.stack->messenger().history()->line_in(thread, line.id);
    EXPECT_TRUE((*at_dst)->image_path->starts_with((dst_.data() / "chat-images").string()));
  }
  auto again = import_from(file, code, dst_.data(), *dst_.c);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (conversations::Restored{0, 0, 0}));
}

TEST_F(BackupCommands, FilesThatDoNotOpen) {
  seed();
  fs::create_directories(folder());
  const std::string code = backup_code();
  auto exported = export_to(code, folder(), *src_.c);
  ASSERT_TRUE(exported);
  const auto sealed = slurp(exported->path);
  auto too_new = sealed;
  too_new[4] = 2;
  const std::vector<std::uint8_t> half(sealed.begin(), sealed.begin() + sealed.size() / 2);
  std::vector<std::uint8_t> short_one(sealed.begin(), sealed.begin() + 40);
  const std::string text = "just some words";
  const std::string not_backup_zip = [] {
    // A stored zip whose one entry is no backup text.
    const std::string_view t = "hello";
    auto a = backup::archive(t, {});
    std::string s(a.begin(), a.end());
    const auto at = s.find("ostrelid.txt");
    s.replace(at, 12, "readme.txt12");
    if (const auto again = s.find("ostrelid.txt"); again != std::string::npos) {
      s.replace(again, 12, "readme.txt12");
    }
    return s;
  }();
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string code;
    Kinds want;
  } rows[] = {
      {"text", {text.begin(), text.end()}, code, Kinds::NotABackup},
      {"zip, no backup", {not_backup_zip.begin(), not_backup_zip.end()}, code, Kinds::NotABackup},
      {"40 bytes of OTBK", short_one, code, Kinds::NotABackup},
      {"version 2", too_new, code, Kinds::TooNew},
      {"wrong code", sealed, backup_code(), Kinds::WrongCode},
      {"no code", sealed, "", Kinds::WrongCode},
      {"cut in half", half, code, Kinds::Damaged},
  };
  for (const auto& row : rows) {
    auto got = import_from(row.bytes, row.code, dst_.data(), *dst_.c);
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error().kind, row.want) << row.what;
  }
  EXPECT_EQ(backup_kind(std::vector<std::uint8_t>(not_backup_zip.begin(), not_backup_zip.end())),
            "plain");
  EXPECT_EQ(backup_kind(std::vector<std::uint8_t>{'O', 'T', 'B'}), "unknown");
  EXPECT_TRUE(dst_.stack->messenger().history()->store().load_all()->empty());
  // The right code afterwards imports.
  auto right = import_from(sealed, code, dst_.data(), *dst_.c);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->messages, 5u);
}

TEST_F(BackupCommands, PicturesPastTheSizeLimitAreLeftOutAndTheFileImports) {
  seed();
  fs::create_directories(folder());
  const std::string code = backup_code();
  auto full = export_to(code, folder(), *src_.c);
  ASSERT_TRUE(full);
  // No room for the last picture (3000 bytes): it and what follows stay out.
  const std::size_t limit = fs::file_size(full->path) - 2000;
  auto small = export_to(code, folder(), *src_.c, limit);
  ASSERT_TRUE(small) << small.error().text;
  EXPECT_LE(fs::file_size(small->path), limit);
  auto restored = import_from(slurp(small->path), code, dst_.data(), *dst_.c);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->messages, 5u);
  std::size_t with_picture = 0;
  const auto dst_lines = *dst_.stack->messenger().history()->store().load_all();
  for (const auto& [thread, line] : dst_lines) {
    with_picture += line.image_path.has_value();
  }
  EXPECT_EQ(with_picture, 2u);
}

// A stored zip holds 65,535 entries: the text and 65,534 pictures; the
// lines past them stay, without their picture.
TEST_F(BackupCommands, MorePhotoLinesThanAnArchiveHolds) {
  auto& store = src_.stack->messenger().history()->store();
  const fs::path photo = src_.data() / "chat-images" / peer_ / "tiny.jpg";
  fs::create_directories(photo.parent_path());
  std::ofstream(photo, std::ios::binary) << "tiny";
  ASSERT_TRUE(store.execute("BEGIN"));
  for (int i = 0; i < 66'000; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    ChatLine l = ChatLine::make(id, true, "", 1000 + i);
    l.at_us = (1000 + i) * 1000;
    l.kind = Kind::kImage;
    l.progress = 1;
    l.image_path = photo.string();
    ASSERT_TRUE(store.upsert(peer_, l));
  }
  ASSERT_TRUE(store.execute("COMMIT"));
  fs::create_directories(folder());
  const std::string code = backup_code();
  auto exported = export_to(code, folder(), *src_.c);
  ASSERT_TRUE(exported) << exported.error().text;
  EXPECT_EQ(exported->messages, 66'000u);
  auto opened = backup::open(slurp(exported->path), code);
  ASSERT_TRUE(opened);
  auto unarchived = backup::unarchive(opened->bytes());
  ASSERT_TRUE(unarchived);
  EXPECT_EQ(unarchived->photos.size(), 65'534u);
  EXPECT_TRUE(unarchived->photos.contains("000000000000fffd.img"));
  EXPECT_FALSE(unarchived->photos.contains("000000000000fffe.img"));
  // The program goes on: the next export works.
  EXPECT_TRUE(export_to(code, folder(), *src_.c));
}

// The largest file a conversation takes survives the round trip.
TEST_F(BackupCommands, TheLargestFileComesBackWhole) {
  ASSERT_TRUE(src_.stack->session().restore_contact(peer_, "Peer", false));
  const fs::path file = src_.data() / "chat-files" / peer_ / "big.bin";
  fs::create_directories(file.parent_path());
  std::string bytes(conversations::kMaxFileBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  std::ofstream(file, std::ios::binary) << bytes;
  ChatLine l = ChatLine::make("00000000000000f1", true, "big.bin", 1000);
  l.at_us = 1'000'000;
  l.kind = Kind::kFile;
  l.progress = 1;
  l.image_path = file.string();
  ASSERT_TRUE(src_.stack->messenger().history()->store().upsert(peer_, l));
  fs::create_directories(folder());
  const std::string code = backup_code();
  auto exported = export_to(code, folder(), *src_.c);
  ASSERT_TRUE(exported) << exported.error().text;
  auto restored = import_from(slurp(exported->path), code, dst_.data(), *dst_.c);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(restored->messages, 1u);
  auto back = dst_.stack->messenger().history()->line_in(peer_, l.id);
  ASSERT_TRUE(back && *back && (**back).image_path);
  const auto got = slurp(*(**back).image_path);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin(), bytes.end(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST(BackupNames, Today) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "1970-01-01"},          {-86400, "1970-01-01"},     {951782400, "2000-02-29"},
      {1772323200, "2026-03-01"}, {1772323199, "2026-02-28"},
  };
  for (const auto& [seconds, want] : rows) EXPECT_EQ(today(seconds), want) << seconds;
}

}  // namespace
}  // namespace ostrelid::backup_commands
