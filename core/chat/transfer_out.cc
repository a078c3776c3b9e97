/*
 * Cuts an outgoing photo or file into encoded frames, builds the announcement that describes them,
 * and keeps the keys of sent transfers on disk. stage does the main work and returns frames and
 * announcement together. The frames' order is their piece index, which needed relies on when it
 * picks out those a peer asks for again. probe_of derives a probe from an announcement already
 * built. stage does not store the key it enciphers with; that takes a separate call to
 * SentKeys::set, after which get can read it back by id.
 */
#include "core/chat/transfer_out.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/chat/transfer_in.h"
#include "core/files/atomic.h"
#include "core/files/folders.h"
#include "core/files/read.h"
#include "engine/crypto/vetted.h"

namespace ostrelid::chat::transfer_out {
namespace {

// The empty check matters because all_of holds for an empty range. With only hex digits let
// through, an id used as a file name can hold no slash or dot, so it cannot lead out of the key
// folder.
bool is_hex_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// FrameKind is envelope::File or envelope::Img; both are built from the same five values in the
// same order.
template <typename FrameKind>
std::string frame_text(std::string_view id, std::uint32_t index, std::uint32_t count,
                       bool encrypted, std::vector<std::uint8_t> bytes) {
  return envelope::ChatEnvelope(FrameKind{std::string(id), index, count, encrypted, std::move(bytes)})
      .encode();
}

// The name and mime type go only into a file's announcement, and a file without a name is
// announced as "file". The digest and size describe the content before enciphering.
envelope::ChatEnvelope announcement(std::string_view id, bool is_file, std::uint64_t size,
                                    const envelope::Key32& digest, const StageMeta& meta) {
  std::optional<envelope::Key32> key;
  if (meta.key) key = *meta.key;
  if (is_file) {
    envelope::Fmeta a;
    a.id = std::string(id);
    a.size = static_cast<std::int64_t>(size);
    a.name = meta.name.value_or("file");
    a.mime = meta.mime;
    a.digest = digest;
    a.timer = meta.stamp;
    a.resumable = true;
    a.forwarded = meta.forwarded;
    a.key = key;
    return a;
  }
  envelope::Imeta a;
  a.id = std::string(id);
  a.size = static_cast<std::int64_t>(size);
  a.digest = digest;
  a.timer = meta.stamp;
  a.resumable = true;
  a.forwarded = meta.forwarded;
  a.key = key;
  return a;
}

}  // namespace

std::optional<Staged> stage(std::string_view id, bool is_file, std::span<const std::uint8_t> data,
                            const StageMeta& meta) {
  const std::uint64_t count = transfer_in::pieces_of(data.size());
  const std::uint32_t limit = is_file ? transfer_in::kMaxFilePieces : transfer_in::kMaxPhotoPieces;
  // Checked before anything is reserved or copied; it also keeps count within 32 bits for the cast
  // below.
  if (count == 0 || count > limit) return std::nullopt;
  // The empty text envelope only holds the place until the announcement is built at the end.
  Staged out{std::string(id), {}, envelope::Txt{}, data.size(), is_file};
  out.frames.reserve(count);
  const bool keyed = meta.key.has_value();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = std::size_t{i} * transfer_in::kPieceBytes;
    // Every piece is full except perhaps the last: with two and a half pieces of data, i = 2
    // starts at two pieces and takes the remaining half.
    const std::size_t len = std::min<std::size_t>(transfer_in::kPieceBytes, data.size() - at);
    std::vector<std::uint8_t> bytes(data.begin() + at, data.begin() + at + len);
    // Enciphers the copy in place, bound to the id and piece index, so data stays plain for the
    // digest below.
    if (keyed) file_key::apply(*meta.key, id, i, bytes);
    const auto n = static_cast<std::uint32_t>(count);
    out.frames.push_back(is_file ? frame_text<envelope::File>(id, i, n, keyed, std::move(bytes))
                                 : frame_text<envelope::Img>(id, i, n, keyed, std::move(bytes)));
  }
  envelope::Key32 digest{};
  qn::crypto::Sha256::hash(data.data(), data.size(), digest.data());
  out.announce = announcement(id, is_file, data.size(), digest, meta);
  return out;
}

// Marking first and collecting afterwards sends each frame once and in index order, however the
// ranges overlap. With 5 frames, the ranges 3 to 9 and 1 to 3 give frames 1, 2, 3 and 4.
std::vector<std::string> needed(const std::vector<std::string>& frames,
                                const std::vector<ranges::Range>& wanted) {
  std::vector<bool> marked(frames.size(), false);
  for (const ranges::Range& r : wanted) {
    // Range ends are inclusive, and whatever lies past the last frame is ignored. The 64-bit
    // counter can step past an end at the 32-bit maximum without wrapping.
    for (std::uint64_t i = r.start; i <= r.end && i < frames.size(); ++i) marked[i] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (marked[i]) out.push_back(frames[i]);
  }
  return out;
}

std::string mime_of(std::string_view name) {
  // Extensions must be listed in lower case, since the name's extension is lowered before the
  // comparison.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"3gp", "video/3gpp"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/plain"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.ms-powerpoint"},
  };
  constexpr std::string_view kUnknown = "application/octet-stream";
  const auto dot = name.rfind('.');
  // Only what follows the last dot counts: "a.tar.zip" gives zip, while "notes" and "notes." are
  // unknown.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(kUnknown);
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return std::string(kUnknown);
}

// Works on a copy, so the original announcement can still be sent as it is. An envelope of any
// other type comes back unchanged.
envelope::ChatEnvelope probe_of(const envelope::ChatEnvelope& e) {
  if (const auto* f = e.get<envelope::Fmeta>()) {
    envelope::Fmeta copy = *f;
    copy.probe = true;
    return copy;
  }
  if (const auto* i = e.get<envelope::Imeta>()) {
    envelope::Imeta copy = *i;
    copy.probe = true;
    return copy;
  }
  return e;
}

void SentKeys::set(std::string_view id, std::span<const std::uint8_t> key) const {
  if (!is_hex_id(id)) return;
  // A true result means the folder could not be made. Failures here and in the write are dropped,
  // so a caller learns of them only when get finds no key.
  if (files::make_private_directories(dir_.string())) return;
  (void)files::write_atomically((dir_ / (std::string(id) + ".key")).string(), key);
}

std::optional<file_key::Key> SentKeys::get(std::string_view id) const {
  if (!is_hex_id(id)) return std::nullopt;
  const files::FileBytes read = files::read_whole((dir_ / (std::string(id) + ".key")).string());
  // A file of any other length counts as no key, which also keeps the copy below within the bytes
  // read.
  if (!read.bytes || read.bytes->size() != file_key::kKeyBytes) return std::nullopt;
  file_key::Key key{};
  std::memcpy(key.data(), read.bytes->data(), key.size());
  return key;
}

}  // namespace ostrelid::chat::transfer_out
