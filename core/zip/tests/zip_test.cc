/*
 * Checks the zip writer and reader against hand-built bytes, archives written by Python, the unzip
 * program and deliberately damaged copies. Most damage tests start from a good archive and patch
 * single fields at their offsets in the zip format, using the little-endian helpers below, then
 * expect a read that gives nothing or an empty list. The fixture tests take names, sizes and
 * hashes from a manifest, whose order must match the order of entries in the archives.
 */
#include "core/zip/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/tests/test_util.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;

using qn::test::hex;

Bytes bytes_of(std::string_view s) { return qn::test::bytes(s); }
Bytes fixture(const std::string& name) { return qn::test::fixture_bytes("zip/" + name); }

std::string unhex_text(const std::string& h) {
  const Bytes b = qn::test::unhex(h);
  return std::string(b.begin(), b.end());
}

std::string sha256_hex(const Bytes& b) {
  std::uint8_t d[32];
  qn::crypto::Sha256::hash(b.data(), b.size(), d);
  return hex(d, sizeof d);
}

struct Expected {
  std::string name;
  std::size_t size;
  std::string sha256;
};

std::vector<Expected> manifest() {
  // Each record is a name in hex, a size and a SHA-256. The hex form lets a name with spaces come
  // through the white-space split in one piece.
  std::ifstream in(std::string(OSTRELID_FIXTURES) + "/zip/manifest.txt");
  std::vector<Expected> out;
  std::string name_hex, sha;
  std::size_t size;
  while (in >> name_hex >> size >> sha) out.push_back({unhex_text(name_hex), size, sha});
  return out;
}

// Little-endian, as zip stores its numbers: 0x1234 becomes 34 12. The caller keeps at + 1 inside
// the buffer.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v));
  set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
  // The top byte is cast first, because as an int a value of 0x80 or more would be shifted into
  // the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Where the central directory header of name starts.
std::size_t central_header(const Bytes& archive, std::string_view name) {
  const std::string pk = "PK\x01\x02";
  // 46 is the length of the fixed part of a central header; the name follows it, and its length is
  // stored at offset 28. The first match wins. If there is none, the test is marked as failed but
  // runs on with 0.
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    if (std::equal(pk.begin(), pk.end(), archive.begin() + at)) {
      const std::size_t n = archive[at + 28] | archive[at + 29] << 8;
      if (std::string_view(reinterpret_cast<const char*>(&archive[at + 46]), n) == name) {
        return at;
      }
    }
  }
  ADD_FAILURE() << "no header for " << name;
  return 0;
}

TEST(Zip, OneEntryLayoutFollowsTheFieldTables) {
  const Bytes data = bytes_of("hi");
  const Entry e{"a", data};
  const Bytes archive = write({&e, 1});
  const std::string crc = "ac2a93d8";  // CRC-32 of "hi" (0xd8932aac), little-endian
  // The fixed part is 30 bytes, then the name "a" and the data "hi". Flag 0x0800 marks the name as
  // UTF-8, method 0 is stored, and the date 0x0021 is 1 January 1980, a constant that keeps equal
  // input giving equal bytes.
  const std::string local =
      "504b0304"
      "1400"
      "0008"
      "0000"
      "0000"
      "2100" +
      crc +
      "02000000"
      "02000000"
      "0100"
      "0000"
      "61"
      "6869";
  const std::string central =
      "504b0102"
      "1400"
      "1400"
      "0008"
      "0000"
      "0000"
      "2100" +
      crc +
      "02000000"
      "02000000"
      "0100"
      "0000"
      "0000"
      "0000"
      "0000"
      "00000000"
      "00000000"
      "61";
  // The directory is 46 + 1 = 47 bytes (0x2f) long and starts after the local part of 30 + 1 + 2 =
  // 33 bytes (0x21).
  const std::string end =
      "504b0506"
      "0000"
      "0000"
      "0100"
      "0100"
      "2f000000"
      "21000000"
      "0000";
  EXPECT_EQ(hex(archive), local + central + end);
  EXPECT_EQ(crc32(data), 0xd8932aacu);
}

TEST(Zip, EmptyEntrySizeAndEmptyArchive) {
  const std::string name = "identity.sealed";
  const Entry e{name, {}};
  const Bytes archive = write({&e, 1});
  // End record, local header and central header, with the 15-byte name in both headers: 22 + 30 +
  // 46 + 30 = 128.
  EXPECT_EQ(archive.size(), 22 + 30 + 46 + 2 * name.size());
  // A limit of 0 still admits an empty entry, so an empty result must stay distinct from a failed
  // read.
  const auto got = read(archive, name, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  const Bytes none = write({});
  // Without entries the end record stands alone.
  EXPECT_EQ(none.size(), 22u);
  EXPECT_FALSE(read(none, "x", 100));
  EXPECT_TRUE(names(none).empty());
}

TEST(Zip, ReadsWhatPythonWroteStoredDeflatedAndMixed) {
  const auto want = manifest();
  ASSERT_EQ(want.size(), 5u);
  for (const char* file :
       {"python_stored.zip", "python_deflated.zip", "python_mixed_comment.zip"}) {
    SCOPED_TRACE(file);
    const Bytes archive = fixture(file);
    std::vector<std::string> want_names;
    for (const Expected& e : want) {
      want_names.push_back(e.name);
      const auto got = read(archive, e.name, e.size);
      ASSERT_TRUE(got.has_value()) << e.name;
      EXPECT_EQ(got->size(), e.size);
      EXPECT_EQ(sha256_hex(*got), e.sha256) << e.name;
      // For an empty entry, size - 1 would wrap to a huge limit and the read would succeed.
      if (e.size > 0) {
        EXPECT_FALSE(read(archive, e.name, e.size - 1)) << e.name;
      }
    }
    EXPECT_EQ(names(archive), want_names);
  }
}

TEST(Zip, OurArchiveIsTheOnePythonReadBack) {
  const Bytes source = fixture("python_deflated.zip");
  std::vector<Bytes> contents;
  // The contents come out of Python's archive, so the reader must work before this test can say
  // anything about the writer.
  for (const Expected& e : manifest()) contents.push_back(*read(source, e.name, e.size));
  const auto want = manifest();
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < want.size(); ++i) entries.push_back({want[i].name, contents[i]});
  const Bytes ours = write(entries);
  // The fixture was read back by Python, so equal bytes carry that result over to the archive
  // built here.
  EXPECT_EQ(ours, fixture("ours.zip"));
}

TEST(Zip, UnzipTestsOurArchiveClean) {
  const Bytes big(300000, 0x5a);
  const Bytes small = bytes_of("text\n");
  const Entry entries[] = {{"ostrelid.txt", small}, {"images/a-1.jpg", big}, {"empty", {}}};
  const Bytes archive = write(entries);
  // mkstemp replaces the X characters in place, so this has to be a writable array.
  char path[] = "/tmp/ostrelid-zip-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The leading :: is needed: inside this namespace, plain write is the zip writer.
  ASSERT_EQ(::write(fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
  ::close(fd);
  // The error stream is joined to the output so that a failure message shows what unzip said.
  const std::string cmd = std::string("unzip -t ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // Collects the exit status, and the file is removed before the checks, so a failing check does
  // not leave it behind.
  const int status = ::pclose(p);
  ::unlink(path);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
}

TEST(Zip, CommentUpToItsLongestStillFindsTheEnd) {
  const Bytes data = bytes_of("payload");
  const Entry e{"f", data};
  for (const std::size_t comment : {std::size_t{0}, std::size_t{1}, std::size_t{65535}}) {
    Bytes archive = write({&e, 1});
    // The comment length is the last field of the end record. It is set before the comment is
    // appended, while that field is still at the end of the buffer.
    set16(archive, archive.size() - 2, static_cast<std::uint16_t>(comment));
    archive.insert(archive.end(), comment, 'c');
    EXPECT_EQ(read(archive, "f", 100), data) << comment;
  }
  // 65,536 bytes after the end record are one more than a 16-bit comment length can declare, so
  // the search must stop short of it.
  Bytes hidden = write({&e, 1});
  hidden.insert(hidden.end(), 65536, 'c');
  EXPECT_FALSE(read(hidden, "f", 100));
  EXPECT_TRUE(names(hidden).empty());
}

TEST(Zip, SizeLimitUsesTheDeclaredSize) {
  const Bytes data(1000, 7);
  const Entry e{"f", data};
  const Bytes archive = write({&e, 1});
  EXPECT_TRUE(read(archive, "f", 1000));
  EXPECT_FALSE(read(archive, "f", 999));
  const Bytes deflated = fixture("python_deflated.zip");
  // hello.txt unpacks to 2400 bytes; the limit applies to that size and not to the smaller
  // compressed one.
  EXPECT_TRUE(read(deflated, "hello.txt", 2400));
  EXPECT_FALSE(read(deflated, "hello.txt", 2399));
}

TEST(Zip, DamagedDeflatedEntriesGiveNothing) {
  const Bytes original = fixture("python_deflated.zip");
  // The undamaged entry reads under this generous limit, so the failures below come from the
  // damage and not from the size.
  ASSERT_TRUE(read(original, "hello.txt", 1 << 20));
  const std::size_t at = central_header(original, "hello.txt");
  const std::uint32_t size = get32(original, at + 24);
  const std::uint32_t crc = get32(original, at + 16);
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    int width;
  };
  // Offsets within the central header: 10 method, 16 CRC, 20 compressed size, 24 unpacked size, 42
  // position of the local header. The method is the one two-byte field. 0xfffffff0 lies so close
  // to the 32-bit limit that adding a header length in 32 bits would wrap to a small position.
  const Case cases[] = {
      {"declared one longer", 24, size + 1, 4},
      {"declared one shorter", 24, size - 1, 4},
      {"declared empty", 24, 0, 4},
      {"wrong crc", 16, crc ^ 1, 4},
      {"unknown method", 10, 12, 2},
      {"compressed size cut", 20, get32(original, at + 20) - 8, 4},
      {"local header moved", 42, get32(original, at + 42) + 1, 4},
      {"local header past the end", 42, 0xfffffff0u, 4},
  };
  for (const Case& c : cases) {
    Bytes archive = original;
    if (c.width == 4) {
      set32(archive, at + c.offset, c.value);
    } else {
      set16(archive, at + c.offset, static_cast<std::uint16_t>(c.value));
    }
    EXPECT_FALSE(read(archive, "hello.txt", 1 << 20)) << c.what;
  }
  // A flipped bit inside the compressed stream.
  Bytes flipped = original;
  const std::uint32_t local = get32(original, at + 42);
  // 30 bytes of fixed local header and the 9 of "hello.txt" lead to the data when there is no
  // extra field; 5 more land inside the stream.
  flipped[local + 30 + 9 + 5] ^= 0x10;
  EXPECT_FALSE(read(flipped, "hello.txt", 1 << 20));
}

TEST(Zip, NamesAreMatchedByteForByte) {
  const Bytes data = bytes_of("x"), first = bytes_of("first"), second = bytes_of("second");
  const Entry kept[] = {{"Hello.txt", data}, {"dir/", data}, {"dup", first}, {"dup", second}};
  const Bytes archive = write(kept);
  EXPECT_FALSE(read(archive, "hello.txt", 10));
  EXPECT_FALSE(read(archive, "Hello.txt/", 10));
  EXPECT_FALSE(read(archive, "dir", 10));
  // With two entries of one name, read gives the first; the later one is reached through list.
  EXPECT_EQ(read(archive, "dup", 10), first);
  EXPECT_EQ(names(archive), (std::vector<std::string>{"Hello.txt", "dir/", "dup", "dup"}));
  // Listed entries are read one by one, a later "dup" as its own.
  const auto listed = list(archive);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[2].name, "dup");
  EXPECT_EQ(read_listed(archive, listed[2], 10), first);
  EXPECT_EQ(read_listed(archive, listed[3], 10), second);
  // "second" has 6 bytes, one over this limit.
  EXPECT_FALSE(read_listed(archive, listed[3], 5));
  // One byte off, the position no longer points at a header, so a listed entry is checked and not
  // simply followed.
  EXPECT_FALSE(read_listed(archive, {"dup", listed[3].header + 1}, 10));
}

TEST(Zip, BrokenDirectoriesListNothing) {
  const Bytes data = bytes_of("abc");
  const Entry entries[] = {{"a", data}, {"b", data}};
  const Bytes good = write(entries);

  Bytes claims_more = good;
  // The end record is 22 bytes, which puts the total count at size - 12 and the count for this
  // disk at size - 14. Both claim 3 where 2 entries exist.
  set16(claims_more, claims_more.size() - 12, 3);
  set16(claims_more, claims_more.size() - 14, 3);
  EXPECT_TRUE(names(claims_more).empty());
  EXPECT_TRUE(list(claims_more).empty());
  // Listing is all or nothing, while read stops at the first match: "b" is found, but looking for
  // "c" runs into the missing third header.
  EXPECT_EQ(read(claims_more, "b", 10), data);  // found before the walk runs out
  EXPECT_FALSE(read(claims_more, "c", 10));

  Bytes zero = good;
  set16(zero, zero.size() - 12, 0);
  EXPECT_TRUE(names(zero).empty());
  EXPECT_FALSE(read(zero, "a", 10));

  Bytes far = good;
  // The directory offset sits 6 bytes from the end, before the comment length.
  set32(far, far.size() - 6, 0xfffffff0u);
  EXPECT_TRUE(names(far).empty());
  EXPECT_FALSE(read(far, "a", 10));

  // Every tail shorter than the 22-byte end record, the empty one included.
  for (std::size_t n = 0; n < 22; ++n) {
    const Bytes shorter(good.end() - n, good.end());
    EXPECT_FALSE(read(shorter, "a", 10));
    EXPECT_TRUE(names(shorter).empty());
  }
}

TEST(Zip, InvalidUtf8NamesAreListedWithReplacement) {
  const Bytes data = bytes_of("x");
  const std::string bad =
      "ph\xff"
      "to";
  const Entry e{bad, data};
  const Bytes archive = write({&e, 1});
  // The listed name holds U+FFFD (EF BF BD) in place of the byte FF, while read matches the raw
  // bytes as stored.
  EXPECT_EQ(names(archive), std::vector<std::string>{"ph\xEF\xBF\xBDto"});
  EXPECT_EQ(read(archive, bad, 1), data);
}

}  // namespace
}  // namespace ostrelid::zip
