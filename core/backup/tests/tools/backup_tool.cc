// Used only by tests/fixtures/backup/gen.py.
//   backup_tool seal OUT ARCHIVE_FILE CODE ROUNDS SEED   (salt and nonce prefix
//                                                         from a seeded source)
//   backup_tool open IN CODE OUT                         (exit 10 + error value)
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/backup/sealed.h"

namespace {

// Reads a whole file as bytes. A path that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// False when the file could not be opened or written, which main turns into exit code 1.
bool spit(const char* path, std::span<const std::uint8_t> b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  namespace backup = ostrelid::backup;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seal" && argc == 7) {
    // The same seed gives the same bytes, so the same input seals to the same file again.
    qn::crypto::SeededRandom random(std::stoull(argv[6]));
    const auto file = backup::seal_with(slurp(argv[3]), argv[4],
                                        static_cast<std::uint32_t>(std::stoul(argv[5])), random);
    return spit(argv[2], file) ? 0 : 1;
  }
  if (cmd == "open" && argc == 5) {
    const auto got = backup::open(slurp(argv[2]), argv[3]);
    // An error value of 2, for example, exits with 12, which keeps these codes clear of 1 for a
    // failed write and 2 for wrong usage.
    if (!got) return 10 + static_cast<int>(got.error());
    return spit(argv[4], got->bytes()) ? 0 : 1;
  }
  std::cerr << "usage: backup_tool seal OUT ARCHIVE CODE ROUNDS SEED | open IN CODE OUT\n";
  return 2;
}
