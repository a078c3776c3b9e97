// The chat history: the one object through which the program records,
// changes, receipts, expires and deletes chat lines. It adds to the bare
// store the rules: rising stamps, which line may replace which, the cap per
// conversation, forward-only status, receipts, countdowns, the files that
// lines own, and the memory of expired ids.
//
// Not thread-safe by itself: the messaging service keeps the one History
// behind its history lock, and callers hold that lock for each whole call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/disappearing.h"
#include "core/chat/store.h"

namespace ostrelid::chat::history {

using disappearing::Timer;
using store::ChatStore;
using store::StoreError;
using store::StoreResult;

// The wall clock in milliseconds since 1970; wall_ms unless a test injects
// its own.
using WallClock = std::function<std::int64_t()>;

// What record wrote: the line after merging and stamping, and the ids pruned
// from the conversation to make room, in the order pruned.
struct Recorded {
  ChatLine line;
  std::vector<std::string> pruned;

  bool operator==(const Recorded&) const = default;
};

// One line removed by the expiry sweep.
struct Expired {
  std::string thread;
  std::string id;

  bool operator==(const Expired&) const = default;
};

class History {
 public:
  // Lines kept per conversation.
  static constexpr std::int64_t kKeep = 500;
  // Ids of expired lines remembered.
  static constexpr std::size_t kTombstones = 1024;

  // open opens the database at path; the files lines own are looked for in
  // the folders of line_file_folders beside it.
  static StoreResult<History> open(const std::string& path, WallClock clock = wall_ms);
  // make wraps an open store and at once sweeps the lines whose countdown ran
  // out while the program was not running (that sweep's error is dropped).
  static History make(ChatStore store, std::vector<std::filesystem::path> file_folders,
                      WallClock clock = wall_ms);

  History(History&& other) noexcept;
  History& operator=(History&& other) noexcept;

  // record stores a line, stamping it when its at_us is 0, and prunes the
  // conversation to its newest kKeep lines. Gives nothing when the id is
  // stored in another conversation, or when a received line would replace
  // an own one.
  StoreResult<std::optional<Recorded>> record(std::string_view thread, ChatLine line,
                                              bool bump_unread);
  // set_status moves an own line's status by status_may_move; nothing when
  // no change was written.
  StoreResult<std::optional<ChatLine>> set_status(std::string_view thread, std::string_view id,
                                                  Status status);
  // change lets edit modify a copy of the line and writes it when it differs;
  // the stamp is kept unless edit changes it.
  StoreResult<std::optional<ChatLine>> change(std::string_view thread, std::string_view id,
                                              const std::function<void(ChatLine&)>& edit);
  // line_in gives the line when it is stored in that conversation.
  StoreResult<std::optional<ChatLine>> line_in(std::string_view thread, std::string_view id);

  // Receipts: each gives the lines it changed, in the order written; ids not
  // found in the conversation are skipped.
  StoreResult<std::vector<ChatLine>> mark_theirs_read(std::string_view thread,
                                                      std::span<const std::string> ids);
  StoreResult<std::vector<ChatLine>> mark_theirs_delivered(std::string_view thread,
                                                           std::span<const std::string> ids);
  StoreResult<std::vector<ChatLine>> mark_receipt_sent(std::string_view thread,
                                                       std::span<const std::string> ids);
  StoreResult<std::vector<ChatLine>> mark_delivery_acknowledged(std::string_view thread,
                                                                std::span<const std::string> ids);
  // start_countdowns starts the countdown of the conversation's received
  // lines that have a ttl and none running (photos and files once complete).
  StoreResult<std::vector<ChatLine>> start_countdowns(std::string_view thread, std::int64_t now_ms);

  // delete_line gives true when a line was deleted; for_peer refuses own
  // lines. No tombstone, the unread count stays.
  StoreResult<bool> delete_line(std::string_view thread, std::string_view id, bool for_peer);
  // delete_thread deletes a conversation's files, lines, unread row and call
  // records; its timer and the tombstones stay.
  StoreResult<void> delete_thread(std::string_view thread);
  // sweep_expired deletes every line whose countdown has run out by now_ms,
  // remembering its id, and gives them in expiry order.
  StoreResult<std::vector<Expired>> sweep_expired(std::int64_t now_ms);
  bool expired_here(std::string_view id) const { return tombstones_.contains(id); }

  StoreResult<std::int64_t> unread(std::string_view thread);
  StoreResult<void> count_unread(std::string_view thread);
  // waiting counts the conversations with unread lines.
  StoreResult<std::int64_t> waiting();
  StoreResult<Timer> timer_of(std::string_view thread);
  StoreResult<void> set_timer(std::string_view thread, const Timer& timer);

  // The folders whose files the lines own (line_file_folders).
  const std::vector<std::filesystem::path>& file_folders() const { return file_folders_; }

  // The store itself, for the plain queries.
  ChatStore& store() { return store_; }

 private:
  // A receipt rule: changes a copy of a stored line, or leaves it as it is.
  using Rule = void (*)(ChatLine&);

  History(ChatStore store, std::vector<std::filesystem::path> file_folders, WallClock clock);
  std::int64_t next_stamp();
  // The steps of record, apply, start_countdowns and sweep_expired, each run
  // inside one transaction.
  StoreResult<std::optional<Recorded>> record_steps(std::string_view thread, ChatLine line,
                                                    bool bump_unread);
  StoreResult<std::vector<ChatLine>> apply(std::string_view thread,
                                           std::span<const std::string> ids, Rule rule);
  StoreResult<std::vector<ChatLine>> apply_steps(std::string_view thread,
                                                 std::span<const std::string> ids, Rule rule);
  StoreResult<std::vector<ChatLine>> countdown_steps(std::string_view thread,
                                                     std::span<const std::string> ids,
                                                     std::int64_t now_ms);
  StoreResult<std::vector<Expired>> sweep_steps(const std::vector<store::ThreadLine>& due);
  // remove deletes a line's row, then (once that is committed) its own file.
  StoreResult<void> remove(const ChatLine& line);

  ChatStore store_;
  std::vector<std::filesystem::path> file_folders_;
  WallClock clock_;
  std::atomic<std::int64_t> last_us_{0};
  disappearing::Tombstones tombstones_{kTombstones};
};

}  // namespace ostrelid::chat::history
