// The attachment lookup's guard over paths built from fuzz bytes inside a
// data directory with links in and out of its folders, ".." and doubled
// slashes: whatever it accepts is a regular file whose resolved path lies
// in "chat-images" or "chat-files".
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/chat/owned_files.h"

namespace {
namespace fs = std::filesystem;

// The folder tree the inputs are tried against, built once per process. The order matters:
// folders, then the files and links in them, and the real folder paths last, since canonical()
// needs the folders to exist.
struct Tree {
  fs::path data;
  std::vector<fs::path> folders;
  std::vector<std::string> real_folders;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "stored-fuzz-XXXXXX").string();
    const fs::path root = mkdtemp(pattern.data());
    data = root / "data";
    const fs::path outside = root / "outside";
    for (const char* dir : {"data/chat-images/peer", "data/chat-files", "data/images", "outside"}) {
      fs::create_directories(root / dir);
    }
    for (const char* file : {"data/chat-images/peer/a.jpg", "data/chat-files/b.txt",
                             "data/images/c.img", "data/ostrelid.db", "outside/secret"}) {
      std::ofstream(root / file) << "x";
    }
    // "out" and "outdir" leave the data directory, "in" ends in the other attachment folder, "up"
    // leads back to the data directory, "db" to a file in neither folder, and "loop" never
    // resolves.
    fs::create_symlink(outside / "secret", data / "chat-files" / "out");
    fs::create_symlink(outside, data / "chat-files" / "outdir");
    fs::create_symlink(data / "chat-images" / "peer" / "a.jpg", data / "chat-files" / "in");
    fs::create_symlink("..", data / "chat-images" / "up");
    fs::create_symlink(data / "ostrelid.db", data / "chat-images" / "db");
    fs::create_symlink("loop", data / "chat-files" / "loop");
    folders = ostrelid::chat::attachment_folders(data);
    // The trailing slash keeps a sibling such as "chat-files2" from passing the prefix test below.
    for (const auto& f : folders) real_folders.push_back(fs::canonical(f).string() + "/");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree;
  static constexpr const char* kParts[] = {"chat-images", "chat-files", "images", "peer", "a.jpg",
                                           "b.txt", "out", "outdir", "secret", "in", "up",
                                           "db", "loop", "..", ".", "", "ostrelid.db"};
  // Each byte picks a part, or adds itself as a character.
  std::string path = tree.data.string();
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b < 128) {
      path += '/';
      // With 17 parts, the bytes 0, 3, 4 give "/chat-images/peer/a.jpg"; byte 15 adds a lone
      // slash, which doubles with the next part's.
      path += kParts[b % (sizeof kParts / sizeof *kParts)];
    } else {
      // 128 to 159 give a slash, 160 to 255 the characters 64 to 159, so 193 is 'a'. No byte gives
      // a NUL, which would cut path.c_str() short.
      path += static_cast<char>(b - 128 < 32 ? '/' : b - 96);
    }
  }
  const auto found = ostrelid::chat::confined_file(path, tree.folders);
  // A refusal is never a failure here, even for a good file.
  if (!found) return 0;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) std::abort();
  const std::string resolved(real);
  free(real);
  // The guard must hand back the path with its links resolved, not the one it was given.
  if (resolved != found->string()) std::abort();
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
  bool inside = false;
  for (const auto& folder : tree.real_folders) inside = inside || resolved.starts_with(folder);
  if (!inside) std::abort();
  return 0;
}
