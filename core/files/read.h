// Reading the core's own files whole.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::files {

// read_whole gives the file's bytes, or nothing when it cannot be read
// (missing, not permitted, a directory, a read error).
std::optional<std::string> read_whole(const std::string& path);

}  // namespace ostrelid::files
