// The folders that hold the core's own files.
#pragma once

#include <string>
#include <system_error>

namespace ostrelid::files {

// make_private_directories creates dir and its missing ancestors with mode
// 0700, like every folder of the data directory. Folders that exist already
// are left as they are.
std::error_code make_private_directories(const std::string& dir);

}  // namespace ostrelid::files
