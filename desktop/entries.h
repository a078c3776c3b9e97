// The desktop entries the program writes for itself: the autostart entry
// that starts it hidden at login, and the application's entry that makes
// it the handler of "qn" links.
#pragma once

#include <optional>
#include <string>

namespace ostrelid::entries {

// exec_quoted answers path as one quoted argument of an entry's Exec value,
// escaped as desktop entries want it (quote, backtick, dollar and backslash
// inside the quotes, "%" as "%%", then backslashes doubled for the string
// value); none for a path with a control character, which could end the
// line and begin a key of its own.
std::optional<std::string> exec_quoted(const std::string& path);

// program_path answers the path an entry starts: the AppImage file when the
// program runs from one, else executable.
std::string program_path(const std::string& executable);

// scheme_entry answers the application entry's content for executable.
std::optional<std::string> scheme_entry(const std::string& executable);

// register_scheme writes the application's entry under the user's
// applications folder when it is missing or different, and makes it the
// handler of "x-scheme-handler/qn" in mimeapps.list. Answers an error text.
std::optional<std::string> register_scheme(const std::string& executable);

}  // namespace ostrelid::entries

namespace ostrelid::autostart::platform {

// set writes (enabled) or removes the autostart entry that starts the
// program with "--hidden"; answers an error text, or none on success.
std::optional<std::string> set(bool enabled, const std::string& executable);

}  // namespace ostrelid::autostart::platform
