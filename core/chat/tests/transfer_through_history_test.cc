// A staged photo and a keyed file, applied as a peer's envelopes through the
// incoming processing and the real service, end byte-identical at the path
// their chat line names.
#include <gtest/gtest.h>

#include <random>

#include "core/chat/file_key.h"
#include "core/chat/incoming.h"
#include "core/chat/tests/store_testing.h"
#include "core/chat/transfer_in_service.h"
#include "core/chat/transfer_out.h"
#include "core/files/read.h"
#include "core/qr/testing/pictures.h"

namespace ostrelid::chat {
namespace {

using Bytes = std::vector<std::uint8_t>;
const std::string kPeer(64, 'e');

TEST(TransferThroughHistory, StagedPhotoAndKeyedFileArriveIdentical) {
  testing::TempDir dir;
  auto history = history::History::open((dir.path() / "chat.db").string(), [] { return 5000; });
  ASSERT_TRUE(history) << history.error().text();
  auto service = transfer_in::Service::open(dir.path());

  struct Case {
    bool is_file;
    std::size_t size;
    bool keyed;
  } cases[] = {{false, 640 * 40 + 77, false}, {true, 640 * 150 + 1, true}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    Bytes data(c.size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // A photo is placed only when it is a picture.
    if (!c.is_file) data = qr::testing::jpeg_of_size(c.size);
    const std::string id = envelope::new_id();
    transfer_out::StageMeta meta;
    meta.name = "holiday notes.txt";
    meta.mime = transfer_out::mime_of(*meta.name);
    if (c.keyed) meta.key = file_key::new_key();
    auto staged = transfer_out::stage(id, c.is_file, data, meta);
    ASSERT_TRUE(staged);

    // The announcement comes after a third of the frames; every frame twice.
    std::vector<std::string> texts = staged->frames;
    texts.insert(texts.end(), staged->frames.begin(), staged->frames.end());
    std::shuffle(texts.begin(), texts.end(), rng);
    texts.insert(texts.begin() + texts.size() / 3, staged->announce.encode());
    for (const std::string& text : texts) {
      auto applied = incoming::apply_with(*history, service.get(), kPeer, text, false, true, 5000);
      ASSERT_TRUE(applied) << applied.error().text();
    }
    auto line = history->line_in(kPeer, id);
    ASSERT_TRUE(line && *line) << id;
    ASSERT_TRUE((*line)->image_path) << id;
    EXPECT_FLOAT_EQ((*line)->progress, 1.0f);
    const auto stored = files::read_whole(*(*line)->image_path);
    ASSERT_TRUE(stored.bytes);
    EXPECT_EQ(*stored.bytes, std::string(data.begin(), data.end()));
    EXPECT_FALSE(std::filesystem::exists(service->state_path(kPeer, id)));
  }
}

// A "photo" that is no picture ends as a failed line on this side and an
// fstop to the sender, and nothing is placed.
TEST(TransferThroughHistory, APhotoThatIsNoPictureFailsOnBothSides) {
  testing::TempDir dir;
  auto history = history::History::open((dir.path() / "chat.db").string(), [] { return 5000; });
  ASSERT_TRUE(history) << history.error().text();
  auto service = transfer_in::Service::open(dir.path());
  const std::string page = "<!DOCTYPE html><html><script>alert(1)</script></html>";
  const std::string id = envelope::new_id();
  transfer_out::StageMeta meta;
  auto staged = transfer_out::stage(id, false, Bytes(page.begin(), page.end()), meta);
  ASSERT_TRUE(staged);
  std::vector<std::string> replies;
  std::vector<std::string> texts = {staged->announce.encode()};
  texts.insert(texts.end(), staged->frames.begin(), staged->frames.end());
  for (const std::string& text : texts) {
    auto applied = incoming::apply_with(*history, service.get(), kPeer, text, false, true, 5000);
    ASSERT_TRUE(applied) << applied.error().text();
    replies.insert(replies.end(), applied->replies.begin(), applied->replies.end());
  }
  auto line = history->line_in(kPeer, id);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->status, Status::kFailed);
  EXPECT_FALSE((*line)->image_path);
  EXPECT_NE(std::find(replies.begin(), replies.end(),
                      envelope::ChatEnvelope(envelope::Fstop{id}).encode()),
            replies.end());
  EXPECT_FALSE(std::filesystem::exists(service->photo_path(kPeer, id)));
}

}  // namespace
}  // namespace ostrelid::chat
