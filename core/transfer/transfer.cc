/*
 * Seals identity bytes under a typed code and opens them again, and makes and cleans up the codes
 * themselves. Sealing derives a key from the normalised code and a salt, writes a plain header
 * with what opening needs (salt, rounds, nonce), appends the ciphertext and tag, and zips the blob
 * with a readable note. Opening goes the other way and checks sizes and header fields before it
 * spends time on the key. Both directions meet in derive_key, so a change to normalize or to the
 * header layout makes existing files unreadable.
 */
#include "core/transfer/transfer.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/transfer/gcm.h"
#include "core/zip/zip.h"
#include "engine/base/bytes.h"
#include "engine_binding/text.h"

namespace ostrelid::transfer {
namespace {

constexpr std::string_view kMagic = "DMID";
constexpr std::uint8_t kVersion = 1;
// 4 + 1 + 16 + 4 + 12 bytes.
constexpr std::size_t kHeaderSize = 37;  // magic, version, salt, rounds, nonce

// Exactly 188 bytes of ASCII, one paragraph, no final line break.
constexpr std::string_view kNote =
    "This is an encrypted Ostrelid identity. It cannot be read without its transfer code, "
    "and the code is not in this file. To use it, open Ostrelid on the new phone and import "
    "this file there.";
static_assert(kNote.size() == 188);

// The code points outside ASCII whose full upper-casing holds letters of
// the alphabet, with those letters (every other part of it is dropped).
struct Folding {
  char32_t code_point;
  std::string_view kept;
};
constexpr Folding kFoldings[] = {
    {0x00DF, "SS"}, {0x0149, "N"},  {0x017F, "S"},  {0x01F0, "J"},  {0x1E96, "H"}, {0x1E97, "T"},
    {0x1E98, "W"},  {0x1E99, "Y"},  {0x1E9A, "A"},  {0xFB00, "FF"}, {0xFB01, "F"}, {0xFB02, "F"},
    {0xFB03, "FF"}, {0xFB04, "FF"}, {0xFB05, "ST"}, {0xFB06, "ST"},
};

bool in_alphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

// Decodes the well-formed UTF-8 sequence at text[i].
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The lead byte gives the length, and continuation bytes are read without a bounds check, so the
  // text must be well-formed. For C3 9F the length is 2, the mask 0x1F leaves 3, and (3 << 6) |
  // 0x1F is U+00DF.
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
  i += len;
  return cp;
}

// For failures after which no key or code may be produced: it ends the program, so callers need no
// error path.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "transfer: %s\n", what);
  std::abort();
}

}  // namespace

const char* text(TransferOpenError e) {
  switch (e) {
    case TransferOpenError::kNotATransferFile:
      return "not a transfer file";
    case TransferOpenError::kWrongCode:
      return "wrong code";
  }
  return "unknown transfer error";
}

void fill_random(std::span<std::uint8_t> out) {
  if (!qn::crypto::random_bytes(out.data(), out.size())) {
    broken("the operating system's random generator cannot be read");
  }
}

std::string new_code(qn::crypto::RandomSource& random) {
  std::string chars;
  while (chars.size() < kCodeLength) {
    std::uint8_t b = 0;
    if (!random.fill(&b, 1)) broken("the random source failed");
    // 240 is 8 times 30, so each character comes from exactly 8 byte values. Taking all 256 would
    // give the first 16 characters a ninth and make them likelier. A refused byte costs another
    // draw.
    if (b < 240) chars += kAlphabet[b % kAlphabet.size()];
  }
  std::string grouped;
  for (std::size_t i = 0; i < kCodeLength; i += 4) {
    if (i > 0) grouped += '-';
    grouped += chars.substr(i, 4);
  }
  // Wipes the ungrouped copy; the returned string is the caller's to wipe.
  qn::crypto::secure_zero(chars.data(), chars.size());
  return grouped;
}

std::string new_code() { return new_code(qn::crypto::system_random()); }

std::string normalize(std::string_view text) {
  // Malformed bytes become U+FFFD first, which folds to nothing.
  std::string valid = qn::text::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());  // no folding grows: no stray copies behind
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t cp = next_code_point(valid, i);
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (in_alphabet(c)) out += c;
      continue;
    }
    // A code point without an entry adds nothing, which is how other letters and U+FFFD drop out.
    for (const Folding& f : kFoldings) {
      if (f.code_point == cp) out += f.kept;
    }
  }
  qn::crypto::secure_zero(valid.data(), valid.size());
  return out;
}

bool plausible_code(std::string_view text) {
  std::string n = normalize(text);
  const bool ok = n.size() == kCodeLength;
  qn::crypto::secure_zero(n.data(), n.size());
  return ok;
}

Key derive_key(std::string_view code, std::span<const std::uint8_t, kSaltSize> salt,
               std::uint32_t rounds) {
  // OpenSSL takes the count as an int, so 0x7fffffff is the most that survives the cast below.
  if (rounds == 0 || rounds > 0x7fffffffu) broken("PBKDF2 rounds outside what can be run");
  // Normalising here gives "7kqm xw2p" and "7KQM-XW2P" the same key, whichever way the code was
  // typed.
  std::string password = normalize(code);
  Key key;
  const int ok =
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha1(),
                        static_cast<int>(key.span().size()), key.span().data());
  // Wiped before the result is looked at, so that the failing path clears it too.
  qn::crypto::secure_zero(password.data(), password.size());
  if (ok != 1) broken("PBKDF2 failed");
  return key;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> identity, std::string_view code) {
  std::array<std::uint8_t, kSaltSize> salt;
  std::array<std::uint8_t, kNonceSize> nonce;
  fill_random(salt);
  fill_random(nonce);
  return seal_with(identity, code, salt, nonce);
}

// The same code and salt give the same key, and GCM must not see a nonce twice under one key.
// Outside of reproducible output, salt and nonce have to be fresh, as seal makes them.
std::vector<std::uint8_t> seal_with(std::span<const std::uint8_t> identity, std::string_view code,
                                    std::span<const std::uint8_t, kSaltSize> salt,
                                    std::span<const std::uint8_t, kNonceSize> nonce) {
  const Key key = derive_key(code, salt, kRounds);
  std::vector<std::uint8_t> blob;
  // Room for the whole blob, so the appends below do not reallocate.
  blob.reserve(kHeaderSize + identity.size() + kGcmTagSize);
  qn::ByteWriter w(blob);
  w.text(kMagic).u8(kVersion).bytes(salt).u32(kRounds).bytes(nonce);
  Aes256Gcm(key.span(), Aes256Gcm::Direction::kSeal).seal(nonce, {}, identity, blob);
  const std::span<const std::uint8_t> note(reinterpret_cast<const std::uint8_t*>(kNote.data()),
                                           kNote.size());
  const zip::Entry entries[] = {{kSealedEntry, blob}, {kNoteEntry, note}};
  return zip::write(entries);
}

qn::Result<qn::identity::SecretBytes, TransferOpenError> open(std::span<const std::uint8_t> file,
                                                              std::string_view code) {
  const auto blob = zip::read(file, kSealedEntry, kMaxSealedBytes);
  // At least 53 bytes: this covers the unchecked header reads below and keeps sealed.size() -
  // kGcmTagSize from wrapping around.
  if (!blob || blob->size() < kHeaderSize + kGcmTagSize) {
    return qn::fail(TransferOpenError::kNotATransferFile);
  }
  qn::ByteReader r(*blob);
  std::span<const std::uint8_t> magic, salt, nonce;
  std::uint8_t version = 0;
  std::uint32_t rounds = 0;
  r.bytes(kMagic.size(), magic);
  r.u8(version);
  r.bytes(kSaltSize, salt);
  r.u32(rounds);
  r.bytes(kNonceSize, nonce);
  // The rounds come from the file, so they are bounded before derive_key runs them: a huge count
  // would stall the caller, and 0 would abort the program.
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin()) || version != kVersion ||
      rounds < kMinRounds || rounds > kMaxRounds) {
    return qn::fail(TransferOpenError::kNotATransferFile);
  }
  const Key key = derive_key(code, salt.first<kSaltSize>(), rounds);
  const auto sealed = r.rest();
  std::vector<std::uint8_t> plain(sealed.size() - kGcmTagSize);
  if (!Aes256Gcm(key.span(), Aes256Gcm::Direction::kOpen)
           .open(nonce.first<kNonceSize>(), {}, sealed, plain.data())) {
    // The tag cannot tell a wrong code from damaged bytes, so both end here and no plaintext is
    // handed out.
    return qn::fail(TransferOpenError::kWrongCode);
  }
  return qn::identity::SecretBytes(std::move(plain));
}

bool looks_like_identity(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kIdentityMagic = "QNID";
  // The size tests come first, so the comparison has its four bytes to read.
  return bytes.size() >= kMinIdentityBytes && bytes.size() <= kMaxIdentityBytes &&
         std::equal(kIdentityMagic.begin(), kIdentityMagic.end(), bytes.begin());
}

}  // namespace ostrelid::transfer
