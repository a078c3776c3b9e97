// A stand-in for the incoming-transfer service in tests and fuzzing: it
// keeps the piece bookkeeping in memory (a transfer settles once its size
// is announced and every piece is in), places nothing on disk, and writes
// down every call it is given. A digest failure can be scripted for the
// next settle. Thread-safe behind one lock of its own, as the real service.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/transfer_in.h"

namespace ostrelid::chat::transfer_in {

// The interface methods take mu_ once and then use private helpers that expect it to be held; a
// helper that locked again would deadlock. Transfers are kept per peer and id, declined ids
// without the peer.
class RecordingTransferIn final : public TransferIn {
 public:
  explicit RecordingTransferIn(std::filesystem::path data_dir = "/data")
      : data_dir_(std::move(data_dir)) {}

  Arrival announce(std::string_view peer, std::string_view id, TransferKind kind,
                   std::uint64_t size, std::optional<std::span<const std::uint8_t>> digest,
                   std::optional<std::string_view> name,
                   std::optional<std::span<const std::uint8_t>> key, bool resumable,
                   std::int64_t now_ms) override {
    std::lock_guard lock(mu_);
    // Noted before any check, so refused calls show up in calls() too. An announcement of 1281
    // bytes with digest and name reads like "announce ab12 1281 h fn=a.txt @5000".
    note("announce " + std::string(id) + " " + std::to_string(size) + (digest ? " h" : "") +
         (name ? " fn=" + std::string(*name) : "") + (key ? " fk" : "") + (resumable ? " rs" : "") +
         " @" + std::to_string(now_ms));
    // An empty transfer still takes one piece, since a total of 0 stands for a transfer not begun;
    // 1281 bytes take 3.
    const std::uint64_t pieces = std::max<std::uint64_t>(1, pieces_of(size));
    const std::uint32_t limit = kind == TransferKind::kImage ? kMaxPhotoPieces : kMaxFilePieces;
    if (refuse_ || is_declined(id) || pieces > limit || !valid(peer) || !valid(id)) {
      return Ignored{};
    }
    Part& part = parts_[key_of(peer, id)];
    part.kind = kind;
    // Pieces that came first have already fixed the total, and starting again would wipe what they
    // marked.
    if (part.total == 0) part.start(static_cast<std::uint32_t>(pieces));
    part.size = size;
    // settle erases the entry that part refers to, so part must not be used after this call.
    if (part.count >= part.total) return settle(peer, id);
    return Progress{part.count, part.total};
  }

  Arrival piece(std::string_view peer, std::string_view id, TransferKind kind, std::uint32_t index,
                std::uint32_t total, std::span<const std::uint8_t> bytes, bool encrypted,
                std::int64_t now_ms) override {
    std::lock_guard lock(mu_);
    note("piece " + std::string(id) + " " + std::to_string(index) + "/" + std::to_string(total) +
         (encrypted ? " e" : "") + " " + std::to_string(bytes.size()) + "B @" +
         std::to_string(now_ms));
    // Checked before the map is touched, so a refused piece leaves no entry behind.
    if (is_declined(id) || total == 0 || index >= total || bytes.empty() || !valid(peer) ||
        !valid(id)) {
      return Ignored{};
    }
    Part& part = parts_[key_of(peer, id)];
    if (part.total == 0) {
      part.start(total);
      part.kind = kind;
    }
    if (part.total != total) return Ignored{};
    // A repeated piece changes nothing, which keeps count equal to the number of set flags in
    // have.
    if (!part.have[index]) {
      part.have[index] = true;
      ++part.count;
    }
    // Without an announced size a full transfer waits: the third piece of 3 returns Progress{3,
    // 3}, and the announcement then settles it.
    if (part.size && part.count >= part.total) return settle(peer, id);
    return Progress{part.count, part.total};
  }

  std::optional<Missing> missing(std::string_view peer, std::string_view id,
                                 std::size_t max) override {
    std::lock_guard lock(mu_);
    note("missing " + std::string(id) + " " + std::to_string(max));
    const auto it = parts_.find(key_of(peer, id));
    if (!valid(peer) || !valid(id) || it == parts_.end() || it->second.total == 0) {
      return std::nullopt;
    }
    const Part& part = it->second;
    Missing m{part.total, {}};
    for (std::uint32_t i = 0; i < part.total && m.ranges.size() < max; ++i) {
      if (part.have[i]) continue;
      // Ranges include both ends, so a gap right after the last one extends it: with pieces 0 and
      // 3 of 5 present and a max of 3, the result is {1, 2} and {4, 4}.
      if (!m.ranges.empty() && m.ranges.back().end + 1 == i) {
        m.ranges.back().end = i;
      } else {
        m.ranges.push_back({i, i});
      }
    }
    return m;
  }

  bool declined(std::string_view id) override {
    std::lock_guard lock(mu_);
    note("declined " + std::string(id));
    return is_declined(id);
  }

  bool stop(std::string_view peer, std::string_view id) override {
    std::lock_guard lock(mu_);
    note("stop " + std::string(id));
    // The id is declined even when the transfer is unknown or the names are invalid, so later
    // frames for it are ignored.
    declined_.emplace_back(id);
    const auto it = parts_.find(key_of(peer, id));
    if (!valid(peer) || !valid(id) || it == parts_.end()) return false;
    const bool known = it->second.total != 0;
    parts_.erase(it);
    return known;
  }

  // Test controls.
  void decline(std::string_view id) {
    // Leaves no note and keeps pieces already counted; announce and piece ignore the id from now
    // on.
    std::lock_guard lock(mu_);
    declined_.emplace_back(id);
  }
  // Announcements are refused from now on, as for a transfer the service
  // cannot take.
  void refuse_announcements() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // The next transfer that completes fails its digest check.
  void corrupt_next(bool restarted) {
    std::lock_guard lock(mu_);
    // Outcomes queue up and each settle takes one: true then false makes the first completed
    // transfer restart and the second be given up and declined.
    corrupt_.push_back(restarted);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The path a finished transfer is placed at.
  std::filesystem::path placed(std::string_view peer, std::string_view id,
                               TransferKind kind) const {
    // Takes no lock, because settle calls it with mu_ held. A file ends in "-file" whatever name
    // was announced.
    return kind == TransferKind::kImage
               ? data_dir_ / "chat-images" / std::string(peer) / (std::string(id) + ".jpg")
               : data_dir_ / "chat-files" / std::string(peer) / (std::string(id) + "-file");
  }

 private:
  // A total of 0 means not begun. size is set by an announcement alone, so its absence tells that
  // only pieces have come.
  struct Part {
    TransferKind kind = TransferKind::kFile;
    std::uint32_t total = 0;
    std::optional<std::uint64_t> size;
    std::vector<bool> have;
    std::uint32_t count = 0;

    // Leaves count as it is, so it may only be called on a part with a total of 0, where nothing
    // has been counted.
    void start(std::uint32_t pieces) {
      total = pieces;
      have.assign(pieces, false);
    }
  };

  static bool valid(std::string_view s) {
    return !s.empty() && s.size() <= 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(c) != 0; });
  }
  // Valid peers and ids hold no slash, so two different pairs cannot join to the same key.
  static std::string key_of(std::string_view peer, std::string_view id) {
    return std::string(peer) + "/" + std::string(id);
  }
  bool is_declined(std::string_view id) const {
    return std::find(declined_.begin(), declined_.end(), id) != declined_.end();
  }
  void note(std::string call) {
    // Bounded, so a long fuzz run does not grow without end.
    if (calls_.size() < 10000) calls_.push_back(std::move(call));
  }

  // The caller holds mu_ and has made sure that the entry exists. It is copied and erased in
  // either outcome, so after a restart the next piece or announcement begins from nothing.
  Arrival settle(std::string_view peer, std::string_view id) {
    const auto it = parts_.find(key_of(peer, id));
    const Part part = it->second;
    parts_.erase(it);
    if (!corrupt_.empty()) {
      const bool restarted = corrupt_.front();
      corrupt_.pop_front();
      if (!restarted) declined_.emplace_back(id);
      return Corrupt{restarted};
    }
    return Done{placed(peer, id, part.kind), part.total};
  }

  mutable std::mutex mu_;
  std::filesystem::path data_dir_;
  std::map<std::string, Part> parts_;
  std::vector<std::string> declined_;
  // One entry for each settle that is to fail, oldest first; true means restarted.
  std::deque<bool> corrupt_;
  bool refuse_ = false;
  std::vector<std::string> calls_;
};

}  // namespace ostrelid::chat::transfer_in
