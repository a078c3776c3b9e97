#include "core/backup/archive.h"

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
  for (const std::string& name : zip::names(bytes)) {
    if (!name.starts_with(kImagePrefix)) continue;
    const std::string id = name.substr(kImagePrefix.size());
    if (!safe_image_id(id)) continue;
    const auto it = out.photos.find(id);
    const std::size_t replaced = it == out.photos.end() ? 0 : it->second.size();
    // Never read more than what is left of the budget.
    const std::size_t room = budget - (held - replaced);
    auto photo = zip::read(bytes, name, std::min(kMaxPhotoBytes, room));
    if (!photo) continue;
    held = held - replaced + photo->size();
    out.photos.insert_or_assign(id, std::move(*photo));
  }
  return out;
}

}  // namespace ostrelid::backup
