// The backup archive: the backup text and the photos of image messages in
// one stored zip archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelid::backup {

inline constexpr std::string_view kTextEntry = "ostrelid.txt";
inline constexpr std::string_view kEarlierTextEntry = "dumaro.txt";  // the earlier product's
inline constexpr std::string_view kImagePrefix = "images/";
inline constexpr std::size_t kMaxTextBytes = 64 * 1024 * 1024;
// The transfer limit: every file a conversation can hold comes back.
inline constexpr std::size_t kMaxPhotoBytes = 25'600'000;
// Photos held together may not exceed the archive's own length plus this
// much, so that entries sharing data or inflating far beyond their stored
// size cannot demand unbounded memory.
inline constexpr std::size_t kPhotoHeadroomBytes = 64 * 1024 * 1024;

struct Photo {
  std::string id;
  std::span<const std::uint8_t> bytes;
};

struct Unarchived {
  std::string text;
  std::map<std::string, std::vector<std::uint8_t>> photos;  // by image id
};

// archive writes "ostrelid.txt", then "images/<id>" per photo in order.
std::vector<std::uint8_t> archive(std::string_view text, std::span<const Photo> photos);

// unarchive gives nothing only when neither text entry can be read or the
// text is not UTF-8; photos that are too large, damaged, badly named or
// past the memory budget are left out.
std::optional<Unarchived> unarchive(std::span<const std::uint8_t> archive);

}  // namespace ostrelid::backup
