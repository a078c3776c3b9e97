// Reading the core's own files whole.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::files {

// What reading a file found: its bytes, or none when it could not be read;
// missing tells a file that does not exist from one that cannot be read.
struct FileBytes {
  std::optional<std::string> bytes;
  bool missing = false;
};

// read_whole gives the bytes of a regular file; anything else (missing, not
// permitted, a directory, a pipe, a read error) cannot be read. It never
// waits for a writer.
FileBytes read_whole(const std::string& path);

}  // namespace ostrelid::files
