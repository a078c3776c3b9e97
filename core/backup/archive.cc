#include "core/backup/archive.h"

#include <set>

#include "core/backup/text.h"
#include "core/zip/zip.h"
#include "engine_binding/text.h"

namespace ostrelid::backup {

std::vector<std::uint8_t> archive(std::string_view text, std::span<const Photo> photos) {
  std::vector<std::string> names;
  names.reserve(photos.size());
  for (const Photo& p : photos) names.push_back(std::string(kImagePrefix) + p.id);
  std::vector<zip::Entry> entries;
  entries.reserve(photos.size() + 1);
  entries.push_back(
      {kTextEntry, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}});
  for (std::size_t i = 0; i < photos.size(); ++i) entries.push_back({names[i], photos[i].bytes});
  return zip::write(entries);
}

std::optional<Unarchived> unarchive(std::span<const std::uint8_t> bytes) {
  auto text = zip::read(bytes, kTextEntry, kMaxTextBytes);
  if (!text) text = zip::read(bytes, kEarlierTextEntry, kMaxTextBytes);
  if (!text) return std::nullopt;
  Unarchived out;
  out.text.assign(text->begin(), text->end());
  text.reset();
  if (!qn::text::utf8_valid(out.text)) return std::nullopt;

  std::size_t budget = bytes.size() + kPhotoHeadroomBytes;
  std::size_t held = 0;
  // One pass over the directory: tens of thousands of pictures each looked
  // up by name took minutes. A name counts once, with its first entry.
  std::set<std::string_view> seen;
  const auto listed = zip::list(bytes);
  for (const zip::Listed& entry : listed) {
    if (!entry.name.starts_with(kImagePrefix) || !seen.insert(entry.name).second) continue;
    if (!qn::text::utf8_valid(entry.name)) continue;
    const std::string id = entry.name.substr(kImagePrefix.size());
    if (!safe_image_id(id)) continue;
    // Never read more than what is left of the budget.
    auto photo = zip::read_listed(bytes, entry, std::min(kMaxPhotoBytes, budget - held));
    if (!photo) continue;
    held += photo->size();
    out.photos.emplace(id, std::move(*photo));
  }
  return out;
}

}  // namespace ostrelid::backup
