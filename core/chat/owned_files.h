// The files that chat lines own: a deleted line takes its stored photo or
// file with it, but only from the program's own data folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrelid::chat {

// line_file_folders gives the folders under the data directory where line
// files are kept: received and own photos ("chat-images"), files
// ("chat-files") and the photos of an imported backup ("images").
std::vector<std::filesystem::path> line_file_folders(const std::filesystem::path& data_dir);

// attachment_folders gives the two folders whose files the attachment
// commands serve: "chat-images" and "chat-files".
std::vector<std::filesystem::path> attachment_folders(const std::filesystem::path& data_dir);

// confined_file gives the canonical path of the regular file at path when
// path lies, whole component by whole component and with no ".." among
// them, under one of folders, and its target, links followed, lies under
// that folder's or another's canonical path. Anything else (missing, not a
// regular file, a link out of the folders) gives none.
std::optional<std::filesystem::path> confined_file(
    std::string_view path, const std::vector<std::filesystem::path>& folders);

// remove_owned_file deletes the regular file at path when its folder, with
// links and ".." resolved, lies inside one of folders. A path that leads
// elsewhere, a link, a directory or a missing file is left alone. Gives true
// when a file was deleted.
bool remove_owned_file(std::string_view path, const std::vector<std::filesystem::path>& folders);

}  // namespace ostrelid::chat
