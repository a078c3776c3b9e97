// Whole-file replacement for the core's own files (settings, vault, block
// list, server list cache): a reader sees the old or the new content, never
// a mixture.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

namespace ostrelid::files {

// write_atomically writes bytes to "<path>.tmp" beside the target, flushes
// it and renames it over path. The parent directory must exist. On failure
// the target is as it was, the temporary file is gone, and the error of the
// step that failed is returned. The directory is not flushed. New files are
// private to the user (0600, or mode when given) and a link at the
// temporary name is refused; a link at path is replaced, never followed.
std::error_code write_atomically(const std::string& path, std::span<const unsigned char> bytes,
                                 mode_t mode = 0600);
std::error_code write_atomically(const std::string& path, std::string_view text,
                                 mode_t mode = 0600);

}  // namespace ostrelid::files
