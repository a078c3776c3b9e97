// Reading the core's own files whole.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::files {

// What reading a file gave: its bytes, or that it was missing, or neither
// when it could not be read.
struct Read {
  std::optional<std::string> bytes;
  bool missing = false;
};

// read_regular gives the bytes of a regular file; anything else (missing, not
// permitted, a directory, a pipe, a device) cannot be read.
Read read_regular(const std::string& path);

// read_whole gives the file's bytes, or nothing when it cannot be read
// (missing, not permitted, not a regular file, a read error).
std::optional<std::string> read_whole(const std::string& path);

}  // namespace ostrelid::files
