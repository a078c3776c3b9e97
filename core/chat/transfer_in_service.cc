/*
 * Collects transfers piece by piece on disk: announce and piece keep an entry per peer and id in
 * cache_, the bytes go to a .part file, and a .state file lets a later run carry on. Once the size
 * is known and every piece is in, settle deciphers and checks the content and puts it at its final
 * path. cache_mu_ guards the entries but is released for piece writes, hashing and state writes,
 * so entries carry a generation by which count_piece and save tell whether the transfer is still
 * the same. sweep asks for gaps and drops idle transfers.
 */
#include "core/chat/transfer_in_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/chat/envelope_text.h"
#include "core/chat/file_key.h"
#include "core/chat/photo.h"
#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "core/files/read.h"
#include "engine/crypto/random.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::chat::transfer_in {
namespace fs = std::filesystem;
namespace {

// A state save every 64 pieces at most once a second, and at the last: a
// crash costs the pieces of the last second (or the last 64), which a
// restart asks for again.
constexpr std::uint32_t kSaveEvery = 64;
constexpr std::int64_t kSaveIntervalMs = 1000;
// The most gaps one request may list; later gaps wait for the next request.
constexpr std::size_t kMaxAskRanges = 64;
// How long a transfer must stand still before it is asked for, and before its open file is closed.
constexpr std::int64_t kFirstAskMs = 12000;
// The shorter wait, used when what was asked for last has come in and the next gap lies beyond it.
constexpr std::int64_t kNextAskMs = 2000;
// Requests in a row that bring no new piece before the transfer is paused.
constexpr std::uint32_t kMaxUnanswered = 3;
// Longest file name we write: the file system's 255 bytes, less the
// ".tmp" of the temporary file it is written under first.
constexpr std::size_t kMaxFileName = 255 - 4;

std::uint32_t limit_of(TransferKind kind) {
  return kind == TransferKind::kImage ? kMaxPhotoPieces : kMaxFilePieces;
}

// Even an empty transfer has one piece, which keeps a total of 0 free to mean that nothing is
// known yet.
std::uint64_t pieces_at_least_one(std::uint64_t size) { return std::max<std::uint64_t>(1, pieces_of(size)); }

// What an unfinished transfer may come to on disk.
std::uint64_t claimed_bytes(const Part& p) {
  // Before a size is announced every piece counts in full: 3 pieces claim 1920 bytes, though the
  // last may turn out shorter.
  return p.size ? *p.size : std::uint64_t{p.total} * kPieceBytes;
}

bool unfinished(const Part& p) { return p.total != 0 && p.count < p.total; }

// held: a transfer that keeps files in transfers-in, complete ones that wait
// for a size or a key they may never get included. Finished ones leave the
// cache.
bool held(const Part& p) { return p.total != 0; }

// The span refers to the caller's memory, so the state keeps its own copy beyond the call.
std::optional<std::vector<std::uint8_t>> copy_of(std::optional<std::span<const std::uint8_t>> b) {
  if (!b) return std::nullopt;
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

// utf8_prefix gives the longest prefix of at most max bytes that ends
// between two characters.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte cut off. While it is a continuation byte the cut would split a
  // character, so it moves back: for the bytes 61 C3 A9 and a max of 2 it goes from A9 to C3 and
  // leaves "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// fitted cuts a safe name to max bytes, keeping its extension when the
// extension leaves room for some of the stem.
std::string fitted(const std::string& name, std::size_t max) {
  if (name.size() <= max) return name;
  const auto dot = name.rfind('.');
  // A leading dot starts no extension, and one of half the room or more is cut like the rest. With
  // 186 bytes to fill, a long name ending in ".jpeg" keeps those 5 bytes and at most 181 of its
  // stem. The check also keeps max - ext.size() from wrapping.
  if (dot != std::string::npos && dot > 0 && name.size() - dot < max / 2) {
    const std::string ext = name.substr(dot);
    return std::string(utf8_prefix(std::string_view(name).substr(0, dot), max - ext.size())) + ext;
  }
  return std::string(utf8_prefix(name, max));
}


// Reads the entry itself and not a link's target. A failure gives 0, which load_all takes for a
// very old file.
std::int64_t mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

// The object owns its descriptor. As it is shared, a writer still at work keeps it open after the
// cache entry has let go.
PartFile::~PartFile() { ::close(fd_); }

// pwrite carries its own offset, so several threads can write different pieces through one
// descriptor. A short write goes on where it stopped: after 400 of 640 bytes, 240 are left at
// offset + 400. An interrupted call is repeated; any other error, or a write of nothing, gives
// false.
bool PartFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  return done == bytes.size();
}

// Peers and ids become folder and file names, so every path built from them relies on this check:
// it admits neither a slash nor a dot. The ranges are spelled out to stay independent of the
// locale.
bool valid_name(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::shared_ptr<Service> Service::open(const fs::path& data_dir, Bounds bounds,
                                       Contacts contacts) {
  // Reads nothing yet; saved transfers are loaded by the first announce, piece or sweep that needs
  // them.
  return std::make_shared<Service>(data_dir, bounds, std::move(contacts));
}

Service::Service(const fs::path& data_dir, Bounds bounds, Contacts contacts)
    : transfers_in_(data_dir / "transfers-in"),
      chat_images_(data_dir / "chat-images"),
      chat_files_(data_dir / "chat-files"),
      sent_keys_(data_dir / "transfers-out"),
      bounds_(bounds),
      contacts_(std::move(contacts)) {}

// Without a contacts function nobody counts as a stranger.
bool Service::is_stranger(std::string_view peer) const { return contacts_ && !contacts_(peer); }

// Asks the contacts function with cache_mu_ released, so a lock taken in there never nests inside
// the cache lock. The caller passes the answer to judge once it holds the lock again.
bool Service::stranger_if_unjudged(const Key& key) {
  if (!contacts_) return false;
  {
    std::lock_guard lock(cache_mu_);
    const auto it = cache_.find(key);
    if (it != cache_.end() && it->second.judged) return it->second.stranger;
  }
  return is_stranger(key.first);
}

// The first judgement stays for the life of the entry, so the transfer does not move between the
// two shared byte limits halfway. The caller holds cache_mu_.
void Service::judge(Entry& e, bool stranger) {
  if (e.judged) return;
  e.stranger = stranger;
  e.judged = true;
}

fs::path Service::state_path(std::string_view peer, std::string_view id) const {
  return transfers_in_ / std::string(peer) / (std::string(id) + ".state");
}
fs::path Service::part_path(std::string_view peer, std::string_view id) const {
  return transfers_in_ / std::string(peer) / (std::string(id) + ".part");
}
fs::path Service::photo_path(std::string_view peer, std::string_view id) const {
  return chat_images_ / std::string(peer) / (std::string(id) + ".jpg");
}
fs::path Service::file_path(std::string_view peer, std::string_view id,
                            std::optional<std::string_view> name) const {
  const std::string safe = envelope::safe_file_name(name.value_or("file"));
  // The id and the dash use up part of the name's room: a 64-digit id leaves 251 - 64 - 1 = 186
  // bytes.
  return chat_files_ / std::string(peer) /
         (std::string(id) + "-" + fitted(safe, kMaxFileName - id.size() - 1));
}

// Finds the entry, or reads it from its state file, or makes an empty one with a total of 0. The
// caller holds cache_mu_ and has checked both names, since they go into a path. The reference
// holds until the entry is erased.
Service::Entry& Service::entry_locked(const Key& key) {
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    Entry e;
    const files::FileBytes text = files::read_whole(state_path(key.first, key.second).string());
    if (text.bytes) e.part = read_state(*text.bytes).value_or(Part{});
    // No write outlives the process, so nothing is marked as being written after a load.
    e.writing.assign(e.part.total, false);
    e.generation = next_generation_++;
    it = cache_.emplace(key, std::move(e)).first;
  }
  return it->second;
}

// Reads the folder and asks about the peers without cache_mu_, then adds what it found in one go
// under the lock. Runs once, through loaded_.
void Service::load_all(std::int64_t now_ms) {
  ++disk_loads_;
  std::error_code ec;
  std::vector<std::pair<Key, Part>> found;
  std::vector<fs::path> orphans;
  for (const auto& dir : fs::directory_iterator(transfers_in_, ec)) {
    const std::string peer = dir.path().filename().string();
    std::error_code dir_ec;
    if (!valid_name(peer) || !dir.is_directory(dir_ec)) continue;
    for (const auto& file : fs::directory_iterator(dir.path(), dir_ec)) {
      const fs::path& p = file.path();
      const std::string id = p.stem().string();
      // A name such as "ab12.state.tmp" has the stem "ab12.state" and is passed over here.
      if (!valid_name(id)) continue;
      if (p.extension() == ".state") {
        const files::FileBytes text = files::read_whole(p.string());
        if (!text.bytes) continue;
        if (auto part = read_state(*text.bytes)) found.push_back({{peer, id}, std::move(*part)});
      } else if (p.extension() == ".part") {
        std::error_code st_ec;
        // Frames nobody announced, from a run that ended before any state
        // was saved; kept a week like any idle transfer.
        if (!fs::exists(state_path(peer, id), st_ec) && now_ms - mtime_ms(p) > kIdleLimitMs) {
          orphans.push_back(p);
        }
      }
    }
  }
  // Removed after the walk, so the folders do not change while they are being read.
  for (const fs::path& p : orphans) fs::remove(p, ec);
  std::map<std::string, bool> strangers;
  for (const auto& [key, part] : found) {
    if (strangers.count(key.first) == 0) strangers[key.first] = is_stranger(key.first);
  }
  std::lock_guard lock(cache_mu_);
  for (auto& [key, part] : found) {
    // missing or stop may have loaded this transfer before; what is in memory holds over what was
    // read from disk.
    if (cache_.count(key) != 0) continue;
    Entry e;
    judge(e, strangers[key.first]);
    e.part = std::move(part);
    e.writing.assign(e.part.total, false);
    e.generation = next_generation_++;
    cache_.emplace(key, std::move(e));
  }
}

// Says whether a transfer of this many bytes fits beside the others; key itself is left out so it
// is not counted twice. A peer holding two transfers of 1000 bytes each may start one of 500 when
// its limits are at least 3 transfers and 2500 bytes. Contacts and strangers draw on separate
// shared totals, so strangers cannot use up the room of contacts. The caller holds cache_mu_.
bool Service::within_bounds_locked(const Key& key, std::uint64_t bytes, bool stranger) const {
  std::size_t peer_transfers = 0;
  std::uint64_t peer_bytes = 0;
  std::uint64_t shared_bytes = 0;  // of contacts, or of strangers
  for (const auto& [k, e] : cache_) {
    if (k == key || !held(e.part)) continue;
    const std::uint64_t b = claimed_bytes(e.part);
    if (e.stranger == stranger) shared_bytes += b;
    if (k.first == key.first) {
      ++peer_transfers;
      peer_bytes += b;
    }
  }
  const std::uint64_t shared = stranger ? bounds_.bytes_of_strangers : bounds_.bytes_in_all;
  return peer_transfers + 1 <= bounds_.transfers_per_peer &&
         peer_bytes + bytes <= bounds_.bytes_per_peer && shared_bytes + bytes <= shared;
}

// give_up ends a transfer that may not start, as after a third mismatch.
Arrival Service::give_up(const Key& key) {
  // The callers have already erased the entry; remembering the id makes later frames for it end at
  // the first check.
  decline(key.second);
  return Corrupt{false};
}

Arrival Service::announce(std::string_view peer, std::string_view id, TransferKind kind,
                          std::uint64_t size,
                          std::optional<std::span<const std::uint8_t>> digest,
                          std::optional<std::string_view> name,
                          std::optional<std::span<const std::uint8_t>> key, bool resumable,
                          std::int64_t now_ms) {
  if (declined(id)) return Ignored{};
  const std::uint64_t pieces = pieces_at_least_one(size);
  // The limit also makes the later narrowing of pieces to 32 bits lossless.
  if (pieces > limit_of(kind) || !valid_name(peer) || !valid_name(id)) return Ignored{};
  std::call_once(loaded_, [&] { load_all(now_ms); });
  const Key k{std::string(peer), std::string(id)};
  const bool stranger = stranger_if_unjudged(k);
  bool over = false;
  bool complete = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache_mu_);
    Entry& e = entry_locked(k);
    judge(e, stranger);
    Part& p = e.part;
    // Only a transfer without a piece count is weighed; one that frames have already started was
    // weighed then.
    if (p.total == 0 && !within_bounds_locked(k, size, e.stranger)) {
      // e and p refer into the erased entry and must not be used from here on.
      cache_.erase(k);
      over = true;
    } else {
      if (p.total != 0 && p.total != pieces) {
        // Frames came first and claimed another count: the announcement
        // holds, and what they left goes.
        forget(peer, id);
        e.file.reset();
        // Carried over, so that a new announcement does not reset the count of digest mismatches.
        const std::uint32_t restarts = p.restarts;
        p = Part{};
        p.restarts = restarts;
        // Pieces of the old layout may still be on their way to disk; with a new generation
        // count_piece leaves them out.
        e.generation = next_generation_++;
      }
      if (p.total == 0) {
        p.total = static_cast<std::uint32_t>(pieces);
        p.have.assign(p.total, false);
        e.writing.assign(p.total, false);
      }
      p.kind = kind;
      p.size = size;
      // A repeated announcement without digest, name or key keeps those given earlier.
      if (digest) p.digest = copy_of(digest);
      if (name) p.name = std::string(*name);
      if (key) p.key = copy_of(key);
      p.resumable = resumable;
      p.touched_ms = now_ms;
      // New word from the sender lets sweep ask for gaps again.
      p.paused = false;
      complete = p.count >= p.total;
      generation = e.generation;
    }
  }
  if (over) return give_up(k);
  // Saved with cache_mu_ released, because save takes it itself, and before settling, so the size
  // and key are on disk if the run ends meanwhile.
  save(k, generation);
  if (complete) return settle(k);
  std::lock_guard lock(cache_mu_);
  const Part& p = entry_locked(k).part;
  return Progress{p.count, p.total};
}

Arrival Service::piece(std::string_view peer, std::string_view id, TransferKind kind,
                       std::uint32_t index, std::uint32_t total,
                       std::span<const std::uint8_t> bytes, bool encrypted, std::int64_t now_ms) {
  if (declined(id)) return Ignored{};
  if (total == 0 || total > limit_of(kind) || index >= total || bytes.empty() ||
      bytes.size() > kPieceBytes || !valid_name(peer) || !valid_name(id)) {
    return Ignored{};
  }
  std::call_once(loaded_, [&] { load_all(now_ms); });
  const Key k{std::string(peer), std::string(id)};
  const bool stranger = stranger_if_unjudged(k);
  std::uint64_t generation = 0;
  bool over = false;
  std::shared_ptr<const PartFile> file;
  {
    std::lock_guard lock(cache_mu_);
    Entry& e = entry_locked(k);
    judge(e, stranger);
    Part& p = e.part;
    if (p.total == 0) {
      // No size is known yet, so the claim is the largest these pieces can hold.
      if (!within_bounds_locked(k, std::uint64_t{total} * kPieceBytes, e.stranger)) {
        cache_.erase(k);
        over = true;
      } else {
        p.total = total;
        p.have.assign(total, false);
        e.writing.assign(total, false);
        p.kind = kind;
      }
    }
    if (!over) {
      // Every piece but the last must be full, or offsets would not match. With 1281 bytes in 3
      // pieces the last must hold 1281 - 2 * 640 = 1 byte; before the size is known it may hold 1
      // to 640.
      const bool last = index + 1 == total;
      const bool fits =
          last ? (!p.size || bytes.size() == *p.size - std::uint64_t{total - 1} * kPieceBytes)
               : bytes.size() == kPieceBytes;
      if (p.total != total || !fits) return Ignored{};
      p.encrypted = p.encrypted || encrypted;
      p.touched_ms = now_ms;
      p.paused = false;
      // A piece already stored, or being written by another thread, is not written again.
      if (p.have[index] || e.writing[index]) return Progress{p.count, p.total};
      // Reserves the index while the lock is released for the write, so each piece is counted
      // once.
      e.writing[index] = true;
      generation = e.generation;
      file = part_file_locked(e, k);
    }
  }
  if (over) return give_up(k);
  // The offset follows from the index, 1280 for piece 2, so pieces may come in any order. The
  // shared pointer keeps the file open even if the entry drops it meanwhile.
  const bool written = file && file->write_at(std::uint64_t{index} * kPieceBytes, bytes);
  // Called after a failed write too, because it takes back the reservation.
  return count_piece(k, generation, index, written, now_ms);
}

// part_file_locked opens the partial file (created when missing, never
// truncated) and keeps it for the transfer's next pieces while fewer than
// kMaxKeptParts are kept; past that it serves this piece alone. Opened
// under the cache lock, so that a forget, under the same lock, never races
// it.
std::shared_ptr<const PartFile> Service::part_file_locked(Entry& e, const Key& key) {
  if (e.file.get()) return e.file.get();
  if (files::make_private_directories((transfers_in_ / key.first).string())) return nullptr;
  const fs::path path = part_path(key.first, key.second);
  // Without O_TRUNC the pieces of an earlier run survive. O_NOFOLLOW makes the call fail if the
  // path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<const PartFile>(fd);
  if (kept_parts_ < kMaxKeptParts) e.file.keep(file, kept_parts_);
  return file;
}

// count_piece counts a written piece, so that a count at the total means
// every byte is in the partial file.
Arrival Service::count_piece(const Key& key, std::uint64_t generation, std::uint32_t index,
                             bool written, std::int64_t now_ms) {
  bool to_save = false;
  bool to_settle = false;
  {
    std::lock_guard lock(cache_mu_);
    const auto it = cache_.find(key);
    // The transfer was stopped, finished or begun anew during the write, so this piece belongs to
    // a file that is gone.
    if (it == cache_.end() || it->second.generation != generation) return Ignored{};
    Entry& e = it->second;
    Part& p = e.part;
    // Cleared before the failure check, so a piece that could not be written can be sent again.
    e.writing[index] = false;
    if (!written) return Ignored{};
    p.have[index] = true;
    ++p.count;
    // Every piece is in: settling reads the file by its path.
    if (p.count >= p.total) e.file.reset();
    // The last piece is saved at once. Otherwise, after a save at 128 pieces at time 5000, the
    // next comes with piece 192 or later and not before 6000. The min gives 0 instead of wrapping
    // when a new announcement has set count below saved_count.
    to_save = p.count == p.total || (p.count - std::min(e.saved_count, p.count) >= kSaveEvery &&
                                     now_ms - e.saved_ms >= kSaveIntervalMs);
    if (to_save) {
      e.saved_count = p.count;
      e.saved_ms = now_ms;
    }
    to_settle = p.size.has_value() && p.count >= p.total;
  }
  if (to_save) save(key, generation);
  if (to_settle) return settle(key);
  std::lock_guard lock(cache_mu_);
  // Looked up again, since the lock was released; find does not bring back an entry that was
  // stopped meanwhile.
  const auto it = cache_.find(key);
  if (it == cache_.end()) return Ignored{};
  return Progress{it->second.part.count, it->second.part.total};
}

// Turns a complete transfer into a placed file. It works on a copy of the state with the lock
// released, since reading, deciphering and hashing may take long. Failures to read, decipher or
// place go through release and leave the files where they are, so a later announcement can try
// again.
Arrival Service::settle(const Key& key) {
  const auto& [peer, id] = key;
  if (!valid_name(peer) || !valid_name(id)) return Ignored{};
  Part p;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache_mu_);
    const auto it = cache_.find(key);
    if (it == cache_.end()) return Ignored{};
    Entry& e = it->second;
    p = e.part;
    // Enciphered content waits for its key; the announcement that brings it calls settle again.
    if (p.encrypted && !p.key) return Progress{p.count, p.total};
    if (e.settling || !p.size || p.count < p.total) return Progress{p.count, p.total};
    // Lets one thread at a time settle this transfer; others get its progress.
    e.settling = true;
    generation = e.generation;
  }
  const auto release = [&](Arrival a) {
    std::lock_guard lock(cache_mu_);
    const auto it = cache_.find(key);
    // If the entry was replaced meanwhile, the flag belongs to a newer transfer and is left alone.
    if (it != cache_.end() && it->second.generation == generation) it->second.settling = false;
    return a;
  };
  files::FileBytes read = files::read_whole(part_path(peer, id).string());
  // Never place less than was announced.
  if (!read.bytes || read.bytes->size() < *p.size) return release(Ignored{});
  // The partial file can be longer than the size when its last piece came before the announcement,
  // so the content ends at the announced size.
  std::span<std::uint8_t> content(reinterpret_cast<std::uint8_t*>(read.bytes->data()), *p.size);
  if (p.encrypted) {
    // Deciphers in place, piece by piece, with the piece number as counter: 1281 bytes make chunks
    // of 640, 640 and 1 with k at 0, 1 and 2.
    for (std::size_t at = 0, k = 0; at < content.size(); at += kPieceBytes, ++k) {
      const auto chunk = content.subspan(at, std::min<std::size_t>(kPieceBytes, content.size() - at));
      if (!file_key::apply(*p.key, id, static_cast<std::uint32_t>(k), chunk)) {
        return release(Ignored{});
      }
    }
  }
  if (p.digest) {
    std::uint8_t sum[32];
    qn::crypto::Sha256::hash(content.data(), content.size(), sum);
    // The length is compared first, so a digest of another length counts as a mismatch and is not
    // read past its end.
    if (p.digest->size() != 32 || !std::equal(sum, sum + 32, p.digest->begin())) {
      // The first two mismatches, with restarts at 0 and 1, start over; the third finds 2 and
      // gives up.
      const bool restarted = p.restarts < 2;
      {
        std::lock_guard lock(cache_mu_);
        forget(peer, id);
        if (restarted) {
          // Keeps the restart count alone. Size, key and pieces are gone, so the sender has to
          // announce the transfer again before it can settle.
          Entry fresh;
          fresh.part.restarts = p.restarts + 1;
          fresh.generation = next_generation_++;
          cache_[key] = std::move(fresh);
        } else {
          cache_.erase(key);
        }
      }
      if (!restarted) decline(id);
      return Corrupt{restarted};
    }
  }
  // A photo is opened as a picture: anything else is given up, as a third
  // mismatch is, and never placed.
  if (p.kind == TransferKind::kImage && !photo::photo_type(content)) {
    {
      std::lock_guard lock(cache_mu_);
      forget(peer, id);
      cache_.erase(key);
    }
    decline(id);
    return Corrupt{false};
  }
  const bool is_file = p.kind != TransferKind::kImage;
  // A plain transfer's partial file already holds the content: renamed into
  // place, it is not written a second time.
  auto placed = p.encrypted ? std::nullopt : place_part(peer, id, is_file, p.name, *p.size);
  // Used for enciphered content, whose partial file is not the plain text, and when the rename did
  // not work; content is still whole in memory.
  if (!placed) placed = place(peer, id, is_file, p.name, content);
  if (!placed) return release(Ignored{});
  {
    std::lock_guard lock(cache_mu_);
    forget(peer, id);
    cache_.erase(key);
  }
  return Done{*placed, p.total};
}

std::optional<fs::path> Service::place(std::string_view peer, std::string_view id, bool is_file,
                                       std::optional<std::string_view> name,
                                       std::span<const std::uint8_t> bytes) const {
  const fs::path path = is_file ? file_path(peer, id, name) : photo_path(peer, id);
  // Written beside and renamed into place: a reader never sees half a file.
  if (files::make_private_directories(path.parent_path().string()) ||
      files::write_atomically(path.string(), bytes)) {
    return std::nullopt;
  }
  return path;
}

std::optional<fs::path> Service::place_part(std::string_view peer, std::string_view id,
                                            bool is_file, std::optional<std::string_view> name,
                                            std::uint64_t size) const {
  const fs::path path = is_file ? file_path(peer, id, name) : photo_path(peer, id);
  const fs::path part = part_path(peer, id);
  if (files::make_private_directories(path.parent_path().string())) return std::nullopt;
  // Without O_CREAT a missing partial file is a failure, and the caller falls back to writing the
  // content.
  const int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // As a file written beside and renamed: private, exactly the content, on
  // the disk before its name is.
  const bool ready = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fchmod(fd, 0600) == 0 &&
                     ::fsync(fd) == 0;
  ::close(fd);
  if (!ready || ::rename(part.c_str(), path.c_str()) != 0) return std::nullopt;
  return path;
}

void Service::save(const Key& key, std::uint64_t generation) {
  // Held from the snapshot to the end of the write, so an older state cannot overwrite a newer
  // one. It is taken before cache_mu_, so save must not be called with that lock held.
  std::lock_guard saving(save_mu_);
  std::string text;
  {
    std::lock_guard lock(cache_mu_);
    const auto it = cache_.find(key);
    // A finished, stopped or restarted transfer keeps no state file.
    if (it == cache_.end() || it->second.generation != generation) return;
    text = state_text(it->second.part);
  }
  // A failure here costs only what a restart could have picked up; the transfer goes on in memory.
  if (files::make_private_directories((transfers_in_ / key.first).string())) return;
  (void)files::write_atomically(state_path(key.first, key.second).string(), text);
}

// Removes both files and ignores errors, as either may not exist. Callers hold cache_mu_, so no
// partial file is opened in between.
void Service::forget(std::string_view peer, std::string_view id) const {
  std::error_code ec;
  fs::remove(part_path(peer, id), ec);
  fs::remove(state_path(peer, id), ec);
}

std::optional<Missing> Service::missing(std::string_view peer, std::string_view id,
                                        std::size_t max) {
  if (!valid_name(peer) || !valid_name(id)) return std::nullopt;
  std::lock_guard lock(cache_mu_);
  // Loads the transfer from its state file if need be, so gaps can be told before the whole folder
  // has been read.
  const Part& p = entry_locked({std::string(peer), std::string(id)}).part;
  if (p.total == 0) return std::nullopt;
  return Missing{p.total, missing_runs(p, max)};
}

bool Service::declined(std::string_view id) {
  std::lock_guard lock(declined_mu_);
  return std::find(declined_.begin(), declined_.end(), id) != declined_.end();
}

void Service::decline(std::string_view id) {
  std::lock_guard lock(declined_mu_);
  // The list holds at most kMaxDeclined ids, and the oldest leave first.
  declined_.emplace_back(id);
  while (declined_.size() > kMaxDeclined) declined_.pop_front();
}

bool Service::stop(std::string_view peer, std::string_view id) {
  if (!valid_name(peer) || !valid_name(id)) {
    // Names that fail the check are declined as well but never reach a path.
    decline(id);
    return false;
  }
  const Key k{std::string(peer), std::string(id)};
  bool known = false;
  {
    std::lock_guard lock(cache_mu_);
    // Reading through entry_locked makes a transfer saved by an earlier run count as known.
    known = entry_locked(k).part.total != 0;
  }
  // Declined before the entry goes, so pieces arriving from now on are ignored and do not start
  // the transfer afresh.
  decline(id);
  std::lock_guard lock(cache_mu_);
  forget(peer, id);
  cache_.erase(k);
  return known;
}

// Goes through the transfers, closes idle files, drops those idle too long and returns the gaps to
// ask for. With no answer, a transfer idle since 0 is asked for by sweeps at 12, 24 and 36 s and
// paused at 48 s. A new piece or announcement lifts the pause.
std::vector<Need> Service::sweep(std::int64_t now_ms) {
  std::call_once(loaded_, [&] { load_all(now_ms); });
  std::vector<Need> needs;
  std::vector<Key> drop;
  {
    std::lock_guard lock(cache_mu_);
    for (auto& [key, e] : cache_) {
      Part& p = e.part;
      const std::int64_t idle = now_ms - p.touched_ms;
      // A transfer that stands still gives its descriptor back.
      if (idle >= kFirstAskMs) e.file.reset();
      if (!held(p)) continue;
      if (idle > kIdleLimitMs) {
        // Only collected here, because erasing inside the loop would invalidate its iterator.
        drop.push_back(key);
        continue;
      }
      // Frames nobody announced are only dropped, never asked for; so are
      // complete ones still waiting for a size or a key.
      if (!unfinished(p) || !p.size || !p.resumable || p.paused) continue;
      auto runs = missing_runs(p, kMaxAskRanges);
      if (runs.empty()) continue;
      const bool progressed = p.asked && p.count > p.asked->received_at_ask;
      if (p.asked) {
        // Everything asked for has come when the first gap starts past the last request: with a
        // request through piece 80 and the first gap at 90, the next batch follows after 2 s
        // instead of 12.
        const bool beyond = idle >= kNextAskMs && runs.front().start > p.asked->through;
        if (!beyond) {
          if (idle < kFirstAskMs) continue;
          if (!progressed && p.asked->unanswered >= kMaxUnanswered) {
            p.paused = true;
            continue;
          }
        }
      } else if (idle < kFirstAskMs) {
        continue;
      }
      // The first request counts as 1, and so does one after progress; otherwise the count goes
      // up.
      const std::uint32_t unanswered = p.asked && !progressed ? p.asked->unanswered + 1 : 1;
      p.asked = Asked{runs.back().end, p.count, unanswered};
      // Restarts the idle time, so the next wait runs from this request.
      p.touched_ms = now_ms;
      needs.push_back({key.first, key.second, std::move(runs), p.total});
    }
    for (const Key& key : drop) cache_.erase(key);
  }
  // stop takes cache_mu_ itself, so it runs after the lock is released. It declines the id and
  // removes the files.
  for (const Key& key : drop) stop(key.first, key.second);
  return needs;
}

// Writes the given bytes straight to the path a received transfer with this peer and id would get,
// without entry, limits or digest.
std::optional<fs::path> Service::keep_own(std::string_view peer, std::string_view id,
                                          bool is_file, std::optional<std::string_view> name,
                                          std::span<const std::uint8_t> bytes) {
  if (!valid_name(peer) || !valid_name(id)) return std::nullopt;
  return place(peer, id, is_file, name, bytes);
}

}  // namespace ostrelid::chat::transfer_in
