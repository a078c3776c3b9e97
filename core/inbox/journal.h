// What a mailbox read brought, kept on disk from the moment the reply is in
// until the receive loop is done with it: servers hand an item out without
// hearing that it was taken, so a process killed in between would lose it.
// One file per item in a private folder, still sealed as the server gave
// it; the next start hands what is left to the receive loop again, oldest
// first (the history keeps one copy of a line that comes twice).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rendezvous/replies.h"

namespace ostrelid::inbox {

class Journal {
 public:
  // open makes the folder (private to the user) when it is missing; null
  // when it cannot.
  static std::shared_ptr<Journal> open(std::string dir);

  // keep writes one item; its ticket, empty when it could not be written
  // (the item then goes on unkept). now_ms: the wall clock.
  std::string keep(const rendezvous::Envelope& item, std::int64_t now_ms);
  // done forgets a kept item; an empty ticket is nothing.
  void done(const std::string& ticket);
  // pending: the items kept and not done, oldest first, each with its
  // ticket and its age grown by the time it was kept. Unreadable files are
  // removed.
  std::vector<std::pair<std::string, rendezvous::Envelope>> pending(std::int64_t now_ms);
  // load: one kept item by its ticket, aged as pending ages it; none when
  // it is gone or unreadable (an unreadable file is removed).
  std::optional<rendezvous::Envelope> load(const std::string& ticket, std::int64_t now_ms);
  std::size_t size();

 private:
  explicit Journal(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace ostrelid::inbox
