// Deferred delivery: when an unsent line may be tried again, how a stored
// line of mine becomes its envelope again, and how unsent lines are cut
// into batches for one peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/envelope.h"
#include "core/chat/envelope_text.h"

namespace ostrelid::chat::resume {

// The wait after the n-th timed attempt, indexed by attempts - 1 and held
// at its last entry.
inline constexpr std::int64_t kBackoffMs[] = {30000,   60000,   120000, 300000,
                                              600000, 1800000, 3600000};
// An event-driven pass tries a line again only after this long.
inline constexpr std::int64_t kEventSpacingMs = 15000;
// Lines per delivered batch.
inline constexpr std::size_t kBatch = 8;

// Why a pass runs; the values are fixed.
enum class ResendCause : std::uint8_t {
  kStartup = 0,
  kNetworkChanged = 1,
  kCallStarted = 2,
  kCallEnded = 3,
  kMailArrived = 4,
  kPeriodic = 5,
  kUserRetry = 6,
  kLinkOpened = 7,
};
// names_peer: whether a pass of this cause is about one peer.
bool names_peer(ResendCause cause);

// When each line id was last tried (wall milliseconds) and how often. Memory
// only: after a restart every unsent line is due at once. No lock of its
// own; the messenger keeps it behind one.
class ResumeClock {
 public:
  struct Attempt {
    std::int64_t last_ms = 0;
    std::uint32_t attempts = 1;
  };

  // due: no record, or the backoff step of its attempts has passed.
  bool due(std::string_view id, std::int64_t now_ms) const;
  // event_due: no record, or the last attempt is kEventSpacingMs old.
  bool event_due(std::string_view id, std::int64_t now_ms) const;
  // attempted records an attempt at now: the count starts again at 1 on
  // reset or without a record, else it grows by one.
  void attempted(std::string_view id, std::int64_t now_ms, bool reset);
  void forget(std::string_view id);
  // retain_only drops the records of ids keep refuses.
  void retain_only(const std::function<bool(const std::string&)>& keep);

  std::optional<Attempt> record(std::string_view id) const;
  std::size_t size() const { return records_.size(); }

 private:
  std::unordered_map<std::string, Attempt> records_;
};

// parse_place reads "latitude,longitude" split at the first comma, each
// half trimmed and read as a decimal number; nothing unless both are
// finite, |latitude| <= 90 and |longitude| <= 180.
std::optional<envelope::Place> parse_place(std::string_view text);

// envelope_for rebuilds the envelope of one of my TEXT or LOCATION lines
// (a positive ttl travels as the timer without a version); nothing for any
// other kind, a place that does not read or a ttl beyond the maximum timer.
std::optional<envelope::ChatEnvelope> envelope_for(const ChatLine& line);

// batches sorts lines by stamp_of (stable) and cuts them into runs of
// kBatch, the last holding the rest.
std::vector<std::vector<ChatLine>> batches(std::vector<ChatLine> lines);

}  // namespace ostrelid::chat::resume
