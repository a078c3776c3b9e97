// Frames, the frame cipher, staging and the sent keys.
#include "core/chat/transfer_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/chat/file_key.h"
#include "core/files/read.h"
#include "core/chat/tests/store_testing.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::chat {
namespace {

using envelope::ChatEnvelope;
using Bytes = std::vector<std::uint8_t>;

// The pattern is the same on each run, so sizes and digests can be compared exactly: byte 0 is 7,
// byte 1 is 38. It repeats every 256 bytes, so two frames of 640 bytes that lie two apart hold
// equal data, and frame order has to be checked by index, not by content.
Bytes content(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Reads two digits at a time. An odd last digit is dropped, and a pair that does not start with a
// hex digit makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads pairs of words split by whitespace, so a value cannot contain a space. If the file cannot
// be opened the map stays empty, lookups yield empty strings, and the size assertion on the plain
// text stops the test.
std::map<std::string, std::string> cipher_vectors() {
  std::ifstream in(std::string(OSTRELID_FIXTURES) + "/chat/frame_cipher.txt");
  std::map<std::string, std::string> v;
  std::string key, value;
  while (in >> key >> value) v[key] = value;
  return v;
}

TEST(FileKey, MatchesReferenceCounterModeFrameByFrame) {
  auto v = cipher_vectors();
  ASSERT_EQ(v["label"], file_key::kFrameLabel);
  const Bytes key = from_hex(v["key"]);
  const Bytes plain = from_hex(v["plain"]);
  const Bytes cipher = from_hex(v["cipher"]);
  // 2,600 bytes make four full frames of 640 and a fifth of 40, so the vector also covers a short
  // last frame.
  ASSERT_EQ(plain.size(), 2600u);
  const auto nonce = file_key::nonce_of(v["id"]);
  EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), from_hex(v["nonce"]));

  // Frames in reverse order, each alone, give the one stream from block 0.
  Bytes out(plain.size());
  // Going backwards shows that a frame depends only on key, id and index, with no state carried
  // over from an earlier call.
  for (int i = 4; i >= 0; --i) {
    const std::size_t at = std::size_t(i) * 640;
    // The end is capped for the last frame: 2,560 + 640 would be 3,200, past the 2,600 bytes
    // present.
    Bytes frame(plain.begin() + at, plain.begin() + std::min<std::size_t>(at + 640, plain.size()));
    ASSERT_TRUE(file_key::apply(key, v["id"], i, frame));
    std::copy(frame.begin(), frame.end(), out.begin() + at);
  }
  EXPECT_EQ(out, cipher);

  // Frame 3 alone deciphers to bytes 1,920 to 2,559; twice gives the input.
  Bytes f3(cipher.begin() + 1920, cipher.begin() + 2560);
  ASSERT_TRUE(file_key::apply(key, v["id"], 3, f3));
  EXPECT_EQ(f3, Bytes(plain.begin() + 1920, plain.begin() + 2560));
  // Applying the cipher is its own inverse, so the same call serves sender and receiver.
  ASSERT_TRUE(file_key::apply(key, v["id"], 3, f3));
  EXPECT_EQ(f3, Bytes(cipher.begin() + 1920, cipher.begin() + 2560));
}

// The rows pin the accepted range: a key of exactly 32 bytes, at most 640 bytes of data and an
// index below 40,000. An empty buffer is accepted.
TEST(FileKey, RefusesWithoutTouching) {
  const Bytes key(32, 1);
  struct Row {
    std::size_t key_len, buffer_len;
    std::uint32_t index;
    bool ok;
  } rows[] = {{16, 640, 0, false},    {31, 10, 0, false},     {33, 10, 0, false},
              {32, 641, 0, false},    {32, 640, 39999, true}, {32, 1, 40000, false},
              {32, 0, 0, true}};
  for (const Row& r : rows) {
    const Bytes k(r.key_len, 1);
    Bytes buffer(r.buffer_len, 0x5a);
    const Bytes before = buffer;
    EXPECT_EQ(file_key::apply(k, "ab", r.index, buffer), r.ok) << r.key_len << " " << r.buffer_len;
    // A refused call must leave the buffer as it was, not partly enciphered.
    if (!r.ok) EXPECT_EQ(buffer, before);
  }
  EXPECT_NE(file_key::new_key(), file_key::new_key());
}

// Images stop at 2,000 frames of 640 bytes (1,280,000) and files at 40,000 (25,600,000). One byte
// more, or no bytes at all, stages nothing. A size of 641 gives two frames, the last holding 1
// byte.
TEST(Stage, FrameCountsAndLimits) {
  struct Row {
    bool is_file;
    std::size_t size;
    std::size_t frames;  // 0: nothing staged
    std::size_t last;
  } rows[] = {
      {false, 640, 1, 640},           {false, 641, 2, 1},          {false, 1280000, 2000, 640},
      {false, 1280001, 0, 0},         {true, 25600000, 40000, 640}, {true, 25600001, 0, 0},
      {false, 0, 0, 0},               {true, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const Bytes data = content(r.size);
    auto staged = transfer_out::stage("00aa", r.is_file, data, {});
    if (r.frames == 0) {
      EXPECT_FALSE(staged) << r.size;
      continue;
    }
    ASSERT_TRUE(staged) << r.size;
    ASSERT_EQ(staged->frames.size(), r.frames);
    EXPECT_EQ(staged->size, r.size);
    EXPECT_EQ(staged->is_file, r.is_file);
    auto last = ChatEnvelope::decode(staged->frames.back());
    ASSERT_TRUE(last);
    const auto& data_of_last =
        r.is_file ? last->get<envelope::File>()->data : last->get<envelope::Img>()->data;
    EXPECT_EQ(data_of_last.size(), r.last);
  }
}

TEST(Stage, EnvelopesWithAndWithoutKey) {
  const Bytes data = content(1500);
  file_key::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(200 + i);
  // The digest covers the plain bytes. Both announcements below expect this same value, so
  // enciphering the frames must not change what is hashed.
  envelope::Key32 digest{};
  qn::crypto::Sha256::hash(data.data(), data.size(), digest.data());

  auto plain = transfer_out::stage("1f", false, data, {});
  ASSERT_TRUE(plain);
  for (std::size_t i = 0; i < plain->frames.size(); ++i) {
    const auto f = ChatEnvelope::decode(plain->frames[i]);
    ASSERT_TRUE(f && f->get<envelope::Img>());
    EXPECT_FALSE(f->get<envelope::Img>()->encrypted);
    // An unencrypted frame leaves the field out altogether instead of writing a false value.
    EXPECT_EQ(plain->frames[i].find(";e="), std::string::npos);
  }
  envelope::Imeta imeta{"1f", 1500, digest, std::nullopt, true, false, false, std::nullopt};
  EXPECT_EQ(plain->announce, ChatEnvelope(imeta));

  transfer_out::StageMeta meta;
  meta.key = key;
  meta.name = "report.pdf";
  meta.mime = transfer_out::mime_of("report.pdf");
  meta.stamp = envelope::TimerStamp{60, 2};
  meta.forwarded = true;
  auto keyed = transfer_out::stage("1f", true, data, meta);
  ASSERT_TRUE(keyed);
  Bytes joined;
  for (std::size_t i = 0; i < keyed->frames.size(); ++i) {
    const auto f = ChatEnvelope::decode(keyed->frames[i]);
    ASSERT_TRUE(f && f->get<envelope::File>());
    const auto& frame = *f->get<envelope::File>();
    EXPECT_TRUE(frame.encrypted);
    EXPECT_EQ(frame.index, i);
    EXPECT_EQ(frame.count, 3u);
    Bytes bytes = frame.data;
    // Deciphering needs the transfer id and the index carried by the frame. The 1,500 bytes come
    // back as 640 + 640 + 220.
    ASSERT_TRUE(file_key::apply(key, "1f", frame.index, bytes));
    joined.insert(joined.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(joined, data);
  envelope::Fmeta fmeta{"1f", 1500, "report.pdf", "application/pdf", digest,
                        envelope::TimerStamp{60, 2}, true, false, true, key};
  EXPECT_EQ(keyed->announce, ChatEnvelope(fmeta));
  // The key travels inside the announcement, so the encoded text of a keyed transfer is itself
  // secret.
  EXPECT_NE(keyed->announce.encode().find(";fk="), std::string::npos);

  // A file without a name is still announced, under a fixed fallback name.
  meta.name.reset();
  auto unnamed = transfer_out::stage("1f", true, data, meta);
  EXPECT_EQ(unnamed->announce.get<envelope::Fmeta>()->name, "file");
}

// The largest file gives the longest index and count digits, and the id has 16 characters. The key
// is set so that the encryption mark is counted in the length too.
TEST(Stage, LongestFrameEnvelopeFitsOneCallText) {
  const Bytes data = content(25600000);
  transfer_out::StageMeta meta;
  meta.key = file_key::new_key();
  auto staged = transfer_out::stage("0123456789abcdef", true, data, meta);
  ASSERT_TRUE(staged);
  std::size_t longest = 0;
  for (const auto& f : staged->frames) longest = std::max(longest, f.size());
  EXPECT_EQ(longest, 910u);
  EXPECT_LE(longest, envelope::kMaxFrameBytes);
}

// Ranges include both ends: {4, 4} picks one frame. Overlaps are sent once, the result is in frame
// order whatever the order of the ranges, and parts past the last frame are ignored. The row
// ending at 4294967295 matters because a 32-bit counter running up to that end inclusively would
// wrap and never stop.
TEST(Stage, NeededPicksNamedFramesOnce) {
  const std::vector<std::string> frames = {"f0", "f1", "f2", "f3", "f4"};
  struct Row {
    std::vector<ranges::Range> ranges;
    std::vector<std::string> want;
  } rows[] = {
      {{{2, 4}, {3, 7}}, {"f2", "f3", "f4"}},
      {{{4, 4}, {0, 0}}, {"f0", "f4"}},
      {{{5, 9}}, {}},
      {{}, {}},
      {{{0, 4294967295u}}, {"f0", "f1", "f2", "f3", "f4"}},
  };
  for (const Row& r : rows) EXPECT_EQ(transfer_out::needed(frames, r.ranges), r.want);
}

// The type follows the text after the last dot, in any letter case. No dot, nothing after it or an
// unlisted ending falls back to application/octet-stream, while a name that is only an ending,
// such as ".md", still counts.
TEST(Stage, MimeOfNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"Report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {".md", "text/plain"},
      {"", "application/octet-stream"},
      {"a.docx", "application/msword"},
      {"b.opus", "audio/ogg"},
      {"c.JPEG", "image/jpeg"},
      {"d.3gp", "video/3gpp"},
      {"e.xlsx", "application/vnd.ms-excel"},
      {"f.pptx", "application/vnd.ms-powerpoint"},
      {"g.M4A", "audio/mp4"},
      {"h.mkv", "video/x-matroska"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(transfer_out::mime_of(name), type) << name;
}

TEST(Stage, ProbeOfMarksOnlyAnnouncements) {
  envelope::Imeta imeta{"aa", 10, {}, std::nullopt, true, false, false, std::nullopt};
  auto probe = transfer_out::probe_of(imeta);
  envelope::Imeta want = imeta;
  want.probe = true;
  // Comparing whole envelopes shows that the probe flag is the only field changed.
  EXPECT_EQ(probe, ChatEnvelope(want));
  envelope::Fmeta fmeta;
  fmeta.id = "bb";
  EXPECT_TRUE(transfer_out::probe_of(fmeta).get<envelope::Fmeta>()->probe);
  envelope::Txt txt{"cc", std::nullopt, false, "hello"};
  EXPECT_EQ(transfer_out::probe_of(txt), ChatEnvelope(txt));
}

TEST(SentKeys, StoresExactlyThirtyTwoBytesPrivately) {
  testing::TempDir tmp;
  // The test creates neither directory, so storing the first key has to.
  const auto dir = tmp.path() / "data" / "transfers-out";
  const transfer_out::SentKeys keys(dir);
  const file_key::Key key = file_key::new_key();
  keys.set("00ff", key);
  EXPECT_EQ(keys.get("00ff"), key);
  EXPECT_EQ(keys.get("00FF"), std::nullopt);  // another file name
  const auto read = files::read_whole((dir / "00ff.key").string());
  // The file holds the raw key bytes, with no hex text, header or newline.
  EXPECT_EQ(read.bytes->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: the owner alone may
  // enter the directory or read the key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "00ff.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const std::size_t n : {31, 33}) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the key is read. Each pass replaces the file, trying one byte too few and then one too many.
    std::ofstream(dir / "abcd.key", std::ios::binary) << std::string(n, 'k');
    EXPECT_EQ(keys.get("abcd"), std::nullopt) << n;
  }
  // Ids become file names, so anything but hex digits is turned down without an exception, both
  // when storing and when reading.
  for (const char* bad : {"", "../x", "a/b", "ab.key", "zz"}) {
    keys.set(bad, key);
    EXPECT_EQ(keys.get(bad), std::nullopt) << bad;
  }
  // Without that check "a/b" could leave a subdirectory here, and "../x" could write x.key one
  // level up.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "x.key"));
  // A well-formed id that was never stored gives the same empty result as a bad one.
  EXPECT_EQ(keys.get("beef"), std::nullopt);
}

}  // namespace
}  // namespace ostrelid::chat
