/*
 * Tests the step between backup text with photos and a ZIP archive, then the whole chain through
 * the sealed file. The first tests build archives with archive or zip::write and check which
 * entries unarchive accepts. A crafted archive then checks how much photo data it will hold, and
 * the last test joins encoding, archiving and sealing with their inverses.
 */
#include "core/backup/archive.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/backup/sealed.h"
#include "core/backup/tests/crafted.h"
#include "core/backup/text.h"
#include "core/zip/zip.h"

namespace ostrelid::backup {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(BackupArchive, TextThenPhotosInOrderAndBack) {
  const Bytes a(1000, 1), b = bytes_of("jpeg bytes");
  // Deliberately not in alphabetical order, so the check on names below would notice sorting.
  const Photo photos[] = {{"b.jpg", b}, {"a.jpg", a}};
  const std::string text = "ostrelid-backup v=1\n";
  const Bytes zipped = archive(text, photos);
  EXPECT_EQ(zip::names(zipped),
            (std::vector<std::string>{"ostrelid.txt", "images/b.jpg", "images/a.jpg"}));
  const auto back = unarchive(zipped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, text);
  EXPECT_EQ(back->photos.size(), 2u);
  // Photos come back keyed by their bare name, without the "images/" that the archive adds.
  EXPECT_EQ(back->photos.at("a.jpg"), a);
  EXPECT_EQ(back->photos.at("b.jpg"), b);
}

// "ostrelid.txt" wins over "dumaro.txt" when both exist. If the winner is not valid UTF-8 the
// whole archive is refused, with no falling back to the other entry.
TEST(BackupArchive, TextEntryChoice) {
  const Bytes ours = bytes_of("ours"), earlier = bytes_of("earlier"), bad = bytes_of("\xff\xfe");
  struct Row {
    const char* what;
    std::vector<zip::Entry> entries;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"only the earlier entry", {{"dumaro.txt", earlier}}, "earlier"},
      {"both", {{"dumaro.txt", earlier}, {"ostrelid.txt", ours}}, "ours"},
      {"neither", {{"notes.txt", ours}}, std::nullopt},
      {"not UTF-8", {{"ostrelid.txt", bad}, {"dumaro.txt", earlier}}, std::nullopt},
      {"empty archive", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    const auto got = unarchive(zip::write(r.entries));
    // Compares presence first, so that reading r.text below is valid whenever got holds a value.
    ASSERT_EQ(got.has_value(), r.text.has_value()) << r.what;
    if (got) {
      EXPECT_EQ(got->text, *r.text) << r.what;
    }
  }
  EXPECT_FALSE(unarchive(bytes_of("not a zip at all, just some bytes")));
}

TEST(BackupArchive, BadlyNamedTooLargeOrDamagedPhotosAreLeftOut) {
  const Bytes text = bytes_of("t"), small = bytes_of("ok"), later = bytes_of("later");
  // One byte over the limit and exactly at the limit: the first is left out, the second kept.
  const Bytes too_large(kMaxPhotoBytes + 1, 7), largest(kMaxPhotoBytes, 8);
  // The refused names are an empty one, those containing "..", a lone ".", one with a further
  // slash, and one outside "images/". Each is skipped without failing the archive.
  const zip::Entry entries[] = {
      {"ostrelid.txt", text}, {"images/", small},        {"images/a..b", small},
      {"images/.", small},    {"images/..", small},      {"images/d/e", small},
      {"photos/x", small},    {"images/big", too_large}, {"images/max", largest},
      {"images/same", small}, {"images/same", later},
  };
  const auto got = unarchive(zip::write(entries));
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& [id, bytes] : got->photos) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"max", "same"}));
  // Reading is by name, so both "same" entries give the first one's data.
  EXPECT_EQ(got->photos.at("same"), small);
  EXPECT_EQ(got->photos.at("max").size(), kMaxPhotoBytes);
}

TEST(BackupArchive, EntriesSharingTheirDataAreHeldWithinTheBudget) {
  for (const bool deflated : {false, true}) {
    SCOPED_TRACE(deflated ? "deflated" : "stored");
    const Bytes photo(1 << 20, 0x33);
    const Bytes crafted =
        testing::shared_data_archive("ostrelid-backup v=1\n", photo, 3000, deflated);
    // 3,000 photos and the text. This shows that the crafted directory is readable, so a small
    // result later comes from the budget and not from a parse failure.
    ASSERT_EQ(zip::names(crafted).size(), 3001u);
    const auto got = unarchive(crafted);
    ASSERT_TRUE(got);
    std::size_t held = 0;
    for (const auto& [id, bytes] : got->photos) {
      EXPECT_EQ(bytes, photo);
      held += bytes.size();
    }
    // The budget is the archive's own size plus a fixed headroom. Sharing makes the archive small
    // while its entries together claim 3,000 MiB.
    EXPECT_LE(held, crafted.size() + kPhotoHeadroomBytes);
    // Filling the headroom with 1 MiB photos is the least expected, so refusing too early fails as
    // well.
    EXPECT_GE(got->photos.size(), kPhotoHeadroomBytes / photo.size());  // not all refused
    EXPECT_LT(got->photos.size(), 3000u);
  }
}

TEST(BackupArchive, WholeBackupThroughTheSealedFile) {
  Data data;
  chat::ChatLine photo = chat::ChatLine::make("0123456789abcdef", true, "📷 Photo", 1700000000000);
  photo.kind = chat::Kind::kImage;
  data.messages.push_back({std::string(64, 'e'), photo, "0123456789abcdef.jpg"});
  data.contacts.push_back({std::string(64, 'e'), "Eve", false});
  const Bytes jpeg(70000, 0xd8);
  const Photo photos[] = {{"0123456789abcdef.jpg", jpeg}};
  const std::string code = "ABCD-EFGH-JKMN-PQRS-TVWX";
  const Bytes plain = archive(encode(data), photos);
  EXPECT_EQ(sniff(plain), BackupFileKind::kPlain);
  // 1,000 is the lowest number of rounds accepted, which keeps the key derivation short.
  const Bytes file = seal_with(plain, code, 1000);
  EXPECT_EQ(sniff(file), BackupFileKind::kSealed);

  const auto opened = open(file, code);
  ASSERT_TRUE(opened);
  const auto back = unarchive(opened->bytes());
  ASSERT_TRUE(back);
  const auto decoded = decode(back->text);
  ASSERT_TRUE(decoded);
  data.messages[0].line.at_us = 1700000000000000;  // written as the ms time x 1000
  EXPECT_EQ(*decoded, data);
  EXPECT_EQ(back->photos.at("0123456789abcdef.jpg"), jpeg);
}

}  // namespace
}  // namespace ostrelid::backup
