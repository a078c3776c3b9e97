// The incoming-transfer service on disk: each unfinished transfer keeps a
// partial file of its pieces at their offsets and a state file, in a
// private folder per peer, so that what arrived survives a restart. A
// complete transfer is deciphered, checked against its digest and placed
// where the chat line will find it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/chat/transfer_in.h"
#include "core/chat/transfer_out.h"
#include "core/chat/transfer_state.h"

namespace ostrelid::chat::transfer_in {

// One re-ask of the sweep, sent to the peer as fneed.
struct Need {
  std::string peer;
  std::string id;
  std::vector<ranges::Range> ranges;
  std::uint32_t total = 0;
  bool operator==(const Need&) const = default;
};

// What strangers (peers who are no contacts) may keep unfinished, all of
// them together: room enough for a couple of the largest files.
inline constexpr std::uint64_t kStrangerBytes = std::uint64_t{64} << 20;

// What one peer, all contacts together and all strangers together may keep
// unfinished, complete but unsettled transfers included: a peer cannot fill
// the disk with announcements or with frames nobody announced, and the room
// strangers take is never the contacts'.
struct Bounds {
  std::size_t transfers_per_peer = 256;
  std::uint64_t bytes_per_peer = std::uint64_t{512} << 20;
  std::uint64_t bytes_in_all = std::uint64_t{2} << 30;
  std::uint64_t bytes_of_strangers = kStrangerBytes;
};

// Contacts tells whether a peer (lower-case hex) is a contact. Without one,
// every peer counts as a contact.
using Contacts = std::function<bool(std::string_view peer)>;

inline constexpr std::int64_t kIdleLimitMs = 7LL * 24 * 3600 * 1000;
inline constexpr std::size_t kMaxDeclined = 512;
// How many partial files the service keeps open between pieces, all peers
// together: past it a piece opens, writes and closes its file, so that many
// small or stalled transfers cannot use up the process's descriptors.
inline constexpr std::size_t kMaxKeptParts = 64;

// An open partial file; closed when the last holder lets it go.
class PartFile {
 public:
  explicit PartFile(int fd) : fd_(fd) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // write_at writes bytes at offset, never truncating the file.
  bool write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;

 private:
  int fd_;
};

class Service final : public TransferIn {
 public:
  // open joins the folder names to data_dir; it touches no file.
  static std::shared_ptr<Service> open(const std::filesystem::path& data_dir,
                                       Bounds bounds = {}, Contacts contacts = {});

  Arrival announce(std::string_view peer, std::string_view id, TransferKind kind,
                   std::uint64_t size, std::optional<std::span<const std::uint8_t>> digest,
                   std::optional<std::string_view> name,
                   std::optional<std::span<const std::uint8_t>> key, bool resumable,
                   std::int64_t now_ms) override;
  Arrival piece(std::string_view peer, std::string_view id, TransferKind kind, std::uint32_t index,
                std::uint32_t total, std::span<const std::uint8_t> bytes, bool encrypted,
                std::int64_t now_ms) override;
  std::optional<Missing> missing(std::string_view peer, std::string_view id,
                                 std::size_t max) override;
  bool declined(std::string_view id) override;
  bool stop(std::string_view peer, std::string_view id) override;

  void decline(std::string_view id);
  // sweep asks again for what stays missing, pauses transfers whose asks go
  // unanswered and drops those idle for more than 7 days, complete ones that
  // cannot settle included. The first sweep
  // (or the first new transfer) reads the state files on disk.
  std::vector<Need> sweep(std::int64_t now_ms);
  // keep_own stores the sender's own copy where a received one would go.
  std::optional<std::filesystem::path> keep_own(std::string_view peer, std::string_view id,
                                                bool is_file, std::optional<std::string_view> name,
                                                std::span<const std::uint8_t> bytes);

  const transfer_out::SentKeys& sent_keys() const { return sent_keys_; }
  // How often the state files on disk were read all at once: once a run.
  int disk_loads() const { return disk_loads_.load(); }
  std::filesystem::path state_path(std::string_view peer, std::string_view id) const;
  std::filesystem::path part_path(std::string_view peer, std::string_view id) const;
  // The place of a finished photo or file.
  std::filesystem::path photo_path(std::string_view peer, std::string_view id) const;
  std::filesystem::path file_path(std::string_view peer, std::string_view id,
                                  std::optional<std::string_view> name) const;

  Service(const std::filesystem::path& data_dir, Bounds bounds, Contacts contacts);

 private:
  using Key = std::pair<std::string, std::string>;  // peer, id
  // KeptFile holds an entry's open partial file and counts it in the
  // service's kept count (changed under the cache lock) while it does.
  class KeptFile {
   public:
    KeptFile() = default;
    KeptFile(KeptFile&& other) noexcept
        : file_(std::move(other.file_)), count_(std::exchange(other.count_, nullptr)) {}
    KeptFile& operator=(KeptFile&& other) noexcept {
      if (this != &other) {
        reset();
        file_ = std::move(other.file_);
        count_ = std::exchange(other.count_, nullptr);
      }
      return *this;
    }
    ~KeptFile() { reset(); }
    void keep(std::shared_ptr<const PartFile> file, std::size_t& count) {
      reset();
      file_ = std::move(file);
      count_ = &count;
      ++count;
    }
    void reset() {
      if (count_) --*count_;
      count_ = nullptr;
      file_.reset();
    }
    const std::shared_ptr<const PartFile>& get() const { return file_; }

   private:
    std::shared_ptr<const PartFile> file_;
    std::size_t* count_ = nullptr;
  };
  // A cached transfer. writing holds pieces being written, counted once
  // their bytes are in the partial file; generation tells a reset or
  // restarted transfer from the one a slow write belonged to.
  // stranger tells whose budget the transfer's room is; judged once the
  // peer was looked up, and until then counted as a stranger's.
  struct Entry {
    Part part;
    std::vector<bool> writing;
    std::uint64_t generation = 0;
    bool settling = false;
    bool judged = false;
    bool stranger = true;
    // The partial file, open while pieces come (when the cap allows) and
    // until the last has come; writers hold a share of it, so dropping it
    // never closes a descriptor in use.
    KeptFile file;
    // The count and the time of the last save the pieces asked for.
    std::uint32_t saved_count = 0;
    std::int64_t saved_ms = 0;
  };

  Entry& entry_locked(const Key& key);
  void load_all(std::int64_t now_ms);
  bool is_stranger(std::string_view peer) const;
  // stranger_if_unjudged looks the peer up, outside the cache lock, only
  // when the transfer has not been judged yet.
  bool stranger_if_unjudged(const Key& key);
  static void judge(Entry& e, bool stranger);
  bool within_bounds_locked(const Key& key, std::uint64_t bytes, bool stranger) const;
  Arrival give_up(const Key& key);
  Arrival settle(const Key& key);
  // place_part moves the partial file, cut to size bytes, into place; none
  // when any step fails, the partial file then still holding every byte.
  std::optional<std::filesystem::path> place_part(std::string_view peer, std::string_view id,
                                                  bool is_file,
                                                  std::optional<std::string_view> name,
                                                  std::uint64_t size) const;
  std::optional<std::filesystem::path> place(std::string_view peer, std::string_view id,
                                             bool is_file, std::optional<std::string_view> name,
                                             std::span<const std::uint8_t> bytes) const;
  void save(const Key& key, std::uint64_t generation);
  void forget(std::string_view peer, std::string_view id) const;
  Arrival count_piece(const Key& key, std::uint64_t generation, std::uint32_t index, bool written,
                      std::int64_t now_ms);
  std::shared_ptr<const PartFile> part_file_locked(Entry& e, const Key& key);

  std::filesystem::path transfers_in_;
  std::filesystem::path chat_images_;
  std::filesystem::path chat_files_;
  transfer_out::SentKeys sent_keys_;
  Bounds bounds_;
  Contacts contacts_;

  std::mutex cache_mu_;
  // Partial files the entries keep open; declared before the cache, which
  // counts down into it as it goes.
  std::size_t kept_parts_ = 0;
  std::map<Key, Entry> cache_;
  std::uint64_t next_generation_ = 1;

  std::mutex declined_mu_;
  std::deque<std::string> declined_;

  // Saves of one state file in turn, each writing the newest state.
  std::mutex save_mu_;

  // Callers that come while the first one reads the disk wait for it.
  std::once_flag loaded_;
  std::atomic<int> disk_loads_{0};
};

// valid_name: 1 to 64 hex digits, the only peers and ids that name a path.
bool valid_name(std::string_view s);

}  // namespace ostrelid::chat::transfer_in
