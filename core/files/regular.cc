/*
 * Reads regular files whole and creates private folders. Reading fills a string in pieces of up to
 * 8192 bytes and hands it out only if the end was reached without an error, while folders are made
 * parent first by recursion.
 */
#include "core/files/regular.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ostrelid::files {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code make_from(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_from(dir.parent_path())) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

Read read_regular(const std::string& path) {
  Read out;
  // O_NONBLOCK: a FIFO planted at the path must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.missing = errno == ENOENT;
    return out;
  }
  struct stat st {};
  std::string bytes;
  // The type is checked on the open descriptor, so the file that is read is the one that was
  // checked, even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    // An interrupted read changes neither ok nor bytes, so the loop simply reads again.
    if (n < 0 && errno != EINTR) ok = false;
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (ok) out.bytes = std::move(bytes);
  return out;
}

std::error_code make_private_directories(const std::string& dir) {
  return make_from(fs::path(dir));
}

}  // namespace ostrelid::files
