/*
 * Seals an archive into an encrypted file and opens such a file again. Both directions get their
 * keys from keys, build nonces with segment_nonce and authenticate the whole header with each
 * segment, so a change to one of these must suit both. The seal functions run through Sealer,
 * which sends the header to its sink while being constructed, holds back up to one segment of
 * plaintext, and needs finish to write the last one. open works from cheap to costly: header
 * fields, key derivation and code check, body length, then decryption.
 */
#include "core/backup/sealed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/backup/labels.h"
#include "core/transfer/gcm.h"
#include "engine/base/bytes.h"
#include "engine/crypto/hmac.h"

namespace ostrelid::backup {
namespace {

using transfer::Aes256Gcm;
using transfer::kGcmNonceSize;
using transfer::kGcmTagSize;

constexpr std::string_view kMagic = "OTBK";
constexpr std::uint8_t kVersion = 1;

using Nonce = std::array<std::uint8_t, kGcmNonceSize>;

// Twelve bytes: the 7-byte prefix, the index as four big-endian bytes, then the last flag. The
// final segment of a two-segment file thus ends in 00 00 00 01 01. The index keeps nonces distinct
// under one key, which GCM depends on; the flag makes a file cut at a segment boundary fail to
// open.
Nonce segment_nonce(std::span<const std::uint8_t> prefix, std::uint32_t index, bool last) {
  Nonce n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  qn::ByteWriter(std::span<std::uint8_t>(n).subspan(kNoncePrefixSize)).u32(index).u8(last ? 1 : 0);
  return n;
}

std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// Wipes a buffer of plaintext unless the caller keeps it.
struct WipeUnlessKept {
  // A reference, so the guard must be declared after the vector and be destroyed before it.
  std::vector<std::uint8_t>& bytes;
  bool kept = false;
  ~WipeUnlessKept() {
    if (!kept) qn::crypto::secure_zero(bytes.data(), bytes.size());
  }
};

}  // namespace

const char* text(BackupOpenError e) {
  switch (e) {
    case BackupOpenError::kNotABackup:
      return "not a backup";
    case BackupOpenError::kTooNew:
      return "made by a newer version";
    case BackupOpenError::kWrongCode:
      return "wrong code";
    case BackupOpenError::kDamaged:
      return "damaged";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can still
  // warn when a new enumerator is not handled.
  return "unknown backup error";
}

const char* text(BackupFileKind k) {
  switch (k) {
    case BackupFileKind::kSealed:
      return "sealed";
    case BackupFileKind::kPlain:
      return "plain";
    case BackupFileKind::kUnknown:
      return "unknown";
  }
  return "unknown";
}

// The slow derivation runs once, and two HMACs under different labels split its result. The check
// stands readable in the header, so it must not be the encryption key or a part of it.
Keys keys(std::string_view code, std::span<const std::uint8_t, transfer::kSaltSize> salt,
          std::uint32_t rounds) {
  const transfer::Key master = transfer::derive_key(code, salt, rounds);
  const auto m = master.span();
  Keys out;
  const auto enc = label_bytes(kEncryptionLabel);
  qn::crypto::hmac_sha256(m.data(), m.size(), enc.data(), enc.size(), out.encryption.span().data());
  // HMAC-SHA256 writes 32 bytes, so the full value needs its own buffer; only the first 16 go into
  // the file.
  transfer::SecretArray<32> check;
  const auto chk = label_bytes(kKeyCheckLabel);
  qn::crypto::hmac_sha256(m.data(), m.size(), chk.data(), chk.size(), check.span().data());
  std::copy_n(check.span().begin(), kKeyCheckSize, out.check.begin());
  return out;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> archive, std::string_view code) {
  return seal_with(archive, code, transfer::kRounds);
}

std::vector<std::uint8_t> seal_with(std::span<const std::uint8_t> archive, std::string_view code,
                                    std::uint32_t rounds) {
  return seal_with(archive, code, rounds, qn::crypto::system_random());
}

std::vector<std::uint8_t> seal_with(std::span<const std::uint8_t> archive, std::string_view code,
                                    std::uint32_t rounds, qn::crypto::RandomSource& random) {
  std::vector<std::uint8_t> out;
  // The 64 covers the 48-byte header and the last segment's 16-byte tag. For 65537 bytes this
  // gives 65537 + 16 + 64 = 65617, the exact file size.
  out.reserve(archive.size() + kGcmTagSize * (archive.size() / kSegmentPlain) + 64);
  Sealer sealer(code, rounds, random,
                [&](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
  sealer.add(archive);
  sealer.finish();
  return out;
}

// The header stays here after it is written because each segment is authenticated against it. The
// cipher is a pointer since its key exists only once the constructor body has derived it.
struct Sealer::State {
  std::vector<std::uint8_t> header;
  std::array<std::uint8_t, kNoncePrefixSize> prefix{};
  std::unique_ptr<Aes256Gcm> gcm;
  std::vector<std::uint8_t> sealed;
};

Sealer::Sealer(std::string_view code, std::uint32_t rounds, qn::crypto::RandomSource& random,
               Sink sink)
    : sink_(std::move(sink)), state_(std::make_unique<State>()) {
  if (rounds < transfer::kMinRounds || rounds > transfer::kMaxRounds) {
    std::fprintf(stderr, "backup::seal_with: %u rounds is outside the accepted range\n", rounds);
    std::abort();
  }
  std::array<std::uint8_t, transfer::kSaltSize> salt;
  // Salt first, then prefix: a seeded source gives the same file only while this order holds.
  if (!random.fill(salt.data(), salt.size()) ||
      !random.fill(state_->prefix.data(), state_->prefix.size())) {
    std::fprintf(stderr, "backup::seal_with: the random source failed\n");
    std::abort();
  }
  const Keys k = keys(code, salt, rounds);
  auto& header = state_->header;
  // Offsets: magic 0, version 4, rounds 5, salt 9, nonce prefix 25, key check 32, end 48. open
  // reads the fields in this same order.
  qn::ByteWriter(header).text(kMagic).u8(kVersion).u32(rounds).bytes(salt).bytes(state_->prefix).bytes(
      k.check);
  state_->gcm = std::make_unique<Aes256Gcm>(k.encryption.span(), Aes256Gcm::Direction::kSeal);
  sink_(header);
  // add keeps pending_ within one segment, so it does not outgrow this reservation; regrowing
  // would leave an old copy of the plaintext in freed memory.
  pending_.reserve(kSegmentPlain);
}

Sealer::Sealer(std::string_view code, Sink sink)
    : Sealer(code, transfer::kRounds, qn::crypto::system_random(), std::move(sink)) {}

Sealer::~Sealer() { std::fill(pending_.begin(), pending_.end(), 0); }

void Sealer::seal_pending(bool last) {
  state_->sealed.clear();
  state_->gcm->seal(segment_nonce(state_->prefix, index_++, last), state_->header, pending_,
                    state_->sealed);
  std::fill(pending_.begin(), pending_.end(), 0);
  pending_.clear();
  // The next segment reuses this buffer, so a sink must copy whatever it wants to keep.
  sink_(state_->sealed);
}

void Sealer::add(std::span<const std::uint8_t> plain) {
  while (!plain.empty()) {
    // A full piece is sealed once more follows: only then is it not the last.
    if (pending_.size() == kSegmentPlain) seal_pending(false);
    // At least 1, because a full buffer was just sealed, so the loop always advances. Adding 65537
    // bytes takes 65536, seals them as not last, then holds 1 byte.
    const std::size_t n = std::min(kSegmentPlain - pending_.size(), plain.size());
    pending_.insert(pending_.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    plain = plain.subspan(n);
  }
}

// Call it once, after the last add. With exactly 65536 bytes pending, that full piece becomes the
// last segment and no empty one follows.
void Sealer::finish() {
  // An empty archive is one empty piece.
  seal_pending(true);
}

qn::Result<qn::identity::SecretBytes, BackupOpenError> open(std::span<const std::uint8_t> file,
                                                            std::string_view code) {
  if (file.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
    return qn::fail(BackupOpenError::kNotABackup);
  }
  // The size check above leaves 44 bytes here, just what the five reads take (1 + 4 + 16 + 7 +
  // 16), so they cannot run short.
  qn::ByteReader r(file.subspan(kMagic.size()));
  std::uint8_t version = 0;
  std::uint32_t rounds = 0;
  std::span<const std::uint8_t> salt, prefix, check;
  r.u8(version);
  r.u32(rounds);
  r.bytes(transfer::kSaltSize, salt);
  r.bytes(kNoncePrefixSize, prefix);
  r.bytes(kKeyCheckSize, check);
  if (version == 0) return qn::fail(BackupOpenError::kNotABackup);
  if (version != kVersion) return qn::fail(BackupOpenError::kTooNew);
  // Checked before keys runs, so a header cannot demand an unbounded amount of derivation work.
  if (rounds < transfer::kMinRounds || rounds > transfer::kMaxRounds) {
    return qn::fail(BackupOpenError::kNotABackup);
  }
  const Keys k = keys(code, salt.first<transfer::kSaltSize>(), rounds);
  // A changed salt, rounds value or stored check also ends here, as it cannot be told apart from a
  // wrong code.
  if (!qn::crypto::secure_equals(k.check.data(), check.data(), kKeyCheckSize)) {
    return qn::fail(BackupOpenError::kWrongCode);
  }

  const auto header = file.first(kHeaderSize);
  const auto body = file.subspan(kHeaderSize);
  // Rounded up: a body of 65569 bytes is 2 segments with a tail of 17.
  const std::size_t segments = (body.size() + kSegmentSealed - 1) / kSegmentSealed;
  const std::size_t tail = body.size() % kSegmentSealed;
  if (body.size() < kGcmTagSize || (tail != 0 && tail < kGcmTagSize)) {
    return qn::fail(BackupOpenError::kDamaged);  // cut off where a segment must start
  }
  // The index must fit the nonce's 32 bits. The length check above ensures at least one segment,
  // so the subtraction cannot wrap.
  if (segments - 1 > 0xffffffffull) return qn::fail(BackupOpenError::kDamaged);

  std::vector<std::uint8_t> plain(body.size() - kGcmTagSize * segments);
  WipeUnlessKept guard{plain};
  const Aes256Gcm gcm(k.encryption.span(), Aes256Gcm::Direction::kOpen);
  std::size_t in = 0, out = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    // With <=, a final segment of full length still counts as last.
    const bool last = body.size() - in <= kSegmentSealed;
    const auto segment = body.subspan(in, last ? body.size() - in : kSegmentSealed);
    // Index and flag come from the position in this file, not from stored data, so moved or
    // missing segments fail authentication.
    if (!gcm.open(segment_nonce(prefix, static_cast<std::uint32_t>(i), last), header, segment,
                  plain.data() + out)) {
      return qn::fail(BackupOpenError::kDamaged);
    }
    in += segment.size();
    out += segment.size() - kGcmTagSize;
  }
  // Set before the move, since the bytes now belong to the result. The early return above leaves
  // it false, which also wipes segments already decrypted.
  guard.kept = true;
  return qn::identity::SecretBytes(std::move(plain));
}

BackupFileKind sniff(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kZipLocal[] = {'P', 'K', 3, 4};
  // Both signatures are four bytes long, and the comparisons below read that many.
  if (head.size() < 4) return BackupFileKind::kUnknown;
  if (std::equal(kMagic.begin(), kMagic.end(), head.begin())) return BackupFileKind::kSealed;
  if (std::equal(std::begin(kZipLocal), std::end(kZipLocal), head.begin())) {
    return BackupFileKind::kPlain;
  }
  return BackupFileKind::kUnknown;
}

std::string suggested_name(std::string_view text) {
  return "ostrelid-" + std::string(text) + ".backup";
}

}  // namespace ostrelid::backup
