// The files that chat lines own: a deleted line takes its stored photo or
// file with it, but only from the program's own data folders.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace ostrelid::chat {

// line_file_folders gives the folders under the data directory where line
// files are kept: received and own photos ("chat-images"), files
// ("chat-files") and the photos of an imported backup ("images").
std::vector<std::filesystem::path> line_file_folders(const std::filesystem::path& data_dir);

// remove_owned_file deletes the regular file at path when its folder, with
// links and ".." resolved, lies inside one of folders. A path that leads
// elsewhere, a link, a directory or a missing file is left alone. Gives true
// when a file was deleted.
bool remove_owned_file(std::string_view path, const std::vector<std::filesystem::path>& folders);

}  // namespace ostrelid::chat
