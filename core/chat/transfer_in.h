// The receiving side of photo and file transfers, as the processing of
// incoming envelopes sees it: it takes announcements and frames, tells what
// is missing, and remembers the transfers this side declined. One service
// per core stack, shared by reference counting and called from several
// threads; it guards its own state with its own locks, taken inside each
// call, so callers may hold the history lock while calling it (the history
// lock always comes first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/chat/ranges.h"

namespace ostrelid::chat::transfer_in {

// Piece size of every transfer, and the piece counts a photo or a file may
// have at most.
inline constexpr std::uint64_t kPieceBytes = 640;
inline constexpr std::uint32_t kMaxPhotoPieces = 2000;
inline constexpr std::uint32_t kMaxFilePieces = 40000;

enum class TransferKind : std::uint8_t { kImage, kFile };

// What an announcement or a frame led to.
struct Progress {
  std::uint32_t received = 0;  // pieces stored so far
  std::uint32_t total = 0;
  bool operator==(const Progress&) const = default;
};
// Finished: the content was checked and placed at path; its state is gone.
struct Done {
  std::filesystem::path path;
  std::uint32_t pieces = 0;
  bool operator==(const Done&) const = default;
};
// The content did not match its digest. restarted: the transfer starts over
// (the sender should send it all again); false: it was given up and declined.
struct Corrupt {
  bool restarted = false;
  bool operator==(const Corrupt&) const = default;
};
// Refused or failed: nothing was stored, nothing to report.
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
using Arrival = std::variant<Progress, Done, Corrupt, Ignored>;

// What a known transfer still lacks.
struct Missing {
  std::uint32_t total = 0;
  std::vector<ranges::Range> ranges;  // ascending; empty when complete
  bool operator==(const Missing&) const = default;
};

// Peers and transfer ids are 1 to 64 hex digits (either case); the service
// refuses anything else before it touches a file.
class TransferIn {
 public:
  virtual ~TransferIn() = default;

  // announce registers an announcement (size in bytes; digest, name and key
  // when the sender gave them) or completes a known transfer with it.
  virtual Arrival announce(std::string_view peer, std::string_view id, TransferKind kind,
                           std::uint64_t size, std::optional<std::span<const std::uint8_t>> digest,
                           std::optional<std::string_view> name,
                           std::optional<std::span<const std::uint8_t>> key, bool resumable,
                           std::int64_t now_ms) = 0;
  // piece stores frame index of total (bytes as they came, still enciphered
  // when encrypted).
  virtual Arrival piece(std::string_view peer, std::string_view id, TransferKind kind,
                        std::uint32_t index, std::uint32_t total,
                        std::span<const std::uint8_t> bytes, bool encrypted,
                        std::int64_t now_ms) = 0;
  // missing gives the first max gaps of a known transfer; nothing when the
  // transfer is unknown (no piece count yet) or peer or id is refused.
  virtual std::optional<Missing> missing(std::string_view peer, std::string_view id,
                                         std::size_t max) = 0;
  virtual bool declined(std::string_view id) = 0;
  // stop ends an incoming transfer for good and declines its id; true when
  // the transfer was known.
  virtual bool stop(std::string_view peer, std::string_view id) = 0;
};

// pieces_of gives the piece count of size bytes, ceil(size / 640).
constexpr std::uint64_t pieces_of(std::uint64_t size) {
  return size / kPieceBytes + (size % kPieceBytes != 0 ? 1 : 0);
}

}  // namespace ostrelid::chat::transfer_in
