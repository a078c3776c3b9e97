// Staging of an outgoing photo or file: its content cut into numbered
// 640-byte frames, each written as one chat envelope text (enciphered under
// the transfer's file key when there is one), behind an announcement of its
// size, digest, name, type and key. Also the store of the keys of sent
// transfers, so that a transfer can be staged again with the same key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/envelope.h"
#include "core/chat/file_key.h"
#include "core/chat/ranges.h"

namespace ostrelid::chat::transfer_out {

// An outgoing transfer ready to send.
struct Staged {
  std::string id;
  std::vector<std::string> frames;  // frame envelope texts in frame order
  envelope::ChatEnvelope announce;  // imeta for a photo, fmeta for a file
  std::uint64_t size = 0;
  bool is_file = false;
};

// What the caller tells stage besides the content.
struct StageMeta {
  std::optional<envelope::TimerStamp> stamp;
  std::string mime;                // ft of a file
  std::optional<std::string> name;  // fn of a file; "file" when none
  std::optional<file_key::Key> key;
  bool forwarded = false;
};

// stage cuts data into frames; nothing when its frame count lies outside 1
// to 2,000 for a photo or 1 to 40,000 for a file.
std::optional<Staged> stage(std::string_view id, bool is_file, std::span<const std::uint8_t> data,
                            const StageMeta& meta);

// needed gives the frames the ranges name, in frame order, each once;
// indexes past the frames are passed over.
std::vector<std::string> needed(const std::vector<std::string>& frames,
                                const std::vector<ranges::Range>& wanted);

// mime_of gives the content type of a file name by its extension.
std::string mime_of(std::string_view name);

// probe_of copies an envelope for sending again; an announcement becomes a
// probe (rp=1), asking the receiver what it still lacks.
envelope::ChatEnvelope probe_of(const envelope::ChatEnvelope& e);

// The keys of this device's sent transfers, one file "<id>.key" of the 32
// raw key bytes each, in the private "transfers-out" directory.
class SentKeys {
 public:
  explicit SentKeys(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // set writes the key file, replacing it; does nothing for an id that is
  // empty or not all hex digits. A failure is not reported: the key is then
  // simply not found later.
  void set(std::string_view id, std::span<const std::uint8_t> key) const;
  // get gives the key, or nothing for a bad id, a missing or unreadable file
  // or one that does not hold exactly 32 bytes.
  std::optional<file_key::Key> get(std::string_view id) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrelid::chat::transfer_out
