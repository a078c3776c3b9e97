// Used only by tests/fixtures/zip/gen.py: zip_tool OUT NAME FILE [NAME FILE...]
// writes our stored archive of the named files' contents.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/zip/zip.h"

int main(int argc, char** argv) {
  // The program name, OUT and whole NAME FILE pairs make an even count. OUT alone (argc 2) is
  // accepted and writes an archive without entries.
  if (argc < 2 || argc % 2 != 0) {
    std::cerr << "usage: zip_tool OUT NAME FILE [NAME FILE...]\n";
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> contents;
  for (int i = 3; i < argc; i += 2) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 1;
    }
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Built once all files are read, so contents no longer grows while entries refer to it.
  std::vector<ostrelid::zip::Entry> entries;
  for (std::size_t k = 0; k < contents.size(); ++k) {
    // Pair k has its name at 2 + 2k and its file at 3 + 2k: for k = 1, argv[4] and argv[5].
    entries.push_back({argv[2 + 2 * k], contents[k]});
  }
  const auto archive = ostrelid::zip::write(entries);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(archive.data()),
            static_cast<std::streamsize>(archive.size()));
  return out ? 0 : 1;
}
