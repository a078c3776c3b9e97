// The state of one incoming transfer, kept in memory and, between runs, in
// its state file: one compact JSON object whose keys stand in the order of
// the fields below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/ranges.h"
#include "core/chat/transfer_in.h"

namespace ostrelid::chat::transfer_in {

// The last re-ask of a transfer.
struct Asked {
  std::uint32_t through = 0;          // end of the last range asked for
  std::uint32_t received_at_ask = 0;  // count at the time of the ask
  std::uint32_t unanswered = 0;       // asks in a row after which no piece came
  bool operator==(const Asked&) const = default;
};

struct Part {
  std::optional<TransferKind> kind;
  std::uint32_t total = 0;  // piece count; 0 while unknown
  std::optional<std::uint64_t> size;
  std::optional<std::vector<std::uint8_t>> digest;
  std::optional<std::vector<std::uint8_t>> key;
  std::optional<std::string> name;  // as sent; made safe only when placed
  bool resumable = false;
  bool encrypted = false;  // some frame came enciphered
  std::vector<bool> have;  // total entries
  std::uint32_t count = 0;
  std::int64_t touched_ms = 0;
  std::uint32_t restarts = 0;
  std::optional<Asked> asked;
  bool paused = false;
  bool operator==(const Part&) const = default;
};

// state_text writes the state file's text.
std::string state_text(const Part& part);
// read_state reads it back: keys in any order, unknown ones ignored; nothing
// for a repeated key, a wrong type or range, a missing required key, text
// after the object, or anything but an object. A have list shorter than
// total reads as its pieces beyond the end missing.
std::optional<Part> read_state(std::string_view text);

// missing_runs gives the first max runs of missing pieces, ascending.
std::vector<ranges::Range> missing_runs(const Part& part, std::size_t max);

}  // namespace ostrelid::chat::transfer_in
