/*
 * Replaces a whole file by writing a neighbour with the suffix ".tmp" and renaming it over the
 * target. The text form passes its bytes to the span form, which has the temporary file written,
 * given its mode and flushed before the rename. A failed step skips the later ones, so the first
 * error is the one returned.
 */
#include "core/files/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ostrelid::files {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A single write may take fewer bytes than asked, so p and n advance by what was taken until
// nothing is left; an interrupted call is repeated.
std::error_code write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::error_code write_temp(const std::string& tmp, std::span<const unsigned char> bytes,
                           mode_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  // Set exactly, whatever the umask or a left-over temporary file had.
  std::error_code ec;
  if (::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, bytes.data(), bytes.size());
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  ::close(fd);  // its error is not reported: the data was flushed above
  return ec;
}

}  // namespace

std::error_code write_atomically(const std::string& path, std::span<const unsigned char> bytes,
                                 mode_t mode) {
  const std::string tmp = path + ".tmp";
  std::error_code ec = write_temp(tmp, bytes, mode);
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::error_code write_atomically(const std::string& path, std::string_view text, mode_t mode) {
  return write_atomically(path, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                          mode);
}

}  // namespace ostrelid::files
