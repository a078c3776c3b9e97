/*
 * Creates a directory path from the top down: make_from calls itself for the parent before it
 * makes the folder, and stops climbing at the first ancestor that is already a directory.
 */
#include "core/files/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace ostrelid::files {
namespace {

namespace fs = std::filesystem;

std::error_code make_from(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_from(dir.parent_path())) return parent;
  }
  // EEXIST passes here because another process may have made the folder meanwhile; the check below
  // refuses a non-directory of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::error_code make_private_directories(const std::string& dir) {
  return make_from(fs::path(dir));
}

}  // namespace ostrelid::files
