/*
 * Checks the sealed format from several sides: against recorded digests and fixture files, by
 * decrypting single segments with hand-built nonces, and by damaging a good file in one place at a
 * time. Files that must be reproducible take salt and nonce prefix from a seeded random source,
 * and archive contents come from stream, so the expected bytes can be rebuilt from a seed and a
 * size. The helpers repeat header offsets as plain numbers, so a layout change must be made here
 * too.
 */
#include "core/backup/sealed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/transfer/gcm.h"
#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::backup {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) { return qn::test::hex(b.data(), b.size()); }
Bytes fixture(const std::string& name) { return qn::test::fixture_bytes("backup/" + name); }

// The generator's content: SHA-256 of seed and a big-endian counter, chained.
Bytes stream(std::string_view seed, std::size_t n) {
  Bytes out;
  // Each turn adds 32 bytes and the surplus is trimmed below: 5,000 bytes take 157 turns, or 5,024
  // bytes. For n = 0 the loop does not run.
  for (std::uint32_t i = 0; out.size() < n; ++i) {
    Bytes in(seed.begin(), seed.end());
    // Highest byte first: i = 258 appends 00 00 01 02.
    for (int k = 3; k >= 0; --k) in.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
    std::uint8_t d[32];
    qn::crypto::Sha256::hash(in.data(), in.size(), d);
    out.insert(out.end(), d, d + 32);
  }
  out.resize(n);
  return out;
}

std::string sha256_hex(const Bytes& b) {
  std::uint8_t d[32];
  qn::crypto::Sha256::hash(b.data(), b.size(), d);
  return hex(d);
}

// One recorded file: archive size, seed of the random source, and digest of the sealed result.
struct OursVector {
  std::size_t size;
  std::uint64_t seed;
  std::string sha256;
};

struct Vectors {
  std::string code;
  std::uint32_t rounds = 0;
  std::vector<OursVector> ours;
};

Vectors vectors() {
  std::ifstream in(std::string(OSTRELID_FIXTURES) + "/backup/vectors.txt");
  Vectors v;
  std::string word;
  // Reads word by word and passes over words it does not know. If the file cannot be opened the
  // result stays empty, which the test's check of the code then reports.
  while (in >> word) {
    if (word == "code") in >> v.code;
    if (word == "rounds") in >> v.rounds;
    if (word == "ours") {
      OursVector o;
      in >> o.size >> o.seed >> o.sha256;
      v.ours.push_back(o);
    }
  }
  return v;
}

constexpr std::string_view kCode = "M4TR-9QXK-2HWB-ZP7D-VN3C";

// Decrypts segment i of a sealed file by hand with the given last flag.
bool segment_opens(const Bytes& file, std::size_t i, std::size_t len, bool last) {
  const std::span<const std::uint8_t> f(file);
  // The salt follows magic, version and rounds (4 + 1 + 4 = 9). The rounds are fixed at 1,000
  // here, so the file must have been sealed with that number and with kCode.
  const Keys k = keys(kCode, f.subspan(9).first<16>(), 1000);
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(file.begin() + 25, 7, nonce.begin());
  // Only the low byte of the index, which occupies bytes 7 to 10, is set, so this works for
  // segments 0 to 255.
  nonce[10] = static_cast<std::uint8_t>(i);
  nonce[11] = last ? 1 : 0;
  // len counts the 16-byte tag, so it must be at least 16; an empty segment gives an empty buffer.
  Bytes out(len - 16);
  return transfer::Aes256Gcm(k.encryption.span(), transfer::Aes256Gcm::Direction::kOpen)
      .open(nonce, f.first(kHeaderSize), f.subspan(kHeaderSize + i * kSegmentSealed, len),
            out.data());
}

TEST(SealedBackup, SegmentBoundariesMatchTheFilesAnotherImplementationOpened) {
  const Vectors v = vectors();
  ASSERT_EQ(v.code, kCode);
  ASSERT_EQ(v.ours.size(), 6u);
  struct Row {
    std::size_t size;
    std::vector<std::size_t> segments;  // sealed length of each segment
  };
  // Sizes on both sides of a boundary. 65536 bytes still fit one segment of 65552, and one more
  // byte opens a second of 1 + 16 = 17. For 200000, three full segments leave 3392 bytes, sealed
  // as 3408. The order must match the rows of the vectors file.
  const Row rows[] = {
      {0, {16}},
      {1, {17}},
      {65535, {65551}},
      {65536, {65552}},
      {65537, {65552, 17}},
      {200000, {65552, 65552, 65552, 3408}},
  };
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.size);
    ASSERT_EQ(v.ours[r].size, row.size);
    const Bytes archive = stream("archive", row.size);
    // The streaming run below starts a second source from the same seed, so both draw the same
    // salt and prefix and can be compared byte for byte.
    qn::crypto::SeededRandom random(v.ours[r].seed);
    const Bytes file = seal_with(archive, kCode, v.rounds, random);
    EXPECT_EQ(sha256_hex(file), v.ours[r].sha256);
    // The archive in uneven pieces through the streaming sealer: the same file.
    qn::crypto::SeededRandom again(v.ours[r].seed);
    Bytes streamed;
    Sealer sealer(kCode, v.rounds, again, [&](std::span<const std::uint8_t> b) {
      streamed.insert(streamed.end(), b.begin(), b.end());
    });
    // Piece sizes run 1, 10, 37, 118 and so on. For the largest archive the tenth is 88570 bytes,
    // more than a segment, so a single add must seal along the way. An empty archive makes no call
    // to add at all.
    for (std::size_t at = 0, n = 1; at < archive.size(); at += n, n = n * 3 + 7) {
      sealer.add(std::span(archive).subspan(at, std::min(n, archive.size() - at)));
    }
    sealer.finish();
    EXPECT_EQ(streamed, file);
    // For these sizes the whole file is compared as well as its digest.
    if (row.size <= 1 || row.size == 65537) {
      EXPECT_EQ(file, fixture("ours_" + std::to_string(row.size) + ".backup"));
    }
    std::size_t total = kHeaderSize;
    for (std::size_t i = 0; i < row.segments.size(); ++i) {
      const bool last = i + 1 == row.segments.size();
      EXPECT_TRUE(segment_opens(file, i, row.segments[i], last)) << i;
      // The same segment with the flag reversed must fail, which proves that the flag is bound
      // into the encryption.
      EXPECT_FALSE(segment_opens(file, i, row.segments[i], !last)) << i;
      total += row.segments[i];
    }
    EXPECT_EQ(file.size(), total);
    const auto back = open(file, kCode);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes(), archive);
  }
}

TEST(SealedBackup, OpensFilesSealedByAnotherImplementation) {
  // No content, a single byte, and the smallest archive that needs two segments.
  for (const std::size_t n : {0, 1, 65537}) {
    const auto got =
        open(fixture("python_" + std::to_string(n) + ".backup"), "m4tr9qxk2hwbzp7dvn3c");
    ASSERT_TRUE(got) << n << " " << text(got.error());
    EXPECT_EQ(got->bytes(), stream("archive", n)) << n;
  }
}

TEST(SealedBackup, DefaultSealOpensInEveryTypedForm) {
  const Bytes archive = stream("x", 5000);
  // Salt and prefix are random here, so only the fixed header fields and the round trip can be
  // checked.
  const Bytes file = seal(archive, kCode);
  EXPECT_EQ(file[4], 1);
  EXPECT_EQ(hex(std::span(file).subspan(5, 4)), "0000fa00");  // 64,000 rounds
  for (const std::string_view typed :
       {"m4tr-9qxk-2hwb-zp7d-vn3c", "M4TR9QXK2HWBZP7DVN3C", "  M4TR 9QXK 2HWB ZP7D VN3C\n"}) {
    const auto got = open(file, typed);
    ASSERT_TRUE(got) << typed;
    EXPECT_EQ(got->bytes(), archive);
  }
}

TEST(SealedBackup, EachDefectGivesItsFailure) {
  qn::crypto::SeededRandom random(5);
  // The archive is 101 bytes longer than one segment, so the body is a full segment of 65552 bytes
  // and a last one of 117.
  const Bytes good = seal_with(stream("archive", 65537 + 100), kCode, 1000, random);
  const auto set_rounds = [](Bytes& f, std::uint32_t r) {
    // Rounds sit in bytes 5 to 8, highest byte first.
    for (int k = 0; k < 4; ++k) f[5 + k] = static_cast<std::uint8_t>(r >> (8 * (3 - k)));
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string_view code;
    BackupOpenError want;
  };
  // The expected error follows the order of checks in open. Salt, rounds and key check all affect
  // the comparison of the check, so they give kWrongCode. The nonce prefix plays no part in the
  // keys and shows up only when a segment is decrypted. Cutting off the last segment leaves a
  // complete one that was sealed as not last, so it fails when opened as the last.
  const Case cases[] = {
      {"one character of the code", [](Bytes&) {}, "M4TR-9QXK-2HWB-ZP7D-VN3D",
       BackupOpenError::kWrongCode},
      {"salt", [](Bytes& f) { f[9] ^= 1; }, kCode, BackupOpenError::kWrongCode},
      {"key check", [](Bytes& f) { f[47] ^= 0x80; }, kCode, BackupOpenError::kWrongCode},
      {"rounds inside the range", [&](Bytes& f) { set_rounds(f, 1001); }, kCode,
       BackupOpenError::kWrongCode},
      {"nonce prefix", [](Bytes& f) { f[25] ^= 1; }, kCode, BackupOpenError::kDamaged},
      {"a byte of the first segment", [](Bytes& f) { f[100] ^= 4; }, kCode,
       BackupOpenError::kDamaged},
      {"a byte of the last tag", [](Bytes& f) { f.back() ^= 4; }, kCode, BackupOpenError::kDamaged},
      {"last segment cut off", [](Bytes& f) { f.resize(kHeaderSize + kSegmentSealed); }, kCode,
       BackupOpenError::kDamaged},
      {"one byte cut off", [](Bytes& f) { f.pop_back(); }, kCode, BackupOpenError::kDamaged},
      {"cut inside the next tag", [](Bytes& f) { f.resize(kHeaderSize + kSegmentSealed + 15); },
       kCode, BackupOpenError::kDamaged},
      {"header only", [](Bytes& f) { f.resize(kHeaderSize); }, kCode, BackupOpenError::kDamaged},
      {"header and 15 bytes", [](Bytes& f) { f.resize(kHeaderSize + 15); }, kCode,
       BackupOpenError::kDamaged},
      {"version 2", [](Bytes& f) { f[4] = 2; }, kCode, BackupOpenError::kTooNew},
      {"version 255", [](Bytes& f) { f[4] = 255; }, kCode, BackupOpenError::kTooNew},
      {"version 0", [](Bytes& f) { f[4] = 0; }, kCode, BackupOpenError::kNotABackup},
      {"rounds 999", [&](Bytes& f) { set_rounds(f, 999); }, kCode, BackupOpenError::kNotABackup},
      {"rounds 10,000,001", [&](Bytes& f) { set_rounds(f, 10'000'001); }, kCode,
       BackupOpenError::kNotABackup},
      {"magic", [](Bytes& f) { f[0] = 'o'; }, kCode, BackupOpenError::kNotABackup},
      {"47 bytes", [](Bytes& f) { f.resize(47); }, kCode, BackupOpenError::kNotABackup},
      {"empty", [](Bytes& f) { f.clear(); }, kCode, BackupOpenError::kNotABackup},
  };
  // The unchanged file must open, or the failures below would prove nothing about the changes.
  ASSERT_TRUE(open(good, kCode));
  for (const Case& c : cases) {
    // A fresh copy for each case, since change edits the bytes in place.
    Bytes f = good;
    c.change(f);
    const auto got = open(f, c.code);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what << ": " << text(got.error());
  }
}

TEST(SealedBackup, TwoSealsDifferAfterVersionAndRounds) {
  const Bytes archive = stream("same", 1000);
  const Bytes a = seal_with(archive, kCode, 1000), b = seal_with(archive, kCode, 1000);
  ASSERT_EQ(a.size(), b.size());
  // Magic, version and rounds fill the first 9 bytes and do not depend on the random source.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 9, b.begin()));
  // Salt, nonce prefix, key check and body. The last two differ because a new salt leads to new
  // keys.
  for (const auto& [from, to] :
       {std::pair<std::size_t, std::size_t>{9, 25}, {25, 32}, {32, 48}, {48, a.size()}}) {
    EXPECT_FALSE(std::equal(a.begin() + from, a.begin() + to, b.begin() + from)) << from;
  }
}

TEST(SealedBackup, SniffAndSuggestedName) {
  struct Row {
    std::string head;
    BackupFileKind want;
  };
  // Covers a head one byte too short, a ZIP that does not begin with a local file header, a bare
  // magic with nothing after it, and the magic in the wrong case.
  const Row rows[] = {
      {"", BackupFileKind::kUnknown},
      {std::string("PK\x03", 3), BackupFileKind::kUnknown},
      {std::string("PK\x03\x04", 4), BackupFileKind::kPlain},
      {std::string("PK\x05\x06rest", 8), BackupFileKind::kUnknown},
      {"OTBK", BackupFileKind::kSealed},
      {"OTBK\x01 more", BackupFileKind::kSealed},
      {"otbk", BackupFileKind::kUnknown},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sniff(Bytes(r.head.begin(), r.head.end())), r.want) << r.head;
  }
  EXPECT_STREQ(text(BackupFileKind::kPlain), "plain");
  EXPECT_EQ(suggested_name("2026-12-17"), "ostrelid-2026-12-17.backup");
}

}  // namespace
}  // namespace ostrelid::backup
