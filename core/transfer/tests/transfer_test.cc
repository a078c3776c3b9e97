/*
 * Checks transfer codes, key derivation and transfer files from three sides: vectors and files
 * made by another implementation, round trips through seal and open, and files assembled by hand
 * with chosen header fields. The fixture tests pin the exact format, so a change to the header,
 * the note or the entry order shows up there even when seal and open still agree with each other.
 * The damage tests separate the two errors: what fails before a key is derived is
 * kNotATransferFile, and what fails at the tag is kWrongCode.
 */
#include "core/transfer/transfer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/transfer/gcm.h"
#include "core/zip/zip.h"
#include "engine/base/bytes.h"
#include "engine/crypto/tests/test_util.h"

namespace ostrelid::transfer {
namespace {

using Bytes = std::vector<std::uint8_t>;

using qn::test::unhex;

std::string hex(std::span<const std::uint8_t> b) { return qn::test::hex(b.data(), b.size()); }
Bytes fixture(const std::string& name) { return qn::test::fixture_bytes("transfer/" + name); }

// vectors.txt: one "word fields..." record per line.
std::multimap<std::string, std::vector<std::string>> vectors() {
  // The file is read afresh on each call. Records with the same word keep their file order, as a
  // multimap inserts equal keys at the end of their range.
  std::ifstream in(std::string(OSTRELID_FIXTURES) + "/transfer/vectors.txt");
  std::multimap<std::string, std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string word, field;
    s >> word;
    std::vector<std::string> fields;
    while (s >> field) fields.push_back(field);
    out.emplace(word, fields);
  }
  return out;
}

// The word must be in vectors.txt with at least one field: find is dereferenced unchecked. The
// result is a copy, as the map is gone when the call ends.
std::string one(const std::string& word) { return vectors().find(word)->second.at(0); }

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// rounds goes into the header and key_rounds into the key derivation. Keeping them apart lets a
// test declare 10,000,001 rounds without running them.
struct BlobSpec {
  std::string magic = "DMID";
  std::uint8_t version = 1;
  std::uint32_t rounds = 1000;
  std::uint32_t key_rounds = 1000;
};

// A transfer file assembled by hand, so that every header field can be set.
Bytes make_file(const Bytes& identity, std::string_view code, const BlobSpec& spec) {
  const std::array<std::uint8_t, kSaltSize> salt{1, 2, 3};
  const std::array<std::uint8_t, kNonceSize> nonce{9, 8, 7};
  Bytes blob;
  // The field order mirrors the reads in open. The cipher then appends to the same vector, so the
  // header has to be written first.
  qn::ByteWriter(blob).text(spec.magic).u8(spec.version).bytes(salt).u32(spec.rounds).bytes(nonce);
  const Key key = derive_key(code, salt, spec.key_rounds);
  Aes256Gcm(key.span(), Aes256Gcm::Direction::kSeal).seal(nonce, {}, identity, blob);
  const zip::Entry e{kSealedEntry, blob};
  return zip::write({&e, 1});
}

// Hands out a fixed byte sequence, carrying on across calls. Drawing more than it holds makes at()
// throw, so the test fails instead of reading past the end.
class FixedBytes : public qn::crypto::RandomSource {
 public:
  explicit FixedBytes(Bytes b) : bytes_(std::move(b)) {}
  bool fill(std::uint8_t* out, std::size_t len) override {
    for (std::size_t i = 0; i < len; ++i) out[i] = bytes_.at(at_++);
    return true;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

TEST(TransferCode, NewCodesHaveFiveGroupsOfAlphabetCharacters) {
  for (int i = 0; i < 50; ++i) {
    const std::string code = new_code();
    // 20 characters and 4 dashes; the dashes sit at 4, 9, 14 and 19, where k % 5 is 4.
    ASSERT_EQ(code.size(), 24u) << code;
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k % 5 == 4) {
        EXPECT_EQ(code[k], '-') << code;
      } else {
        EXPECT_NE(kAlphabet.find(code[k]), std::string_view::npos) << code;
      }
    }
  }
}

TEST(TransferCode, BytesFromTwoHundredFortyUpAreThrownAway) {
  // 255, 240 and 241 are dropped, which leaves five of these eight bytes. Fifteen more, 0 to 14,
  // complete the 20 characters, so the final 15 is not drawn. 239 is the highest byte accepted:
  // 239 % 30 is 29, the last character.
  Bytes b = {255, 240, 0, 29, 30, 239, 120, 241};
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(i));
  FixedBytes random(b);
  // 0, 29, 30, 239 and 120 map to A, 9, A, 9 and A; then 0 to 15.
  EXPECT_EQ(new_code(random), "A9A9-AABC-DEFG-HJKM-NPQR");
}

TEST(TransferCode, PlausibleInEveryTypedForm) {
  const std::string code = new_code();
  std::string lower = code, spaced = code, bare;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  for (char c : code) {
    if (c != '-') bare += c;
  }
  for (const std::string& typed : {code, lower, spaced, bare, "  " + code + "\n"}) {
    EXPECT_TRUE(plausible_code(typed)) << typed;
    EXPECT_EQ(normalize(typed), bare) << typed;
  }
  // 19 and 21 characters: one too few and one too many.
  EXPECT_FALSE(plausible_code(code.substr(1)));
  EXPECT_FALSE(plausible_code(code + "A"));
}

TEST(TransferCode, NormalisationMatchesFullUpperCasing) {
  int seen = 0;
  for (const auto& [word, fields] : vectors()) {
    if (word != "normalize") continue;
    // Fields are split at white space and so cannot be empty; "-" stands for an empty text.
    const std::string typed = fields[0] == "-" ? "" : as_text(unhex(fields[0]));
    const std::string want = fields[1] == "-" ? "" : fields[1];
    EXPECT_EQ(normalize(typed), want) << fields[0];
    ++seen;
  }
  // The count keeps the test from passing without a check when the vectors are missing or their
  // word is changed.
  EXPECT_EQ(seen, 8);
  EXPECT_EQ(normalize("ab\xff\xc3"), "AB");  // malformed bytes drop out
}

TEST(TransferCode, KeysMatchPbkdf2FromAnotherImplementation) {
  int seen = 0;
  for (const auto& [word, f] : vectors()) {
    if (word != "key") continue;
    // The fields are the code as hex, the salt as hex, the rounds in decimal and the expected key
    // as hex.
    const Bytes salt = unhex(f[1]);
    const Key key =
        derive_key(as_text(unhex(f[0])), std::span<const std::uint8_t, 16>(salt.data(), 16),
                   static_cast<std::uint32_t>(std::stoul(f[2])));
    EXPECT_EQ(hex(key.span()), f[3]);
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

TEST(TransferFile, OpensFilesSealedByAnotherImplementation) {
  const Bytes identity = unhex(one("identity"));
  const std::string code = one("code");
  std::string typed = code;
  // Lower case with spaces for dashes: a form that must normalise to the same password and so the
  // same key.
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  for (const char* file : {"python_stored.transfer", "python_deflated_1000.transfer"}) {
    for (const std::string& t : {code, " " + typed + " "}) {
      const auto got = open(fixture(file), t);
      ASSERT_TRUE(got) << file << " " << text(got.error());
      EXPECT_EQ(got->bytes(), identity) << file;
    }
  }
}

TEST(TransferFile, SealWithGivesTheBytesAnotherImplementationOpened) {
  const Bytes identity = unhex(one("identity"));
  const Bytes salt = unhex(one("ours_salt")), nonce = unhex(one("ours_nonce"));
  // With the salt and nonce given, sealing has no random part left, so the whole archive can be
  // compared byte for byte.
  const Bytes file =
      seal_with(identity, one("code"), std::span<const std::uint8_t, 16>(salt.data(), 16),
                std::span<const std::uint8_t, 12>(nonce.data(), 12));
  EXPECT_EQ(file, fixture("ours.transfer"));
  EXPECT_EQ(zip::names(file), (std::vector<std::string>{"identity.sealed", "README.txt"}));
  const auto note = zip::read(file, kNoteEntry, 1000);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->size(), 188u);
  // The note is stored unencrypted, so a code inside it would open the file for whoever holds it.
  EXPECT_EQ(as_text(*note).find(one("code")), std::string::npos);
}

TEST(TransferFile, FreshSealsDifferAndBothOpen) {
  const Bytes identity(700, 0x42);
  const std::string code = new_code();
  const Bytes a = seal(identity, code), b = seal(identity, code);
  // Same identity and code, but each seal draws its own salt and nonce.
  EXPECT_NE(a, b);
  for (const Bytes* f : {&a, &b}) {
    const auto got = open(*f, code);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes(), identity);
  }
}

TEST(TransferFile, WrongCodeAndDamageGiveWrongCode) {
  const Bytes identity(300, 0x17);
  const std::string code = "7KQM-XW2P-ZT9R-HB4N-C6FD";
  const Bytes file = seal(identity, code);
  // Only the last character differs, and E is in the alphabet, so this is a well-formed code that
  // derives another key.
  const auto wrong = open(file, "7KQM-XW2P-ZT9R-HB4N-C6FE");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), TransferOpenError::kWrongCode);

  // One bit of the ciphertext: the CRC is fixed up so that only the tag can tell.
  Bytes blob = *zip::read(file, kSealedEntry, kMaxSealedBytes);
  // The header takes 37 bytes, so this is byte 100 of the 300 bytes of ciphertext, well before the
  // tag.
  blob[37 + 100] ^= 0x01;
  const zip::Entry e{kSealedEntry, blob};
  const auto flipped = open(zip::write({&e, 1}), code);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error(), TransferOpenError::kWrongCode);
}

TEST(TransferFile, HeaderChecksGiveNotATransferFile) {
  const Bytes identity(100, 5);
  const std::string code = "7KQM-XW2P-ZT9R-HB4N-C6FD";
  struct Case {
    const char* what;
    BlobSpec spec;
    bool opens;
  };
  // The first case shows that a file made by hand opens, so each later one fails through the field
  // it changes. The refused files need no matching key, because open checks the header before it
  // derives one.
  const Case cases[] = {
      {"rounds 1000 with its key", {"DMID", 1, 1000, 1000}, true},
      {"rounds 999", {"DMID", 1, 999, 999}, false},
      {"rounds 10,000,001", {"DMID", 1, 10'000'001, 1000}, false},
      {"version 2", {"DMID", 2, 1000, 1000}, false},
      {"version 0", {"DMID", 0, 1000, 1000}, false},
      {"magic", {"DMIE", 1, 1000, 1000}, false},
  };
  for (const Case& c : cases) {
    const auto got = open(make_file(identity, code, c.spec), code);
    EXPECT_EQ(got.ok(), c.opens) << c.what;
    if (!got.ok()) {
      EXPECT_EQ(got.error(), TransferOpenError::kNotATransferFile) << c.what;
    }
  }
}

TEST(TransferFile, BlobAndEntrySizeBoundaries) {
  const std::string code = "7KQM-XW2P-ZT9R-HB4N-C6FD";
  const Bytes empty_file = make_file({}, code, {});
  const Bytes blob53 = *zip::read(empty_file, kSealedEntry, kMaxSealedBytes);
  // 37 bytes of header, no ciphertext and a 16-byte tag: the smallest blob that open accepts.
  ASSERT_EQ(blob53.size(), 53u);
  const auto empty = open(empty_file, code);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());

  // One byte less leaves 15 bytes after the header, too few for a tag.
  const Bytes blob52(blob53.begin(), blob53.end() - 1);
  const zip::Entry e52{kSealedEntry, blob52};
  EXPECT_EQ(open(zip::write({&e52, 1}), code).error(), TransferOpenError::kNotATransferFile);

  // The largest entry read is 256 KiB: one byte more is not a transfer file.
  const Bytes at_limit = make_file(Bytes(kMaxSealedBytes - 53, 1), code, {});
  const auto opened = open(at_limit, code);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bytes().size(), kMaxSealedBytes - 53);
  const Bytes over = make_file(Bytes(kMaxSealedBytes - 52, 1), code, {});
  EXPECT_EQ(open(over, code).error(), TransferOpenError::kNotATransferFile);
}

TEST(TransferFile, NotAZipOrCutShortIsNotATransferFile) {
  const std::string code = "7KQM-XW2P-ZT9R-HB4N-C6FD";
  const Bytes file = seal(Bytes(400, 3), code);
  // Nothing at all, a fragment of the start, half, and all but the last byte, which already breaks
  // the end record of the archive.
  for (const std::size_t keep :
       {std::size_t{0}, std::size_t{10}, file.size() / 2, file.size() - 1}) {
    const Bytes cut(file.begin(), file.begin() + keep);
    const auto got = open(cut, code);
    ASSERT_FALSE(got) << keep;
    EXPECT_EQ(got.error(), TransferOpenError::kNotATransferFile) << keep;
  }
  const Bytes data(64, 'x');
  // The name merely begins with the wanted one, which must not count as a match.
  const zip::Entry other{"identity.sealed.bak", data};
  EXPECT_EQ(open(zip::write({&other, 1}), code).error(), TransferOpenError::kNotATransferFile);
}

TEST(TransferFile, LooksLikeIdentityBounds) {
  const auto make = [](std::size_t n) {
    Bytes b(n, 0);
    // The min keeps the copy inside the buffer when n is below 4.
    std::copy_n("QNID", std::min<std::size_t>(4, n), b.begin());
    return b;
  };
  EXPECT_FALSE(looks_like_identity(make(63)));
  EXPECT_TRUE(looks_like_identity(make(64)));
  EXPECT_TRUE(looks_like_identity(make(262144)));
  EXPECT_FALSE(looks_like_identity(make(262145)));
  Bytes wrong = make(100);
  wrong[3] = 'X';
  EXPECT_FALSE(looks_like_identity(wrong));
  EXPECT_FALSE(looks_like_identity({}));
}

}  // namespace
}  // namespace ostrelid::transfer
