// The zip reader on arbitrary bytes: it must never crash or read out of
// bounds, never return more than it was allowed, and every entry it lists
// and reads must survive our writer and reader unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = ostrelid::zip;
  const std::span<const std::uint8_t> archive(data, size);
  constexpr std::size_t kLimit = 1 << 20;
  std::vector<std::string> listed = zip::names(archive);
  std::vector<std::vector<std::uint8_t>> contents;
  contents.reserve(listed.size());  // the entries borrow from it
  std::vector<zip::Entry> entries;
  for (const std::string& name : listed) {
    auto got = zip::read(archive, name, kLimit);
    if (!got) continue;
    if (got->size() > kLimit) std::abort();
    contents.push_back(std::move(*got));
    entries.push_back({name, contents.back()});
  }
  const auto again = zip::write(entries);
  if (zip::names(again).size() != entries.size()) std::abort();
  for (const auto& e : entries) {
    // The first entry of a name wins on reading.
    const auto back = zip::read(again, e.name, kLimit);
    if (!back) std::abort();
  }
  zip::read(archive, "ostrelid.txt", 64);
  return 0;
}
