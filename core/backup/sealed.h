// The sealed backup file: a backup archive encrypted in 64 KiB AES-256-GCM
// segments under a key derived from a transfer code, the 48-byte header
// authenticated with every segment. These functions touch no files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/transfer.h"
#include "engine/base/result.h"
#include "engine/crypto/random.h"
#include "engine_binding/identity.h"

namespace ostrelid::backup {

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kSegmentPlain = 65536;
inline constexpr std::size_t kSegmentSealed = kSegmentPlain + 16;
inline constexpr std::size_t kNoncePrefixSize = 7;
inline constexpr std::size_t kKeyCheckSize = 16;

enum class BackupOpenError { kNotABackup = 0, kTooNew = 1, kWrongCode = 2, kDamaged = 3 };
const char* text(BackupOpenError e);

enum class BackupFileKind { kSealed = 0, kPlain = 1, kUnknown = 2 };
// text gives "sealed", "plain" or "unknown", as the desktop shows them.
const char* text(BackupFileKind k);

struct Keys {
  transfer::Key encryption;
  std::array<std::uint8_t, kKeyCheckSize> check{};
};

// keys derives the encryption key and the key check from the code as typed.
Keys keys(std::string_view code, std::span<const std::uint8_t, transfer::kSaltSize> salt,
          std::uint32_t rounds);

// seal draws salt and nonce prefix from the operating system and uses
// 64,000 rounds. seal_with stops the program for rounds outside 1,000 to
// 10,000,000 (a programming error); its random source is for tests.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> archive, std::string_view code);
std::vector<std::uint8_t> seal_with(std::span<const std::uint8_t> archive, std::string_view code,
                                    std::uint32_t rounds);
std::vector<std::uint8_t> seal_with(std::span<const std::uint8_t> archive, std::string_view code,
                                    std::uint32_t rounds, qn::crypto::RandomSource& random);

// Sealer writes the same bytes as seal while the archive comes in pieces:
// the header at once, then each 64 KiB segment as soon as more follows it,
// the last at finish. The sink takes each piece of the file in order.
class Sealer {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  Sealer(std::string_view code, Sink sink);
  // For seal_with's rounds and random source.
  Sealer(std::string_view code, std::uint32_t rounds, qn::crypto::RandomSource& random, Sink sink);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  void add(std::span<const std::uint8_t> plain);
  void finish();

 private:
  struct State;
  void seal_pending(bool last);
  Sink sink_;
  std::unique_ptr<State> state_;
  std::vector<std::uint8_t> pending_;
  std::uint32_t index_ = 0;
};

// open gives the archive in a buffer wiped when released; on failure
// nothing decrypted is left behind.
qn::Result<qn::identity::SecretBytes, BackupOpenError> open(std::span<const std::uint8_t> file,
                                                            std::string_view code);

// sniff tells a chosen file from its first bytes (or all of it).
BackupFileKind sniff(std::span<const std::uint8_t> head);

// suggested_name: "ostrelid-" + text + ".backup".
std::string suggested_name(std::string_view text);

}  // namespace ostrelid::backup
