#include "core/files/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrelid::files {

FileBytes read_whole(const std::string& path) {
  FileBytes out;
  // O_NONBLOCK: opening a pipe put in the file's place must not hang.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.missing = errno == ENOENT;
    return out;
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Read straight into room for the size fstat gave (one more byte tells
  // whether the file grew meanwhile): a large file is copied once, not
  // again on every growth of the string.
  std::size_t have = 0;
  if (ok) bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  while (ok) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) ok = false;
    if (n > 0) have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  ::close(fd);
  if (ok) out.bytes = std::move(bytes);
  return out;
}

}  // namespace ostrelid::files
