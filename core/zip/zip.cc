#include "core/zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine_binding/text.h"

namespace ostrelid::zip {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 65535;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDosDate = 0x0021;  // 1 January 1980
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return get16(b, at) | (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}

[[noreturn]] void too_large(const char* what) {
  std::fprintf(stderr, "zip::write: %s does not fit a classic zip archive\n", what);
  std::abort();
}

// The fields after the signature and "version made by", shared by the
// local and the central header.
void put_common(std::vector<std::uint8_t>& out, const Entry& e, std::uint32_t crc) {
  put16(out, kVersion);
  put16(out, kUtf8Flag);
  put16(out, kStored);
  put16(out, 0);  // time
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(e.data.size()));
  put32(out, static_cast<std::uint32_t>(e.data.size()));
  put16(out, static_cast<std::uint16_t>(e.name.size()));
  put16(out, 0);  // extra field length
}

struct Directory {
  std::size_t offset;
  std::size_t count;
};

std::optional<Directory> find_end(std::span<const std::uint8_t> archive) {
  if (archive.size() < kEndSize) return std::nullopt;
  const std::size_t lowest =
      archive.size() > kEndSize + kMaxComment ? archive.size() - kEndSize - kMaxComment : 0;
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (get32(archive, at) == kEndSignature) {
      return Directory{get32(archive, at + 16), get16(archive, at + 10)};
    }
  }
  return std::nullopt;
}

struct CentralHeader {
  std::uint16_t method;
  std::uint32_t crc;
  std::uint32_t compressed;
  std::uint32_t uncompressed;
  std::uint32_t local_offset;
  std::span<const std::uint8_t> name;
  std::size_t next;  // where the following header starts
};

std::optional<CentralHeader> central_at(std::span<const std::uint8_t> archive, std::size_t at) {
  if (at > archive.size() || archive.size() - at < kCentralSize) return std::nullopt;
  if (get32(archive, at) != kCentralSignature) return std::nullopt;
  const std::size_t name_len = get16(archive, at + 28);
  if (archive.size() - at - kCentralSize < name_len) return std::nullopt;
  CentralHeader h;
  h.method = get16(archive, at + 10);
  h.crc = get32(archive, at + 16);
  h.compressed = get32(archive, at + 20);
  h.uncompressed = get32(archive, at + 24);
  h.local_offset = get32(archive, at + 42);
  h.name = archive.subspan(at + kCentralSize, name_len);
  h.next = at + kCentralSize + name_len + get16(archive, at + 30) + get16(archive, at + 32);
  return h;
}

// The entry's stored bytes as the central header sizes them, located
// through its local header.
std::optional<std::span<const std::uint8_t>> entry_bytes(std::span<const std::uint8_t> archive,
                                                         const CentralHeader& h) {
  const std::uint64_t local = h.local_offset;
  if (local + kLocalSize > archive.size()) return std::nullopt;
  if (get32(archive, local) != kLocalSignature) return std::nullopt;
  const std::uint64_t start =
      local + kLocalSize + get16(archive, local + 26) + get16(archive, local + 28);
  if (start > archive.size() || archive.size() - start < h.compressed) return std::nullopt;
  return archive.subspan(start, h.compressed);
}

// inflate_raw inflates at most limit bytes; nothing for a stream that is
// corrupt or ends before its final block.
std::optional<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> in,
                                                     std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  // DEFLATE expands at most about 1032:1: room for what the stream can
  // give, never for more than its header claims.
  std::vector<std::uint8_t> out(std::min<std::size_t>(limit, in.size() * 1032 + 1024));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced == out.size()) {
      if (out.size() == limit) break;  // more data than allowed
      // Exact reservations: growth by resize alone could leave twice the
      // capacity behind in every entry kept.
      const std::size_t next = std::min(limit, out.size() * 2);
      out.reserve(next);
      out.resize(next);
    }
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
  }
  inflateEnd(&z);
  const bool full = produced == limit;
  if (rc != Z_STREAM_END && !full) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large inputs in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, data.size() - at);
    crc = ::crc32(crc, data.data() + at, static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> write(std::span<const Entry> entries) {
  if (entries.size() > kMaxEntries) too_large("the number of entries");
  std::uint64_t total = kEndSize;
  for (const Entry& e : entries) {
    if (e.name.size() > kMaxNameBytes) too_large("a name");
    total += kLocalSize + kCentralSize + 2 * e.name.size() + e.data.size();
  }
  if (total > kMaxArchiveBytes) too_large("the archive");

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  Writer writer([&](std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); });
  for (const Entry& e : entries) writer.add(e);
  writer.finish();
  return out;
}

Writer::Writer(Sink sink) : sink_(std::move(sink)) {}

std::uint64_t Writer::size_with(const Entry& e) const {
  return written_ + kLocalSize + e.name.size() + e.data.size() + central_.size() + kCentralSize +
         e.name.size() + kEndSize;
}

void Writer::add(const Entry& e) {
  if (count_ >= kMaxEntries) too_large("the number of entries");
  if (e.name.size() > kMaxNameBytes) too_large("a name");
  if (size_with(e) > kMaxArchiveBytes) too_large("the archive");
  const std::uint32_t crc = crc32(e.data);
  const auto offset = static_cast<std::uint32_t>(written_);
  std::vector<std::uint8_t> local;
  put32(local, kLocalSignature);
  put_common(local, e, crc);
  put_text(local, e.name);
  sink_(local);
  sink_(e.data);
  written_ += local.size() + e.data.size();

  put32(central_, kCentralSignature);
  put16(central_, kVersion);  // made by
  put_common(central_, e, crc);
  put16(central_, 0);  // comment length
  put16(central_, 0);  // disk number start
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, offset);
  put_text(central_, e.name);
  ++count_;
}

void Writer::finish() {
  const auto central_offset = static_cast<std::uint32_t>(written_);
  const auto central_size = static_cast<std::uint32_t>(central_.size());
  put32(central_, kEndSignature);
  put16(central_, 0);
  put16(central_, 0);
  put16(central_, static_cast<std::uint16_t>(count_));
  put16(central_, static_cast<std::uint16_t>(count_));
  put32(central_, central_size);
  put32(central_, central_offset);
  put16(central_, 0);
  sink_(central_);
  written_ += central_.size();
  central_.clear();
}

namespace {

// The data of the entry whose central header is h, checked as read says.
std::optional<std::vector<std::uint8_t>> data_of(std::span<const std::uint8_t> archive,
                                                 const CentralHeader& h, std::size_t max_size) {
  if (h.uncompressed > max_size) return std::nullopt;
  const auto bytes = entry_bytes(archive, h);
  if (!bytes) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> data;
  if (h.method == kStored) {
    if (bytes->size() != h.uncompressed) return std::nullopt;
    data.emplace(bytes->begin(), bytes->end());
  } else if (h.method == kDeflated) {
    // One byte past the declared size is enough to see a longer stream.
    data = inflate_raw(*bytes, static_cast<std::size_t>(h.uncompressed) + 1);
    if (!data || data->size() != h.uncompressed) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (crc32(*data) != h.crc) return std::nullopt;
  return data;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read(std::span<const std::uint8_t> archive,
                                              std::string_view name, std::size_t max_size) {
  const auto dir = find_end(archive);
  if (!dir) return std::nullopt;
  std::size_t at = dir->offset;
  for (std::size_t i = 0; i < dir->count; ++i) {
    const auto h = central_at(archive, at);
    if (!h) return std::nullopt;
    at = h->next;
    const std::string_view entry_name(reinterpret_cast<const char*>(h->name.data()),
                                      h->name.size());
    if (entry_name == name) return data_of(archive, *h, max_size);
  }
  return std::nullopt;
}

std::vector<Listed> list(std::span<const std::uint8_t> archive) {
  const auto dir = find_end(archive);
  if (!dir) return {};
  std::vector<Listed> out;
  std::size_t at = dir->offset;
  for (std::size_t i = 0; i < dir->count; ++i) {
    const auto h = central_at(archive, at);
    if (!h) return {};
    out.push_back({std::string(reinterpret_cast<const char*>(h->name.data()), h->name.size()), at});
    at = h->next;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> read_listed(std::span<const std::uint8_t> archive,
                                                     const Listed& entry, std::size_t max_size) {
  const auto h = central_at(archive, entry.header);
  if (!h) return std::nullopt;
  return data_of(archive, *h, max_size);
}

std::vector<std::string> names(std::span<const std::uint8_t> archive) {
  const auto dir = find_end(archive);
  if (!dir) return {};
  std::vector<std::string> out;
  std::size_t at = dir->offset;
  for (std::size_t i = 0; i < dir->count; ++i) {
    const auto h = central_at(archive, at);
    if (!h) return {};
    at = h->next;
    out.push_back(qn::text::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(h->name.data()), h->name.size())));
  }
  return out;
}

}  // namespace ostrelid::zip
