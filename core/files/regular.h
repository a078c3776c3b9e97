// Reading the core's own files and making the folders that hold them.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace ostrelid::files {

// What reading a file gave: its bytes, or that it was missing, or neither
// when it could not be read.
struct Read {
  std::optional<std::string> bytes;
  bool missing = false;
};

// read_regular gives the bytes of a regular file; anything else (missing, not
// permitted, a directory, a pipe) cannot be read.
Read read_regular(const std::string& path);

// make_private_directories creates dir and its missing ancestors with mode
// 0700, like every folder of the data directory. Folders that exist already
// are left as they are.
std::error_code make_private_directories(const std::string& dir);

}  // namespace ostrelid::files
