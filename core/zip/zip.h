// In-memory zip archives: the writer only stores; the reader also inflates
// DEFLATE entries, so archives repacked by other tools still open. Classic
// layout only (no ZIP64, encryption, data descriptors or spanning).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelid::zip {

struct Entry {
  std::string_view name;
  std::span<const std::uint8_t> data;
};

// Limits of the classic field widths.
inline constexpr std::size_t kMaxEntries = 65535;
inline constexpr std::size_t kMaxNameBytes = 65535;
inline constexpr std::uint64_t kMaxArchiveBytes = 0xffffffffull;

// write stores every entry, in the given order (duplicate names twice).
// More entries, a longer name or an archive past 4 GiB than the fields can
// hold is a programming error and stops the program: no caller comes near.
std::vector<std::uint8_t> write(std::span<const Entry> entries);

// Writer gives the bytes write gives while the entries come one by one:
// each entry's headers and data as it is added, the directory at finish.
// Past the classic limits it stops the program as write does.
class Writer {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  explicit Writer(Sink sink);
  void add(const Entry& entry);
  void finish();
  // size_with: the archive's size were entry the last one added.
  std::uint64_t size_with(const Entry& entry) const;

 private:
  Sink sink_;
  std::vector<std::uint8_t> central_;
  std::uint64_t written_ = 0;
  std::size_t count_ = 0;
};

// read gives the data of the first central-directory entry named exactly
// name, or nothing when it is missing, larger than max_size, damaged, or
// compressed other than stored or DEFLATE.
std::optional<std::vector<std::uint8_t>> read(std::span<const std::uint8_t> archive,
                                              std::string_view name, std::size_t max_size);

// names lists every entry name in central-directory order (invalid UTF-8
// shown as U+FFFD); empty when any header is out of place.
std::vector<std::string> names(std::span<const std::uint8_t> archive);

// list gives every entry in central-directory order with its name as
// stored and where its central header lies, in one pass; empty when any
// header is out of place. read_listed gives a listed entry's data as read
// does: reading every entry by name would scan the directory once each.
struct Listed {
  std::string name;
  std::size_t header = 0;
};
std::vector<Listed> list(std::span<const std::uint8_t> archive);
std::optional<std::vector<std::uint8_t>> read_listed(std::span<const std::uint8_t> archive,
                                                     const Listed& entry, std::size_t max_size);

std::uint32_t crc32(std::span<const std::uint8_t> data);

}  // namespace ostrelid::zip
