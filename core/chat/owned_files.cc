/*
 * Decides whether a path belongs to the program's chat folders, and resolves or deletes the file
 * there. Both entry points compare canonical paths through in_any and within, so a link cannot
 * pass as its own location. confined_file resolves the whole path, while remove_owned_file
 * resolves only the parent and treats the last name as it stands.
 */
#include "core/chat/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace ostrelid::chat {
namespace fs = std::filesystem;
namespace {

// within tells whether path equals folder or lies below it, compared whole
// component by whole component.
bool within(const fs::path& path, const fs::path& folder) {
  // "/d/chat-images2/x" is not within "/d/chat-images", as the components differ. A folder must
  // come without a trailing slash, which would add an empty component to match.
  const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

bool in_any(const fs::path& dir, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // dir must already be canonical. A folder that does not exist cannot be resolved and is passed
    // over.
    const fs::path real = fs::canonical(folder, ec);
    if (!ec && within(dir, real)) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> line_file_folders(const fs::path& data_dir) {
  return {data_dir / "chat-images", data_dir / "chat-files", data_dir / "images"};
}

std::vector<fs::path> attachment_folders(const fs::path& data_dir) {
  return {data_dir / "chat-images", data_dir / "chat-files"};
}

std::optional<fs::path> confined_file(std::string_view path, const std::vector<fs::path>& folders) {
  const fs::path p(path);
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  for (const fs::path& part : p) {
    // The comparison below is textual, so "/d/chat-files/../x" would otherwise count as lying
    // under "/d/chat-files".
    if (part == "..") return std::nullopt;
  }
  const bool under = std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    return within(p, folder) && p != folder;
  });
  if (!under) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::canonical(p, ec);
  if (ec || !in_any(real, folders) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

bool remove_owned_file(std::string_view path, const std::vector<fs::path>& folders) {
  const fs::path p(path);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  // The last name is left out of the resolving; otherwise a link would be replaced by its target
  // and the target deleted.
  const fs::path dir = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
  if (ec || !in_any(dir, folders)) return false;
  // Work from the resolved folder itself, so the last step follows no link.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat st {};
  const bool removed = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISREG(st.st_mode) && ::unlinkat(dfd, name.c_str(), 0) == 0;
  ::close(dfd);
  return removed;
}

}  // namespace ostrelid::chat
